/*
 * Creates a uniquely named directory and owns it through `path_`, which the other methods build
 * on. An empty `path_` means creation failed, and the destructor then has nothing to remove.
 */
#include "support/scoped_temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace orvo::testing {

ScopedTempDir::ScopedTempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would land in the root.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvo-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return;
  }
  path_ = buffer.data();
}

ScopedTempDir::~ScopedTempDir() {
  if (path_.empty()) return;
  // The error_code overloads keep a failed clean-up from throwing out of the destructor.
  std::error_code ec;
  // A test may have taken permissions away; give them back so that the
  // tree can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Permissions are added before the iterator descends into the directory. Links are skipped
    // because changing them would reach their targets, perhaps outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string ScopedTempDir::file(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

std::string ScopedTempDir::writeFile(std::string_view name,
                                     std::string_view content) const {
  const std::string p = file(name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a late write error shows in the check below.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << p;
  return p;
}

}  // namespace orvo::testing
