// The root's packageManager member: another tool named is warned of, zelk
// at a version this one does not satisfy stops the install before anything
// is written.

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "harness.h"
#include "install_support.h"

namespace zelk::e2e {
namespace {

using ::testing::HasSubstr;

TEST(PackageManager, AnotherToolIsWarnedOfAndAnUnsatisfiedZelkRefused) {
  TempTree t;
  // No registry is needed: the project has no dependency.
  std::vector<std::string> env = environment(t, "http://127.0.0.1:9/");
  struct {
    std::string value;
    int code;
    std::string err;  // what standard error holds
  } cases[] = {
      {"pnpm@9.1.0+sha512.abc", 0, "zelk: warning: package.json names pnpm@9.1.0 as its package manager; zelk installs all the same\n"},
      {"yarn", 0, "zelk: warning: package.json names yarn as its package manager; zelk installs all the same\n"},
      {"zelk@>=0.1.0", 0, ""},
      {"zelk@99.0.0", 1, "zelk: error: package.json asks for zelk@99.0.0; this is zelk "},
  };
  for (const auto& c : cases) {
    t.write("p/package.json", R"({"name":"p","version":"1.0.0","packageManager":")" + c.value + "\"}");
    Outcome o = runZelk({"install"}, t.path("p"), env);
    EXPECT_EQ(o.code, c.code) << c.value << o.err;
    if (c.err.empty()) {
      EXPECT_EQ(o.err, "") << c.value;
    } else {
      EXPECT_THAT(o.err, HasSubstr(c.err)) << c.value;
    }
    EXPECT_EQ(t.exists("p/zelk.lock"), c.code == 0) << c.value;
    (void)sh("rm -rf zelk.lock node_modules", t.path("p"));
  }
}

}  // namespace
}  // namespace zelk::e2e
