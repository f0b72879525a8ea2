#pragma once

#include <string>
#include <vector>

#include "workspace/select.h"

namespace zelk::script {

// One request to run a script: which script, with which extra arguments,
// from where, and in which workspace packages.
struct Options {
  std::string Script;
  // Appended, shell-quoted, to the main script's command line only.
  std::vector<std::string> Args;
  // The directory the project is located from; empty means ".".
  std::string Dir;
  // The directory the user typed the command in (INIT_CWD); empty means Dir.
  std::string InvocationDir;
  workspace::Selection Select;
  bool IfPresent = false;
};

}  // namespace zelk::script
