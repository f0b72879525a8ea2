#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "manifest/manifest.h"
#include "pack/archive.h"
#include "pack/types.h"
#include "workspace/locate.h"
#include "workspace/workspace.h"

namespace zelk::pack {

// Packs packages into deterministic tarballs.
struct Packer {
  // Runs prepack, prepare and postpack; null runs no script.
  const LifecycleRunner* Lifecycle = nullptr;

  // Locates the package or workspace from o.Dir, checks every selected
  // package, then packs them one by one. The first failure ends the run;
  // artifacts already written stay.
  Result<std::vector<Artifact>> Pack(const Context& ctx, const Options& o) const;
};

Packer NewPacker(const LifecycleRunner* lifecycle);

// A package packed from its directory, without scripts: the archive and the
// packed manifest in it.
struct packedDirectory {
  builtArchive archive;
  std::string manifest;
};

// Packs the package whose manifest m was read from dir; rootDir and project
// are the workspace it belongs to (dir and null outside one).
Result<packedDirectory> PackDirectory(const manifest::Manifest& m, const std::string& dir,
                                            const std::string& rootDir, const workspace::Project* project);

// One package to pack.
struct selectedPackage {
  std::string dir;   // absolute
  std::string path;  // relative to the project root, "." for the root
};

struct selection {
  std::vector<selectedPackage> packages;
  workspace::Location where;
};
Result<selection> selectPackages(const std::string& start, bool recursive,
                                 const std::vector<std::string>& filters);

}  // namespace zelk::pack
