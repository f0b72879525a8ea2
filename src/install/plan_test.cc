#include "install/internal/plan.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::install {
namespace {

lockfile::Package package(const std::string& name, const std::string& version) {
  lockfile::Package p;
  p.Name = name;
  p.Version = version;
  return p;
}

void depend(lockfile::Package& from, const std::string& name, const std::string& key, bool optional = false) {
  (optional ? from.OptionalDependencies : from.Dependencies)[name] = {"1.0.0", key, "", ""};
}

TEST(PlanTest, EscapedKeysAreReadableDistinctAndShort) {
  std::string ctx1 = "(" + std::string(64, 'a') + ")";
  std::string ctx2 = "(" + std::string(15, 'a') + "b" + std::string(48, 'a') + ")";
  // The names of earlier trees stay as they were.
  EXPECT_EQ(escapeKey("left-pad@1.3.0"), "left-pad@1.3.0");
  EXPECT_EQ(escapeKey("string_decoder@1.3.0"), "string_decoder@1.3.0");
  EXPECT_EQ(escapeKey("@scope/tool@2.0.0-rc.1+build"), "@scope+tool@2.0.0-rc.1+build");
  EXPECT_EQ(escapeKey("react-dom@18.3.1" + ctx1), "react-dom@18.3.1_" + std::string(16, 'a'));
  std::string longName = "@" + std::string(100, 's') + "/" + std::string(113, 'n');
  std::string a = escapeKey(longName + "@1.0.0");
  EXPECT_LE(a.size(), 200u);
  EXPECT_EQ(a.find('/'), std::string::npos);
  // Keys that differ never share a directory.
  const std::vector<std::pair<std::string, std::string>> distinct = {
      {"@a/b+c@1.0.0", "@a+b/c@1.0.0"},
      {"foo(bar)@1.0.0", "foo_bar)@1.0.0"},
      {"foo(bar)@1.0.0", "foo" + ctx1},
      {"a%2B@1.0.0", "a+@1.0.0"},
      {"a%2F@1.0.0", "a/@1.0.0"},
      {"a@1.0.0_aaaaaaaaaaaaaaaa", "a@1.0.0" + ctx1},
      {"a@1.0.0+b", "a+b@1.0.0"},
      {"a@b@1.0.0", "a%40b@1.0.0"},
      {"react-dom@18.3.1" + ctx1, "react-dom@18.3.1" + ctx2},
      {longName + "@1.0.0", longName + "@1.0.1"},
  };
  for (const auto& [first, second] : distinct) {
    EXPECT_NE(escapeKey(first), escapeKey(second)) << first << " and " << second;
    EXPECT_EQ(escapeKey(first).find('/'), std::string::npos) << first;
  }
}

// Every key placed once, whatever the number of paths to it: a chain of
// 20,000 and 24 diamonds in a row (2^24 paths) plan in one pass each,
// with dependencies first.
TEST(PlanTest, PlacesEveryKeyOnceWithoutWalkingPaths) {
  {
    lockfile::File file;
    constexpr int kChain = 20000;
    for (int i = 0; i < kChain; ++i) {
      lockfile::Package p = package("c" + std::to_string(i), "1.0.0");
      if (i + 1 < kChain) depend(p, "c" + std::to_string(i + 1), "c" + std::to_string(i + 1) + "@1.0.0");
      file.Packages["c" + std::to_string(i) + "@1.0.0"] = p;
    }
    depend(file.Packages["c19999@1.0.0"], "c0", "c0@1.0.0");  // and back to the start
    file.Importers["."].Dependencies["c0"] = {"1.0.0", "c0@1.0.0", "", ""};
    installPlan plan = makePlan(file);
    ASSERT_EQ(plan.packages.size(), static_cast<size_t>(kChain));
    ASSERT_EQ(plan.dependenciesFirst.size(), static_cast<size_t>(kChain));
    EXPECT_EQ(plan.packages[plan.dependenciesFirst.front()].key, "c19999@1.0.0");
    EXPECT_EQ(plan.packages[plan.dependenciesFirst.back()].key, "c0@1.0.0");
  }
  {
    lockfile::File file;
    constexpr int kDepth = 24;
    for (int i = 0; i < kDepth; ++i) {
      std::string top = "d" + std::to_string(i), next = "d" + std::to_string(i + 1);
      lockfile::Package a = package(top, "1.0.0"), b = package(top + "b", "1.0.0"), c = package(top + "c", "1.0.0");
      depend(a, top + "b", top + "b@1.0.0");
      depend(a, top + "c", top + "c@1.0.0", true);
      depend(b, next, next + "@1.0.0");
      depend(c, next, next + "@1.0.0");
      file.Packages[top + "@1.0.0"] = a;
      file.Packages[top + "b@1.0.0"] = b;
      file.Packages[top + "c@1.0.0"] = c;
    }
    file.Packages["d24@1.0.0"] = package("d24", "1.0.0");
    file.Importers["."].Dependencies["d0"] = {"1.0.0", "d0@1.0.0", "", ""};
    installPlan plan = makePlan(file);
    ASSERT_EQ(plan.packages.size(), 3u * kDepth + 1);
    size_t links = 0;
    for (const plannedPackage& p : plan.packages) links += p.links.size();
    EXPECT_EQ(links, 4u * kDepth);
    EXPECT_EQ(plan.packages[plan.dependenciesFirst.front()].key, "d24@1.0.0");
    EXPECT_TRUE(plan.packages[0].links[1].optional);
  }
}

// A peer links to the provider beside the package that needs it; a
// sibling's required peer cannot be dropped as an optional failure.
TEST(PlanTest, PeersLinkTheProviderBesideThem) {
  lockfile::File file;
  lockfile::Package plugin = package("plugin", "1.0.0");
  plugin.PeerDependencies["host"] = "^2";
  plugin.PeerContext["host"] = "2.0.0";
  file.Packages["plugin@1.0.0(" + std::string(64, 'f') + ")"] = plugin;
  file.Packages["host@2.0.0"] = package("host", "2.0.0");
  file.Packages["host@1.0.0"] = package("host", "1.0.0");
  lockfile::Importer& root = file.Importers["."];
  root.Dependencies["plugin"] = {"1", "plugin@1.0.0(" + std::string(64, 'f') + ")", "", ""};
  root.OptionalDependencies["host"] = {"2", "host@2.0.0", "", ""};
  installPlan plan = makePlan(file);
  ASSERT_EQ(plan.importers.size(), 1u);
  ASSERT_EQ(plan.importers[0].links.size(), 2u);
  EXPECT_EQ(plan.importers[0].links[0].name, "host");
  EXPECT_TRUE(plan.importers[0].links[0].peerRequired);
  const plannedPackage& placed = plan.packages[plan.importers[0].links[1].target];
  EXPECT_EQ(placed.dir, "plugin@1.0.0_ffffffffffffffff");
  EXPECT_EQ(placedPath(placed), ".zelk/plugin@1.0.0_ffffffffffffffff/node_modules/plugin");
  ASSERT_EQ(placed.links.size(), 1u);
  EXPECT_EQ(placed.links[0].resolution, "host@2.0.0");
}

}  // namespace
}  // namespace zelk::install
