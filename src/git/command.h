#pragma once

// The git program as zelk runs it: never prompting, without the system's
// configuration or any hook, its error output kept for the caller.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace zelk::git {

// A git command that did not succeed. The message names the command
// ("git <args> failed"); Stderr holds what git wrote there, which may carry
// a URL's credentials and is shown only through RedactIn.
class CommandError final : public ErrorNode {
 public:
  CommandError(std::string message, std::string stderrText, Error cause)
      : ErrorNode({cause}), Stderr(std::move(stderrText)), message_(std::move(message)) {}
  std::string Message() const override { return message_; }

  std::string Stderr;

 private:
  std::string message_;
};

// Runs git with args in dir and returns its standard output.
Result<std::string> Run(const Context& ctx, const std::string& dir, const std::vector<std::string>& args);

// What git said of the failure err: its first "fatal:" line, else the last
// line of its error output, with the user information of url replaced;
// empty when err is no CommandError.
std::string FailureDetail(const Error& err, const std::string& url);

}  // namespace zelk::git
