#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace zelk::cli {

// A malformed command line. The shell prints only message, with the usage
// hint (after suggestion, such as "did you mean "--json"?"), and exits
// with 2.
class usageError final : public ErrorNode {
 public:
  explicit usageError(std::string message, std::string suggestion = "")
      : message(std::move(message)), suggestion(std::move(suggestion)) {}
  std::string Message() const override { return message; }
  std::string message;
  std::string suggestion;
};

template <class... A>
Error UsageErrorf(FormatString<A...> format, const A&... args) {
  return MakeError<usageError>(Sprintf(format, args...));
}

// An error of a command with a hint the shell prints after it, such as
// the nearest name to a mistyped one. The cause stays reachable.
class hintedError final : public ErrorNode {
 public:
  hintedError(Error cause, std::string hint) : ErrorNode({cause}), hint(std::move(hint)) {}
  std::string Message() const override { return Causes().front().Message(); }
  std::string hint;
};

class App;

// A command handler: the cancellation context and the arguments after the
// command name; fails with the command's error.
using handler = std::function<Status(App&, const Context&, const std::vector<std::string>&)>;

struct command {
  std::string name;
  std::string summary;
  std::string usage;
  handler run;
  // The heading the general help lists the command under, and its other
  // names, each of which the command table also holds.
  std::string group{};
  std::vector<std::string> aliases{};
};

class App {
 public:
  std::string version;
  // The standard streams.
  Reader* input = nullptr;
  Writer* output = nullptr;
  Writer* errors = nullptr;
  std::function<Result<std::string>()> getwd;
  std::function<std::vector<std::string>()> environ;
  std::function<Result<std::string>()> executable;
  std::function<bool()> interactive;
  std::map<std::string, command> commands;

  // The working directory, or why it cannot be had.
  Result<std::string> workingDirectory() const;

  // Returns the process exit code; never fails.
  int Run(const Context& ctx, const std::vector<std::string>& args);

  int runHelp(const std::vector<std::string>& rest);
  void writeHelp();
  void writeCommandHelp(const std::string& name, const std::string& summary, const std::string& usage,
                        const handler& run);
  // Prints err and returns the exit code; a usage error's hint names the
  // help of command, or the general help when command is empty.
  int writeError(const Error& err, const std::string& command = "");

 private:
  std::vector<std::string> commandNames() const;
  // A name that no command has: the package script of that name, or an
  // error with the nearest names.
  int runUnknown(const Context& ctx, const std::vector<std::string>& args);
};

// The App of this process: standard input of the process, the platform's
// working directory, environment and executable path, and the command table.
App New(std::string version, Writer& output, Writer& errors);

void writeDiagnostic(Writer& w, std::string_view label, std::string_view message, std::string_view hint);

// True only for an open descriptor that is a terminal.
bool inputIsTerminal(const Reader* in);

}  // namespace zelk::cli
