#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/format.h"
#include "install/internal/bins.h"
#include "install/internal/plan.h"
#include "install/internal/state.h"
#include "install/managed.h"
#include "manifest/manifest.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "platform/walk.h"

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

// Whether dir is home or a directory that holds it.
bool holdsHome(const std::string& dir, const std::string& home) {
  if (home.empty()) return false;
  return home == dir || dir == "/" || (home.starts_with(dir) && home[dir.size()] == '/');
}

// The directories of the node that scripts will find on PATH: the one
// holding it, and the lib beside that one when it is a bin. Neither may
// be home or hold it: a node in ~/bin must not open all of home.
void addNodeDirectories(std::vector<std::string>& out, std::string_view searchPath, const std::string& home) {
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
    std::string bin = platform::Dir(target);
    std::vector<std::string> dirs = {bin};
    if (platform::Base(bin) == "bin") dirs.push_back(platform::Join(platform::Dir(bin), "lib"));
    for (std::string& d : dirs) {
      if (!holdsHome(d, home)) out.push_back(std::move(d));
    }
    return;
  }
}

// The installed packages a package's scripts can reach: everything placed
// in the node_modules that holds it.
std::string placedPackages(const std::string& packageDir) {
  const std::string marker = "/" + std::string(kPlacedDir) + "/";
  size_t at = packageDir.rfind(marker);
  if (at != std::string::npos) return packageDir.substr(0, at + marker.size() - 1);
  // A copy in the hoisted layout: the whole staged node_modules it is in.
  const std::string stage = "/" + std::string(kBasePrefix);
  at = packageDir.rfind(stage);
  size_t modules = at == std::string::npos ? std::string::npos : packageDir.find('/', at + 1);
  if (modules == std::string::npos) return {};
  size_t end = packageDir.find('/', modules + 1);
  return packageDir.substr(0, end);
}

// What a confined script may reach: the system read-only, node, the root's
// package.json, the placed packages, the archive cache and the shared
// build caches of native add-ons; its own package and its temporary
// directory writable; a few devices, no terminal among them. The rest of
// the project and of home is not readable.
process::Confinement scriptConfinement(const std::string& packageDir, const std::string& tempDir,
                                       const std::string& root, const std::string& cacheDir, const ScriptHost& host) {
  process::Confinement c;
  c.Readable = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt", "/proc", "/sys"};
  addNodeDirectories(c.Readable, host.SearchPath, host.Home);
  c.Readable.push_back(platform::Join(root, "package.json"));
  if (std::string placed = placedPackages(packageDir); !placed.empty()) c.Readable.push_back(placed);
  c.Readable.push_back(cacheDir);
  if (!host.Home.empty()) {
    for (std::string_view cache : {".cache/node-gyp", ".node-gyp", ".npm/_prebuilds"}) {
      c.Readable.push_back(platform::Join(host.Home, cache));
    }
  }
  c.Writable = {packageDir, tempDir};
  c.Devices = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"};
  return c;
}

// The scripts' build directories, below their TMPDIR: node-gyp's (seeded
// with links to the header caches already in home, which it reads but
// cannot change) and npm's cache, where prebuilt binaries are kept.
Result<std::vector<std::string>> buildDirectories(const std::string& tempDir, const std::string& home) {
  const std::string devdir = platform::Join(tempDir, "node-gyp");
  const std::string npmCache = platform::Join(tempDir, "npm-cache");
  ZELK_TRY(platform::Mkdir(devdir, 0755));
  ZELK_TRY(platform::Mkdir(npmCache, 0755));
  if (!home.empty()) {
    for (std::string_view cache : {".cache/node-gyp", ".node-gyp"}) {
      const std::string shared = platform::Join(home, cache);
      auto entries = platform::ReadDir(shared);
      if (!entries.ok()) continue;
      for (const platform::DirEntry& e : *entries) {
        (void)::symlink(platform::Join(shared, e.Name).c_str(), platform::Join(devdir, e.Name).c_str());
      }
    }
  }
  return std::vector<std::string>{"TMPDIR=" + tempDir, "npm_config_devdir=" + devdir,
                                  "npm_config_cache=" + npmCache};
}

