#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "pack/types.h"
#include "script/runner.h"

namespace zelk::cli {

// The command line of zelk pack: the request (the directory as typed) and
// whether the report is JSON.
struct packArguments {
  pack::Options options;
  bool json = false;
};

// The script runner as the lifecycle runner of packing and publishing.
class scriptLifecycle final : public pack::LifecycleRunner {
 public:
  explicit scriptLifecycle(script::Runner runner) : runner_(std::move(runner)) {}
  Status RunLifecycleEvents(const Context& ctx, const std::string& dir, const std::string& invocationDir,
                            const std::string& operation, const std::vector<std::string>& events) const override {
    return runner_.RunLifecycleEvents(ctx, dir, invocationDir, operation, events);
  }

 private:
  script::Runner runner_;
};

// Reads the arguments after "pack"; failures are usage errors.
Result<packArguments> parsePackArguments(const std::vector<std::string>& args);

}  // namespace zelk::cli
