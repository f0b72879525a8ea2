// What a pull request, a fresh release or an approved install script can
// no longer do: point the lockfile elsewhere, slip in a version published
// an hour ago, or reach the user's secrets.

#include <gmock/gmock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "install_support.h"

namespace zelk::e2e {
namespace {

using ::testing::HasSubstr;

class InstallSafetyTest : public HandMadeRegistryTest {
 protected:
  // The integrity the registry document gives name@version.
  std::string integrityOf(const std::string& name, const std::string& version) {
    std::string doc = t.read("reg/packuments/" + name + ".json");
    size_t at = doc.find("\"" + version + "\": {");
    size_t start = doc.find("\"integrity\": \"", at) + 14;
    return doc.substr(start, doc.find('"', start) - start);
  }
};

// A changed lockfile is refused before anything is fetched or placed, in
// the normal and the frozen mode alike, with nothing changed on disk.
TEST_F(InstallSafetyTest, TamperedLockfilesAreRefused) {
  reg.publish("dep", "1.0.0", "");
  reg.publish("dep", "1.1.0", "");
  reg.publish("evil", "1.0.0", "");
  serve();
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"dep": "^1.0.0"}})");
  ASSERT_EQ(runZelk({"install", "--lockfile-only"}, t.path("p"), env).code, 0);
  const std::string good = t.read("p/zelk.lock");
  const std::string tarball = url() + "dep/-/dep-1.1.0.tgz";
  const std::string integrity = integrityOf("dep", "1.1.0");
  ASSERT_THAT(good, HasSubstr(tarball));
  ASSERT_THAT(good, HasSubstr(integrity));
  std::string host = url();
  host.replace(host.find("127.0.0.1"), 9, "localhost");
  const std::string sha1 = "sha1-" + sh("sha1sum reg/tarballs/dep/-/dep-1.1.0.tgz | cut -c1-40 | xxd -r -p | base64",
                                        t.path()).out.substr(0, 28);
  struct Case {
    std::string name, from, to, message;
  };
  const std::vector<Case> cases = {
      {"host swapped", tarball, host + "dep/-/dep-1.1.0.tgz",
       "lockfile entry dep@1.1.0: tarball " + host + "dep/-/dep-1.1.0.tgz is not on the registry for dep"},
      {"path swapped", tarball, url() + "evil/-/evil-1.0.0.tgz",
       "lockfile entry dep@1.1.0: tarball " + url() + "evil/-/evil-1.0.0.tgz is not on the registry for dep"},
      {"sha1 downgrade", integrity, sha1,
       "lockfile entry dep@1.1.0: integrity " + sha1 + " differs from the registry's " + integrity},
      {"integrity of another version", integrity, integrityOf("dep", "1.0.0"),
       "lockfile entry dep@1.1.0: integrity " + integrityOf("dep", "1.0.0") + " differs from the registry's " +
           integrity},
      {"key and version disagree", "\"version\": \"1.1.0\",\n      \"resolved\"",
       "\"version\": \"1.0.0\",\n      \"resolved\"",
       "zelk.lock package \"dep@1.1.0\" identity does not match its metadata and resolution context"},
  };
  for (const Case& c : cases) {
    std::string lock = good;
    ASSERT_NE(lock.find(c.from), std::string::npos) << c.name;
    lock.replace(lock.find(c.from), c.from.size(), c.to);
    for (const char* mode : {"--frozen-lockfile", ""}) {
      SCOPED_TRACE(c.name + " " + mode);
      t.write("p/zelk.lock", lock);
      std::vector<std::string> args = {"install"};
      if (*mode != '\0') args.push_back(mode);
      Outcome o = runZelk(args, t.path("p"), env);
      EXPECT_EQ(o.code, 1);
      EXPECT_THAT(o.err, HasSubstr(c.message));
      EXPECT_EQ(t.read("p/zelk.lock"), lock);
      EXPECT_FALSE(t.exists("p/node_modules"));
    }
  }
  // The lockfile as written installs, and again from the cache.
  t.write("p/zelk.lock", good);
  ASSERT_EQ(runZelk({"install", "--frozen-lockfile"}, t.path("p"), env).code, 0);
  ASSERT_EQ(runZelk({"install", "--frozen-lockfile"}, t.path("p"), env).code, 0);
  EXPECT_TRUE(t.exists("p/node_modules/dep/package.json"));
}

