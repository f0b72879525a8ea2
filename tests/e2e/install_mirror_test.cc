// A lockfile names no registry: one made through a mirror installs through
// the public registry, and the reverse, when only .npmrc changes.

#include <gmock/gmock.h>

#include <memory>
#include <string>
#include <vector>

#include "install_support.h"

namespace zelk::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The test's environment with no registry in it (.npmrc names it) and its
// own cache directory.
std::vector<std::string> withoutRegistry(std::vector<std::string> env, const std::string& cache) {
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("NPM_CONFIG_REGISTRY=") || e.starts_with("npm_config_registry=") ||
           e.starts_with("XDG_CACHE_HOME=");
  });
  env.push_back("XDG_CACHE_HOME=" + cache);
  return env;
}

TEST(InstallMirror, ALockfileMadeThroughOneRegistryInstallsFrozenThroughAnother) {
  TempTree t;
  const std::string fixture = kSource + "/tests/fixtures/registry";
  auto mirror = std::make_unique<Registry>(fixture);
  Registry upstream(fixture);
  ASSERT_NE(mirror->url(), upstream.url());
  // esbuild's platform packages are scoped, with archives written with an
  // escaped "/" by this registry.
  copyProject(t, "scripts", "p");
  const std::string p = t.path("p");
  t.write("p/.npmrc", "registry=" + mirror->url() + "\n");
  Outcome made = runZelk({"install"}, p, withoutRegistry(environment(t, mirror->url()), t.path("cache-a")));
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string lock = t.read("p/zelk.lock");
  EXPECT_THAT(lock, Not(HasSubstr("127.0.0.1")));
  EXPECT_THAT(lock, HasSubstr("\"resolved\": \"@esbuild/linux-x64/-/linux-x64-0.20.2.tgz\""));

  // The mirror is gone; the archives come from the registry .npmrc names
  // now, into an empty cache.
  mirror.reset();
  ASSERT_EQ(sh("rm -rf node_modules", p).code, 0);
  t.write("p/.npmrc", "registry=" + upstream.url() + "\n");
  Outcome moved =
      runZelk({"install", "--frozen-lockfile", "--json"}, p, withoutRegistry(environment(t, upstream.url()), t.path("cache-b")));
  ASSERT_EQ(moved.code, 0) << moved.err;
  EXPECT_THAT(moved.out, HasSubstr("\"downloads\": 4"));
  EXPECT_EQ(t.read("p/zelk.lock"), lock);
  EXPECT_TRUE(t.exists("p/node_modules/esbuild/package.json"));
  EXPECT_TRUE(t.exists("p/node_modules/bufferutil/package.json"));
}

}  // namespace
}  // namespace zelk::e2e
