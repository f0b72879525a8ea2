#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/format.h"
#include "install/internal/bins.h"
#include "install/internal/state.h"
#include "manifest/manifest.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"

namespace zelk::install {

Result<int> installState::lifecycleCount(const std::string& packageDir) {
  manifest::ManifestPtr m = ZELK_TRY(manifest::ReadInstalled(platform::Join(packageDir, "package.json")));
  int count = 0;
  for (std::string_view event : {"preinstall", "install", "postinstall"}) {
    count += m->Scripts.contains(event) ? 1 : 0;
    if (std::binary_search(m->IgnoredScripts.begin(), m->IgnoredScripts.end(), event)) {
      warnings.insert(Sprintf("package %s@%s script %q is not a string; it does not run", m->Name,
                              m->Version ? m->Version->String() : std::string(), event));
    }
  }
  return count;
}

namespace {

// The directories of the node that scripts will find on PATH: the one
// holding it, and the installation around it when that one is a bin.
void addNodeDirectories(std::vector<std::string>& out, std::string_view searchPath) {
  std::string_view rest = searchPath;
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string node = platform::Join(dir, "node");
    if (::access(node.c_str(), X_OK) != 0) continue;
    char* real = ::realpath(node.c_str(), nullptr);
    std::string target = real != nullptr ? real : node;
    std::free(real);
    std::string home = platform::Dir(target);
    out.push_back(home);
    if (platform::Base(home) == "bin") out.push_back(platform::Dir(home));
    return;
  }
}

// What a confined script may reach: the system read-only, node, the
// project tree and the archive cache; its own package, its temporary
// directory and the build caches of native add-ons writable; a few
// devices. The home directory is not readable.
process::Confinement scriptConfinement(const std::string& packageDir, const std::string& tempDir,
                                       const std::string& root, const std::string& cacheDir, const ScriptHost& host) {
  process::Confinement c;
  c.Readable = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt", "/proc", "/sys", "/dev"};
  addNodeDirectories(c.Readable, host.SearchPath);
  c.Readable.push_back(root);
  c.Readable.push_back(cacheDir);
  c.Writable = {packageDir, tempDir};
  if (!host.Home.empty()) {
    for (std::string_view cache : {".cache/node-gyp", ".node-gyp", ".npm/_prebuilds"}) {
      c.Writable.push_back(platform::Join(host.Home, cache));
    }
  }
  c.Devices = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty", "/dev/ptmx", "/dev/pts"};
  return c;
}

}  // namespace

Status RunDependencyScripts(const Context& ctx, LifecycleRunner& lifecycle, const std::string& packageDir,
                            const std::string& root, const std::string& workingDir, const std::string& cacheDir,
                            const ScriptHost& host, bool confined, const std::vector<std::string>& events) {
  ScriptSandbox sandbox;
  std::optional<platform::TempDir> temp;
  if (confined) {
    temp.emplace(ZELK_TRY(platform::TempDir::Make(platform::TempDirectory(), "zelk-script-*")));
    sandbox.Confined = true;
    sandbox.TempDir = temp->Path();
    sandbox.Paths = scriptConfinement(packageDir, sandbox.TempDir, root, cacheDir, host);
  }
  return lifecycle.RunPackageLifecycleEvents(ctx, packageDir, root, workingDir, "install", events, sandbox);
}

// Runs the install events of the package at packageDir, confined when asked.
Status installState::runJob(const Context& ctx, const std::string& packageDir, bool confined) {
  static const std::vector<std::string> kEvents = {"preinstall", "install", "postinstall"};
  return RunDependencyScripts(ctx, *installer.Lifecycle, packageDir, root, options.WorkingDir, options.CacheDir,
                              options.Host, confined, kEvents);
}

Status installState::runLifecycleJobs(const Context& ctx) {
  if (options.IgnoreScripts || installer.Lifecycle == nullptr) return Ok();
  // A package whose scripts fail may be dropped when nothing that stays
  // needs it: no importer and no placed package links it as required.
  std::vector<char> needed(plan.packages.size(), 0);
  auto mark = [&](const std::vector<planLink>& links) {
    for (const planLink& link : links) {
      if (link.target != kNoPackage && (!link.optional || link.peerRequired)) needed[link.target] = 1;
    }
  };
  for (const plannedImporter& importer : plan.importers) mark(importer.links);
  for (size_t i = 0; i < plan.packages.size(); ++i) {
    if (failures[i].ok()) mark(plan.packages[i].links);
  }
  size_t jobs = 0;
  for (size_t i = 0; i < plan.packages.size(); ++i) jobs += failures[i].ok() && runsScripts(*plan.packages[i].pkg) ? 1 : 0;
  beginStage(installer.Progress, Stage::Scripts, jobs);
  // Once per package, the ones it links first.
  for (size_t i : plan.dependenciesFirst) {
    const lockfile::Package& pkg = *plan.packages[i].pkg;
    if (!failures[i].ok() || !runsScripts(pkg)) continue;
    if (ctx.Done()) return ctx.Err();
    std::string dir = packageDir(i);
    bool confined = options.Sandbox && manifest::ScriptsConfined(*rootManifest, pkg.Name, pkg.Version);
    Result<int> count = lifecycleCount(dir);
    Status ran = count.ok() ? runJob(ctx, dir, confined) : Status(count.error());
    stepDone(installer.Progress);
    if (ran.ok()) {
      result.ScriptsRun += *count;
      continue;
    }
    if (needed[i] || ctx.Done()) return Errorf("dependency lifecycle %s: %w", pkg.Name, ran.error());
    dropPackage(i);
    failures[i] = ran.error();
  }
  return Ok();
}

}  // namespace zelk::install
