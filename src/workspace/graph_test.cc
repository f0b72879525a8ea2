/*
 * Tests Graph, built by newGraph from workspace packages, through its TopologicalSubset,
 * Dependencies and Dependents queries. graphFixture parses each JSON manifest, wraps it in a
 * Package under /root, indexes it by name and builds the graph from the whole set; order() reduces
 * a TopologicalSubset result to package names. The cases pin down several behaviours: dependencies
 * come first with ascending-name tie-breaks, only workspace: declarations and selected packages
 * count, and the first unknown name is the error. They also cover the path and fields a CycleError
 * carries, a 100000-package chain and ring, and the fixed order and independence of edge lists.
 */
#include "workspace/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/format.h"

#include "workspace/workspace.h"

namespace zelk::workspace {
namespace {

using ::testing::ElementsAre;

// A graph built from manifests given as JSON, one package per entry.
class graphFixture {
 public:
  // A manifest that fails to parse records a test failure and is left out, so the graph is still
  // built from the remaining ones.
  explicit graphFixture(const std::vector<std::string>& manifests) {
    for (const std::string& text : manifests) {
      Result<manifest::ManifestPtr> m = manifest::Parse("package.json", text);
      EXPECT_TRUE(m.ok()) << m.error().Message();
      if (!m.ok()) continue;
      auto pkg = std::make_shared<const Package>(Package{(*m)->Name, "/root/" + (*m)->Name, *m});
      packages.push_back(pkg);
      // emplace keeps the first package for a repeated name, while packages holds every one.
      byName.emplace((*m)->Name, pkg);
    }
    graph = newGraph(packages, byName);
  }

  // On an error the failure is recorded and an empty list is returned, so the caller's ElementsAre
  // fails too unless it expected nothing.
  std::vector<std::string> order(const std::vector<std::string>& names) const {
    Result<std::vector<PackagePtr>> got = graph.TopologicalSubset(names);
    EXPECT_TRUE(got.ok()) << got.error().Message();
    std::vector<std::string> out;
    if (got.ok()) {
      for (const PackagePtr& p : *got) out.push_back(p->Manifest->Name);
    }
    return out;
  }

