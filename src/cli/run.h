#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "script/options.h"

namespace zelk::cli {

// The command line of zelk run: the --cwd value (empty when not given) and
// the script request without its directories.
struct runArguments {
  std::string cwd;
  script::Options options;
};

// Reads the arguments after "run". Options count only before the script
// name; everything after it belongs to the script. Failures are usage errors.
Result<runArguments> parseRunArguments(const std::vector<std::string>& args);

}  // namespace zelk::cli
