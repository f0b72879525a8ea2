/*
 * Lays out a flat node_modules tree for an installState and fills it. placeFlat computes the tree,
 * copies each placed package into its directory under its importer's stage, then links directories
 * and creates executables. dropFlatPackage undoes one package's copies, and finishFlat writes the
 * hidden lockfile and each importer's marker. The members stages, failures, copies and created are
 * shared: failures decides which packages the tree uses and which copies are removed, copies lists
 * each package's tree nodes, and created gathers each importer's top-level names. placeFlat fills
 * flat and copies, which dropFlatPackage and finishFlat read, so it runs first.
 */
#include <algorithm>

#include "base/format.h"
#include "install/internal/bins.h"
#include "install/internal/flat.h"
#include "install/internal/state.h"
#include "install/managed.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace zelk::install {

std::string installState::nodeDir(size_t node) const {
  const flatNode& n = flat.nodes[node];
  // An importer's node has an empty rel and maps to its stage; rel a/node_modules/b under stage S
  // maps to S/a/node_modules/b.
  return n.rel.empty() ? stages[n.holder] : platform::Join(stages[n.holder], n.rel);
}

std::string installState::modulesOf(size_t node) const {
  size_t parent = flat.nodes[node].parent;
  // A node just below an importer lives directly in the stage; a deeper node lives in the
  // kModulesDir directory of its parent's directory.
  return flat.nodes[parent].importer != kNoPackage ? stages[flat.nodes[node].holder]
                                                   : platform::Join(nodeDir(parent), kModulesDir);
}

