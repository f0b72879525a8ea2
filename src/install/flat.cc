#include "install/internal/flat.h"

#include <set>
#include <tuple>

#include "lockfile/types.h"
#include "platform/path.h"

namespace zelk::install {
namespace {

class flatBuilder {
 public:
  flatBuilder(const installPlan& plan, const std::function<bool(size_t)>& usable) : plan_(plan), usable_(usable) {}

  flatTree build() {
    size_t root = kNoPackage;
    for (size_t i = 0; i < plan_.importers.size(); ++i) {
      if (plan_.importers[i].path == lockfile::kRootImporter) root = i;
    }
    for (size_t i = 0; i < plan_.importers.size(); ++i) {
      flatNode& n = tree_.nodes.emplace_back();
      n.importer = i;
      n.holder = i;
      n.depth = i == root ? 0 : 1;
    }
    // Workspaces sit below the root: their lookups end in its node_modules.
    for (size_t i = 0; i < plan_.importers.size(); ++i) {
      if (i != root && root != kNoPackage) tree_.nodes[i].parent = root;
      queue_.insert({tree_.nodes[i].depth, plan_.importers[i].path, i});
    }
    // Shallowest first, then by path, the way npm builds its tree: a
    // package placed high is settled before the deeper ones that may
    // find it.
    while (!queue_.empty()) {
      size_t n = std::get<2>(*queue_.begin());
      queue_.erase(queue_.begin());
      const flatNode& node = tree_.nodes[n];
      const std::vector<planLink>& links =
          node.importer != kNoPackage ? plan_.importers[node.importer].links : plan_.packages[node.package].links;
      for (const planLink& link : links) settle(n, link);
    }
    return std::move(tree_);
  }

 private:
  // Whether the node holds what link asks for: the same linked directory,
  // or the same package (a copy of one name@version serves every peer
  // context of it, the peers being found by lookup from where it is).
  bool serves(size_t node, const planLink& link) const {
    const flatNode& n = tree_.nodes[node];
    if (isDirectoryLink(link.resolution)) return n.resolution == link.resolution;
    if (n.package == kNoPackage) return false;
    if (n.package == link.target) return true;
    const lockfile::Package& a = *plan_.packages[n.package].pkg;
    const lockfile::Package& b = *plan_.packages[link.target].pkg;
    return a.Name == b.Name && a.Version == b.Version && a.Integrity == b.Integrity && a.Resolved == b.Resolved;
  }

  // What node's lookup of name finds: the nearest node_modules up the
  // tree that holds it.
  size_t lookup(size_t node, const std::string& name) const {
    for (size_t m = node; m != kNoPackage; m = tree_.nodes[m].parent) {
      auto found = tree_.nodes[m].children.find(name);
      if (found != tree_.nodes[m].children.end()) return found->second;
    }
    return kNoPackage;
  }

  bool within(size_t node, size_t ancestor) const {
    for (size_t m = node; m != kNoPackage; m = tree_.nodes[m].parent) {
      if (m == ancestor) return true;
    }
    return false;
  }

  // Whether a copy at node t of what link asks for would hide another
  // package of the name from a node below t that already found it above t.
  bool shadows(size_t t, const planLink& link) const {
    auto edges = byName_.find(link.name);
    if (edges == byName_.end()) return false;
    for (size_t e : edges->second) {
      const flatEdge& edge = tree_.edges[e];
      size_t holder = tree_.nodes[edge.to].parent;
      if (holder == t || within(holder, t) || !within(edge.from, t)) continue;
      if (!serves(edge.to, link)) return true;
    }
    return false;
  }

  // Whether a package at node t would find its peers: no other package
  // of a peer's name is visible from t (one may still be placed there).
  bool peersVisible(size_t t, const planLink& link) const {
    if (isDirectoryLink(link.resolution)) return true;
    for (const planLink& peer : plan_.packages[link.target].links) {
      if (!peer.peer || peer.target == kNoPackage || !usable_(peer.target)) continue;
      size_t found = lookup(t, peer.name);
      if (found != kNoPackage && !serves(found, peer)) return false;
    }
    return true;
  }

  void record(size_t from, size_t to, const planLink& link) {
    byName_[link.name].push_back(tree_.edges.size());
    tree_.edges.push_back({from, to, &link});
  }

