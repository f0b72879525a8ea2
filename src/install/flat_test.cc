/*
 * Tests for the flat tree that the hoisted layout uses, driven by a compact one-line-per-node
 * lockfile notation. lockfileOf turns that notation into a lockfile::File. layout runs it through
 * makePlan and makeFlatTree and renders each non-importer node as a path string, so whole trees
 * compare as sets. The other tests read flatReach's marks per node, and check that a package the
 * usable callback refuses is left out of the tree.
 */
#include "install/internal/flat.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zelk::install {
namespace {

// A lockfile written one line per node: "<importer path or name@version>:
// <deps>", each dep "name@version", "-name@version" for a devDependency,
// "?name@version" for an optional one, "^name@version" for a peer, or
// "name=workspace:<path>" for a workspace.
lockfile::File lockfileOf(const std::vector<std::string>& lines) {
  // Each line's first word names the node and the remaining words are its dependencies; a
  // dependency's package entry is created on first mention, so the order of lines does not matter.
  lockfile::File file;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string node, word;
    in >> node;
    // Every line must begin with a "node:" word; without the colon this would drop the node's last
    // character.
    node.pop_back();  // the ":"
    // Importers are "." or anything with a slash, so a name such as "@s/x@1" would also be read as
    // an importer path; no case here uses one.
    bool importer = node == "." || node.find('/') != std::string::npos;
    lockfile::Package* pkg = nullptr;
    lockfile::Importer* imp = nullptr;
    if (importer) {
      imp = &file.Importers[node];
    } else {
      pkg = &file.Packages[node];
      // Split at the last '@', so "a@1" gives name "a" and version "1".
      pkg->Name = node.substr(0, node.rfind('@'));
      pkg->Version = node.substr(node.rfind('@') + 1);
      // Built from the key, so every package gets an integrity of its own and no two collide in
      // the store.
      pkg->Integrity = "sha512-" + node;
    }
    while (in >> word) {
      // The prefix is read and stripped, so "-d@1" becomes kind '-' and word "d@1".
      char kind = word[0] == '-' || word[0] == '?' || word[0] == '^' ? word[0] : ' ';
      if (kind != ' ') word.erase(0, 1);
      // "w=workspace:packages/w" gives name "w" and path "packages/w" by skipping the length of
      // "workspace:" after the '='. Only the workspace entry is recorded, with no dependency on
      // the importer.
      if (size_t eq = word.find('='); eq != std::string::npos) {
        std::string name = word.substr(0, eq), path = word.substr(eq + 1 + std::string("workspace:").size());
        file.Workspaces[path].Name = name;
        continue;
      }
      std::string name = word.substr(0, word.rfind('@')), version = word.substr(word.rfind('@') + 1);
      // A package's own line may come later; it then fills the same entry through
      // file.Packages[node], keeping dependencies already added.
      if (!file.Packages.contains(word)) {
        file.Packages[word].Name = name;
        file.Packages[word].Version = version;
        file.Packages[word].Integrity = "sha512-" + word;
      }
      // The dependency carries the version and the full key; its last two fields stay empty.
      lockfile::Dependency dep{version, word, "", ""};
      // A peer is only valid on a package line: pkg is null for an importer line.
      if (kind == '^') {
        pkg->PeerDependencies[name] = version;
        pkg->PeerContext[name] = version;
      } else if (imp != nullptr) {
        (kind == '-' ? imp->DevDependencies : kind == '?' ? imp->OptionalDependencies : imp->Dependencies)[name] = dep;
      } else {
        (kind == '?' ? pkg->OptionalDependencies : pkg->Dependencies)[name] = dep;
      }
    }
  }
  // Each package named anywhere has an entry with name, version and integrity.
  return file;
}

// Every node of the tree as "path=key", a linked directory as "path->dir".
std::set<std::string> layout(const std::vector<std::string>& lines) {
  // Every package is usable here, so the tree shows placement alone.
  lockfile::File file = lockfileOf(lines);
  installPlan plan = makePlan(file);
  flatTree tree = makeFlatTree(plan, [](size_t) { return true; });
  std::set<std::string> out;
  for (size_t n = 0; n < tree.nodes.size(); ++n) {
    const flatNode& node = tree.nodes[n];
    // Importer nodes are the roots of the tree and have no path of their own to show.
    if (node.importer != kNoPackage) continue;
    std::string path = flatPath(tree, plan, n);
    // A node without a package is a linked directory such as a workspace, shown by where it leads
    // rather than by a key.
    out.insert(node.package == kNoPackage ? path + "->" + std::string(linkedDirectory(node.resolution))
                                          : path + "=" + plan.packages[node.package].key);
  }
  return out;
}

