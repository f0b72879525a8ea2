/*
 * Tests how Graph turns an importer's or package's dependency tables into edges, finds a table by
 * its JSON member name, and finds a snapshot by its package key. The tests work on the shared
 * valid fixture. The kinds they expect are 1 for regular, 2 for dev, 4 for optional, 8 for peer
 * and 16 for auto-installed peer edges. The expected edges come in the order of the record's table
 * in schema.h, and in byte order of name within each table.
 */
#include "lockfile/graph.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lockfile/internal/test_fixture.h"

namespace zelk::lockfile {
namespace {

using testing::resolved;
using testing::validFixture;

// Renders each edge as its kind number, a space and its name, for example "2 pad", so that one
// list comparison checks kind, name and order together.
std::vector<std::string> listed(const EdgeRange& edges) {
  std::vector<std::string> out;
  for (const Edge& e : edges) out.push_back(std::to_string(e.kind) + " " + std::string(e.name));
  return out;
}

// The root gains an auto-installed peer and react-dom an optional dependency, so every kind of
// edge is present on the root and two kinds on a package.
TEST(LockfileGraph, EdgesFollowTheTablesOfTheKindsAsked) {
  testing::Fixture fx = validFixture();
  Importer& root = fx.file.Importers["."];
  root.AutoInstalledPeers["scheduler"] = resolved("^0.23.0", "scheduler@0.23.0");
  Package& reactDom = fx.file.Packages.at(fx.reactDom);
  reactDom.OptionalDependencies["fsevents"] = Dependency{"^2.3.0", "", "", "platform"};

  using list = std::vector<std::string>;
  EXPECT_EQ(listed(Graph::edges(root, kAllEdges)),
            (list{"1 a", "1 react", "1 react-dom", "2 pad", "4 fsevents", "8 typescript", "16 scheduler"}));
  EXPECT_EQ(listed(Graph::edges(root, kInstalledEdges)),
            (list{"1 a", "1 react", "1 react-dom", "2 pad", "4 fsevents", "16 scheduler"}));
  // Kinds combine as a bit mask, and only the tables whose bit is set contribute.
  EXPECT_EQ(listed(Graph::edges(root, kDevEdge | kPeerEdge)), (list{"2 pad", "8 typescript"}));
  // A package's peerDependencies holds range text rather than Dependency entries, so it yields no
  // edges; react-dom has only regular and optional ones.
  EXPECT_EQ(listed(Graph::edges(reactDom, kAllEdges)), (list{"1 scheduler", "4 fsevents"}));
  EXPECT_TRUE(Graph::edges(reactDom, kDevEdge | kAutoInstalledPeerEdge).empty());
  // An empty mask selects no table.
  EXPECT_TRUE(Graph::edges(root, 0).empty());

  // An iterator keeps walking after its range is gone.
  EdgeRange::iterator it = Graph::edges(root, kOptionalEdge | kPeerEdge).begin();
  EXPECT_EQ((*it).name, "fsevents");
  ++it;
  EXPECT_EQ((*it).dep, &root.PeerDependencies.at("typescript"));
  ++it;
  EXPECT_TRUE(it == EdgeRange::sentinel{});

  // find looks only in the tables of the kinds asked for: typescript sits in peerDependencies and
  // scheduler in autoInstalledPeers, so neither is found with kDeclaredEdges.
  EdgeRange declared = Graph::edges(root, kDeclaredEdges);
  EXPECT_EQ(declared.find("pad"), &root.DevDependencies.at("pad"));
  EXPECT_EQ(declared.find("typescript"), nullptr);
  EXPECT_EQ(declared.find("scheduler"), nullptr);
}

// Lookup is by exact member name on both const and non-const importers. A case variant, a
// non-dependency table such as peerDependenciesMeta, an unknown name and the empty name all give
// null.
TEST(LockfileGraph, TablesByTheirMemberNames) {
  Importer imp = NewImporter();
  const Importer& readOnly = imp;
  EXPECT_EQ(Graph::table(imp, "dependencies"), &imp.Dependencies);
  EXPECT_EQ(Graph::table(readOnly, "devDependencies"), &imp.DevDependencies);
  EXPECT_EQ(Graph::table(imp, "optionalDependencies"), &imp.OptionalDependencies);
  EXPECT_EQ(Graph::table(imp, "peerDependencies"), &imp.PeerDependencies);
  EXPECT_EQ(Graph::table(imp, "autoInstalledPeers"), &imp.AutoInstalledPeers);
  for (std::string_view other : {"peerDependenciesMeta", "DevDependencies", "bundleDependencies", ""}) {
    EXPECT_EQ(Graph::table(readOnly, other), nullptr) << other;
  }
}

TEST(LockfileGraph, PackagesByResolution) {
  testing::Fixture fx = validFixture();
  // A snapshot is stored under a key that begins with the workspace prefix, so the loop below can
  // show that lookup still refuses it.
  fx.file.Packages["workspace:x@1.0.0"] = testing::snapshot("workspace:x", "1.0.0");
  const Graph graph(fx.file);
  EXPECT_EQ(graph.package("left-pad@1.3.0"), &fx.file.Packages.at("left-pad@1.3.0"));
  EXPECT_EQ(graph.package(fx.reactDom), &fx.file.Packages.at(fx.reactDom));
  // Only a package key names a package, whatever else the file holds.
  for (std::string_view other : {"", "left-pad@1.3.1", "workspace:packages/a", "workspace:x@1.0.0", "link:../x"}) {
    EXPECT_EQ(graph.package(other), nullptr) << other;
  }
}

}  // namespace
}  // namespace zelk::lockfile
