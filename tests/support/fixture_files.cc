/*
 * Makes and inspects files for tests: plain files, tar.gz and zip archives, single gzip streams,
 * SHA-256 digests and a small ARPA language model text. The archive writers configure a libarchive
 * handle and pass it to one shared routine that opens, fills and closes it. Checked failures
 * surface as std::runtime_error through check(), and unique_ptr deleters release the C handles
 * when that happens.
 */
#include "support/fixture_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The error code is dropped: a bare file name has no parent to create, and a real failure shows up
// when the caller opens or copies to the path, which is checked.
void createParent(const std::string& path) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
}

struct ArchiveWriteFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Writes the high four bits first, so byte 0x0a becomes "0a" and the result has two digits per
// byte.
std::string hex(const unsigned char* bytes, unsigned int size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// Expects a handle whose format and filters are set but which is not yet open. It closes the
// archive; freeing the handle stays with the caller.
void writeArchive(struct archive* a, const std::string& path,
                  const std::vector<TarItem>& items) {
  createParent(path);
  check(archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK, "open " + path);
  for (const TarItem& item : items) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), item.name.c_str());
    archive_entry_set_perm(e.get(), 0644);
    // A non-empty fromFile wins over content. Only regular files use the result.
    const std::string content = item.fromFile.empty() ? item.content : readFile(item.fromFile);
    switch (item.kind) {
      case TarItem::Kind::kFile:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        // The size is part of the entry's header, so it must be known before any data is written.
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(content.size()));
        break;
      case TarItem::Kind::kDir:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        archive_entry_set_perm(e.get(), 0755);
        break;
      case TarItem::Kind::kSymlink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_perm(e.get(), 0777);
        archive_entry_set_symlink(e.get(), item.linkTo.c_str());
        break;
      case TarItem::Kind::kHardlink:
        // A hard link is a regular entry that names its target and carries no data here.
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
    // Anything but ARCHIVE_OK throws, libarchive's warnings included.
    check(archive_write_header(a, e.get()) == ARCHIVE_OK, "header " + item.name);
    if (item.kind == TarItem::Kind::kFile && !content.empty()) {
      check(archive_write_data(a, content.data(), content.size()) ==
                static_cast<la_ssize_t>(content.size()),
            "data " + item.name);
    }
  }
  // Closing writes out what is still buffered, so a late write error shows only here; the deleter
  // would discard it.
  check(archive_write_close(a) == ARCHIVE_OK, "close " + path);
}

}  // namespace

// Reports no error: a file that cannot be opened gives an empty string, just as an empty file
// does.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, std::string_view content) {
  createParent(path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closed before the check because buffered bytes may fail only when flushed. A failed open is
  // caught by the same check.
  out.close();
  check(static_cast<bool>(out), "write " + path);
}

void copyFile(const std::string& from, const std::string& to) {
  createParent(to);
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  check(!ec, "copy " + from + ": " + ec.message());
}

std::string sha256Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int size = 0;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The chain stops at the first failure, so a null context is never used. On success size is 32,
  // which gives 64 hex digits.
  check(ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1 &&
            EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) == 1,
        "sha256");
  return hex(digest.data(), size);
}

std::string sha256OfFile(const std::string& path) {
  std::error_code ec;
  // Without this check a missing file would yield the digest of empty input, since readFile does
  // not report it.
  check(fs::is_regular_file(path, ec), "sha256 " + path);
  return sha256Hex(readFile(path));
}

// Throws std::filesystem::filesystem_error when the size cannot be read.
std::uint64_t fileSize(const std::string& path) { return fs::file_size(path); }

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be opened yields an empty list. The names are sorted afterwards
  // because directory order is unspecified.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void writeTarGz(const std::string& path, const std::vector<TarItem>& items) {
  std::unique_ptr<struct archive, ArchiveWriteFree> a(archive_write_new());
  archive_write_add_filter_gzip(a.get());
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

void writeGzip(const std::string& path, std::string_view content) {
  createParent(path);
  std::unique_ptr<struct archive, ArchiveWriteFree> a(archive_write_new());
  archive_write_add_filter_gzip(a.get());
  // The raw format adds no archive structure, so the gzip stream holds just the content. It takes
  // a single regular entry, hence the file type set below.
  archive_write_set_format_raw(a.get());
  check(archive_write_open_filename(a.get(), path.c_str()) == ARCHIVE_OK, "open " + path);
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

// Needs at least one word, as front() is used for the bigrams. The unigram count adds 2 for the
// sentence marks: two words give "ngram 1=4". The bigrams are always two, from the start mark to
// the first word and from that word to the end mark, so further words appear as unigrams only. A
// repeated word is written and counted again.
std::string tinyArpa(const std::vector<std::string>& words) {
  std::ostringstream out;
  out << "\\data\\\nngram 1=" << words.size() + 2 << "\nngram 2=2\n\n\\1-grams:\n";
  out << "-1.0000 </s> 0.0000\n-99.0000 <s> -0.3010\n";
  for (const std::string& w : words) out << "-1.0000 " << w << " -0.3010\n";
  out << "\n\\2-grams:\n-0.3010 <s> " << words.front() << "\n-0.3010 "
      << words.front() << " </s>\n\n\\end\\\n";
  return out.str();
}

}  // namespace orvo::testing
