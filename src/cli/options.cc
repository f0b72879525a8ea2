/*
 * Shared option parsing for the subcommands. parseOptions walks the arguments once and matches
 * each against a table whose entries either set a flag or take a value, given as "--name value"
 * or, for long names only, as "--name=value" through optionValue. An argument that matches nothing
 * and starts with "-" becomes a usage error with a spelling suggestion. Anything else goes to an
 * operand callback such as oneDirectory, which keeps one directory; resolveDirectory later places
 * it against the working directory.
 */
#include "cli/app.h"
#include "cli/internal/commands.h"
#include "cli/internal/suggest.h"
#include "platform/path.h"

namespace zelk::cli {

// Returns false when arg is not this name, so the caller tries the next name. Example:
// {"--filter", "a"} at i 0 gives value "a" and moves i to 1, while "--filter=a" gives "a" and
// leaves i alone.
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
  // The length test keeps the '=' index in range and keeps "--filterx" from matching "--filter";
  // "--filter=" reaches the empty-value error below.
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
    value = arg.substr(name.size() + 1);
    if (value.empty()) return UsageErrorf("%s requires a non-empty value", name);
    return true;
  }
  return false;
}

// Every spelling of every option becomes a candidate, so both short and long names can be
// suggested.
Error unknownOption(std::string_view command, const std::string& arg, const std::vector<option>& table) {
  std::vector<std::string> names;
  for (const option& o : table) {
    for (std::string_view name : o.names) names.emplace_back(name);
  }
  // "--name=value" is near "--name" when its name is.
  std::string_view spelled = arg;
  // Only long options lose their "=value" part; "-r=x" is compared whole.
  if (size_t eq = spelled.find('='); eq != std::string_view::npos && spelled.starts_with("--")) {
    spelled = spelled.substr(0, eq);
  }
  return MakeError<usageError>(Sprintf("unknown %s option %q", command, arg), didYouMean(spelled, names));
}

Status parseOptions(std::string_view command, const std::vector<std::string>& args, const std::vector<option>& table,
                    const operandFn& operand) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Skipping empty arguments also keeps arg[0] below in range.
    if (arg.empty()) continue;
    bool matched = false;
    for (const option& o : table) {
      for (std::string_view name : o.names) {
        if (o.set) {
          if (arg != name) continue;
          ZELK_TRY(o.set());
        } else {
          // A value option given last gets the "non-empty value" message here instead of
          // optionValue's "requires a value".
          if (o.missingIsEmpty && arg == name && i + 1 >= args.size()) {
            return UsageErrorf("%s requires a non-empty value", name);
          }
          std::string value;
          // The "=" form is for long names only.
          if (!name.starts_with("--") && arg != name) continue;
          // optionValue may advance i past the value, so the loop's ++i lands on the next
          // argument.
          if (!ZELK_TRY(optionValue(args, i, name, value))) continue;
          ZELK_TRY(o.value(std::move(value)));
        }
        matched = true;
        break;
      }
      if (matched) break;
    }
    if (matched) continue;
    // An operand that begins with "-" is therefore only possible as an option's value.
    if (arg[0] == '-') return unknownOption(command, arg, table);
    ZELK_TRY(operand(args, i));
  }
  return Ok();
}

// The callback holds a reference to dir, so dir must outlive it; a non-empty dir means a directory
// was already given, so a second one is an error.
operandFn oneDirectory(std::string_view command, std::string& dir) {
  return [command = std::string(command), &dir](const std::vector<std::string>& args, size_t& i) -> Status {
    if (!dir.empty()) return UsageErrorf("%s accepts at most one directory", command);
    dir = args[i];
    return Ok();
  };
}

// An empty dir means the working directory itself, an absolute one is cleaned, and a relative one
// is joined onto wd.
std::string resolveDirectory(const std::string& wd, const std::string& dir) {
  if (dir.empty()) return wd;
  if (dir[0] == '/') return platform::Clean(dir);
  return platform::Join(wd, dir);
}

}  // namespace zelk::cli
