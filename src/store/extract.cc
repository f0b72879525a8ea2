#include "store/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "store/paths.h"
#include "platform/errors.h"
#include "platform/path.h"

namespace zelk::store {
namespace {

Error archiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return NewError(text != nullptr ? text : "unknown archive error");
}

// libarchive keeps names both as written and converted to UTF-8; the
// conversion can fail under a C locale, the raw bytes cannot.
std::string entryText(const char* utf8, const char* raw) {
  if (utf8 != nullptr) return utf8;
  return raw != nullptr ? raw : "";
}

class archiveReader {
 public:
  archiveReader() : a_(archive_read_new()) {}
  ~archiveReader() { archive_read_free(a_); }
  archiveReader(const archiveReader&) = delete;
  archiveReader& operator=(const archiveReader&) = delete;
  struct archive* get() const { return a_; }

 private:
  struct archive* a_;
};

// The gzip stream of an archive, inflated as libarchive reads the tar
// inside: zlib checks the trailer's CRC-32 and length, which the reader
// of the tar alone would never look at. Concatenated members are read as
// one stream.
class gunzipSource {
 public:
  explicit gunzipSource(std::string_view bytes) : in_(bytes), out_(256 * 1024) {
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
    z_.avail_in = static_cast<uInt>(in_.size());
  }
  ~gunzipSource() {
    if (ok_) inflateEnd(&z_);
  }
  gunzipSource(const gunzipSource&) = delete;
  gunzipSource& operator=(const gunzipSource&) = delete;

  static la_ssize_t read(struct archive* a, void* self, const void** buffer) {
    auto* source = static_cast<gunzipSource*>(self);
    Result<size_t> n = source->inflateSome();
    if (!n.ok()) {
      archive_set_error(a, EIO, "%s", n.error().Message().c_str());
      return -1;
    }
    *buffer = source->out_.data();
    return static_cast<la_ssize_t>(*n);
  }

  // Inflates whatever the tar reader left unread, up to the stream's end,
  // so that its trailer is checked.
  Status finish() {
    for (;;) {
      size_t n = ZELK_TRY(inflateSome());
      if (n == 0) return Ok();
    }
  }

  // The failure that stopped the stream, if any.
  const Error& err() const { return err_; }

 private:
  Result<size_t> inflateSome() {
    if (!err_.ok()) return err_;
    if (!ok_) return err_ = NewError("out of memory");
    while (!done_) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      int rc = ::inflate(&z_, Z_NO_FLUSH);
      size_t produced = out_.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        // Another member may follow; anything else after the end is
        // ignored, as gzip itself does with trailing zeros.
        if (z_.avail_in >= 2 && z_.next_in[0] == 0x1f && z_.next_in[1] == 0x8b) {
          if (inflateReset(&z_) != Z_OK) return err_ = NewError("package archive is corrupt");
        } else {
          done_ = true;
        }
      } else if (rc == Z_BUF_ERROR || (rc == Z_OK && z_.avail_in == 0 && produced == 0)) {
        return err_ = NewError("package archive is truncated");
      } else if (rc != Z_OK) {
        return err_ = Errorf("package archive is corrupt: %s", z_.msg != nullptr ? z_.msg : "invalid data");
      }
      if (produced > 0) return produced;
    }
    return size_t(0);
  }

  z_stream z_{};
  std::string_view in_;
  std::vector<char> out_;
  bool ok_ = false;
  bool done_ = false;
  Error err_;
};

// Why a directory walk stopped: a symbolic link sits where a directory
// must be, which the caller reports as an escape of its own kind.
struct walkFailure {
  bool throughLink = false;
  Error err;
};

