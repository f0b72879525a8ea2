/*
 * Checks how package.json "overrides" and yarn-style "resolutions" change the versions a resolve
 * picks, resolving a fresh temporary project on linux against the fixture registry. versionsBelow
 * reads a resolved lockfile and collects, across all matching snapshots, which versions a parent's
 * dependency resolves to. The tables pair each rule form with the versions it should place, with
 * the exact error message it should raise, or with the warnings of rules that match nothing. A
 * last test changes rules between runs and checks that Frozen refuses a changed rule while Update
 * resolves afresh.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/format.h"
#include "manifest/manifest.h"
#include "ops/test_lockfile.h"
#include "resolve/test_registry.h"
#include "resolve/types.h"

namespace zelk::resolve {
namespace {

using Mode = ops::LockfilePolicy;

using testing::fixtureRegistry;
using testing::memoryRegistry;
using testing::tempProject;

// The versions that the snapshots of parent (name, name@version, or "." for
// the root importer) resolve their dependency name to.
std::set<std::string> versionsBelow(const lockfile::File& file, std::string_view parent, std::string_view name) {
  std::set<std::string> out;
  auto add = [&](const lockfile::Dict<lockfile::Dependency>& deps) {
    auto dep = deps.find(name);
    // A dependency that the parent does not have, or that has no resolution, adds nothing.
    if (dep == deps.end() || dep->second.Resolution.empty()) return;
    // Looks up the resolved key in Packages to read the actual version.
    out.insert(file.Packages.at(dep->second.Resolution).Version);
  };
  // The root importer is looked at only for its regular dependencies.
  if (parent == ".") {
    add(file.Importers.at(".").Dependencies);
    return out;
  }
  for (const auto& [key, pkg] : file.Packages) {
    // A parent given as a bare name matches every version of that package; a descriptor matches
    // one version, but every snapshot of it, including peer variants.
    if (pkg.Name == parent || lockfile::PackageDescriptor(pkg.Name, pkg.Version) == parent) add(pkg.Dependencies);
  }
  return out;
}

class Overrides : public ::testing::Test {
 protected:
  void SetUp() override { reg_ = fixtureRegistry(); }

  Result<ops::Locked> resolve(const tempProject& dir, Mode mode) {
    return ops::testing::resolveOnLinux(reg_, dir.path(), mode);
  }

  memoryRegistry reg_;
};

TEST_F(Overrides, EachFormReplacesWhatItNames) {
  struct placed {
    std::string parent, name;
    std::set<std::string> versions;
  };
  struct testCase {
    std::string what, manifest;
    std::vector<placed> want;
  };
  // Each case lists a manifest and, per parent, the set of versions expected for one dependency; a
  // set with two versions means two snapshots of the same parent resolve it differently.
  const testCase cases[] = {
      {"a name, everywhere",
       R"({"dependencies":{"debug":"4.4.3"},"overrides":{"ms":"2.0.0"}})",
       {{"debug@4.4.3", "ms", {"2.0.0"}}}},
      {"a range that shares versions with the declared one",
       R"({"dependencies":{"debug":"4.4.3"},"overrides":{"ms@^2.1.0":"2.0.0"}})",
       {{"debug@4.4.3", "ms", {"2.0.0"}}}},
      {"a range that shares no published version but shares versions",
       R"({"dependencies":{"debug":"4.4.3"},"overrides":{"ms@2.1.4 - 2.9":"2.0.0"}})",
       {{"debug@4.4.3", "ms", {"2.0.0"}}}},
      {"a range that shares nothing with the declared one",
       R"({"dependencies":{"debug":"4.4.3"},"overrides":{"ms@^1":"2.0.0"}})",
       {{"debug@4.4.3", "ms", {"2.1.3"}}}},
      {"scoped to a parent",
       R"({"dependencies":{"debug":"4.4.3"},"overrides":{"debug":{"ms":"2.0.0"}}})",
       {{"debug@4.4.3", "ms", {"2.0.0"}}}},
      {"the parent's own version agreeing with the root's",
       R"({"dependencies":{"debug":"4.4.3"},"overrides":{"debug":{".":"4.4.3","ms":"2.0.0"}}})",
       {{".", "debug", {"4.4.3"}}, {"debug@4.4.3", "ms", {"2.0.0"}}}},
      {"scoped to versions of a parent",
       R"({"dependencies":{"debug":"4.4.3","express":"^4"},"overrides":{"debug@2":{"ms":"2.1.3"},"debug@4":{"ms":"2.0.0"}}})",
       {{"debug@2.6.9", "ms", {"2.1.3"}}, {"debug@4.4.3", "ms", {"2.0.0"}}}},
      {"scoped two levels down: the same version inside and outside the scope",
       R"({"dependencies":{"express":"^4","body-parser":"^1.20.0"},"overrides":{"express":{"debug":{"ms":"2.1.3"}}}})",
       {{"debug@2.6.9", "ms", {"2.0.0", "2.1.3"}}}},
      {"a reference to the root's specifier",
       R"({"dependencies":{"debug":"4.4.3","ms":"2.0.0"},"overrides":{"ms":"$ms"}})",
       {{".", "ms", {"2.0.0"}}, {"debug@4.4.3", "ms", {"2.0.0"}}}},
      {"an alias",
       R"({"dependencies":{"debug":"4.4.3"},"overrides":{"ms":"npm:ms@2.0.0"}})",
       {{"debug@4.4.3", "ms", {"2.0.0"}}}},
      {"a yarn resolution of a name",
       R"({"dependencies":{"debug":"4.4.3"},"resolutions":{"ms":"2.0.0"}})",
       {{"debug@4.4.3", "ms", {"2.0.0"}}}},
      {"a yarn resolution below a parent",
       R"({"dependencies":{"debug":"4.4.3","express":"^4"},"resolutions":{"debug/ms":"2.0.0"}})",
       {{"debug@4.4.3", "ms", {"2.0.0"}}, {"debug@2.6.9", "ms", {"2.0.0"}}}},
      {"a yarn resolution below a scoped parent",
       R"({"dependencies":{"@types/node":"26.6.12"},"resolutions":{"@types/node/undici-types":"6.21.0"}})",
       {{"@types/node", "undici-types", {"6.21.0"}}}},
      {"a yarn resolution of the root's own dependency, within its range",
       R"({"dependencies":{"debug":"4.4.3","ms":"^2.0.0"},"resolutions":{"ms":"2.0.0"}})",
       {{".", "ms", {"2.0.0"}}, {"debug@4.4.3", "ms", {"2.0.0"}}}},
      {"a yarn resolution at any depth",
       R"({"dependencies":{"express":"^4"},"resolutions":{"express/**/debug":"4.4.3"}})",
       {{"body-parser", "debug", {"4.4.3"}}, {"express", "debug", {"4.4.3"}}}},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.what);
    tempProject dir;
    ASSERT_TRUE(dir.write("package.json", c.manifest));
    auto out = resolve(dir, Mode::Update);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    for (const placed& p : c.want) {
      EXPECT_EQ(versionsBelow(out->File, p.parent, p.name), p.versions) << p.parent << " > " << p.name;
    }
    // What was written reads back and is reused unchanged.
    auto again = resolve(dir, Mode::Frozen);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(again->Bytes, out->Bytes);
  }
}

