#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/descriptor.h"

namespace zelk::store {

// Whether target lies at or below base, judged lexically: the relative path
// from base to target exists and climbs nowhere.
bool withinPath(std::string_view base, std::string_view target);

// An open directory descriptor, closed when dropped.
using dirHandle = platform::Descriptor;

// Opens the directory at path; a symbolic link in its last element is
// refused (the link itself is never followed).
Result<dirHandle> openDirectory(const std::string& path);

// Opens the directory rel (relative, without "." or ".." components)
// below root one component at a time, never following a link: a link or
// anything but a directory on the way is an error.
Result<dirHandle> openBeneath(const std::string& root, std::string_view rel);

}  // namespace zelk::store
