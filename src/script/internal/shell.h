#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::script {

// The program and arguments that run one script: /bin/sh -c with the
// declared command text, followed by the extra arguments quoted so that
// the shell passes each of them through as one literal word.
struct shellInvocation {
  std::string program;
  std::vector<std::string> args;
};

// One argument as a single-quoted shell word; an embedded single quote
// closes the quoting, appears double-quoted, and reopens it.
std::string quoteArgument(std::string_view arg);

shellInvocation shellCommand(std::string_view command, const std::vector<std::string>& extra);

}  // namespace zelk::script
