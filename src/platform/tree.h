#pragma once

#include <string_view>

#include "base/result.h"

// Whole-tree operations that work on open directory descriptors: no path
// is resolved twice and no symbolic link is ever followed.
namespace zelk::platform {

// Copies the remaining bytes of the open file in to the open file out,
// inside the kernel where it can (copy_file_range), else through a
// buffer; path names the source in messages.
Status CopyFileData(int in, int out, std::string_view path);

// Removes path with everything below it, like RemoveAll, as fast as the
// disk allows: entries are told apart by their directory entry types, a
// directory without write or search permission for its owner is opened up
// before it is emptied, and with workers above 1 the top-level entries are
// shared among that many threads. Every thread has finished when it
// returns; the first failure met is returned and the rest of the tree is
// still removed as far as possible. A missing path is not an error.
Status RemoveTree(std::string_view path, int workers);

}  // namespace zelk::platform