// Under root, the user a confined script runs as: the owner of the
// project, or nobody when that is root.
void chooseUser(process::Confinement& c, const std::string& root) {
  if (::geteuid() != 0) return;
  struct stat info{};
  bool owned = ::stat(root.c_str(), &info) == 0 && info.st_uid != 0;
  c.User = owned ? info.st_uid : 65534;
  c.Group = owned ? info.st_gid : 65534;
}

// Gives every file below dir to user and group, links included.
Status chownTree(const std::string& dir, uid_t user, gid_t group) {
  return platform::WalkDir(dir, [&](const std::string& path, const platform::DirEntry* entry, const Error& err) -> Status {
    if (entry == nullptr || !err.ok()) return err.ok() ? Ok() : err;
    if (::lchown(path.c_str(), user, group) != 0) return platform::NewPathError("lchown", path, errno);
    return Ok();
  });
}

// Opens the way from root down to dir, dir included, to a script that
// runs as another user (the staging directories are private), and checks
// that the user can pass every directory above root.
Status openWay(const std::string& root, const std::string& dir, uid_t user, gid_t group) {
  for (std::string d = dir; d.size() > root.size() && d.starts_with(root); d = platform::Dir(d)) {
    struct stat info{};
    if (::stat(d.c_str(), &info) == 0 && (info.st_mode & 0001) == 0) ::chmod(d.c_str(), (info.st_mode & 07777) | 0111);
  }
  for (std::string d = root;; d = platform::Dir(d)) {
    struct stat info{};
    if (::stat(d.c_str(), &info) != 0) return platform::NewPathError("stat", d, errno);
    const mode_t bit = info.st_uid == user ? 0100 : info.st_gid == group ? 0010 : 0001;
    if ((info.st_mode & bit) == 0) {
      return Errorf("dependency scripts run as user %d, who cannot pass %s on the way to the project; "
                    "make it passable (chmod o+x) or lift the confinement",
                    static_cast<int>(user), d);
    }
    if (d == "/" || d == ".") return Ok();
  }
}

}  // namespace

Status RunDependencyScripts(const Context& ctx, LifecycleRunner& lifecycle, const std::string& packageDir,
                            const std::string& root, const std::string& workingDir, const std::string& cacheDir,
                            const ScriptHost& host, bool confined, const std::vector<std::string>& events) {
  ScriptSandbox sandbox;
  sandbox.Passed = host.Passed;
  std::optional<platform::TempDir> temp;
  if (!confined) return lifecycle.RunPackageLifecycleEvents(ctx, packageDir, root, workingDir, "install", events, sandbox);
  temp.emplace(ZELK_TRY(platform::TempDir::Make(platform::TempDirectory(), "zelk-script-*")));
  sandbox.Confined = true;
  sandbox.TempDir = temp->Path();
  sandbox.Environment = ZELK_TRY(buildDirectories(sandbox.TempDir, host.Home));
  sandbox.Paths = scriptConfinement(packageDir, sandbox.TempDir, root, cacheDir, host);
  chooseUser(sandbox.Paths, root);
  const bool otherUser = sandbox.Paths.User != static_cast<uid_t>(-1);
  if (otherUser) {
    ZELK_TRY(chownTree(packageDir, sandbox.Paths.User, sandbox.Paths.Group));
    ZELK_TRY(chownTree(sandbox.TempDir, sandbox.Paths.User, sandbox.Paths.Group));
    ZELK_TRY(openWay(root, packageDir, sandbox.Paths.User, sandbox.Paths.Group));
  }
  Status ran = lifecycle.RunPackageLifecycleEvents(ctx, packageDir, root, workingDir, "install", events, sandbox);
  // What the scripts made is given back: nothing they leave stays theirs.
  if (otherUser) {
    if (Status back = chownTree(packageDir, ::geteuid(), ::getegid()); !back.ok() && ran.ok()) return back;
  }
  return ran;
}

