#include "script/internal/shell.h"

namespace zelk::script {

std::string quoteArgument(std::string_view arg) {
  std::string out;
  out.reserve(arg.size() + 2);
  out += '\'';
  for (char c : arg) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

shellInvocation shellCommand(std::string_view command, const std::vector<std::string>& extra) {
  // The declared text reaches the shell untouched: scripts are written
  // for the shell, so escaping them would change their meaning.
  std::string line(command);
  if (!extra.empty()) {
    line += ' ';
    for (size_t i = 0; i < extra.size(); ++i) {
      if (i > 0) line += ' ';
      line += quoteArgument(extra[i]);
    }
  }
  return {"/bin/sh", {"-c", std::move(line)}};
}

}  // namespace zelk::script
