#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/internal/commands.h"
#include "install/installer.h"
#include "install/lock.h"
#include "ops/install.h"
#include "registry/client.h"
#include "resolve/types.h"

namespace zelk::cli {

struct installArguments {
  ops::InstallRequest request;
  bool json = false;
  bool lockfileChosen = false;  // a lockfile option was given
  // Registry documents in the cache are used without asking the registry
  // whether they changed (--prefer-offline); --offline uses nothing else.
  bool preferOffline = false;
  // install: the words that are no options, a directory or packages to add
  std::vector<std::string> operands;
  // install: an option of add was given, which wants package names
  bool addOptions = false;
};

// The root's packageManager member: another tool named is warned of once;
// zelk at a version this one does not satisfy is an error naming both.
Status checkPackageManager(Writer& errors, const std::string& root);

// The options of every command that installs: --offline, --cache,
// --ignore-scripts, --force, --copy and --json, filling out.
std::vector<option> installOptions(installArguments& out);

// The arguments of install (every lockfile option) or ci (none: it
// always installs what zelk.lock records), with --prod, --production and
// --omit=<dev|optional|peer>.
Result<installArguments> parseInstallArguments(std::string_view command, const std::vector<std::string>& args);

// Places the trees as zelk install does: Dir and CacheDir taken from the
// working directory (CacheDir, when not given, the default cache directory
// of Dir), the registry configuration of Dir, the dependency scripts
// confined, the status line on a terminal unless json. The project's own
// scripts are not run.
// held: the project's lock, when the caller already holds it.
Result<install::InstallResult> installTrees(App& app, const Context& ctx, installArguments& arguments,
                                            install::projectLock* held = nullptr);

// How the text report reads: install's counters, or what an edit of the
// manifests changed in the trees ("added 1 package", "up to date").
enum class reportStyle { install, changes };

// What follows installTrees: the project's own install scripts, unless
// ignored, then the report on standard output.
Status finishInstall(App& app, const Context& ctx, const ops::InstallRequest& request, const install::InstallResult& result,
                     bool json, reportStyle style = reportStyle::install);

}  // namespace zelk::cli
