#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/parallelism.h"
#include "base/result.h"
#include "install/progress.h"
#include "lockfile/graph.h"
#include "manifest/manifest.h"
#include "process/sandbox.h"
#include "resolve/types.h"
#include "store/downloader.h"
#include "store/extract.h"

namespace zelk::install {

// Where a dependency's scripts may reach. Unconfined scripts see the
// machine as the user does.
struct ScriptSandbox {
  bool Confined = false;
  process::Confinement Paths;
  std::string TempDir;  // the scripts' own TMPDIR, removed after them; empty when unconfined
  // NAME=value settings of the scripts' environment (TMPDIR and the build
  // directories below it); empty when unconfined.
  std::vector<std::string> Environment;
  // Variables of the command's environment that the project passes to
  // dependency scripts beyond the ones they always get.
  std::vector<std::string> Passed;
};

// What the installer needs of the script runner: the declared ones among
// events, in order, in the package whose package.json lies in packageDir.
class LifecycleRunner {
 public:
  virtual ~LifecycleRunner() = default;
  virtual Status RunPackageLifecycleEvents(const Context& ctx, const std::string& packageDir, const std::string& root,
                                           const std::string& initCwd, const std::string& operation,
                                           const std::vector<std::string>& events, const ScriptSandbox& sandbox) = 0;
};

// The user's machine as confined scripts may reach it beyond the system,
// from the command's environment: the node found on its PATH, and the
// build caches of native add-ons in its home directory.
struct ScriptHost {
  std::string SearchPath;  // PATH; empty: no node beyond the system's
  std::string Home;        // HOME; empty: no build cache is read
  // The project's zelk.scriptEnvironment; filled by the installer.
  std::vector<std::string> Passed;
};

// Runs the declared ones among events of the package at packageDir as a
// dependency's scripts run. Confined, they read the system, node, the
// root's package.json, the installed packages beside packageDir and
// cacheDir, and write only the package and a temporary directory of their
// own, where their builds keep their caches. Under root they run as the
// owner of root (nobody when that is root), who is given the package
// directory for the time of the scripts.
Status RunDependencyScripts(const Context& ctx, LifecycleRunner& lifecycle, const std::string& packageDir,
                            const std::string& root, const std::string& workingDir, const std::string& cacheDir,
                            const ScriptHost& host, bool confined, const std::vector<std::string>& events);

// Which packages are also linked by name where an undeclared lookup finds
// them: in node_modules/.zelk/node_modules (hidden: reached only from the
// packages inside .zelk) and in the root's node_modules (public). Patterns
// are globs over package names; one starting with "!" excludes.
struct Hoisting {
  bool Hidden = true;                          // hoist
  std::vector<std::string> Patterns{"*"};      // hoist-pattern
  std::vector<std::string> PublicPatterns;     // public-hoist-pattern
};

// How the packages are laid out. Isolated: each package once in the
// root's node_modules/.zelk, reached through links, every node_modules
// holding only what its package declares. Hoisted: npm's flat tree of
// copies, each package as high as it can go.
enum class Layout { Isolated, Hoisted };

// How the trees are placed.
struct Options {
  std::string WorkingDir;  // where the user ran the command, told to scripts; empty means the project root
  std::string CacheDir;    // the archive cache and the package store; required
  bool Offline = false;       // never download archives
  bool IgnoreScripts = false;  // run no dependency scripts
  bool Copy = false;           // fill package directories by copies, never by links to the store
  // The most one package may unpack to (max-unpacked-size).
  uint64_t MaxUnpackedSize = store::kDefaultMaxUnpackedSize;
  // The kinds of dependencies left out (lockfile::kDevEdge for a
  // production install, kOptionalEdge, kAutoInstalledPeerEdge), with what
  // only they reach; the lockfile stays complete.
  lockfile::EdgeKinds Omit = 0;
  // The work done at once; Parallelism::Sequential() fetches and places one
  // thing at a time, with no work ahead and no worker threads (slower, the
  // same results; for tests and comparisons).
  zelk::Parallelism Parallelism = zelk::Parallelism::ForSetting(0);
  // Each importer's stage starts as a copy of its whole previous tree, not
  // only of what survives the install (slower, the same trees).
  bool CopyWholeStage = false;
  // Each importer's new tree starts empty: nothing of its previous
  // node_modules is kept, not even what zelk did not place there.
  bool FreshTrees = false;
  // Dependency scripts run confined to their package, a temporary
  // directory and what the system needs; false lifts it for the run.
  bool Sandbox = true;
  ScriptHost Host;
  // The manifest whose allowScripts (and scriptEnvironment) decide which
  // dependency scripts run and how; absent: the project's own.
  manifest::ManifestPtr Approvals;
  // From .npmrc; the root manifest's "zelk" member takes its place member
  // by member.
  Hoisting Hoist;
  // node-linker from .npmrc; the root manifest's "zelk".nodeLinker takes
  // its place.
  install::Layout Layout = Layout::Isolated;
  // The registry URL that serves a package name, for the full archive
  // URLs of npm's record of the hoisted tree; absent: registry paths are
  // written as locked.
  std::function<std::string(std::string_view)> RegistryFor;
  // The machine the trees are for, in Node.js's names: what it runs is
  // placed, and another platform's optional packages are skipped. Empty:
  // this machine (linux, its processor, its C library).
  std::string OS;
  std::string CPU;
  std::string Libc;
};

// The counters of one install, in the order the JSON report writes them.
struct InstallResult {
  bool LockfileChanged = false;
  bool LockfileWritten = false;
  int64_t Installed = 0;   // packages placed, dropped optional ones included
  int64_t Workspaces = 0;  // workspace links created
  int64_t CacheHits = 0;
  int64_t Downloads = 0;
  int64_t ScriptsRun = 0;  // declared install scripts of packages whose scripts succeeded
  bool LockfileOnly = false;
  bool UpToDate = false;  // the trees already held this install: nothing was touched
  // Packages that the trees did not hold before and now do, and the
  // reverse; not in the JSON report.
  int64_t Added = 0;
  int64_t Removed = 0;
  // The project as its resolution read it.
  std::shared_ptr<const workspace::Project> Project{};
};

// The result as one JSON object indented by two spaces, without a final
// line feed.
std::string EncodeResult(const InstallResult& r);

// Places the trees a resolved lockfile records: every package once in the
// root's node_modules/.zelk with links between them, each importer's
// direct dependencies in its node_modules, all in stages; runs the trusted
// dependency scripts there and swaps all trees in at once. The caller
// holds the project's lock.
class Installer {
 public:
  explicit Installer(store::Downloader& downloader) : Downloader(downloader) {}

  store::Downloader& Downloader;
  resolve::Sources* Sources = nullptr;        // archives from local files and git; absent: none is read
  LifecycleRunner* Lifecycle = nullptr;       // absent: no dependency script runs
  Writer* Output = nullptr;                   // warnings about what was placed
  install::Progress* Progress = nullptr;      // absent: nothing is told

  // root is the absolute project root. When mayBeCurrent, trees that
  // already hold this install are left as they are (UpToDate).
  Result<InstallResult> Materialize(const Context& ctx, const std::string& root, const resolve::Resolved& resolved,
                                    const Options& options, bool mayBeCurrent);
};

}  // namespace zelk::install
