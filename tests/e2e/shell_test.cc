// The shell of the built executable: help, version, malformed command lines
// and exit codes as a user sees them.

#include <string>

#include "harness.h"

namespace zelk::e2e {
namespace {

TEST(Shell, HelpVersionAndUsageErrors) {
  TempTree t;
  Outcome help = runZelk({}, t.path());
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: zelk [global options] <command> [arguments]\n")) << help.out;
  EXPECT_EQ(help.err, "");

  Outcome version = runZelk({"--version"}, t.path());
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(version.out.starts_with("zelk ")) << version.out;
  EXPECT_EQ(version.out.back(), '\n');

  EXPECT_EQ(runZelk({"help", "run"}, t.path()).out, runZelk({"run", "--help"}, t.path()).out);

  Outcome unknown = runZelk({"-x"}, t.path());
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "zelk: error: unknown option \"-x\"\nzelk: hint: run 'zelk --help' for usage\n");

  Outcome extra = runZelk({"run", "--help", "extra"}, t.path());
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.err, "zelk: error: unknown run option \"--help\"\nzelk: hint: run 'zelk run --help' for usage\n");
}

}  // namespace
}  // namespace zelk::e2e
