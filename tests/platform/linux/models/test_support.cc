/*
 * Makes the fixtures of the model store tests: plain files, archives built with libarchive, a
 * small language model and a certificate. writeTarGz() and writeZip() differ only in the format
 * they configure; both pass their handle to writeArchive(), which opens the output, writes the
 * items in order and closes it. Filter and format have to be set before that open. Steps guarded
 * by check() throw std::runtime_error, so a broken fixture stops the test instead of leading to a
 * misleading result.
 */
#include "platform/linux/models/test_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "platform/linux/models/file_util.h"

namespace orvo::models::testing {
namespace {

// As a unique_ptr deleter this also runs when check() throws halfway through an archive.
struct ArchiveWriteFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// An exception, unlike a fatal gtest assertion, also works in functions that return a value, and
// it leaves every caller up to the test.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace

void writeFile(const std::string& path, const std::string& content) {
  // Parent folders are made on the way, so a test can name a deep path directly.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  check(static_cast<bool>(out), "write " + path);
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string sha256Hex(const std::string& path) {
  StatusOr<std::string> digest = sha256OfFile(path);
  check(digest.ok(), "sha256 " + path);
  return digest.value();
}

std::uint64_t sizeOf(const std::string& path) {
  return std::filesystem::file_size(path);
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Given an error code, the iterator of a missing folder is simply at its end, so the result is
  // an empty list. The sort is needed because directory order is unspecified.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Declared ahead so that both archive writers can call it before its definition below.
void writeArchive(struct archive* a, const std::string& path,
                  const std::vector<TarItem>& items);

}  // namespace

void writeTarGz(const std::string& path, const std::vector<TarItem>& items) {
  std::unique_ptr<struct archive, ArchiveWriteFree> a(archive_write_new());
  archive_write_add_filter_gzip(a.get());
  // The lowest compression level that still compresses, for speed.
  archive_write_set_filter_option(a.get(), "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(a.get());
  writeArchive(a.get(), path, items);
}

void writeZip(const std::string& path, const std::vector<TarItem>& items) {
  std::unique_ptr<struct archive, ArchiveWriteFree> a(archive_write_new());
  archive_write_set_format_zip(a.get());
  // Stored, not deflated: the fixture is made quickly and read the same.
  archive_write_set_format_option(a.get(), "zip", "compression", "store");
  writeArchive(a.get(), path, items);
}

namespace {

void writeArchive(struct archive* a, const std::string& path,
                  const std::vector<TarItem>& items) {
  check(archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK,
        "open " + path);
  for (const TarItem& item : items) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), item.name.c_str());
    archive_entry_set_perm(e.get(), 0644);
    // fromFile wins when both sources are set.
    std::string content =
        item.fromFile.empty() ? item.content : readFile(item.fromFile);
    switch (item.kind) {
      case TarItem::Kind::kFile:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        // The size belongs in the header, which is written before the data; libarchive accepts no
        // more bytes than it announces.
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(content.size()));
        break;
      case TarItem::Kind::kDir:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        // Replaces the 0644 set above, since a folder needs execute permission to be entered.
        archive_entry_set_perm(e.get(), 0755);
        break;
      case TarItem::Kind::kSymlink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_symlink(e.get(), item.linkTo.c_str());
        break;
      case TarItem::Kind::kHardlink:
        // A hard link is a regular entry with a link target, and it gets no data of its own here.
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_hardlink(e.get(), item.linkTo.c_str());
        break;
      case TarItem::Kind::kFifo:
        archive_entry_set_filetype(e.get(), AE_IFIFO);
        break;
      case TarItem::Kind::kCharDevice:
        archive_entry_set_filetype(e.get(), AE_IFCHR);
        archive_entry_set_rdev(e.get(), makedev(1, 3));
        break;
    }
    // A libarchive warning counts as a failure too, as only ARCHIVE_OK passes.
    check(archive_write_header(a, e.get()) == ARCHIVE_OK,
          "header " + item.name);
    if (item.kind == TarItem::Kind::kFile && !content.empty()) {
      check(archive_write_data(a, content.data(), content.size()) ==
                static_cast<la_ssize_t>(content.size()),
            "data " + item.name);
    }
  }
  // Closing writes out what is still buffered. It is done here and not left to the deleter, which
  // would ignore a failure.
  check(archive_write_close(a) == ARCHIVE_OK, "close " + path);
}

}  // namespace

void writeGzip(const std::string& path, const std::string& content) {
  std::unique_ptr<struct archive, ArchiveWriteFree> a(archive_write_new());
  archive_write_add_filter_gzip(a.get());
  // The raw format adds no archive structure, so the output is just the compressed content. It
  // takes a single entry and does not store the entry's name.
  archive_write_set_format_raw(a.get());
  check(archive_write_open_filename(a.get(), path.c_str()) == ARCHIVE_OK,
        "open " + path);
  std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_pathname(e.get(), "data");
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(content.size()));
  check(archive_write_header(a.get(), e.get()) == ARCHIVE_OK, "header");
  if (!content.empty()) {
    check(archive_write_data(a.get(), content.data(), content.size()) ==
              static_cast<la_ssize_t>(content.size()),
          "data");
  }
  check(archive_write_close(a.get()) == ARCHIVE_OK, "close " + path);
}

std::string tinyArpa(const std::vector<std::string>& words) {
  std::ostringstream out;
  // The count includes the sentence start and end markers: one word gives "ngram 1=3". There are
  // always two bigrams, both built on the first word, so the list must not be empty.
  out << "\\data\\\nngram 1=" << words.size() + 2 << "\nngram 2=2\n\n\\1-grams:\n";
  out << "-1.0000 </s> 0.0000\n-99.0000 <s> -0.3010\n";
  for (const std::string& w : words) out << "-1.0000 " << w << " -0.3010\n";
  out << "\n\\2-grams:\n-0.3010 <s> " << words.front() << "\n-0.3010 "
      << words.front() << " </s>\n\n\\end\\\n";
  return out.str();
}

bool makeCertificate(const std::string& certFile, const std::string& keyFile) {
  if (::access("/usr/bin/openssl", X_OK) != 0) return false;
  std::string command =
      "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
      "-keyout '" + keyFile + "' -out '" + certFile + "' >/dev/null 2>&1";
  // Also false when openssl runs but fails; its output is discarded.
  return std::system(command.c_str()) == 0;
}

}  // namespace orvo::models::testing