Status installState::placeFlat(const Context& ctx) {
  // Packages that have already failed are left out of the tree.
  flat = makeFlatTree(plan, [&](size_t i) { return failures[i].ok(); });
  copies.assign(plan.packages.size(), {});
  created.assign(plan.importers.size(), {});
  for (size_t n = 0; n < flat.nodes.size(); ++n) {
    if (flat.nodes[n].package != kNoPackage) copies[flat.nodes[n].package].push_back(n);
  }

  size_t placedCopies = 0;
  for (const std::vector<size_t>& nodes : copies) placedCopies += nodes.size();
  // The step count includes the copies of failed packages, and each copy advances the progress
  // once.
  beginStage(installer.Progress, Stage::Fetching, placedCopies);
  for (size_t n = 0; n < flat.nodes.size(); ++n) {
    const flatNode& node = flat.nodes[n];
    if (node.package == kNoPackage) continue;
    size_t i = node.package;
    if (!failures[i].ok()) {
      stepDone(installer.Progress);
      continue;
    }
    const std::string dir = nodeDir(n);
    Status placed = [&]() -> Status {
      ZELK_TRY(checkInstalledName(node.name));
      const std::string stage = stages[node.holder];
      ZELK_TRY(safeMkdirAll(stage, platform::Dir(dir)));
      // What was there (a copy the user left, a bundled copy of another
      // version) gives way.
      if (Status removed = platform::RemoveAll(dir); !removed.ok()) {
        return Errorf("remove previous package path %s: %w", node.name, removed.error());
      }
      return placePackage(ctx, i, dir);
    }();
    if (!placed.ok()) {
      // Cancellation ends the whole stage. Any other error is recorded against the package, and
      // the remaining copies are still placed.
      if (ctx.Done()) return ctx.Err();
      failures[i] = placed.error();
    }
    stepDone(installer.Progress);
  }
  spreadFailures();
  for (size_t i = 0; i < plan.packages.size(); ++i) {
    if (failures[i].ok()) continue;
    // Copies of a failed package, placed ones included, are removed.
    for (size_t n : copies[i]) (void)platform::RemoveAll(nodeDir(n));
  }
  for (const plannedImporter& importer : plan.importers) {
    for (const planLink& link : importer.links) {
      // Only required links are checked, and a failure in one of them stops the install with the
      // importer and dependency named.
      if (!required(link)) continue;
      Error err = checkLink(link).error();
      if (err.ok() && link.target != kNoPackage) err = failures[link.target];
      if (!err.ok()) return Errorf("install importer %s dependency %s: %w", importer.path, link.name, err);
    }
  }

  // Linked directories; the executables of nested packages, then of the
  // packages at the top of a tree, the importer's own dependencies last,
  // so that theirs win a name.
  std::vector<size_t> order;
  for (size_t n = 0; n < flat.nodes.size(); ++n) {
    const flatNode& node = flat.nodes[n];
    if (node.importer != kNoPackage) continue;
    // Importer nodes and nodes of failed packages are not linked.
    if (node.package != kNoPackage && !failures[node.package].ok()) continue;
    order.push_back(n);
  }
  beginStage(installer.Progress, Stage::Linking, order.size());
  // True when the node sits right under an importer and that importer has a link of the node's
  // name.
  auto direct = [&](size_t n) {
    const flatNode& node = flat.nodes[n];
    if (flat.nodes[node.parent].importer == kNoPackage) return false;
    const std::vector<planLink>& links = plan.importers[flat.nodes[node.parent].importer].links;
    return std::any_of(links.begin(), links.end(), [&](const planLink& l) { return l.name == node.name; });
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // Deeper nodes sort first, then at equal depth nodes that are not direct before direct ones;
    // stable_sort keeps node order among ties. A depth-2 node ranks (-2, 0), ahead of a direct
    // depth-1 node at (-1, 1), so the direct node's executables are written later and replace any
    // of the same name.
    auto rank = [&](size_t n) { return std::pair{-static_cast<long>(flat.nodes[n].depth), direct(n) ? 1 : 0}; };
    return rank(a) < rank(b);
  });
  for (size_t n : order) {
    const flatNode& node = flat.nodes[n];
    const std::string modules = modulesOf(n);
    const bool top = flat.nodes[node.parent].importer != kNoPackage;
    // Only top-level nodes report their executables into the importer's created set.
    std::set<std::string>* tops = top ? &created[node.holder] : nullptr;
    if (node.package == kNoPackage) {
      ZELK_TRY(checkInstalledName(node.name));
      std::string dir = platform::Join(root, linkedDirectory(node.resolution));
      ZELK_TRY(placeLink(modules, node.name, dir));
      // A workspace is counted once, as a top-level link of the root importer.
      if (node.resolution.starts_with(lockfile::kWorkspaceResolutionPrefix) && top &&
          plan.importers[node.holder].path == lockfile::kRootImporter) {
        ++result.Workspaces;
      }
      // Project rules allow a linked workspace's executable that has not been built yet.
      ZELK_TRY(createBins(dir, modules, node.name, tops, manifestRules::project));
    } else {
      ZELK_TRY(createBins(nodeDir(n), modules, node.name, tops, manifestRules::installed, &warnings));
    }
    if (top) created[node.holder].insert(node.name);
    stepDone(installer.Progress);
  }
  return Ok();
}

void installState::dropFlatPackage(size_t i) {
  for (size_t n : copies[i]) {
    const flatNode& node = flat.nodes[n];
    (void)removeBins(nodeDir(n), modulesOf(n), node.name);
    (void)platform::RemoveAll(nodeDir(n));
    if (flat.nodes[node.parent].importer != kNoPackage) created[node.holder].erase(node.name);
  }
}

Status installState::finishFlat() {
  size_t rootImporter = kNoPackage;
  for (size_t k = 0; k < plan.importers.size(); ++k) {
    if (plan.importers[k].path == lockfile::kRootImporter) rootImporter = k;
  }
  // The hidden lockfile goes into the root importer's stage and is listed in its created set
  // before the markers are written.
  std::string text = ZELK_TRY(hiddenLockfile(*this));
  ZELK_TRY(platform::WriteFile(platform::Join(stages[rootImporter], kHiddenLockfile), text, 0644));
  created[rootImporter].insert(std::string(kHiddenLockfile));
  // Each importer's stage gets a marker that records its created names and treeDigest.
  for (size_t k = 0; k < plan.importers.size(); ++k) ZELK_TRY(writeMarker(stages[k], created[k], treeDigest));
  return Ok();
}

}  // namespace zelk::install
