/*
 * Walks a file tree depth first: WalkDir examines the root with Lstat and hands it to walkDir,
 * which calls itself for every entry ReadDir returns. Each visit passes the path, its entry and an
 * empty error to the callback. The callback's result steers the walk by being compared against the
 * shared SkipDir and SkipAll values.
 */
#include "platform/walk.h"

#include "platform/path.h"

namespace zelk::platform {

const Error& SkipDir() {
  // Created once, on the first call; callbacks return this object and the walk compares results
  // against it.
  static const Error err = NewError("skip this directory");
  return err;
}

const Error& SkipAll() {
  static const Error err = NewError("skip everything and stop the walk");
  return err;
}

namespace {

Status walkDir(const std::string& path, const DirEntry& entry, const WalkDirFunc& fn) {
  Status st = fn(path, &entry, Error());
  if (!st.ok() || !entry.IsDir()) {
    // SkipDir on a directory prunes just its subtree; from a file it is passed up so that the
    // parent's loop below stops.
    if (!st.ok() && st.error() == SkipDir() && entry.IsDir()) return Ok();
    return st;
  }
  auto entries = ReadDir(path);
  if (!entries.ok()) {
    // The callback decides whether an unreadable directory ends the walk.
    st = fn(path, &entry, entries.error());
    if (!st.ok()) {
      if (st.error() == SkipDir()) return Ok();
      return st;
    }
    return Ok();
  }
  for (const DirEntry& child : *entries) {
    Status cs = walkDir(Join(path, child.Name), child, fn);
    if (!cs.ok()) {
      // SkipDir from a non-directory skips the rest of this directory.
      if (cs.error() == SkipDir()) break;
      return cs;
    }
  }
  return Ok();
}

}  // namespace

Status WalkDir(std::string_view root, const WalkDirFunc& fn) {
  std::string rootPath(root);
  Status st;
  if (auto info = Lstat(rootPath); info.ok()) {
    DirEntry entry{Base(rootPath), info->Type};
    st = walkDir(rootPath, entry, fn);
  } else {
    st = fn(rootPath, nullptr, info.error());
  }
  // SkipAll rises unchanged through every level and only becomes success here, as does a SkipDir
  // that reached the root, for example one returned for a root that is a file.
  if (!st.ok() && (st.error() == SkipDir() || st.error() == SkipAll())) return Ok();
  return st;
}

}  // namespace zelk::platform
