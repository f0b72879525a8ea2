#pragma once

// What an install places, computed once from the lockfile: every package
// key reachable from an importer, each placed once in the root's
// node_modules/.zelk/<escaped key>/node_modules/<name>, and the links
// between them. The archive prefetch, the materialization, the scripts
// and the no-op check all read this one list. Its size is linear in the
// keys and links of the lockfile: no path through the graph is walked.

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "lockfile/graph.h"
#include "lockfile/types.h"

namespace zelk::install {

// The directory of the root's node_modules that holds every package.
inline constexpr std::string_view kPlacedDir = ".zelk";
inline constexpr size_t kNoPackage = std::numeric_limits<size_t>::max();

// One name that a node_modules directory links.
struct planLink {
  std::string name;        // the installed name
  std::string resolution;  // a lockfile package key, or "workspace:" + a workspace path
  size_t target = kNoPackage;  // the planned package, when the resolution is one
  bool optional = false;
  bool peerRequired = false;  // a sibling needs it as a non-optional peer
  bool dev = false;           // an importer's devDependencies entry
  bool peer = false;          // a peer: provided beside the package, not below it
};

struct plannedPackage {
  std::string key;
  const lockfile::Package* pkg = nullptr;
  std::string dir;  // the escaped key: the directory below .zelk
  std::vector<planLink> links;  // dependencies, then the peers, by name
  // Why the machine cannot run it: then it is not placed, nor anything
  // below it, and what may not go without it fails with the reason.
  std::string unsupported{};
};

struct plannedImporter {
  std::string path;  // the lockfile importer path
  std::vector<planLink> links;  // by name; the root's includes every workspace
};

struct installPlan {
  std::vector<plannedPackage> packages;  // in the order an importer-first walk meets them
  std::vector<plannedImporter> importers;  // in byte order of path
  std::vector<size_t> dependenciesFirst;   // every package after the ones it links (cycles aside)
};

// The directory name of a package key: readable (name@version, a scope's
// slash written as "+"), with the first 16 hexadecimal digits of the peer
// context after a "_", and a hash of the whole key in place of the end of
// a name too long for one directory entry.
std::string escapeKey(std::string_view key);

// The plan of file without the edges of the omitted kinds (kDevEdge,
// kOptionalEdge, kAutoInstalledPeerEdge): what only they reach is left
// out. Omitting peers also leaves out a package's peer that its parent
// does not link. unsupported gives the reason why the machine cannot run
// a package, or nothing: an optional link to such a package is left out.
using supportCheck = std::function<std::string(const lockfile::Package&)>;
installPlan makePlan(const lockfile::File& file, lockfile::EdgeKinds omitted = 0, const supportCheck& unsupported = {});

// Whether a resolution links a directory of the project (a workspace
// package) or a local directory, rather than a package; and that
// directory relative to the project root.
bool isDirectoryLink(std::string_view resolution);
std::string_view linkedDirectory(std::string_view resolution);

// The package's directory relative to the root's node_modules:
// .zelk/<dir>/node_modules/<name>.
std::string placedPath(const plannedPackage& p);

// A digest of everything the plan places, for the no-op check.
std::string planDigest(const installPlan& plan);

}  // namespace zelk::install
