/*
 * Tests how zelk forms package keys, resolution descriptors and registry archive paths. The
 * validator compares these values against the lockfile. PackageID appends a parenthesized digest
 * only when the resolution context is non-empty. resolutionDescriptor turns a snapshot key or
 * workspace resolution into name@version. The registry-path helpers must agree with each other on
 * every path RegistryPath accepts.
 */
#include <gtest/gtest.h>

#include "lockfile/internal/test_fixture.h"
#include "lockfile/types.h"

namespace zelk::lockfile {
namespace {

TEST(PackageIDTest, KeysCarryTheDigestOfTheContext) {
  // An empty context adds no parentheses, so the key is just name@version, scoped names included.
  EXPECT_EQ(PackageID("left-pad", "1.3.0", {}), "left-pad@1.3.0");
  EXPECT_EQ(PackageID("@scope/pkg", "2.0.0-rc.1", {}), "@scope/pkg@2.0.0-rc.1");

  // The digest of "react=react@18.2.0".
  EXPECT_EQ(PackageID("react-dom", "18.2.0", {{"react", "react@18.2.0"}}),
            "react-dom@18.2.0(107bd2b6f6b82adae41b5f4a7e67a136c099fd9d3d3ff9ccc622943790b1dff4)");

  // The entries are digested sorted by name, one per line, whatever order
  // they were inserted in.
  Package p = NewPackage();
  // expectedPackageID builds the key from a whole Package, and the validator requires it to equal
  // the map key; scheduler is inserted before react here.
  p.Name = "react-dom";
  p.Version = "18.2.0";
  p.ResolutionContext["scheduler"] = "scheduler@0.23.0";
  p.ResolutionContext["react"] = "react@18.2.0";
  EXPECT_EQ(detail::expectedPackageID(p),
            "react-dom@18.2.0(94c7c12cf2d1e2ce52effe548652c2e6c7929c019c6decaadd3914cb83cfd706)");
}

TEST(ResolutionDescriptorTest, DescribesSnapshotsAndWorkspaces) {
  File f = testing::validFixture().file;
  EXPECT_EQ(detail::resolutionDescriptor(f, "left-pad@1.3.0"), "left-pad@1.3.0");
  // A key that carries a context digest still describes as plain name@version, without the digest.
  EXPECT_EQ(detail::resolutionDescriptor(f, testing::validFixture().reactDom), "react-dom@18.2.0");
  // A workspace resolution is followed by "@" and the version recorded for that workspace.
  EXPECT_EQ(detail::resolutionDescriptor(f, "workspace:packages/a"), "workspace:packages/a@1.0.0");
  // With the workspace version cleared, the descriptor keeps the "@" and ends there.
  f.Workspaces["packages/a"].Version.clear();
  EXPECT_EQ(detail::resolutionDescriptor(f, "workspace:packages/a"), "workspace:packages/a@");
  // A resolution naming nothing recorded yields an empty name and version, leaving only "@".
  EXPECT_EQ(detail::resolutionDescriptor(f, "gone@1.0.0"), "@");
}

// An archive is a path on the registry that serves its name only when it
// lies there in the standard layout; anything else stays a full URL.
TEST(RegistryPathTest, OnlyTheStandardLayoutOfTheServingRegistry) {
  // An empty path means the tarball must stay a full URL. A registry with or without a trailing
  // slash, and a scope slash escaped in either case, all give the same path.
  struct Case {
    std::string tarball, registry, name, path;
  } cases[] = {
      {"https://r.example/left-pad/-/left-pad-1.3.0.tgz", "https://r.example/", "left-pad", "left-pad/-/left-pad-1.3.0.tgz"},
      {"https://r.example/left-pad/-/left-pad-1.3.0.tgz", "https://r.example", "left-pad", "left-pad/-/left-pad-1.3.0.tgz"},
      {"https://m.example/api/npm/left-pad/-/left-pad-1.3.0.tgz", "https://m.example/api/npm/", "left-pad",
       "left-pad/-/left-pad-1.3.0.tgz"},
      {"https://r.example/@s/p/-/p-1.0.0.tgz", "https://r.example/", "@s/p", "@s/p/-/p-1.0.0.tgz"},
      {"https://r.example/@s%2Fp/-/p-1.0.0.tgz", "https://r.example/", "@s/p", "@s/p/-/p-1.0.0.tgz"},
      {"https://r.example/@s%2fp/-/p-1.0.0.tgz", "https://r.example/", "@s/p", "@s/p/-/p-1.0.0.tgz"},
      // Another host, another path below the registry, another name, a
      // deeper file, a layout of its own.
      {"https://cdn.example/left-pad/-/left-pad-1.3.0.tgz", "https://r.example/", "left-pad", ""},
      {"https://r.example/x/left-pad/-/left-pad-1.3.0.tgz", "https://r.example/", "left-pad", ""},
      {"https://r.example/evil/-/evil-1.0.0.tgz", "https://r.example/", "left-pad", ""},
      {"https://r.example/Left-Pad/-/left-pad-1.3.0.tgz", "https://r.example/", "left-pad", ""},
      {"https://r.example/left-pad/-/sub/left-pad-1.3.0.tgz", "https://r.example/", "left-pad", ""},
      {"https://r.example/download/left-pad/1.3.0/abc", "https://r.example/", "left-pad", ""},
      {"https://r.example/left-pad/-/left-pad-1.3.0.tgz", "", "left-pad", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tarball + " on " + c.registry);
    EXPECT_EQ(RegistryPath(c.tarball, c.registry, c.name), c.path);
    // Each accepted path must round-trip: recognised as a path, naming its package, equal to the
    // standard layout, and joined to a mirror base with one "/".
    if (c.path.empty()) continue;
    EXPECT_TRUE(IsRegistryPath(c.path));
    EXPECT_EQ(RegistryPathName(c.path), c.name);
    EXPECT_EQ(StandardRegistryPath(c.tarball, c.name), c.path);
    EXPECT_EQ(RegistryPathURL("http://127.0.0.1:9/mirror", c.path), "http://127.0.0.1:9/mirror/" + c.path);
  }
  // Whatever registry it is on, for a lockfile of version 1.
  EXPECT_EQ(StandardRegistryPath("https://cdn.example/left-pad/-/left-pad-1.3.0.tgz", "left-pad"),
            "left-pad/-/left-pad-1.3.0.tgz");
  // Text that is already a path, not a URL, has no standard registry path.
  EXPECT_EQ(StandardRegistryPath("left-pad/-/left-pad-1.3.0.tgz", "left-pad"), "");
  for (std::string_view url : {"https://r.example/left-pad/-/left-pad-1.3.0.tgz", "left-pad-1.3.0.tgz", "/left-pad/-/x.tgz",
                               "left-pad/-/", "left-pad/-/a?b.tgz"}) {
    // Rejected here are a full URL, a bare file name, a leading "/", a missing file name and a "?"
    // in the name.
    EXPECT_FALSE(IsRegistryPath(url)) << url;
  }
}

}  // namespace
}  // namespace zelk::lockfile
