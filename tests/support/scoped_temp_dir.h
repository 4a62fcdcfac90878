// A temporary directory that is removed, with everything in it, when the
// object goes out of scope.
#ifndef ORVO_TESTS_SUPPORT_SCOPED_TEMP_DIR_H_
#define ORVO_TESTS_SUPPORT_SCOPED_TEMP_DIR_H_

#include <string>
#include <string_view>

namespace orvo::testing {

class ScopedTempDir {
 public:
  // Creates a fresh directory under $TMPDIR (or /tmp). A failure to create
  // it fails the current test and leaves path() empty.
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name; creates nothing.
  std::string file(std::string_view name) const;
  // Writes `content` to file(name), replacing it, and returns that path.
  // A failure fails the current test.
  std::string writeFile(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace orvo::testing

#endif  // ORVO_TESTS_SUPPORT_SCOPED_TEMP_DIR_H_
