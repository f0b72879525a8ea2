#pragma once

#include <string>

#include "base/result.h"

namespace zelk::install {

// Copies the unpacked package at source into destination, an empty
// directory the caller created, so that it is indistinguishable from an
// unpacking of the same archive there: files keep their permission bits,
// directories theirs, symbolic links their text, and files that are two
// names of one file in source are two names of one new file. The source
// is read through directory descriptors and no link is ever followed.
Status clonePackage(const std::string& source, const std::string& destination);

}  // namespace zelk::install