TEST_F(Overrides, FaultsNameTheRule) {
  // Each manifest pairs with the exact message its resolve must fail with, covering conflicts with
  // direct dependencies, bad references, bad value types, invalid ranges and a name set by both
  // overrides and resolutions.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"dependencies":{"debug":"4.4.3","ms":"^2.1.0"},"overrides":{"ms":"2.0.0"}})",
       "override for ms@^2.1.0 conflicts with direct dependency"},
      {R"({"dependencies":{"ms":"^2.1.0"},"resolutions":{"ms":"2.0.0"}})",
       "resolution for ms@^2.1.0 chose 2.0.0 outside the direct dependency's range"},
      {R"({"dependencies":{"ms":"^2.0.0"},"overrides":{"ms":"2.0.0"},"resolutions":{"ms":"2.0.0"}})",
       "override for ms@^2.0.0 conflicts with direct dependency"},
      {R"({"dependencies":{"debug":"4.4.3"},"overrides":{"ms":"$ms"}})",
       "overrides.ms: unable to resolve reference $ms"},
      {R"({"dependencies":{"debug":"4.4.3"},"overrides":{"debug":{"ms":1}}})",
       "overrides.debug.ms must be a string or an object"},
      {R"({"dependencies":{"debug":"4.4.3"},"overrides":{"ms":"file:../ms"}})",
       R"(overrides.ms: unsupported override value "file:../ms")"},
      {R"({"dependencies":{"debug":"4.4.3"},"overrides":{"ms@^^1":"2.0.0"}})",
       R"(overrides.ms@^^1: invalid range "^^1" in "ms@^^1")"},
      {R"({"dependencies":{"debug":"4.4.3"},"overrides":["ms"]})", "overrides must be an object"},
      {R"({"dependencies":{"debug":"4.4.3"},"overrides":{"ms":"2.0.0"},"resolutions":{"ms":"2.1.2"}})",
       R"(resolutions.ms: ms is already overridden with "2.0.0")"},
  };
  for (const auto& [manifest, message] : cases) {
    SCOPED_TRACE(manifest);
    tempProject dir;
    ASSERT_TRUE(dir.write("package.json", manifest));
    auto out = resolve(dir, Mode::Update);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), message);
  }
}