  std::vector<PackagePtr> packages;
  std::map<std::string, PackagePtr, std::less<>> byName;
  Graph graph;
};

// members is a raw JSON fragment placed after the version; pkg("c") gives {"name": "c", "version":
// "1.0.0"}. The name is not escaped.
std::string pkg(const std::string& name, const std::string& members = "") {
  return R"({"name": ")" + name + R"(", "version": "1.0.0")" + (members.empty() ? "" : ", " + members) + "}";
}

std::vector<std::string> edgeText(const std::vector<Edge>& edges) {
  std::vector<std::string> out;
  // Renders an edge as from -field-> to, for instance z -dependencies-> m.
  for (const Edge& e : edges) out.push_back(e.From->Manifest->Name + " -" + e.Field + "-> " + e.To->Manifest->Name);
  return out;
}

TEST(TopologicalSubset, OrdersDependenciesFirstWithNameTieBreaks) {
  graphFixture g({
      pkg("a", R"("dependencies": {"c": "workspace:*", "b": "workspace:^"})"),
      pkg("b", R"("devDependencies": {"c": "workspace:~"})"),
      pkg("c"),
      pkg("d"),
  });
  // An empty selection gives an empty order, not an error.
  EXPECT_THAT(g.order({}), ElementsAre());
  EXPECT_THAT(g.order({"a", "b", "c"}), ElementsAre("c", "b", "a"));
  // The repeated a appears once. d, with no edges, is placed by name: of the ready names c and d,
  // c comes first, then b and a become ready in turn, both ahead of d.
  EXPECT_THAT(g.order({"d", "c", "a", "b", "a"}), ElementsAre("c", "b", "a", "d"));
  // c is not selected, so b's devDependencies edge to it does not hold b back, and the two come
  // out by name.
  EXPECT_THAT(g.order({"b", "d"}), ElementsAre("b", "d"));
}

TEST(TopologicalSubset, NoEdgesGivesAscendingNames) {
  graphFixture g({pkg("b"), pkg("a"), pkg("c")});
  EXPECT_THAT(g.order({"c", "a", "b"}), ElementsAre("a", "b", "c"));
}

TEST(TopologicalSubset, FollowsOnlySelectedPackages) {
  // a -> b -> c, with b left out: nothing orders a after c.
  graphFixture g({
      pkg("a", R"("dependencies": {"b": "workspace:*"})"),
      pkg("b", R"("dependencies": {"c": "workspace:*"})"),
      pkg("c"),
      pkg("z", R"("optionalDependencies": {"a": "workspace:*"}, "peerDependencies": {"b": "workspace:*"})"),
  });
  // a reaches c only through b, which is not selected, so only names decide.
  EXPECT_THAT(g.order({"c", "a"}), ElementsAre("a", "c"));
  // optionalDependencies make an edge (a before z), while the peerDependencies edge to the
  // unselected b is dropped.
  EXPECT_THAT(g.order({"z", "c", "a"}), ElementsAre("a", "c", "z"));
  EXPECT_THAT(g.order({"z", "c", "b", "a"}), ElementsAre("c", "b", "a", "z"));
}

TEST(TopologicalSubset, OnlyWorkspaceDeclarationsMakeEdges) {
  graphFixture g({
      pkg("a", R"("dependencies": {"b": "^1.0.0", "c": "npm:b@^1"})"),
      pkg("b"),
      pkg("c", R"("dependencies": {"a": "workspace:*"})"),
  });
  // A plain range and an npm: alias make no edge, even though b and c are workspace packages.
  EXPECT_TRUE(g.graph.Dependencies("a").empty());
  // c's workspace:* declaration on a does make an edge, which puts a before c.
  EXPECT_THAT(g.order({"a", "b", "c"}), ElementsAre("a", "b", "c"));
}

TEST(TopologicalSubset, UnknownName) {
  graphFixture g({pkg("a")});
  Result<std::vector<PackagePtr>> got = g.graph.TopologicalSubset({"a", "x", "y"});
  ASSERT_FALSE(got.ok());
  // Only the first unknown name, x, is reported; y is not.
  EXPECT_EQ(got.error().Message(), "workspace package \"x\" was not found");
}

// Each case gives the manifests, the selection, the expected CycleError path with its start
// repeated at the end, the field of each step, and the full message. The second case selects b
// first yet reports from a.
TEST(TopologicalSubset, Cycles) {
  struct {
    std::vector<std::string> manifests;
    std::vector<std::string> select;
    std::vector<std::string> packages;
    std::vector<std::string> fields;
    const char* text;
  } cases[] = {
      {{pkg("a", R"("dependencies": {"a": "workspace:*"})")},
       {"a"},
       {"a", "a"},
       {"dependencies"},
       "workspace dependency cycle: a --dependencies--> a"},
      {{pkg("a", R"("dependencies": {"b": "workspace:*"})"), pkg("b", R"("devDependencies": {"a": "workspace:*"})")},
       {"b", "a"},
       {"a", "b", "a"},
       {"dependencies", "devDependencies"},
       "workspace dependency cycle: a --dependencies--> b --devDependencies--> a"},
      // The cycle is reported from where the path first entered it.
      {{pkg("a", R"("dependencies": {"b": "workspace:*"})"), pkg("b", R"("peerDependencies": {"c": "workspace:*"})"),
        pkg("c", R"("optionalDependencies": {"b": "workspace:*"})")},
       {"a", "b", "c"},
       {"b", "c", "b"},
       {"peerDependencies", "optionalDependencies"},
       "workspace dependency cycle: b --peerDependencies--> c --optionalDependencies--> b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    graphFixture g(c.manifests);
    Result<std::vector<PackagePtr>> got = g.graph.TopologicalSubset(c.select);
    ASSERT_FALSE(got.ok());
    // As yields null when the error is not a CycleError, and the next assertion turns that into a
    // failure showing the message.
    const CycleError* cycle = As<CycleError>(got.error());
    ASSERT_NE(cycle, nullptr) << got.error().Message();
    EXPECT_EQ(cycle->Packages, c.packages);
    EXPECT_EQ(cycle->Fields, c.fields);
    EXPECT_EQ(got.error().Message(), c.text);
  }
}

TEST(TopologicalSubset, CycleOutsideSelectionIsIgnored) {
  graphFixture g({pkg("a", R"("dependencies": {"b": "workspace:*"})"),
                  pkg("b", R"("devDependencies": {"a": "workspace:*"})")});
  // b is not selected, so the a-b cycle never enters the walk.
  EXPECT_THAT(g.order({"a"}), ElementsAre("a"));
}

TEST(TopologicalSubset, LongChainsNeedNoDeepStack) {
  // p000000 -> p000001 -> ... -> p099999; a walk that recursed once per
  // link would overflow the stack long before the end.
  constexpr int kLength = 100000;
  // Zero-padding makes name order match numeric order (p000009 before p000010), which the
  // sortedness check below relies on.
  auto name = [](int i) { return Sprintf("p%06d", i); };
  std::vector<std::string> manifests, names;
  for (int i = 0; i < kLength; ++i) {
    // The last package depends on nothing, which ends the chain.
    std::string dep = i + 1 < kLength ? R"("dependencies": {")" + name(i + 1) + R"(": "workspace:*"})" : "";
    manifests.push_back(pkg(name(i), dep));
    names.push_back(name(i));
  }
  {
    graphFixture g(manifests);
    std::vector<std::string> got = g.order(names);
    ASSERT_EQ(got.size(), size_t{kLength});
    // The chain's end has no dependencies and comes first; p000000, which depends on the whole
    // chain, comes last.
    EXPECT_EQ(got.front(), name(kLength - 1));
    EXPECT_EQ(got.back(), name(0));
    // Read backwards the names ascend, so each package follows the one it depends on.
    EXPECT_TRUE(std::is_sorted(got.rbegin(), got.rend()));
  }
  // Closing the chain into a ring gives one cycle through every package.
  manifests.back() = pkg(name(kLength - 1), R"("devDependencies": {")" + name(0) + R"(": "workspace:*"})");
  graphFixture ring(manifests);
  Result<std::vector<PackagePtr>> got = ring.graph.TopologicalSubset(names);
  ASSERT_FALSE(got.ok());
  const CycleError* cycle = As<CycleError>(got.error());
  ASSERT_NE(cycle, nullptr);
  // kLength packages, plus the start repeated to close the cycle.
  ASSERT_EQ(cycle->Packages.size(), size_t{kLength + 1});
  EXPECT_EQ(cycle->Packages.front(), name(0));
  EXPECT_EQ(cycle->Packages.back(), name(0));
  EXPECT_EQ(cycle->Fields.back(), "devDependencies");
  // Every step but the closing one comes from dependencies.
  EXPECT_EQ(cycle->Fields.front(), "dependencies");
}

TEST(Graph, DependenciesAndDependentsAreSorted) {
  graphFixture g({
      pkg("z", R"("peerDependencies": {"t": "workspace:*"}, "dependencies": {"t": "workspace:*", "m": "workspace:*"})"),
      pkg("a", R"("devDependencies": {"t": "workspace:^"})"),
      pkg("m", R"("dependencies": {"t": "workspace:*"})"),
      pkg("t"),
  });
  // z's manifest lists peerDependencies first, yet the edges come back in a fixed order rather
  // than declaration order; t, reached by two fields, yields two edges.
  EXPECT_THAT(edgeText(g.graph.Dependencies("z")),
              ElementsAre("z -dependencies-> m", "z -dependencies-> t", "z -peerDependencies-> t"));
  EXPECT_THAT(edgeText(g.graph.Dependents("t")),
              ElementsAre("a -devDependencies-> t", "m -dependencies-> t", "z -dependencies-> t",
                          "z -peerDependencies-> t"));
  EXPECT_TRUE(g.graph.Dependencies("t").empty());
  // An unknown name gives an empty list rather than an error.
  EXPECT_TRUE(g.graph.Dependents("nobody").empty());

  // Each call returns its own copy.
  std::vector<Edge> edges = g.graph.Dependencies("z");
  // Clearing the returned vector leaves the graph's edges untouched.
  edges.clear();
  EXPECT_EQ(g.graph.Dependencies("z").size(), 3u);
}

}  // namespace
}  // namespace zelk::workspace
