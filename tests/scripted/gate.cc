/*
 * Blocks scripted calls on one mutex and condition variable, shared by those waiting for the gate
 * to open and those counting arrivals, which is why open() and pass() both notify all waiters.
 */
#include "scripted/gate.h"

namespace orvo::scripted {

void Gate::open() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::isOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

void Gate::pass() {
  std::unique_lock<std::mutex> lock(mu_);
  ++arrivals_;
  cv_.notify_all();
  cv_.wait(lock, [this] { return open_; });
}

void Gate::awaitArrivals(int n) const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return arrivals_ >= n; });
}

int Gate::arrivals() const {
  std::lock_guard<std::mutex> lock(mu_);
  return arrivals_;
}

}  // namespace orvo::scripted