// Opens the directory rel (cleaned, relative, "." for root itself) below
// root one component at a time, never following a link; missing
// components are created with mode 0755 when create is set.
Result<dirHandle> openBelow(int rootFd, std::string_view rel, bool create, walkFailure& failure) {
  dirHandle current(::dup(rootFd));
  if (current.Get() < 0) {
    failure.err = platform::NewPathError("dup", ".", errno);
    return failure.err;
  }
  if (rel == "." || rel.empty()) return current;
  std::string path;  // the path inside the package, which messages name
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string name(rel.substr(start, end - start));
    start = end + 1;
    path += (path.empty() ? "" : "/") + name;
    if (create && ::mkdirat(current.Get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      failure.err = platform::NewPathError("mkdir", path, errno);
      return failure.err;
    }
    struct stat st;
    if (::fstatat(current.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      failure.err = platform::NewPathError("lstat", path, errno);
      return failure.err;
    }
    if (S_ISLNK(st.st_mode)) {
      failure.throughLink = true;
      failure.err = platform::NewPathError("open", path, ELOOP);
      return failure.err;
    }
    int fd = ::openat(current.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      failure.err = platform::NewPathError(create ? "mkdir" : "open", path, errno);
      return failure.err;
    }
    current = dirHandle(fd);
  }
  return current;
}

Status writeAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::NewPathError("write", path, errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Ok();
}

// Removes what an earlier entry of the archive left at base in parent, so
// that a later entry for the same path takes its place: only a regular file
// or a link goes, never a directory with what it holds.
Status replaceEarlier(int parentFd, const std::string& base, const std::string& rel) {
  struct stat st;
  if (::fstatat(parentFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return platform::NewPathError("lstat", rel, errno);
  if (S_ISDIR(st.st_mode)) return Errorf("package archive has both a directory and a file at %s", rel);
  if (::unlinkat(parentFd, base.c_str(), 0) != 0) return platform::NewPathError("remove", rel, errno);
  return Ok();
}

// The bytes written so far against the bound on them.
struct sizeBudget {
  uint64_t written = 0;
  uint64_t limit = 0;
  bool over() const { return written > limit; }
};

Status extractFile(struct archive* a, struct archive_entry* entry, int rootFd, const std::string& rel,
                   sizeBudget& budget) {
  walkFailure failure;
  dirHandle parent = ZELK_TRY(openBelow(rootFd, platform::Dir(rel), true, failure));
  std::string base = platform::Base(rel);
  mode_t mode = (archive_entry_mode(entry) & 0111) != 0 ? 0755 : 0644;
  auto create = [&] {
    int fd;
    do {
      fd = ::openat(parent.Get(), base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  int fd = create();
  if (fd < 0 && errno == EEXIST) {
    // The archive names this path again: the last entry wins.
    ZELK_TRY(replaceEarlier(parent.Get(), base, rel));
    fd = create();
  }
  if (fd < 0) return platform::NewPathError("open", rel, errno);
  dirHandle file(fd);  // closes the descriptor on every way out
  char buffer[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer, sizeof(buffer));
    if (n == 0) break;
    if (n < 0) return Errorf("read package archive: %w", archiveError(a));
    budget.written += static_cast<uint64_t>(n);
    if (budget.over()) return Ok();
    ZELK_TRY(writeAll(file.Get(), buffer, static_cast<size_t>(n), rel));
  }
  return Ok();
}

// Creates one link entry at base in parent through make, which gives 0 or
// an errno; what an earlier entry left at the same path goes first.
Status createReplacing(int parentFd, const std::string& base, const std::string& rel, const std::function<int()>& make,
                       const std::function<Error(int)>& fail) {
  int code = make();
  if (code == EEXIST) {
    ZELK_TRY(replaceEarlier(parentFd, base, rel));
    code = make();
  }
  if (code != 0) return fail(code);
  return Ok();
}

// ".." may only lead a link target: once the target has descended into a
// name, climbing back could pass through a link and land anywhere.
bool climbsAfterDescending(std::string_view target) {
  bool descended = false;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view part = target.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (descended) return true;
    } else {
      descended = true;
    }
  }
  return false;
}

Status createLink(int rootFd, const std::string& destination, const pendingLink& link) {
  Error escape = link.hard ? NewError("package hardlink escapes destination")
                           : Errorf("package symlink %q escapes destination", link.name);
  std::string linkPath = platform::Join(destination, link.name);
  std::string base = platform::Base(link.name);
  walkFailure failure;
  Result<dirHandle> parent = openBelow(rootFd, platform::Dir(link.name), true, failure);
  if (!parent.ok()) return failure.throughLink ? escape : failure.err;

  if (link.hard) {
    Result<std::string> rel = archivePath(link.target);
    if (!rel.ok() || rel->empty()) return Errorf("invalid package hardlink target %q", link.target);
    std::string source = platform::Join(destination, *rel);
    if (!withinPath(destination, source)) return escape;
    walkFailure sourceFailure;
    Result<dirHandle> sourceParent = openBelow(rootFd, platform::Dir(*rel), false, sourceFailure);
    if (!sourceParent.ok()) return sourceFailure.throughLink ? escape : sourceFailure.err;
    std::string sourceBase = platform::Base(*rel);
    struct stat st;
    if (::fstatat(sourceParent->Get(), sourceBase.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      // A second name of a link would carry the link's text to another
      // directory, where it may lead elsewhere.
      return Errorf("package hardlink %q points to a symbolic link", link.name);
    }
    return createReplacing(parent->Get(), base, link.name, [&] {
      return ::linkat(sourceParent->Get(), sourceBase.c_str(), parent->Get(), base.c_str(), 0) == 0 ? 0 : errno;
    }, [&](int code) { return platform::NewLinkError("link", *rel, link.name, code); });
  }

  if (link.target.find('\\') != std::string::npos || link.target.starts_with("/")) {
    return Errorf("package symlink %q has unsafe target", link.name);
  }
  std::string resolved = platform::Join(platform::Dir(linkPath), link.target);
  if (!withinPath(destination, resolved) || climbsAfterDescending(link.target)) return escape;
  return createReplacing(parent->Get(), base, link.name, [&] {
    return ::symlinkat(link.target.c_str(), parent->Get(), base.c_str()) == 0 ? 0 : errno;
  }, [&](int code) { return platform::NewLinkError("symlink", link.target, link.name, code); });
}

// Opens bytes, a gzip-compressed tar archive, for reading through a and
// source.
Status openArchive(struct archive* a, gunzipSource& source, std::string_view bytes) {
  if (a == nullptr) return Errorf("open package archive: %w", NewError("out of memory"));
  if (bytes.size() < 2 || bytes[0] != '\x1f' || bytes[1] != '\x8b') {
    return Errorf("open package archive: %w", NewError("gzip: invalid header"));
  }
  archive_read_support_format_tar(a);
  if (archive_read_open(a, &source, nullptr, gunzipSource::read, nullptr) != ARCHIVE_OK) {
    if (!source.err().ok()) return source.err();
    return Errorf("open package archive: %w", archiveError(a));
  }
  return Ok();
}

// One entry's header: the entry, its name as written and its path in the
// package.
struct entryHeader {
  struct archive_entry* entry = nullptr;
  std::string name;
  std::string rel;
};

// The next entry of a, or nothing at the end of the archive.
Result<std::optional<entryHeader>> nextEntry(struct archive* a, gunzipSource& source) {
  entryHeader out;
  int rc = archive_read_next_header(a, &out.entry);
  if (rc == ARCHIVE_EOF) return std::optional<entryHeader>();
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    if (!source.err().ok()) return source.err();
    return Errorf("read package archive: %w", archiveError(a));
  }
  out.name = entryText(archive_entry_pathname_utf8(out.entry), archive_entry_pathname(out.entry));
  out.rel = ZELK_TRY(archivePath(out.name));
  return std::optional<entryHeader>(std::move(out));
}

// Counts what the rest of an archive holds once the bound is passed, so
// that the message says how big the package is; nothing more is written.
Status countRest(struct archive* a, gunzipSource& source, sizeBudget& budget) {
  auto countData = [&]() -> Status {
    char buffer[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
      if (n < 0) return !source.err().ok() ? source.err() : Errorf("read package archive: %w", archiveError(a));
      if (n == 0) return Ok();
      budget.written += static_cast<uint64_t>(n);
    }
  };
  ZELK_TRY(countData());
  for (;;) {
    std::optional<entryHeader> next = ZELK_TRY(nextEntry(a, source));
    if (!next) return Ok();
    if (archive_entry_filetype(next->entry) == AE_IFREG && archive_entry_hardlink(next->entry) == nullptr) {
      ZELK_TRY(countData());
    }
  }
}

}  // namespace

std::string UnpackedSizeError::Message() const {
  return Sprintf("package unpacks to %s, more than the %s allowed (max-unpacked-size)", FormatBytes(Size),
                 FormatBytes(Limit));
}

Result<std::string> archivePath(std::string_view name) {
  if (name.find('\\') != std::string_view::npos) return Errorf("package archive entry %q contains a backslash", name);
  if (name.starts_with("./")) name.remove_prefix(2);
  // The first component is the archive's top directory, whatever its name
  // ("package", "node", "ejs-v3.1.10"); what follows it is the package.
  size_t slash = name.find('/');
  std::string_view top = name.substr(0, slash);
  if (top.empty() || top == "." || top == "..") return Errorf("package archive entry %q is unsafe", name);
  if (slash == std::string_view::npos) return std::string();
  std::string_view below = name.substr(slash + 1);
  while (below.starts_with("/")) below.remove_prefix(1);
  if (below.empty()) return std::string();
  std::string rest = platform::Clean(below);
  if (rest == ".") return std::string();
  if (rest == ".." || rest.starts_with("../") || rest.starts_with("/")) {
    return Errorf("package archive entry %q is unsafe", name);
  }
  return rest;
}

Result<std::string> readArchiveFile(std::string_view bytes, std::string_view path, size_t limit) {
  archiveReader reader;
  struct archive* a = reader.get();
  gunzipSource source(bytes);
  ZELK_TRY(openArchive(a, source, bytes));
  // Read to the end: a later entry for the same path wins.
  std::optional<std::string> found;
  for (;;) {
    std::optional<entryHeader> next = ZELK_TRY(nextEntry(a, source));
    if (!next) break;
    if (next->rel != path) continue;
    struct archive_entry* entry = next->entry;
    if (archive_entry_filetype(entry) != AE_IFREG) {
      found.reset();
      continue;
    }
    std::string out;
    char buffer[16384];
    for (;;) {
      la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
      if (n < 0) {
        if (!source.err().ok()) return source.err();
        return Errorf("read package archive: %w", archiveError(a));
      }
      if (n == 0) break;
      out.append(buffer, static_cast<size_t>(n));
      if (out.size() > limit) return Errorf("package archive entry %s exceeds %d bytes", path, limit);
    }
    found = std::move(out);
  }
  if (!found) return Errorf("package archive has no %s", path);
  return std::move(*found);
}

Status extractPackage(std::string_view bytes, const std::string& destination, uint64_t maxSize) {
  archiveReader reader;
  struct archive* a = reader.get();
  gunzipSource source(bytes);
  ZELK_TRY(openArchive(a, source, bytes));
  dirHandle root = ZELK_TRY(openDirectory(destination));

  // Published archives may name one path twice ("package/./x" and
  // "package/x"): the last entry wins, as tar and npm have it. A link
  // waits for the end, and a later file or directory at its path drops it.
  std::vector<pendingLink> links;
  std::map<std::string, size_t> linkAt;
  sizeBudget budget{0, maxSize};
  auto dropLink = [&](const std::string& rel) {
    if (auto it = linkAt.find(rel); it != linkAt.end()) {
      links[it->second].name.clear();
      linkAt.erase(it);
    }
  };
  auto addLink = [&](pendingLink link) {
    dropLink(link.name);
    linkAt[link.name] = links.size();
    links.push_back(std::move(link));
  };
  for (;;) {
    std::optional<entryHeader> next = ZELK_TRY(nextEntry(a, source));
    if (!next) break;
    struct archive_entry* entry = next->entry;
    const std::string& name = next->name;
    const std::string& rel = next->rel;
    if (rel.empty()) continue;
    if (!withinPath(destination, platform::Join(destination, rel))) {
      return Errorf("package archive path %q escapes destination", name);
    }
    std::string hardlink = entryText(archive_entry_hardlink_utf8(entry), archive_entry_hardlink(entry));
    if (!hardlink.empty()) {
      addLink({rel, std::move(hardlink), true});
      continue;
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        dropLink(rel);
        if (Status extracted = extractFile(a, entry, root.Get(), rel, budget); !extracted.ok()) {
          return !source.err().ok() ? source.err() : extracted;
        }
        if (budget.over()) {
          ZELK_TRY(countRest(a, source, budget));
          return MakeError<UnpackedSizeError>(budget.written, budget.limit);
        }
        break;
      case AE_IFLNK:
        addLink({rel, entryText(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry)), false});
        break;
      case AE_IFDIR: {
        dropLink(rel);
        walkFailure failure;
        ZELK_TRY(openBelow(root.Get(), rel, true, failure));
        break;
      }
      default:
        return Errorf("package archive contains unsupported entry %q", name);
    }
  }
  ZELK_TRY(source.finish());
  for (const pendingLink& link : links) {
    if (!link.name.empty()) ZELK_TRY(createLink(root.Get(), destination, link));
  }
  return Ok();
}

}  // namespace zelk::store
