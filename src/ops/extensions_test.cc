/*
 * Checks that packageExtensions in package.json add dependencies and peers to matching packages in
 * the resolved lockfile. Each test resolves a temporary project against a fixture registry, first
 * with Update to write a lockfile, then with Frozen to check that lockfile. Frozen reuses the
 * lockfile unchanged while the settings match it, and fails when they differ. Removing the
 * extension gives back the first lockfile byte for byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "ops/test_lockfile.h"
#include "resolve/test_registry.h"
#include "resolve/types.h"

namespace zelk::resolve {
namespace {

using Mode = ops::LockfilePolicy;

using testing::fixtureRegistry;
using testing::memoryRegistry;
using testing::tempProject;

class Extensions : public ::testing::Test {
 protected:
  // Each test gets a fresh registry from fixtureRegistry, so no state carries over from one test
  // to the next.
  void SetUp() override { reg_ = fixtureRegistry(); }

  Result<ops::Locked> resolve(const tempProject& dir, Mode mode) {
    return ops::testing::resolveOnLinux(reg_, dir.path(), mode);
  }

  memoryRegistry reg_;
};

// Finds a package by its name@version descriptor with a linear scan. A miss is only a non-fatal
// failure, so the test goes on using a static default package.
const lockfile::Package& only(const lockfile::File& file, std::string_view descriptor) {
  for (const auto& [key, pkg] : file.Packages) {
    if (lockfile::PackageDescriptor(pkg.Name, pkg.Version) == descriptor) return pkg;
  }
  static const lockfile::Package none;
  ADD_FAILURE() << "no package " << descriptor;
  return none;
}

// What debug@4.4.3 declares after the extensions: its own ms ^2.1.3, and
// what the matching keys add.
TEST_F(Extensions, AddToWhatMatchingVersionsDeclare) {
  struct testCase {
    std::string what, settings;
    std::vector<std::string> dependencies;  // name=resolved version
    // An optional peer gives two entries, "react=^18" then "optional". A required peer gives one.
    std::vector<std::string> peers;         // name=range, then "optional" when it is
  };
  const testCase cases[] = {
      {"a name adds a dependency; the package's own ms stays",
       R"("zelk":{"packageExtensions":{"debug":{"dependencies":{"ms":"2.0.0","lodash":"^4"}}}})",
       {"lodash=4.18.1", "ms=2.1.3"}, {}},
      {"a range that holds the version",
       R"("zelk":{"packageExtensions":{"debug@^4.1":{"dependencies":{"lodash":"^4"}}}})",
       {"lodash=4.18.1", "ms=2.1.3"}, {}},
      {"a range that does not",
       R"("zelk":{"packageExtensions":{"debug@2":{"dependencies":{"lodash":"^4"}}}})", {"ms=2.1.3"}, {}},
      {"pnpm's member",
       R"("pnpm":{"packageExtensions":{"debug":{"dependencies":{"lodash":"^4"}}}})",
       {"lodash=4.18.1", "ms=2.1.3"}, {}},
      {"an optional peer: declared, not installed",
       R"("zelk":{"packageExtensions":{"debug":{"peerDependencies":{"react":"^18"},
          "peerDependenciesMeta":{"react":{"optional":true}}}}})",
       {"ms=2.1.3"}, {"react=^18", "optional"}},
      {"a required peer, installed beside it",
       R"("zelk":{"packageExtensions":{"debug":{"peerDependencies":{"react":"^18"}}}})",
       {"ms=2.1.3"}, {"react=^18"}},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.what);
    tempProject dir;
    // The settings text is spliced in after the dependencies member and its comma, and the final
    // brace closes the object.
    ASSERT_TRUE(dir.write("package.json", R"({"dependencies":{"debug":"4.4.3"},)" + c.settings + "}"));
    auto out = resolve(dir, Mode::Update);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    const lockfile::Package& debug = only(out->File, "debug@4.4.3");
    std::vector<std::string> deps, peers;
    for (const auto& [name, dep] : debug.Dependencies) {
      // A dependency holds only its resolution key, so its version is read from the package that
      // key names. The call to at throws when that key is missing.
      deps.push_back(name + "=" + out->File.Packages.at(dep.Resolution).Version);
    }
    for (const auto& [name, range] : debug.PeerDependencies) {
      peers.push_back(name + "=" + range);
      auto meta = debug.PeerDependenciesMeta.find(name);
      // A peer only counts as optional when its meta entry exists and has Optional set.
      if (meta != debug.PeerDependenciesMeta.end() && meta->second.Optional) peers.push_back("optional");
    }
    EXPECT_EQ(deps, c.dependencies);
    EXPECT_EQ(peers, c.peers);
    bool reactPlaced = false;
    for (const auto& [key, pkg] : out->File.Packages) reactPlaced = reactPlaced || pkg.Name == "react";
    // A peer list of exactly one entry is the required-peer case, so react must be placed only
    // then. The optional case has two entries, and a plain dependency case has none.
    EXPECT_EQ(reactPlaced, c.peers.size() == 1);
    // What was written reads back and is reused unchanged.
    auto again = resolve(dir, Mode::Frozen);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    // Frozen rewrites nothing, so equal bytes show the written lockfile round-trips.
    EXPECT_EQ(again->Bytes, out->Bytes);
  }
}

TEST_F(Extensions, AChangeResolvesAgain) {
  tempProject dir;
  const std::string base = R"({"dependencies":{"debug":"4.4.3"})";
  ASSERT_TRUE(dir.write("package.json", base + "}"));
  auto first = resolve(dir, Mode::Update);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // No extensions, no member: lockfiles of projects without them keep their bytes.
  EXPECT_EQ(first->Bytes.find("packageExtensions"), std::string::npos);

  ASSERT_TRUE(dir.write("package.json",
                        base + R"(,"zelk":{"packageExtensions":{"debug@4":{"dependencies":{"lodash":"^4"}}}}})"));
  auto frozen = resolve(dir, Mode::Frozen);
  // The lockfile records no extensions, so Frozen must refuse rather than resolve again, and it
  // names both sides in its message.
  ASSERT_FALSE(frozen.ok());
  EXPECT_EQ(frozen.error().Message(),
            "frozen lockfile mismatch in settings packageExtensions: lock has none, current setting is "
            "debug@4 dependencies.lodash ^4");
  auto second = resolve(dir, Mode::Update);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE(second->Written);
  EXPECT_TRUE(only(second->File, "debug@4.4.3").Dependencies.contains("lodash"));
  EXPECT_NE(second->Bytes.find(R"("packageExtensions": {)"), std::string::npos);

  ASSERT_TRUE(dir.write("package.json", base + "}"));
  auto third = resolve(dir, Mode::Update);
  ASSERT_TRUE(third.ok()) << third.error().Message();
  EXPECT_FALSE(only(third->File, "debug@4.4.3").Dependencies.contains("lodash"));
  // Once the extension is removed, Update drops lodash and writes the same bytes as the first
  // lockfile.
  EXPECT_EQ(third->Bytes, first->Bytes);
}

}  // namespace
}  // namespace zelk::resolve
