#pragma once

// The flat layout of a plan, as npm lays out node_modules: each package
// copied into the shallowest node_modules on its way up from the one that
// needs it where node's lookup finds it and where it hides no other
// version from packages below; a package is nested only where versions of
// its name clash. Workspace packages are linked from the root's
// node_modules, and their dependencies go up to the root's like the
// root's own.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "install/internal/plan.h"

namespace zelk::install {

struct flatNode {
  std::string name;              // the installed name; empty for an importer
  size_t package = kNoPackage;   // the planned package held here
  std::string resolution;        // a linked directory's resolution (workspace or local directory)
  size_t importer = kNoPackage;  // for an importer: its index in the plan
  size_t parent = kNoPackage;    // the node whose node_modules holds this one
  size_t holder = kNoPackage;    // the importer whose node_modules holds this one (an importer: itself)
  std::string rel;               // the path below the holder's node_modules: "a/node_modules/b"
  size_t depth = 0;
  std::map<std::string, size_t> children;  // by name
};

// A link of a node's package (or importer) and the node it finds.
struct flatEdge {
  size_t from;
  size_t to;
  const planLink* link;
};

struct flatTree {
  std::vector<flatNode> nodes;  // the importers first, in plan order; a parent before its children
  std::vector<flatEdge> edges;
};

// Lays the plan out flat. Packages that usable refuses are left out, with
// every link to them.
flatTree makeFlatTree(const installPlan& plan, const std::function<bool(size_t)>& usable);

// The path of a node relative to the project root ("node_modules/a",
// "packages/w/node_modules/b"); for an importer, its directory ("" for the
// root).
std::string flatPath(const flatTree& tree, const installPlan& plan, size_t node);

// How a node is reached from the importers, as npm marks its entries:
// only through devDependencies (dev), only through optional links
// (optional), only through one or the other but not only one of them
// (devOptional), only through peers (peer).
struct flatFlags {
  bool dev = false;
  bool optional = false;
  bool devOptional = false;
  bool peer = false;
};
std::vector<flatFlags> flatReach(const flatTree& tree);

}  // namespace zelk::install
