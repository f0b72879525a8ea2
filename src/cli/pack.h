#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "pack/types.h"

namespace zelk::cli {

// The command line of zelk pack: the request (the directory as typed) and
// whether the report is JSON.
struct packArguments {
  pack::Options options;
  bool json = false;
};

// Reads the arguments after "pack"; failures are usage errors.
Result<packArguments> parsePackArguments(const std::vector<std::string>& args);

}  // namespace zelk::cli