// Each case lists the lockfile and every path it must place. In "the deepest clash decides", the
// root takes a@1 and c@2 at the top. b@1 also fits there, but c@1, which b@1 needs, clashes with
// c@2. So c@1 goes under b and nowhere higher.
TEST(FlatTreeTest, PlacesEachPackageAsHighAsItCanGo) {
  struct testCase {
    const char* name;
    std::vector<std::string> lockfile;
    std::set<std::string> want;
  };
  const std::vector<testCase> cases = {
      {"no clash: everything at the top",
       {".: a@1", "a@1: b@1", "b@1: c@1"},
       {"node_modules/a=a@1", "node_modules/b=b@1", "node_modules/c=c@1"}},
      {"a clash is nested below the one that needs it",
       {".: a@1 b@2", "a@1: b@1"},
       {"node_modules/a=a@1", "node_modules/b=b@2", "node_modules/a/node_modules/b=b@1"}},
      {"one copy serves every package that finds it",
       {".: a@1 b@1", "a@1: c@1", "b@1: c@1"},
       {"node_modules/a=a@1", "node_modules/b=b@1", "node_modules/c=c@1"}},
      {"the deepest clash decides: nested only below it",
       {".: a@1 c@2", "a@1: b@1", "b@1: c@1"},
       {"node_modules/a=a@1", "node_modules/b=b@1", "node_modules/c=c@2", "node_modules/b/node_modules/c=c@1"}},
      {"below a nested package, what does not clash still goes to the top",
       {".: a@1 b@2", "a@1: b@1", "b@1: d@1"},
       {"node_modules/a=a@1", "node_modules/b=b@2", "node_modules/a/node_modules/b=b@1", "node_modules/d=d@1"}},
      {"a copy never hides another version from a package below that found it",
       {".: a@1 b@1 c@1 e@2", "a@1: b@2 e@1", "b@2: c@1", "e@1: c@2"},
       {"node_modules/a=a@1", "node_modules/b=b@1", "node_modules/c=c@1", "node_modules/e=e@2",
        "node_modules/a/node_modules/b=b@2", "node_modules/a/node_modules/e=e@1",
        "node_modules/a/node_modules/e/node_modules/c=c@2"}},
      {"a cycle is placed once",
       {".: a@1", "a@1: b@1", "b@1: a@1"},
       {"node_modules/a=a@1", "node_modules/b=b@1"}},
      {"a cycle through a clash finds the top copy back",
       {".: a@2 b@1", "b@1: a@1", "a@1: b@1"},
       {"node_modules/a=a@2", "node_modules/b=b@1", "node_modules/b/node_modules/a=a@1"}},
      {"a peer goes beside the package that needs it",
       {".: a@1", "a@1: p@1", "p@1: ^h@1"},
       {"node_modules/a=a@1", "node_modules/p=p@1", "node_modules/h=h@1"}},
      {"a package stays where its peer is the one its parent gives it",
       {".: a@1 h@2", "a@1: h@1 p@1", "p@1: ^h@1"},
       {"node_modules/a=a@1", "node_modules/h=h@2", "node_modules/a/node_modules/h=h@1",
        "node_modules/a/node_modules/p=p@1"}},
      {"workspaces are linked from the root, their dependencies go up unless they clash",
       {".: x@2 w=workspace:packages/w", "packages/w: x@1 y@1 -z@1"},
       {"node_modules/w->packages/w", "node_modules/x=x@2", "node_modules/y=y@1", "node_modules/z=z@1",
        "packages/w/node_modules/x=x@1"}},
  };
  // The case name is printed with a failure, so the failing case can be told apart.
  for (const testCase& c : cases) EXPECT_EQ(layout(c.lockfile), c.want) << c.name;
}

// npm's marks: reached only through devDependencies, only through
// optional links, only through either, only through peers.
TEST(FlatTreeTest, MarksHowEachCopyIsReached) {
  // b is reached through d (dev) and o (optional), so it is marked devOptional. s is reached both
  // through a dev link from the root and through a, so it gets no mark. h is reached only as p's
  // peer.
  lockfile::File file =
      lockfileOf({".: a@1 -d@1 ?o@1 -s@1", "a@1: s@1", "d@1: e@1 b@1", "o@1: b@1", "s@1: p@1", "p@1: ^h@1"});
  installPlan plan = makePlan(file);
  flatTree tree = makeFlatTree(plan, [](size_t) { return true; });
  // flatReach returns one flags entry per node, indexed like tree.nodes.
  std::vector<flatFlags> flags = flatReach(tree);
  std::map<std::string, std::string> got;
  for (size_t n = 0; n < tree.nodes.size(); ++n) {
    // Importer and linked-directory nodes have no package and carry no marks to compare.
    if (tree.nodes[n].package == kNoPackage) continue;
    const flatFlags& f = flags[n];
    got[tree.nodes[n].name] = std::string(f.dev ? "dev " : "") + (f.optional ? "optional " : "") +
                              (f.devOptional ? "devOptional " : "") + (f.peer ? "peer" : "");
  }
  const std::map<std::string, std::string> want = {
      {"a", ""}, {"d", "dev "}, {"e", "dev "}, {"o", "optional "}, {"b", "devOptional "},
      {"s", ""}, {"p", ""},     {"h", "peer"},
  };
  EXPECT_EQ(got, want);
}

// What usable refuses is not placed, nor anything only it needs.
TEST(FlatTreeTest, LeavesOutWhatCannotBePlaced) {
  // o is optional from the root and the only one that needs x; a and its y are kept.
  lockfile::File file = lockfileOf({".: a@1 ?o@1", "o@1: x@1", "a@1: y@1"});
  installPlan plan = makePlan(file);
  // Stays kNoPackage if no plan entry has the key, in which case nothing is refused.
  size_t refused = kNoPackage;
  for (size_t i = 0; i < plan.packages.size(); ++i) {
    if (plan.packages[i].key == "o@1") refused = i;
  }
  // usable is asked by plan index, so the refused package and everything reached only through it
  // drop out.
  flatTree tree = makeFlatTree(plan, [&](size_t i) { return i != refused; });
  std::set<std::string> names;
  for (const flatNode& node : tree.nodes) {
    // Only package nodes are compared; importers are skipped.
    if (node.importer == kNoPackage) names.insert(node.name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"a", "y"}));
}

}  // namespace
}  // namespace zelk::install
