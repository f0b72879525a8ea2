// The tar writer must give every file set an archive that a reader written
// by others (libarchive) reads back with the same names, modes and
// contents, whatever the names' lengths and bytes. The input is a list of
// entries separated by NUL bytes, each a path, a line feed and the content.
#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "pack/archive.h"
#include "platform/path.h"

namespace {

// Paths as file selection produces them: clean, relative, UTF-8, without
// "..", not package.json-less, one entry per path.
bool selectable(std::string_view path) {
  if (path.empty() || path.starts_with('/') || !zelk::unicode::ValidUTF8(path)) return false;
  if (path.find('\n') != std::string_view::npos) return false;
  if (zelk::platform::Clean(path) != path || path == "." || path == ".." || path.starts_with("../")) return false;
  return path.find("/../") == std::string_view::npos && !path.ends_with("/..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> wanted;
  std::vector<zelk::pack::archiveFile> files;
  while (!input.empty()) {
    size_t end = input.find('\0');
    std::string_view entry = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    size_t newline = entry.find('\n');
    std::string path(entry.substr(0, newline));
    std::string content(newline == std::string_view::npos ? std::string_view() : entry.substr(newline + 1));
    if (!selectable(path) || wanted.contains(path)) continue;
    wanted[path] = content;
    files.push_back({path, content, content.size() % 2 ? 0755 : 0644});
  }
  std::vector<const zelk::pack::archiveFile*> list;
  for (const auto& f : files) list.push_back(&f);
  zelk::Result<std::string> tar = zelk::pack::tarStream(list, nullptr, nullptr);
  if (!tar.ok() || tar->size() % 512 != 0) std::abort();

  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, tar->data(), tar->size()) != ARCHIVE_OK) std::abort();
  struct archive_entry* e = nullptr;
  size_t seen = 0;
  for (int rc; (rc = archive_read_next_header(a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN; ++seen) {
    const char* name = archive_entry_pathname_utf8(e);
    std::string_view n = name ? name : archive_entry_pathname(e);
    if (!n.starts_with("package/")) std::abort();
    auto it = wanted.find(std::string(n.substr(8)));
    if (it == wanted.end()) std::abort();
    std::string content(static_cast<size_t>(archive_entry_size(e)), '\0');
    if (!content.empty() && archive_read_data(a, content.data(), content.size()) != static_cast<la_ssize_t>(content.size())) {
      std::abort();
    }
    if (content != it->second) std::abort();
    if (archive_entry_perm(e) != (it->second.size() % 2 ? 0755u : 0644u)) std::abort();
  }
  archive_read_free(a);
  if (seen != wanted.size()) std::abort();
  return 0;
}
