#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "install/cache.h"
#include "install/installer.h"
#include "lockfile/types.h"
#include "manifest/manifest.h"

namespace zelk::install {

// One trusted package copy whose install scripts run before activation.
struct scriptJob {
  std::string packageDir;   // the copy in the stage
  std::string nodeModules;  // the node_modules directory holding it
  std::string installedName;
  std::string packageName;  // the registry name
  bool optional = false;
  bool peerRequired = false;
  bool confined = true;  // its scripts run in the sandbox
};

// One dependency to place.
struct childResolution {
  std::string resolution;  // a lockfile package key, or "workspace:" + a workspace path
  bool optional = false;
};

using childMap = std::map<std::string, childResolution>;
// Installed name -> the resolution of the nearest enclosing copy of that name.
using ancestryMap = std::map<std::string, std::string>;

// The dependencies an importer of file places, by installed name.
childMap importerResolutions(const lockfile::File& file, const std::string& path);
// The dependencies a package places in its own node_modules.
childMap packageResolutions(const lockfile::Package& pkg);

// The state of one Install call.
struct installState {
  Installer& installer;
  Options options;  // Dir absolute, WorkingDir and CacheDir filled
  std::string root;
  lockfile::File file;
  manifest::ManifestPtr rootManifest;
  install::InstallResult result;
  artifactCache cache;
  std::vector<scriptJob> jobs;
  // Unpack once, copy many: the copies of each resolution the walk will
  // still make, and the unpacked archives kept for the further copies,
  // each in a directory of its own below templateBase.
  std::map<std::string, int> copiesLeft;
  std::map<std::string, std::string> templates;
  std::string templateBase;

  // The dependencies of an importer, workspaces of the root included.
  childMap importerChildren(const std::string& path) const;
  // Counts into copiesLeft the package copies that placing children in a
  // tree with ancestry makes when nothing fails.
  void countCopies(const childMap& children, const ancestryMap& ancestry);
  // Writes the files of resolution's archive into target, which does not
  // exist yet.
  Status unpack(const Context& ctx, const std::string& resolution, const lockfile::Package& pkg,
                const std::string& target);
  // Removes every kept unpacked archive.
  void dropTemplates();
  Status materializeImporter(const Context& ctx, const std::string& path, const std::string& stage);
  Status installResolution(const Context& ctx, const std::string& name, const std::string& resolution,
                           const std::string& nodeModules, const ancestryMap& ancestry, bool optional,
                           bool peerRequired, std::set<std::string>* created);
  // Places children in nodeModules; an optional child's failure is absorbed.
  Status placeChildren(const Context& ctx, const childMap& children, const std::string& nodeModules,
                       const ancestryMap& ancestry, std::set<std::string>* created,
                       const std::string& importerPath);
  bool providerRequired(const std::string& name, const childMap& siblings) const;
  // Forgets what a dropped optional copy at packageDir left: its queued
  // jobs, its .bin entries and its files.
  void dropCopy(const std::string& packageDir, const std::string& nodeModules, const std::string& installedName);
  Status runLifecycleJobs(const Context& ctx);
  Status runJob(const Context& ctx, const scriptJob& job);
};

// The number of install events ("preinstall", "install", "postinstall")
// that the package's manifest declares.
zelk::Result<int> lifecycleCount(const std::string& packageDir);

}  // namespace zelk::install