namespace {

// What an allowScripts key names to approve pkg: nothing for a registry
// package, else its source as a dependency would be written.
std::string approvalOrigin(const lockfile::Package& pkg) {
  if (pkg.Source.empty()) return {};
  if (pkg.Source == lockfile::kSourceFile || pkg.Source == lockfile::kSourceDirectory) return "file:" + pkg.Resolved;
  if (pkg.Source == lockfile::kSourceGit && !pkg.Resolved.starts_with("git+") && !pkg.Resolved.starts_with("git://")) {
    return "git+" + pkg.Resolved;
  }
  return pkg.Resolved;
}

}  // namespace

bool installState::scriptsApproved(const lockfile::Package& pkg) const {
  return manifest::ScriptsAllowed(*rootManifest, pkg.Name, pkg.Version, approvalOrigin(pkg));
}

void installState::warnSourceNotApproved(size_t i) {
  const lockfile::Package& pkg = *plan.packages[i].pkg;
  const std::string origin = approvalOrigin(pkg);
  if (origin.empty() || options.IgnoreScripts || !manifest::ScriptsAllowed(*rootManifest, pkg.Name, pkg.Version)) return;
  Result<int> count = lifecycleCount(packageDir(i));
  if (!count.ok() || *count == 0) return;
  warnings.insert(Sprintf("scripts of %s@%s from %s do not run: allowScripts approves %s from the registry only; "
                          "approve this source with %q",
                          pkg.Name, pkg.Version, origin, pkg.Name, pkg.Name + "@" + origin));
}

// Runs the install events of the package at packageDir, confined when asked.
Status installState::runJob(const Context& ctx, const std::string& packageDir, bool confined) {
  static const std::vector<std::string> kEvents = {"preinstall", "install", "postinstall"};
  ScriptHost host = options.Host;
  host.Passed = rootManifest->ScriptEnvironment;
  return RunDependencyScripts(ctx, *installer.Lifecycle, packageDir, root, options.WorkingDir, options.CacheDir, host,
                              confined, kEvents);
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
  for (size_t i = 0; i < plan.packages.size(); ++i) {
    jobs += failures[i].ok() && runsScripts(*plan.packages[i].pkg) && !packageDirs(i).empty() ? 1 : 0;
  }
  beginStage(installer.Progress, Stage::Scripts, jobs);
  // Once per package, the ones it links first.
  for (size_t i : plan.dependenciesFirst) {
    const lockfile::Package& pkg = *plan.packages[i].pkg;
    if (!failures[i].ok()) continue;
    if (!runsScripts(pkg)) {
      warnSourceNotApproved(i);
      continue;
    }
    if (packageDirs(i).empty()) continue;
    if (ctx.Done()) return ctx.Err();
    bool confined = options.Sandbox && manifest::ScriptsConfined(*rootManifest, pkg.Name, pkg.Version, approvalOrigin(pkg));
    // Every copy of the package runs them: each is a package of its own.
    Status ran = Ok();
    for (const std::string& dir : packageDirs(i)) {
      Result<int> count = lifecycleCount(dir);
      ran = count.ok() ? runJob(ctx, dir, confined) : Status(count.error());
      if (!ran.ok()) break;
      result.ScriptsRun += *count;
    }
    stepDone(installer.Progress);
    if (ran.ok()) continue;
    if (needed[i] || ctx.Done()) return Errorf("dependency lifecycle %s: %w", pkg.Name, ran.error());
    dropPackage(i);
    failures[i] = ran.error();
  }
  return Ok();
}

}  // namespace zelk::install
