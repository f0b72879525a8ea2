#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zelk::cli {

class App;

extern const char* const kInstallUsage;
extern const char* const kPackUsage;
extern const char* const kPublishUsage;
extern const char* const kRunUsage;

Error runInstall(App& app, const Context& ctx, const std::vector<std::string>& args);
Error runPack(App& app, const Context& ctx, const std::vector<std::string>& args);
Error runPublish(App& app, const Context& ctx, const std::vector<std::string>& args);
Error runScript(App& app, const Context& ctx, const std::vector<std::string>& args);

// The error of a command whose implementation has not landed yet.
Error notAvailable(const std::string& name);

}  // namespace zelk::cli