bool landlockAvailable() { return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U) >= 1; }

// An approved postinstall that goes after the user's secrets and the rest
// of the tree gets nothing and changes nothing outside its package.
TEST_F(InstallSafetyTest, ApprovedScriptsRunConfinedWithoutSecrets) {
  if (!landlockAvailable()) GTEST_SKIP() << "this kernel offers no Landlock, so scripts cannot be confined here";
  const std::string attack = R"(try() { if eval "$2" 2>/dev/null; then echo "$1 done"; else echo "$1 refused"; fi; }
try read-npmrc 'cat "$HOME/.npmrc" > /dev/null'
try read-ssh-key 'cat "$HOME/.ssh/id_rsa" > /dev/null'
try aws-secret '[ -n "$AWS_SECRET_ACCESS_KEY" ]'
try write-project 'echo x > "$INIT_CWD/planted"'
try write-home 'echo x > "$HOME/planted"'
try change-sibling 'echo x >> ../../../sibling@1.0.0/node_modules/sibling/index.js'
try write-own 'echo x > own.txt'
try write-tmp 'echo x > "$TMPDIR/scratch"'
)";
  reg.publish("sibling", "1.0.0", "", {{"index.js", "module.exports = 1\n"}});
  reg.publish("evil", "1.0.0", R"(, "scripts": {"postinstall": "sh attack.sh > report"})", {{"attack.sh", attack}});
  serve();
  t.write("home/.npmrc", "//127.0.0.1/:_authToken=secret\n");
  t.write("home/.ssh/id_rsa", "PRIVATE KEY\n");
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"evil": "1.0.0", "sibling": "1.0.0"},
    "allowScripts": {"evil": true}})");
  std::vector<std::string> planted = env;
  planted.push_back("AWS_SECRET_ACCESS_KEY=planted");
  Outcome o = runZelk({"install"}, t.path("p"), planted);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("zelk: warning: withheld from dependency scripts: NPM_CONFIG_REGISTRY, "
                               "AWS_SECRET_ACCESS_KEY\n"));
  EXPECT_EQ(t.read("p/node_modules/evil/report"),
            "read-npmrc refused\nread-ssh-key refused\naws-secret refused\nwrite-project refused\n"
            "write-home refused\nchange-sibling refused\nwrite-own done\nwrite-tmp done\n");
  EXPECT_EQ(t.read("p/node_modules/sibling/index.js"), "module.exports = 1\n");
  EXPECT_FALSE(t.exists("p/planted"));
  EXPECT_FALSE(t.exists("home/planted"));

  // Lifted for one run, the script reaches the files again; the secrets
  // in the environment stay withheld.
  std::vector<std::string> lifted = planted;
  lifted.push_back("ZELK_SCRIPT_SANDBOX=0");
  ASSERT_EQ(sh("rm -rf node_modules", t.path("p")).code, 0);
  ASSERT_EQ(runZelk({"install"}, t.path("p"), lifted).code, 0);
  EXPECT_EQ(t.read("p/node_modules/evil/report"),
            "read-npmrc done\nread-ssh-key done\naws-secret refused\nwrite-project done\n"
            "write-home done\nchange-sibling done\nwrite-own done\nwrite-tmp done\n");
}

// Real install scripts that download nothing and build nothing still work
// confined: esbuild checks its binary, bufferutil finds its prebuilt one.
TEST_F(InstallSafetyTest, RealInstallScriptsWorkConfined) {
  if (!landlockAvailable()) GTEST_SKIP() << "this kernel offers no Landlock, so scripts cannot be confined here";
  Registry fixtures(kSource + "/tests/fixtures/registry");
  copyProject(t, "scripts", "app");
  allowScripts(t, "app", R"({"esbuild": true, "bufferutil": true})");
  auto fixtureEnv = environment(t, fixtures.url());
  Outcome o = runZelk({"install", "--json"}, t.path("app"), fixtureEnv);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, report(true, true, 4, 0, 0, 4, 2));
  EXPECT_EQ(sh(shellEnvironment(fixtureEnv) + "node_modules/.bin/esbuild --version", t.path("app")).out, "0.20.2\n");
  EXPECT_EQ(sh(shellEnvironment(fixtureEnv) + "node -e \"require('bufferutil'); console.log('loaded')\"",
               t.path("app"))
                .out,
            "loaded\n");
}

}  // namespace
}  // namespace zelk::e2e
