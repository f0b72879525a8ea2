#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "install/installer.h"
#include "install/internal/flat.h"
#include "install/internal/hoist.h"
#include "install/internal/plan.h"
#include "lockfile/types.h"
#include "manifest/manifest.h"
#include "resolve/types.h"
#include "store/cache.h"

namespace zelk::install {

// A name that would become a special path (".bin", "..") once joined onto
// node_modules is refused before any path is built from it.
Status checkInstalledName(std::string_view name);
// Whether a link's package cannot be gone without.
bool required(const planLink& link);
// Whether a link's package can be placed: fails on a missing key or a bad name.
Status checkLink(const planLink& link);
// Replaces whatever is at nodeModules/name with a link whose text is text.
Status placeLink(const std::string& nodeModules, const std::string& name, const std::string& text);

// The executor of one install's plan.
struct installState {
  Installer& installer;
  Options options;  // WorkingDir filled
  std::string root;  // the absolute project root
  manifest::ManifestPtr rootManifest;  // whose allowScripts decide: the project's, or Options::Approvals
  manifest::ManifestPtr projectManifest;  // the project's own
  install::InstallResult result;
  store::artifactCache cache;
  installPlan plan;
  std::vector<std::string> stages;  // each importer's stage, in plan order
  std::string placedRoot;           // the .zelk directory of the root's stage
  // Per planned package: its own failure, or that of a package it cannot
  // go without; a failed package is dropped with every link to it.
  std::vector<Error> failures;
  // The digest of everything that shapes the trees, kept in the markers.
  std::string treeDigest;
  // What the install skipped in the packages it placed, told once each.
  std::set<std::string> warnings;
  // The machine the trees are placed for, whole.
  resolve::Options target;
  // The packages linked by name in .zelk/node_modules, and in the root's
  // node_modules; chosen once the failed packages are known.
  std::vector<hoistedLink> hidden;
  std::vector<hoistedLink> exposed;
  // The hoisted layout: the tree, and each package's copies in it.
  flatTree flat;
  std::vector<std::vector<size_t>> copies;
  // What each importer's stage holds at its top, for its marker.
  std::vector<std::set<std::string>> created;

  std::string digestOfTree() const;
  // Whether root's allowScripts approves the scripts of pkg from where it
  // comes.
  bool scriptsApproved(const lockfile::Package& pkg) const;
  // Warns, once per package, that the scripts of a package from another
  // source than the registry are skipped, its name's approval holding for
  // registry packages only.
  void warnSourceNotApproved(size_t i);
  // Whether the package's install scripts run in this install.
  bool runsScripts(const lockfile::Package& pkg) const;
  // Whether every importer's live tree records treeDigest and still holds
  // every top-level entry its marker lists, each link of the importer's
  // dependencies with the text an install gives it.
  bool upToDate() const;
  // The text of the link at live/name (live being a node_modules where it
  // stays once placed) that leads to a local directory (a link resolution)
  // or to the planned package.
  Result<std::string> linkText(const std::string& live, const std::string& name, const planLink& link) const;
  Result<std::string> linkText(const std::string& live, const std::string& name, size_t package) const;
  // Counts the planned packages that the live trees lack, and the placed
  // ones that the plan drops.
  void countChanges();

  bool hoisted() const { return options.Layout == Layout::Hoisted; }
  // The root's .zelk directory where it lies once the stages are live.
  std::string placedLive() const;
  // The package's directory in the stage: its first copy in the hoisted
  // layout (empty when it has none).
  std::string packageDir(size_t i) const;
  // Every directory of the package in the stage.
  std::vector<std::string> packageDirs(size_t i) const;
  // The directory of a node of the hoisted tree in the stage, and the
  // node_modules that holds it: its importer's stage, or the one inside
  // the package above it.
  std::string nodeDir(size_t node) const;
  std::string modulesOf(size_t node) const;
  // Unpacks and checks one package into target.
  Status placePackage(const Context& ctx, size_t i, const std::string& target);
  // Spreads failures to the packages that need the failed ones.
  void spreadFailures();
  // The links and .bin entries beside a placed package.
  Status linkPackage(size_t i);
  // Chooses the hoisted packages and links the hidden ones.
  Status linkHoisted();
  // The links of an importer's stage, its .bin entries and its marker.
  Status linkImporter(size_t importer);
  // Removes a failed optional package and every link to it.
  void dropPackage(size_t i);
  // The hoisted layout: lays out the tree and fills the stages with the
  // packages, the linked directories and the .bin entries.
  Status placeFlat(const Context& ctx);
  // The hoisted layout, once the scripts ran: the hidden lockfile and the
  // markers.
  Status finishFlat();
  // Tells the warnings and completes the counters.
  InstallResult finish();
  // Removes every copy of a failed optional package and its executables.
  void dropFlatPackage(size_t i);
  Status runLifecycleJobs(const Context& ctx);
  Status runJob(const Context& ctx, const std::string& packageDir, bool confined);
  // The number of install events ("preinstall", "install", "postinstall")
  // that the package's manifest declares; one whose value is not a string
  // adds a warning.
  Result<int> lifecycleCount(const std::string& packageDir);
};

// The hoisted layout's record of its tree in the root's node_modules, in
// npm's format, for npm's own tools: every placed copy and linked
// directory by its path, as the last install left them.
inline constexpr std::string_view kHiddenLockfile = ".package-lock.json";
Result<std::string> hiddenLockfile(const installState& s);
// The name@version of every copy that the record in nodeModules lists.
std::set<std::string> recordedPackages(const std::string& nodeModules);

}  // namespace zelk::install
