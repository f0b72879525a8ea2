#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "install/installer.h"
#include "install/internal/hoist.h"
#include "install/internal/plan.h"
#include "lockfile/types.h"
#include "manifest/manifest.h"
#include "resolve/types.h"
#include "store/cache.h"

namespace zelk::install {

// The executor of one install's plan.
struct installState {
  Installer& installer;
  Options options;  // WorkingDir filled
  std::string root;  // the absolute project root
  manifest::ManifestPtr rootManifest;  // whose allowScripts decide: the project's, or Options::Approvals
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

  // The root's .zelk directory where it lies once the stages are live.
  std::string placedLive() const;
  // The package's directory in the stage.
  std::string packageDir(size_t i) const;
  // Unpacks and checks one package.
  Status placePackage(const Context& ctx, size_t i);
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
  Status runLifecycleJobs(const Context& ctx);
  Status runJob(const Context& ctx, const std::string& packageDir, bool confined);
  // The number of install events ("preinstall", "install", "postinstall")
  // that the package's manifest declares; one whose value is not a string
  // adds a warning.
  Result<int> lifecycleCount(const std::string& packageDir);
};

}  // namespace zelk::install
