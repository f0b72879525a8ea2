#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/fs.h"

namespace zelk::platform {

// Returned by a walk callback: SkipDir skips the directory just visited
// (or, for a non-directory, the rest of its parent); SkipAll ends the walk.
// Neither is reported by WalkDir as a failure.
const Error& SkipDir();
const Error& SkipAll();

// Called for every path of the walk. entry is null only when the root
// itself cannot be examined (err says why). A directory that cannot be read
// is reported a second time with the read failure in err. A non-empty
// return stops the walk and becomes WalkDir's result.
using WalkDirFunc = std::function<Status(const std::string& path, const DirEntry* entry, const Error& err)>;

// Visits root and everything below it depth first, the entries of each
// directory in ascending byte order. Symbolic links are reported as entries
// and never followed. Paths are root joined with the relative names.
Status WalkDir(std::string_view root, const WalkDirFunc& fn);

}  // namespace zelk::platform
