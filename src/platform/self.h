#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelk::platform {

// The environment of this process, as NAME=value texts.
std::vector<std::string> Environ();

// The absolute path of the running program. The kernel keeps answering for
// a program whose file was removed, with " (deleted)" after the name; that
// is reported as the missing file it is, unless a program was put back
// under the same name (an upgrade), which is then found again.
Result<std::string> Executable();

// The first executable file named name in the directories of path (a
// PATH value, ":"-separated; an empty element is the working directory).
// A name with a "/" is returned unchanged.
Result<std::string> LookPath(std::string_view name, std::string_view path);

}  // namespace zelk::platform
