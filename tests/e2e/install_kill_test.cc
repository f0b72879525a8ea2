// zelk install killed from outside (strace injects SIGKILL) at every rename
// of the swap of a three-importer monorepo whose trees hold user files:
// the next install finishes the job, every importer ends with the complete
// new tree, the user files are intact, and nothing of the killed run stays.

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "install_support.h"

namespace zelk::e2e {
namespace {

const std::vector<std::string> kImporters = {".", "packages/app", "packages/lib"};

TEST(InstallKillTest, AKilledSwapIsFinishedByTheNextInstall) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "too slow under the sanitizers; the install module's kill tests cover the protocol there";
#endif
  ASSERT_EQ(sh("strace -V >/dev/null", "/").code, 0) << "strace is needed";
  TempTree t;
  Registry registry(kSource + "/tests/fixtures/registry");
  copyProject(t, "monorepo", "pristine");
  auto env = environment(t, registry.url());
  std::string run = shellEnvironment(env) + "'" + std::string(ZELK_EXECUTABLE) + "' install --cache '" +
                    t.path("cache") + "' ";
  ASSERT_EQ(sh(run, t.path("pristine")).code, 0);
  for (const std::string& importer : kImporters) {
    t.write("pristine/" + importer + "/node_modules/README.txt", "notes of " + importer + "\n");
  }
  ASSERT_EQ(sh("cp -a pristine old", t.path()).code, 0);
  // The new trees add a dependency to the root; installing them once fills
  // the cache, so each killed run works offline from the same lockfile.
  std::string manifest = t.read("pristine/package.json");
  manifest.replace(manifest.find("\"react\""), 0, "\"debug\": \"^4.3.4\",\n    ");
  t.write("pristine/package.json", manifest);
  ASSERT_EQ(sh(run, t.path("pristine")).code, 0);
  const std::string listing = "find . | sort";
  const std::string expected = sh(listing, t.path("pristine")).out;
  const std::string offline = run + "--offline --frozen-lockfile";

  int killed = 0;
  for (int n = 1; n <= 16; ++n) {
    ASSERT_EQ(sh("rm -rf work && cp -a old work && cp pristine/package.json pristine/zelk.lock work/", t.path()).code, 0);
    std::string rule = "inject=rename,renameat,renameat2:signal=SIGKILL:when=" + std::to_string(n);
    // The leak checker cannot run under a tracer.
    std::vector<std::string> traced = env;
    traced.push_back("ASAN_OPTIONS=detect_leaks=0");
    Shell k = sh("strace -f -qq -o /dev/null -e " + rule + " " +
                     shellEnvironment(traced) + "'" + std::string(ZELK_EXECUTABLE) + "' install --cache '" +
                     t.path("cache") + "' --offline --frozen-lockfile",
                 t.path("work"));
    if (k.code == 0) break;  // the run has fewer renames than n
    ++killed;
    Shell again = sh(offline, t.path("work"));
    ASSERT_EQ(again.code, 0) << "after a kill at rename " << n << ": " << again.out;
    EXPECT_EQ(sh(listing, t.path("work")).out, expected) << "kill at rename " << n;
    for (const std::string& importer : kImporters) {
      EXPECT_EQ(t.read("work/" + importer + "/node_modules/README.txt"), "notes of " + importer + "\n");
    }
  }
  EXPECT_GT(killed, 3);
}

}  // namespace
}  // namespace zelk::e2e
