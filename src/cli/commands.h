#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace zelk::cli {

class App;

extern const char* const kInstallUsage;
extern const char* const kPackUsage;
extern const char* const kPublishUsage;
extern const char* const kRunUsage;
extern const char* const kExecUsage;

// The command line of zelk exec: the executable's name and its arguments.
struct execArguments {
  std::string name;
  std::vector<std::string> args;
};

// Reads the arguments after "exec": options only before the name, one "--"
// before it only separates, and everything after the name is passed on.
Result<execArguments> parseExecArguments(const std::vector<std::string>& args);

Error runInstall(App& app, const Context& ctx, const std::vector<std::string>& args);
Error runPack(App& app, const Context& ctx, const std::vector<std::string>& args);
Error runPublish(App& app, const Context& ctx, const std::vector<std::string>& args);
Error runScript(App& app, const Context& ctx, const std::vector<std::string>& args);
Error runExec(App& app, const Context& ctx, const std::vector<std::string>& args);

// Reads the value of an option that takes one: "--name=value" or the next
// argument, taken verbatim. Returns true when args[i] was such an option
// (i then points at its last argument); a missing or empty value is a
// usage error.
Result<bool> optionValue(const std::vector<std::string>& args, size_t& i, std::string_view name, std::string& value);

// dir taken from the working directory wd: wd itself when empty, joined
// onto wd when relative, cleaned when absolute.
std::string resolveDirectory(const std::string& wd, const std::string& dir);

// The error of a command whose implementation has not landed yet.
Error notAvailable(const std::string& name);

}  // namespace zelk::cli
