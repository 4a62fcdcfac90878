// A one-way gate that a scripted call waits at until the test opens it, so
// a test decides when a download or an analysis returns.
//
// Thread-safety: every member may be called from any thread.
#ifndef ORVO_TESTS_SCRIPTED_GATE_H_
#define ORVO_TESTS_SCRIPTED_GATE_H_

#include <condition_variable>
#include <mutex>

namespace orvo::scripted {

class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Lets every current and later pass() through.
  void open();
  bool isOpen() const;

  // Blocks until the gate is open.
  void pass();

  // Blocks until pass() has been entered `n` times in all (whether or not
  // those calls have returned): the test knows the scripted call is now
  // waiting at the gate.
  void awaitArrivals(int n = 1) const;
  int arrivals() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
  int arrivals_ = 0;
};

}  // namespace orvo::scripted

#endif  // ORVO_TESTS_SCRIPTED_GATE_H_
