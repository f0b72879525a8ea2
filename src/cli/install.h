/*
 * Holds install's parsed command line, its install options and a JSON flag, and declares the
 * parser that produces it.
 */
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "install/installer.h"

namespace zelk::cli {

struct installArguments {
  install::Options options;
  bool json = false;
};

Result<installArguments> parseInstallArguments(const std::vector<std::string>& args);

}  // namespace zelk::cli
