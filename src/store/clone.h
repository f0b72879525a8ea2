#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/stat.h>

#include "base/result.h"

namespace zelk::store {

// What was recorded of a regular file when it was unpacked: a file whose
// size, modification time, inode or permission bits differ has been
// changed since.
struct storedFile {
  int64_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  uint64_t ino = 0;
  uint32_t mode = 0;  // the permission bits

  friend bool operator==(const storedFile&, const storedFile&) = default;
};

// The record of a file as lstat describes it.
storedFile recordOf(const struct stat& st);

// The records of an unpacked package's regular files, by their paths
// relative to the package.
using storeIndex = std::map<std::string, storedFile>;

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
// followed. Every regular file of source must match its record in index
// and index must name no other: false (with destination partly filled)
// when one does not, before anything is made from that file.
Result<bool> fillPackage(const std::string& source, const std::string& destination, const storeIndex& index,
                         fillMode mode);

}  // namespace zelk::store
