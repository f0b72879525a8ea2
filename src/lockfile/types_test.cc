#include <gtest/gtest.h>

#include "lockfile/internal/test_fixture.h"
#include "lockfile/types.h"

namespace zelk::lockfile {
namespace {

TEST(PackageIDTest, KeysCarryTheDigestOfTheContext) {
  EXPECT_EQ(PackageID("left-pad", "1.3.0", {}), "left-pad@1.3.0");
  EXPECT_EQ(PackageID("@scope/pkg", "2.0.0-rc.1", {}), "@scope/pkg@2.0.0-rc.1");

  // The digest of "react=react@18.2.0".
  EXPECT_EQ(PackageID("react-dom", "18.2.0", {{"react", "react@18.2.0"}}),
            "react-dom@18.2.0(107bd2b6f6b82adae41b5f4a7e67a136c099fd9d3d3ff9ccc622943790b1dff4)");

  // The entries are digested sorted by name, one per line, whatever order
  // they were inserted in.
  Package p = NewPackage();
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
  EXPECT_EQ(detail::resolutionDescriptor(f, testing::validFixture().reactDom), "react-dom@18.2.0");
  EXPECT_EQ(detail::resolutionDescriptor(f, "workspace:packages/a"), "workspace:packages/a@1.0.0");
  f.Workspaces["packages/a"].Version.clear();
  EXPECT_EQ(detail::resolutionDescriptor(f, "workspace:packages/a"), "workspace:packages/a@");
  EXPECT_EQ(detail::resolutionDescriptor(f, "gone@1.0.0"), "@");
}

}  // namespace
}  // namespace zelk::lockfile
