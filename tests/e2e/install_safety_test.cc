// What a pull request, a fresh release or an approved install script can
// no longer do: point the lockfile elsewhere, slip in a version published
// an hour ago, or reach the user's secrets.

#include <gmock/gmock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "install_support.h"

namespace zelk::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class InstallSafetyTest : public HandMadeRegistryTest {
 protected:
  // The integrity the registry document gives name@version.
  std::string integrityOf(const std::string& name, const std::string& version) {
    std::string doc = t.read("reg/packuments/" + name + ".json");
    size_t at = doc.find("\"" + version + "\": {");
    size_t start = doc.find("\"integrity\": \"", at) + 14;
    return doc.substr(start, doc.find('"', start) - start);
  }

  // Gives the registry document of name a "time" member: when each
  // version was published, the given number of hours ago. Returns the last
  // time written.
  std::string published(const std::string& name, const std::vector<std::pair<std::string, int>>& hoursAgo) {
    std::string times, when;
    for (const auto& [version, hours] : hoursAgo) {
      when = FormatPublishTime(std::chrono::system_clock::now() - std::chrono::hours(hours));
      times += (times.empty() ? "" : ", ") + ("\"" + version + "\": \"" + when + "\"");
    }
    std::string path = "reg/packuments/" + name + ".json";
    std::string doc = t.read(path);
    doc.insert(doc.find("\"versions\""), "\"time\": {" + times + "}, ");
    t.write(path, doc);
    return when;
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
  // The archive is a path on the registry; a full URL must lie there too.
  const std::string tarball = "\"resolved\": \"dep/-/dep-1.1.0.tgz\"";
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
      {"host swapped", tarball, "\"resolved\": \"" + host + "dep/-/dep-1.1.0.tgz\"",
       "lockfile entry dep@1.1.0: tarball " + host + "dep/-/dep-1.1.0.tgz is not on the registry for dep"},
      {"path swapped", tarball, "\"resolved\": \"" + url() + "evil/-/evil-1.0.0.tgz\"",
       "lockfile entry dep@1.1.0: tarball " + url() + "evil/-/evil-1.0.0.tgz is not on the registry for dep"},
      {"path of another package", tarball, "\"resolved\": \"evil/-/evil-1.0.0.tgz\"",
       "zelk.lock package \"dep@1.1.0\": archive path \"evil/-/evil-1.0.0.tgz\" is not one of dep's"},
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

// Versions published less than the minimum release age ago are passed
// over, judged by the full document the registry serves only when asked;
// what the lockfile already holds stays.
TEST_F(InstallSafetyTest, ReleaseAgeCooldownPassesOverFreshVersions) {
  reg.publish("dep", "1.0.0", "");
  reg.publish("dep", "1.1.0", "");
  reg.publish("dep", "1.2.0", "");
  reg.publish("fresh", "1.0.0", "");
  reg.publish("tagged", "1.0.0", R"(, "dependencies": {"dep": "latest"})");
  published("dep", {{"1.0.0", 30 * 24}, {"1.1.0", 72}, {"1.2.0", 1}});
  const std::string freshTime = published("fresh", {{"1.0.0", 1}});
  published("tagged", {{"1.0.0", 30 * 24}});
  serve();
  struct Case {
    std::string settings;  // the "zelk" member, or ".npmrc:" and its line
    std::string dependencies;
    std::string outcome;  // the lockfile's package key, or the error
  };
  const std::vector<Case> cases = {
      {"", R"("dep": "^1.0.0")", "dep@1.2.0"},
      {R"({"minimumReleaseAge": "7d"})", R"("dep": "^1.0.0")", "dep@1.0.0"},
      {R"({"minimumReleaseAge": "48h"})", R"("dep": "^1.0.0")", "dep@1.1.0"},
      {".npmrc:min-release-age=7", R"("dep": "^1.0.0")", "dep@1.0.0"},
      {R"({"minimumReleaseAge": "7d", "minimumReleaseAgeExclude": ["dep"]})", R"("dep": "^1.0.0")", "dep@1.2.0"},
      {R"({"minimumReleaseAge": "7d", "minimumReleaseAgeExclude": ["dep@1.1.0"]})", R"("dep": "^1.0.0")",
       "dep@1.1.0"},
      // The dist-tag names 1.2.0; the newest version old enough below it is taken.
      {R"({"minimumReleaseAge": "2d"})", R"("tagged": "1.0.0")", "dep@1.1.0"},
      {R"({"minimumReleaseAge": "7d"})", R"("fresh": "^1.0.0")",
       "no version of fresh satisfies ^1.0.0 older than 7d (newest: 1.0.0 published " + freshTime + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings + " " + c.dependencies);
    ASSERT_EQ(sh("rm -rf p && mkdir p", t.path()).code, 0);
    std::string zelk;
    if (c.settings.starts_with(".npmrc:")) {
      t.write("p/.npmrc", c.settings.substr(7) + "\n");
    } else if (!c.settings.empty()) {
      zelk = ", \"zelk\": " + c.settings;
    }
    t.write("p/package.json", R"({"name": "p", "dependencies": {)" + c.dependencies + "}" + zelk + "}");
    Outcome o = runZelk({"install", "--lockfile-only"}, t.path("p"), env);
    if (!c.outcome.starts_with("dep@")) {
      EXPECT_EQ(o.code, 1);
      EXPECT_THAT(o.err, HasSubstr(c.outcome));
      EXPECT_FALSE(t.exists("p/zelk.lock"));
      continue;
    }
    ASSERT_EQ(o.code, 0) << o.err;
    std::string lock = t.read("p/zelk.lock");
    EXPECT_THAT(lock, HasSubstr("\"" + c.outcome + "\": {"));
    EXPECT_EQ(lock.find("\"minimumReleaseAge\": \"") == std::string::npos, c.settings.empty());
  }

  // A locked version stays when the setting comes later, and when the
  // manifest changes and the project is resolved afresh.
  ASSERT_EQ(sh("rm -rf p && mkdir p", t.path()).code, 0);
  auto manifest = [&](const std::string& dependencies, const std::string& age) {
    t.write("p/package.json", R"({"name": "p", "dependencies": {)" + dependencies + "}" +
                                  (age.empty() ? "" : R"(, "zelk": {"minimumReleaseAge": ")" + age + "\"}") + "}");
  };
  manifest(R"("dep": "^1.0.0")", "");
  ASSERT_EQ(runZelk({"install"}, t.path("p"), env).code, 0);
  manifest(R"("dep": "^1.0.0")", "7d");
  Outcome kept = runZelk({"install"}, t.path("p"), env);
  ASSERT_EQ(kept.code, 0) << kept.err;
  std::string lock = t.read("p/zelk.lock");
  EXPECT_THAT(lock, HasSubstr("\"minimumReleaseAge\": \"7d\""));
  EXPECT_THAT(lock, HasSubstr("\"dep@1.2.0\": {"));
  EXPECT_THAT(t.read("p/node_modules/dep/package.json"), HasSubstr("1.2.0"));
  // Frozen, the lockfile must have been resolved under the setting in force.
  manifest(R"("dep": "^1.0.0")", "2d");
  Outcome frozen = runZelk({"install", "--frozen-lockfile"}, t.path("p"), env);
  EXPECT_EQ(frozen.code, 1);
  EXPECT_THAT(frozen.err,
              HasSubstr("frozen lockfile mismatch in settings minimumReleaseAge: lock has 7d, current setting is 2d"));
  EXPECT_EQ(t.read("p/zelk.lock"), lock);
  manifest(R"("dep": "^1.0.0", "tagged": "1.0.0")", "7d");
  Outcome afresh = runZelk({"install"}, t.path("p"), env);
  ASSERT_EQ(afresh.code, 0) << afresh.err;
  lock = t.read("p/zelk.lock");
  EXPECT_THAT(lock, HasSubstr("\"dep@1.2.0\": {"));
  EXPECT_THAT(lock, HasSubstr("\"tagged@1.0.0\": {"));
  EXPECT_THAT(lock, Not(HasSubstr("\"dep@1.0.0\"")));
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
  EXPECT_THAT(o.err, HasSubstr("zelk: warning: withheld from dependency scripts: NPM_CONFIG_REGISTRY, AWS_SECRET_ACCESS_KEY\n"));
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
