#include "install/internal/plan.h"

#include <map>
#include <set>
#include <string_view>

#include "lockfile/graph.h"
#include "platform/digest.h"
#include "platform/path.h"

namespace zelk::install {
namespace {

constexpr size_t kMaxDirName = 200;  // well inside NAME_MAX, with room for a suffix

std::string hex(std::string_view bytes, size_t digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (out.size() >= digits) break;
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  out.resize(std::min(out.size(), digits));
  return out;
}

bool isWorkspace(std::string_view resolution) { return isDirectoryLink(resolution); }

// The links of an importer's or a package's own resolved dependencies; of
// two entries of one name, the later table's wins.
template <class Node>
void addLinks(std::map<std::string, planLink>& out, const Node& node, lockfile::EdgeKinds omitted) {
  for (const lockfile::Edge& edge : lockfile::Graph::edges(node, lockfile::kInstalledEdges & ~omitted)) {
    if (edge.dep->Resolution.empty()) continue;
    std::string name(edge.name);
    out[name] = planLink{name, edge.dep->Resolution, kNoPackage, edge.kind == lockfile::kOptionalEdge, false,
                         edge.kind == lockfile::kDevEdge, edge.kind == lockfile::kAutoInstalledPeerEdge};
  }
}

// A peer that a sibling needs and may not go without.
void markPeerRequired(std::vector<planLink>& links, const lockfile::File& file) {
  std::set<std::string_view> required;
  for (const planLink& link : links) {
    if (isWorkspace(link.resolution)) continue;
    auto found = file.Packages.find(link.resolution);
    if (found == file.Packages.end()) continue;
    const lockfile::Package& pkg = found->second;
    for (const auto& [peer, version] : pkg.PeerContext) {
      if (peer == link.name) continue;
      auto meta = pkg.PeerDependenciesMeta.find(peer);
      if (meta == pkg.PeerDependenciesMeta.end() || !meta->second.Optional) required.insert(peer);
    }
  }
  for (planLink& link : links) link.peerRequired = required.contains(link.name);
}

}  // namespace

bool isDirectoryLink(std::string_view resolution) {
  return resolution.starts_with(lockfile::kWorkspaceResolutionPrefix) ||
         resolution.starts_with(lockfile::kLinkResolutionPrefix);
}

std::string_view linkedDirectory(std::string_view resolution) {
  if (resolution.starts_with(lockfile::kLinkResolutionPrefix)) return resolution.substr(lockfile::kLinkResolutionPrefix.size());
  return resolution.substr(lockfile::kWorkspaceResolutionPrefix.size());
}

namespace {

bool plainKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// name@version with the scope's slash written as "+", "_" kept in the
// name and "+" in the version, and every other character that is not a
// letter, digit, "@", "." or "-" (those two included where they are not
// kept) as "%" and two hexadecimal digits. The name ends at the last "@", which
// nothing escaped produces, so two bases never share a result.
void appendEscapedBase(std::string& out, std::string_view base) {
  size_t at = base.rfind('@');
  if (at == 0 || at == std::string_view::npos) at = base.size();
  for (size_t i = 0; i < base.size(); ++i) {
    char c = base[i];
    bool inName = i < at;
    if (plainKeyChar(c) || c == '@' || (inName && c == '_') || (!inName && c == '+')) {
      out += c;
    } else if (inName && c == '/') {
      out += '+';
    } else {
      constexpr char kDigits[] = "0123456789ABCDEF";
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    }
  }
}

}  // namespace

std::string escapeKey(std::string_view key) {
  // A context is the last "(" and 64 hexadecimal digits and ")"; a name
  // may hold parentheses of its own.
  std::string_view base = key, context;
  if (key.ends_with(')')) {
    size_t open = key.rfind('(');
    if (open != std::string_view::npos && key.size() - open == 66) {
      base = key.substr(0, open);
      context = key.substr(open + 1, 64);
    }
  }
  std::string out;
  appendEscapedBase(out, base);
  if (!context.empty()) {
    out += '_';
    out += context.substr(0, 16);
  }
  if (out.size() > kMaxDirName) {
    out.resize(kMaxDirName - 17);
    out += '_';
    out += hex(platform::SHA256(key), 16);
  }
  return out;
}

std::string placedPath(const plannedPackage& p) {
  return platform::Join({std::string(kPlacedDir), p.dir, "node_modules", p.pkg->Name});
}

installPlan makePlan(const lockfile::File& file, lockfile::EdgeKinds omitted, const supportCheck& unsupported) {
  installPlan plan;
  std::map<std::string_view, size_t> index;
  // name@version -> the first key of that registry package, for peers
  // whose provider is not beside the package that needs them.
  std::map<std::pair<std::string_view, std::string_view>, std::string_view> byVersion;
  for (const auto& [key, pkg] : file.Packages) byVersion.try_emplace({pkg.Name, pkg.Version}, key);

  auto discover = [&](const std::string& key) -> size_t {
    auto found = file.Packages.find(key);
    if (found == file.Packages.end()) return kNoPackage;
    auto [at, fresh] = index.try_emplace(found->first, plan.packages.size());
    if (fresh) plan.packages.push_back({key, &found->second, escapeKey(key), {}});
    return at->second;
  };
  // The links of a package met from the links of its parent: its own
  // dependencies, and for each peer its parent's link of that name, else
  // the package of the locked version.
  auto linksOf = [&](const lockfile::Package& pkg, const std::vector<planLink>& parent) {
    std::map<std::string, planLink> links;
    addLinks(links, pkg, omitted);
    for (const auto& [peer, version] : pkg.PeerContext) {
      if (links.contains(peer) || peer == pkg.Name) continue;
      auto meta = pkg.PeerDependenciesMeta.find(peer);
      bool optional = meta != pkg.PeerDependenciesMeta.end() && meta->second.Optional;
      planLink link{peer, "", kNoPackage, optional, false, false, true};
      for (const planLink& p : parent) {
        if (p.name == peer) link.resolution = p.resolution;
      }
      if (link.resolution.empty() && (omitted & lockfile::kAutoInstalledPeerEdge) == 0) {
        if (auto known = byVersion.find({peer, version}); known != byVersion.end()) {
          link.resolution = std::string(known->second);
        } else if (auto context = pkg.ResolutionContext.find(peer);
                   context != pkg.ResolutionContext.end() && isWorkspace(context->second)) {
          std::string_view descriptor = context->second;
          link.resolution = std::string(descriptor.substr(0, descriptor.rfind('@')));
        }
      }
      if (!link.resolution.empty()) links.emplace(peer, std::move(link));
    }
    std::vector<planLink> out;
    out.reserve(links.size());
    for (auto& [name, link] : links) out.push_back(std::move(link));
    return out;
  };

  for (const auto& [path, importer] : file.Importers) {
    std::map<std::string, planLink> links;
    addLinks(links, importer, omitted);
    if (path == lockfile::kRootImporter) {
      for (const auto& [key, ws] : file.Workspaces) {
        if (!links.contains(ws.Name)) {
          links[ws.Name] = {ws.Name, std::string(lockfile::kWorkspaceResolutionPrefix) + key, kNoPackage, false, false};
        }
      }
    }
    plannedImporter& out = plan.importers.emplace_back();
    out.path = path;
    for (auto& [name, link] : links) out.links.push_back(std::move(link));
  }

  // Breadth first from the importers: each package's links are made when
  // it is first met, from the links of the one that met it (its parent's
  // links are final by then).
  struct met {
    size_t package;
    size_t parent;  // a package, or kNoPackage - 1 - importer
  };
  std::vector<met> queue;
  auto reasonFor = [&](const std::string& resolution) -> std::string {
    if (!unsupported || isWorkspace(resolution)) return {};
    auto found = file.Packages.find(resolution);
    return found == file.Packages.end() ? std::string() : unsupported(found->second);
  };
  auto meet = [&](std::vector<planLink>& links, size_t parent) {
    markPeerRequired(links, file);
    // Another platform's optional packages are skipped here.
    std::erase_if(links, [&](const planLink& link) {
      return link.optional && !link.peerRequired && !reasonFor(link.resolution).empty();
    });
    for (planLink& link : links) {
      if (isWorkspace(link.resolution)) continue;
      size_t before = plan.packages.size();
      link.target = discover(link.resolution);
      if (plan.packages.size() == before) continue;
      plan.packages.back().unsupported = reasonFor(link.resolution);
      if (plan.packages.back().unsupported.empty()) queue.push_back({link.target, parent});
    }
  };
  for (size_t i = 0; i < plan.importers.size(); ++i) meet(plan.importers[i].links, kNoPackage - 1 - i);
  for (size_t next = 0; next < queue.size(); ++next) {
    met m = queue[next];
    const std::vector<planLink>& parent = m.parent < plan.packages.size()
                                              ? plan.packages[m.parent].links
                                              : plan.importers[kNoPackage - 1 - m.parent].links;
    std::vector<planLink> links = linksOf(*plan.packages[m.package].pkg, parent);
    plan.packages[m.package].links = std::move(links);
    meet(plan.packages[m.package].links, m.package);
  }

  // Dependencies first: the order in which a depth-first walk from the
  // importers finishes each package, without recursion.
  std::vector<char> state(plan.packages.size(), 0);
  std::vector<std::pair<size_t, size_t>> stack;
  auto visit = [&](size_t start) {
    if (start == kNoPackage || state[start] != 0) return;
    state[start] = 1;
    stack.push_back({start, 0});
    while (!stack.empty()) {
      auto& [at, child] = stack.back();
      const std::vector<planLink>& links = plan.packages[at].links;
      if (child < links.size()) {
        size_t to = links[child++].target;
        if (to != kNoPackage && state[to] == 0) {
          state[to] = 1;
          stack.push_back({to, 0});
        }
        continue;
      }
      plan.dependenciesFirst.push_back(at);
      stack.pop_back();
    }
  };
  for (const plannedImporter& importer : plan.importers) {
    for (const planLink& link : importer.links) visit(link.target);
  }
  return plan;
}


std::string planDigest(const installPlan& plan) {
  std::string text;
  for (const plannedImporter& importer : plan.importers) {
    text += "importer " + importer.path + "\n";
    for (const planLink& link : importer.links) text += " " + link.name + " " + link.resolution + "\n";
  }
  for (const plannedPackage& p : plan.packages) {
    text += "package " + p.key + " " + p.pkg->Integrity + "\n";
    // Names with escapes were written otherwise by earlier versions: a
    // tree placed there is placed again. Every other name is unchanged.
    if (p.dir.find('%') != std::string::npos) text += " in " + p.dir + "\n";
    for (const planLink& link : p.links) text += " " + link.name + " " + link.resolution + "\n";
  }
  return hex(platform::SHA256(text), 64);
}

}  // namespace zelk::install
