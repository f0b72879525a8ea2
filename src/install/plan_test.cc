/*
 * Tests for install planning: how lockfile keys become directory names, how makePlan places each
 * package once and orders them dependencies first, which version the hoisting functions pick for
 * each name, and what each omitted edge kind leaves out. The helpers build lockfile packages with
 * only a name, a version and plain or optional dependencies, so each test sets up just the graph
 * it checks.
 */
#include "install/internal/plan.h"
#include "install/internal/hoist.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zelk::install {
namespace {

// Only the name and version are set, so the package has no edges until depend adds them.
lockfile::Package package(const std::string& name, const std::string& version) {
  lockfile::Package p;
  p.Name = name;
  p.Version = version;
  return p;
}

// The key is the lockfile key the edge resolves to, and the optional flag picks the table the edge
// goes into.
void depend(lockfile::Package& from, const std::string& name, const std::string& key, bool optional = false) {
  (optional ? from.OptionalDependencies : from.Dependencies)[name] = {"1.0.0", key, "", ""};
}

// ctx1 is "(" plus 64 digits plus ")", 66 characters, which escapeKey takes as a context. ctx2
// differs from it only at the sixteenth digit, inside the 16 digits that are kept.
TEST(PlanTest, EscapedKeysAreReadableDistinctAndShort) {
  std::string ctx1 = "(" + std::string(64, 'a') + ")";
  std::string ctx2 = "(" + std::string(15, 'a') + "b" + std::string(48, 'a') + ")";
  // The names of earlier trees stay as they were.
  EXPECT_EQ(escapeKey("left-pad@1.3.0"), "left-pad@1.3.0");
  EXPECT_EQ(escapeKey("string_decoder@1.3.0"), "string_decoder@1.3.0");
  // The scope's "/" becomes "+", while the "+" in the version is kept as it stands.
  EXPECT_EQ(escapeKey("@scope/tool@2.0.0-rc.1+build"), "@scope+tool@2.0.0-rc.1+build");
  // The context is cut to "_" plus its first 16 digits.
  EXPECT_EQ(escapeKey("react-dom@18.3.1" + ctx1), "react-dom@18.3.1_" + std::string(16, 'a'));
  // The key is 1 + 100 + 1 + 113 + 6 = 221 characters, over 200. It is cut to 183 escaped
  // characters, then "_" and 16 hex digits of its SHA-256 are added, giving exactly 200.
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
    // The chain is longer than a recursive walk could safely descend, and the visit uses an
    // explicit stack.
    constexpr int kChain = 20000;
    for (int i = 0; i < kChain; ++i) {
      lockfile::Package p = package("c" + std::to_string(i), "1.0.0");
      if (i + 1 < kChain) depend(p, "c" + std::to_string(i + 1), "c" + std::to_string(i + 1) + "@1.0.0");
      file.Packages["c" + std::to_string(i) + "@1.0.0"] = p;
    }
    // This closes a cycle. When the walk reaches c0 again it is already marked, so c19999 finishes
    // first and c0 last.
    depend(file.Packages["c19999@1.0.0"], "c0", "c0@1.0.0");  // and back to the start
    file.Importers["."].Dependencies["c0"] = {"1.0.0", "c0@1.0.0", "", ""};
    installPlan plan = makePlan(file);
    // Each key is placed once, even though the cycle leads back to the start.
    ASSERT_EQ(plan.packages.size(), static_cast<size_t>(kChain));
    ASSERT_EQ(plan.dependenciesFirst.size(), static_cast<size_t>(kChain));
    EXPECT_EQ(plan.packages[plan.dependenciesFirst.front()].key, "c19999@1.0.0");
    EXPECT_EQ(plan.packages[plan.dependenciesFirst.back()].key, "c0@1.0.0");
  }
  {
    lockfile::File file;
    // Each level's package depends on a "b" package and, optionally, a "c" package, and both lead
    // to the next level. That gives 2^24 paths to d24, but only 73 packages.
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
    // Three packages per level, plus d24.
    ASSERT_EQ(plan.packages.size(), 3u * kDepth + 1);
    size_t links = 0;
    for (const plannedPackage& p : plan.packages) links += p.links.size();
    // Per level, two links from the top package and one each from "b" and "c"; d24 has none.
    EXPECT_EQ(links, 4u * kDepth);
    EXPECT_EQ(plan.packages[plan.dependenciesFirst.front()].key, "d24@1.0.0");
    // packages[0] is d0, met first from the importer. Its links come out in name order, "d0b" then
    // "d0c", so index 1 is the optional one.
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
  // Links come out in name order, so "host" comes before "plugin".
  ASSERT_EQ(plan.importers[0].links.size(), 2u);
  EXPECT_EQ(plan.importers[0].links[0].name, "host");
  // The root's "host" is optional, but plugin needs it as a non-optional peer, so it is marked
  // required and cannot be dropped.
  EXPECT_TRUE(plan.importers[0].links[0].peerRequired);
  const plannedPackage& placed = plan.packages[plan.importers[0].links[1].target];
  // The 64-digit context shrinks to "_" plus 16 digits.
  EXPECT_EQ(placed.dir, "plugin@1.0.0_ffffffffffffffff");
  EXPECT_EQ(placedPath(placed), ".zelk/plugin@1.0.0_ffffffffffffffff/node_modules/plugin");
  ASSERT_EQ(placed.links.size(), 1u);
  EXPECT_EQ(placed.links[0].resolution, "host@2.0.0");
}

// Returns the key of the package hoisted under a name, or "" when no entry has that name.
std::string chosen(const installPlan& plan, const std::vector<hoistedLink>& links, const std::string& name) {
  for (const hoistedLink& l : links) {
    if (l.name == name) return plan.packages[l.package].key;
  }
  return "";
}

// Negations win whatever their place in the list. A list of only negations matches every other
// name, and "!acorn" leaves "acorn-jsx" matching.
TEST(PlanTest, HoistPatternsChooseNames) {
  struct Case {
    std::vector<std::string> patterns;
    std::string name;
    bool chosen;
  };
  for (const Case& c : std::vector<Case>{
           {{"*"}, "@types/node", true},
           {{"*"}, "acorn", true},
           {{}, "acorn", false},
           {{"*eslint*"}, "eslint-config-standard-jsx", true},
           {{"*eslint*"}, "@typescript-eslint/parser", true},
           {{"*eslint*"}, "acorn", false},
           {{"@types/*"}, "@types/node", true},
           {{"@types/*"}, "types", false},
           {{"*", "!acorn"}, "acorn", false},
           {{"!acorn", "*"}, "acorn", false},
           {{"*", "!acorn"}, "acorn-jsx", true},
           {{"!acorn"}, "ms", true},
           {{"!acorn"}, "acorn", false},
       }) {
    EXPECT_EQ(hoistMatches(c.patterns, c.name), c.chosen) << c.name;
  }
  EXPECT_TRUE(checkHoisting({true, {"*", "!@types/*"}, {"*eslint*"}}).ok());
  // These are an unclosed bracket, a lone "!" and a trailing backslash. Each must fail with a
  // message that starts by quoting the pattern.
  for (std::string bad : {"[a", "!", "x\\"}) {
    Status s = checkHoisting({true, {"*"}, {bad}});
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_TRUE(s.error().Message().starts_with("invalid hoist pattern \"" + bad)) << s.error().Message();
  }
}

// One package per name: the version most links lead to, the highest on a
// tie, and of a version's peer contexts the most used one; a package that
// failed is never chosen.
TEST(PlanTest, HoistChoosesTheMostUsedVersion) {
  lockfile::File file;
  lockfile::Package a = package("a", "1.0.0"), b = package("b", "1.0.0"), c = package("c", "1.0.0");
  depend(a, "ms", "ms@2.0.0");
  depend(b, "ms", "ms@2.0.0");
  depend(c, "ms", "ms@2.1.3");
  depend(a, "tie", "tie@1.9.0");
  depend(b, "tie", "tie@1.10.0");
  depend(a, "plugin", "plugin@1.0.0(" + std::string(64, 'b') + ")");
  depend(b, "plugin", "plugin@1.0.0(" + std::string(64, 'a') + ")");
  depend(c, "plugin", "plugin@1.0.0(" + std::string(64, 'b') + ")");
  depend(c, "broken", "broken@1.0.0");
  file.Packages["a@1.0.0"] = a;
  file.Packages["b@1.0.0"] = b;
  file.Packages["c@1.0.0"] = c;
  // Each key is split at its first "@" into name and version.
  for (const char* key : {"ms@2.0.0", "ms@2.1.3", "tie@1.9.0", "tie@1.10.0", "broken@1.0.0"}) {
    std::string k = key;
    file.Packages[k] = package(k.substr(0, k.find('@')), k.substr(k.find('@') + 1));
  }
  file.Packages["plugin@1.0.0(" + std::string(64, 'a') + ")"] = package("plugin", "1.0.0");
  file.Packages["plugin@1.0.0(" + std::string(64, 'b') + ")"] = package("plugin", "1.0.0");
  lockfile::Importer& root = file.Importers["."];
  for (const char* name : {"a", "b", "c"}) root.Dependencies[name] = {"1", std::string(name) + "@1.0.0", "", ""};
  root.Dependencies["ms"] = {"2.1.3", "ms@2.1.3", "", ""};  // the root's own use counts too
  root.Dependencies["ms2"] = {"npm:ms@2.1.3", "ms@2.1.3", "", ""};  // and an alias of it

  installPlan plan = makePlan(file);
  auto usable = [&](size_t i) { return plan.packages[i].key != "broken@1.0.0"; };
  std::vector<hoistedLink> all = chooseHoisted(plan, {"*"}, usable);
  EXPECT_EQ(chosen(plan, all, "ms"), "ms@2.1.3");
  // 1.10.0 beats 1.9.0 only when versions are compared by number, not as text.
  EXPECT_EQ(chosen(plan, all, "tie"), "tie@1.10.0");
  EXPECT_EQ(chosen(plan, all, "plugin"), "plugin@1.0.0(" + std::string(64, 'b') + ")");
  EXPECT_EQ(chosen(plan, all, "broken"), "");
  EXPECT_EQ(chosen(plan, all, "a"), "a@1.0.0");
  // Entries are strictly ascending by name, so no name is hoisted twice.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].name, all[i].name);

  // "!ms2" must not exclude "ms", so exactly one entry remains.
  std::vector<hoistedLink> some = chooseHoisted(plan, {"m*", "!ms2"}, usable);
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].name, "ms");
}

}  // namespace
}  // namespace zelk::install