TEST_F(Overrides, RulesThatMatchNothingAreWarnings) {
  tempProject dir;
  // The ms rule matches and is silent; left-pad is never in the tree; express is not in the tree,
  // so its nested rule is reported at express; debug is present but nothing under it satisfies
  // ms@^1.
  ASSERT_TRUE(dir.write("package.json", R"({"dependencies":{"debug":"4.4.3"},
    "overrides":{"ms":"2.0.0","left-pad":"1.0.0","express":{"debug":{"ms":"2.1.3"}},"debug":{"ms@^1":"1.0.0"}}})"));
  auto out = resolve(dir, Mode::Update);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // The warnings are compared as an exact list, so their order matters.
  EXPECT_EQ(out->Warnings, (std::vector<std::string>{"override debug > ms@^1 matches no package in the tree",
                                                     "override express matches no package in the tree",
                                                     "override left-pad matches no package in the tree"}));
}

TEST_F(Overrides, AChangedRuleResolvesAgain) {
  tempProject dir;
  ASSERT_TRUE(dir.write("package.json", R"({"dependencies":{"debug":"4.4.3"},"overrides":{"ms":"2.0.0"}})"));
  auto first = resolve(dir, Mode::Update);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The lockfile records the active overrides in its settings, which is how a later run notices a
  // changed rule.
  EXPECT_NE(first->Bytes.find(R"("overrides": [)"), std::string::npos);

  ASSERT_TRUE(dir.write("package.json", R"({"dependencies":{"debug":"4.4.3"}})"));
  auto frozen = resolve(dir, Mode::Frozen);
  ASSERT_FALSE(frozen.ok());
  // Removing the override is a settings mismatch for Frozen, reported with the old and new values.
  EXPECT_EQ(frozen.error().Message(),
            "frozen lockfile mismatch in settings overrides: lock has ms = 2.0.0, current setting is none");
  auto second = resolve(dir, Mode::Update);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE(second->Written);
  EXPECT_EQ(versionsBelow(second->File, "debug@4.4.3", "ms"), (std::set<std::string>{"2.1.3"}));
  // No overrides, no member: the lockfile is what it was before overrides.
  EXPECT_EQ(second->Bytes.find("overrides"), std::string::npos);

  ASSERT_TRUE(dir.write("package.json", R"({"dependencies":{"debug":"4.4.3"},"overrides":{"debug":{"ms":"2.0.0"}}})"));
  auto third = resolve(dir, Mode::Update);
  ASSERT_TRUE(third.ok()) << third.error().Message();
  EXPECT_EQ(versionsBelow(third->File, "debug@4.4.3", "ms"), (std::set<std::string>{"2.0.0"}));

  // A rule that the old choice still satisfies resolves afresh all the
  // same: nothing chosen under other rules is kept.
  ASSERT_TRUE(dir.write("package.json", R"({"dependencies":{"debug":"4.4.3"},"overrides":{"ms":"^2.0.0"}})"));
  auto fourth = resolve(dir, Mode::Update);
  ASSERT_TRUE(fourth.ok()) << fourth.error().Message();
  EXPECT_EQ(versionsBelow(fourth->File, "debug@4.4.3", "ms"), (std::set<std::string>{"2.1.3"}));
}

}  // namespace
}  // namespace zelk::resolve
