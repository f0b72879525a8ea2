#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/stat.h>

#include "base/result.h"

namespace zelk::store {

// What was recorded of an entry of an unpacked package when it was
// unpacked. A file whose size or permission bits differ has been changed
// since; one whose modification or change time or inode moved is checked
// against the digest of its bytes. A link keeps its text, a directory its
// permission bits.
struct storedEntry {
  char kind = 'f';  // 'f' a regular file, 'l' a symbolic link, 'd' a directory
  int64_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  int64_t ctimeSec = 0;
  int64_t ctimeNsec = 0;
  uint64_t ino = 0;
  uint32_t mode = 0;   // the permission bits
  std::string digest;  // a file's SHA-256, in hexadecimal
  std::string target;  // a link's text

  friend bool operator==(const storedEntry&, const storedEntry&) = default;
};

// The record of the entry name of the open directory dirFd (AT_FDCWD for
// a path) that lstat described as st: a file's bytes are read for its
// digest, a link's text for its target. path names it in errors.
Result<storedEntry> recordEntry(int dirFd, const std::string& name, const struct stat& st, const std::string& path);

// The records of an unpacked package's entries, by their paths relative
// to the package.
using storeIndex = std::map<std::string, storedEntry>;

// How fillPackage makes a destination file from a source file.
enum class fillMode {
  // The source's blocks shared by FICLONE where the file system can, else
  // a hard link to the source where it is on the same file system, else a
  // copy.
  share,
  // Always a file of its own: blocks shared by FICLONE where the file
  // system can, else a copy of the bytes.
  copy,
};

// Fills destination, an empty directory the caller created, with the
// unpacked package at source, so that it is indistinguishable from an
// unpacking of the same archive there: files keep their permission bits,
// directories theirs, symbolic links their text, and files that are two
// names of one file in source are two names of one file in destination.
// The source is read through directory descriptors and no link is ever
// followed. Every entry of source must match its record in index and
// index must name no other: false (with destination partly filled) when
// one does not, before anything is made from that entry. The records of
// files whose times or inode moved with their bytes unchanged, or that
// gained a name in destination, are brought up to date in index, and
// refreshed says so.
struct fillResult {
  bool complete = false;
  bool refreshed = false;
};
Result<fillResult> fillPackage(const std::string& source, const std::string& destination, storeIndex& index,
                               fillMode mode);

}  // namespace zelk::store