namespace zelk::install {
namespace {

// What each omitted kind leaves out: the packages only its edges reach,
// and a package's peer that its parent does not link.
TEST(PlanTest, OmittedKindsLeaveOutWhatOnlyTheyReach) {
  // prod and dev both reach shared, opt is optional under prod, devonly is reached only through
  // dev, and peer is host's peer, provided by the root as an auto-installed peer.
  lockfile::File file;
  for (const char* name : {"prod", "shared", "dev", "devonly", "opt", "peer", "host"}) {
    file.Packages[std::string(name) + "@1.0.0"] = package(name, "1.0.0");
  }
  depend(file.Packages["prod@1.0.0"], "shared", "shared@1.0.0");
  depend(file.Packages["prod@1.0.0"], "opt", "opt@1.0.0", true);
  depend(file.Packages["dev@1.0.0"], "shared", "shared@1.0.0");
  depend(file.Packages["dev@1.0.0"], "devonly", "devonly@1.0.0");
  file.Packages["host@1.0.0"].PeerContext["peer"] = "1.0.0";
  lockfile::Importer& root = file.Importers["."];
  root.Dependencies["prod"] = {"1.0.0", "prod@1.0.0", "", ""};
  root.Dependencies["host"] = {"1.0.0", "host@1.0.0", "", ""};
  root.DevDependencies["dev"] = {"1.0.0", "dev@1.0.0", "", ""};
  root.AutoInstalledPeers["peer"] = {"1.0.0", "peer@1.0.0", "", ""};
  struct Case {
    lockfile::EdgeKinds omitted;
    std::string placed;
  } cases[] = {
      {0, "dev devonly host opt peer prod shared"},
      {lockfile::kDevEdge, "host opt peer prod shared"},
      {lockfile::kOptionalEdge, "dev devonly host peer prod shared"},
      {lockfile::kAutoInstalledPeerEdge, "dev devonly host opt prod shared"},
      {lockfile::kDevEdge | lockfile::kOptionalEdge | lockfile::kAutoInstalledPeerEdge, "host prod shared"},
  };
  // Names are gathered into a sorted set and joined with spaces, so the order of the plan's
  // packages does not matter.
  for (const Case& c : cases) {
    installPlan plan = makePlan(file, c.omitted);
    std::set<std::string> names;
    for (const plannedPackage& p : plan.packages) names.insert(p.pkg->Name);
    std::string placed;
    for (const std::string& name : names) placed += (placed.empty() ? "" : " ") + name;
    EXPECT_EQ(placed, c.placed) << c.omitted;
  }
}

}  // namespace
}  // namespace zelk::install