  void settle(size_t n, const planLink& link) {
    const flatNode& node = tree_.nodes[n];
    const bool directory = isDirectoryLink(link.resolution);
    if (node.package != kNoPackage && link.target == node.package) return;  // itself
    if (!directory && (link.target == kNoPackage || !usable_(link.target))) return;
    if (size_t found = lookup(n, link.name); found != kNoPackage && serves(found, link)) {
      record(n, found, link);
      return;
    }
    // A peer goes beside the package that needs it, or higher.
    size_t start = link.peer && node.package != kNoPackage && !node.children.contains(link.name) ? node.parent : n;
    std::vector<size_t> chain;
    for (size_t m = start; m != kNoPackage; m = tree_.nodes[m].parent) chain.push_back(m);
    // Above the nearest node_modules that holds another package of the
    // name, lookups from n never arrive.
    size_t limit = chain.size();
    for (size_t c = 0; c < chain.size(); ++c) {
      if (tree_.nodes[chain[c]].children.contains(link.name)) {
        limit = c;
        break;
      }
    }
    size_t at = kNoPackage;
    for (size_t c = limit; c-- > 0;) {
      if (!shadows(chain[c], link) && peersVisible(chain[c], link)) {
        at = chain[c];
        break;
      }
    }
    if (at == kNoPackage) at = limit > 0 ? chain[0] : n;
    size_t placed = tree_.nodes.size();
    flatNode child;
    child.name = link.name;
    child.parent = at;
    child.holder = tree_.nodes[at].holder;
    child.depth = tree_.nodes[at].depth + 1;
    child.rel = tree_.nodes[at].rel.empty() ? link.name : tree_.nodes[at].rel + "/node_modules/" + link.name;
    if (directory) {
      child.resolution = link.resolution;
    } else {
      child.package = link.target;
    }
    std::string path = plan_.importers[child.holder].path + "/" + child.rel;
    tree_.nodes.push_back(std::move(child));
    tree_.nodes[at].children[link.name] = placed;
    record(n, placed, link);
    if (!directory) queue_.insert({tree_.nodes[placed].depth, std::move(path), placed});
  }

  const installPlan& plan_;
  const std::function<bool(size_t)>& usable_;
  flatTree tree_;
  std::set<std::tuple<size_t, std::string, size_t>> queue_;
  std::map<std::string, std::vector<size_t>> byName_;  // name -> edges of that name
};

}  // namespace

flatTree makeFlatTree(const installPlan& plan, const std::function<bool(size_t)>& usable) {
  return flatBuilder(plan, usable).build();
}

std::string flatPath(const flatTree& tree, const installPlan& plan, size_t node) {
  const flatNode& n = tree.nodes[node];
  const std::string& importer = plan.importers[n.holder].path;
  std::string base = importer == lockfile::kRootImporter ? std::string() : importer;
  if (n.importer != kNoPackage) return base;
  return platform::Join({base, "node_modules", n.rel});
}

std::vector<flatFlags> flatReach(const flatTree& tree) {
  // Reachability from the importers over the edges a mask lets through.
  std::vector<std::vector<size_t>> out(tree.nodes.size());
  for (size_t e = 0; e < tree.edges.size(); ++e) out[tree.edges[e].from].push_back(e);
  auto reach = [&](bool viaDev, bool viaOptional, bool viaPeer) {
    std::vector<char> seen(tree.nodes.size(), 0);
    std::vector<size_t> stack;
    for (size_t i = 0; i < tree.nodes.size(); ++i) {
      if (tree.nodes[i].importer != kNoPackage) {
        seen[i] = 1;
        stack.push_back(i);
      }
    }
    while (!stack.empty()) {
      size_t n = stack.back();
      stack.pop_back();
      for (size_t e : out[n]) {
        const planLink& link = *tree.edges[e].link;
        if ((link.dev && !viaDev) || (link.optional && !viaOptional) || (link.peer && !viaPeer)) continue;
        if (!seen[tree.edges[e].to]) {
          seen[tree.edges[e].to] = 1;
          stack.push_back(tree.edges[e].to);
        }
      }
    }
    return seen;
  };
  std::vector<char> withoutDev = reach(false, true, true), withoutOptional = reach(true, false, true),
                    withoutPeer = reach(true, true, false), withoutEither = reach(false, false, true);
  std::vector<flatFlags> flags(tree.nodes.size());
  for (size_t i = 0; i < tree.nodes.size(); ++i) {
    flags[i].dev = !withoutDev[i];
    flags[i].optional = !withoutOptional[i];
    flags[i].devOptional = !withoutEither[i] && !flags[i].dev && !flags[i].optional;
    flags[i].peer = !withoutPeer[i];
  }
  return flags;
}

}  // namespace zelk::install
