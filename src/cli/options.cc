#include "cli/app.h"
#include "cli/commands.h"
#include "platform/path.h"

namespace zelk::cli {

Result<bool> optionValue(const std::vector<std::string>& args, size_t& i, std::string_view name, std::string& value) {
  std::string_view arg = args[i];
  if (arg == name) {
    if (i + 1 >= args.size()) return UsageErrorf("%s requires a value", arg);
    // Taken verbatim, even when it looks like an option: a directory or a
    // selector may well begin with "-".
    value = args[++i];
    if (value.empty()) return UsageErrorf("%s requires a non-empty value", arg);
    return true;
  }
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
    value = arg.substr(name.size() + 1);
    if (value.empty()) return UsageErrorf("%s requires a non-empty value", name);
    return true;
  }
  return false;
}

std::string resolveDirectory(const std::string& wd, const std::string& dir) {
  if (dir.empty()) return wd;
  if (dir[0] == '/') return platform::Clean(dir);
  return platform::Join(wd, dir);
}

}  // namespace zelk::cli
