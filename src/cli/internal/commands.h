#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "script/runner.h"

namespace zelk::cli {

class App;

extern const char* const kInstallUsage;
extern const char* const kCiUsage;
extern const char* const kPackUsage;
extern const char* const kPublishUsage;
extern const char* const kRunUsage;
extern const char* const kExecUsage;
extern const char* const kAddUsage;
extern const char* const kRemoveUsage;
extern const char* const kUpdateUsage;
extern const char* const kWhyUsage;
extern const char* const kLsUsage;

// The command line of zelk exec: the executable's name and its arguments.
struct execArguments {
  std::string name;
  std::vector<std::string> args;
};

// Reads the arguments after "exec": options only before the name, one "--"
// before it only separates, and everything after the name is passed on.
Result<execArguments> parseExecArguments(const std::vector<std::string>& args);

Status runInstall(App& app, const Context& ctx, const std::vector<std::string>& args);
Status runCi(App& app, const Context& ctx, const std::vector<std::string>& args);
Status runPack(App& app, const Context& ctx, const std::vector<std::string>& args);
Status runPublish(App& app, const Context& ctx, const std::vector<std::string>& args);
Status runScript(App& app, const Context& ctx, const std::vector<std::string>& args);
Status runExec(App& app, const Context& ctx, const std::vector<std::string>& args);
Status runAdd(App& app, const Context& ctx, const std::vector<std::string>& args);
Status runRemove(App& app, const Context& ctx, const std::vector<std::string>& args);
Status runUpdate(App& app, const Context& ctx, const std::vector<std::string>& args);
Status runWhy(App& app, const Context& ctx, const std::vector<std::string>& args);
Status runLs(App& app, const Context& ctx, const std::vector<std::string>& args);

// One option of a command line: its spellings and what it does. A flag
// has set; an option with a value ("--name value" or "--name=value") has
// value, which gets the text verbatim. With missingIsEmpty, a missing
// value fails as an empty one does.
struct option {
  std::vector<std::string_view> names;
  std::function<Status()> set;
  std::function<Status(std::string)> value{};
  bool missingIsEmpty = false;
};

// What takes the arguments that are no options: args[i], and more when it
// moves i on (to the end takes all the rest).
using operandFn = std::function<Status(const std::vector<std::string>& args, size_t& i)>;

// Walks args left to right: each option of table applied, empty arguments
// skipped, any other argument beginning with "-" refused with "unknown
// <command> option %q", the rest given to operand.
Status parseOptions(std::string_view command, const std::vector<std::string>& args, const std::vector<option>& table,
                    const operandFn& operand);

// The usage error of an option that table does not know, with the nearest
// name it knows as a suggestion.
Error unknownOption(std::string_view command, const std::string& arg, const std::vector<option>& table);

// The operand of a command that takes one directory: a second one fails
// with "<command> accepts at most one directory".
operandFn oneDirectory(std::string_view command, std::string& dir);

// Reads the value of an option that takes one: "--name=value" or the next
// argument, taken verbatim. Returns true when args[i] was such an option
// (i then points at its last argument); a missing or empty value is a
// usage error.
Result<bool> optionValue(const std::vector<std::string>& args, size_t& i, std::string_view name, std::string& value);

// dir taken from the working directory wd: wd itself when empty, joined
// onto wd when relative, cleaned when absolute.
std::string resolveDirectory(const std::string& wd, const std::string& dir);

// A script runner of this process whose scripts and banners write to out
// and errors.
script::Runner scriptRunner(const App& app, Writer* out, Writer* errors);

}  // namespace zelk::cli
