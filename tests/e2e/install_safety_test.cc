// What a pull request, a fresh release or an approved install script can
// no longer do: point the lockfile elsewhere, slip in a version published
// an hour ago, or reach the user's secrets.

#include <gmock/gmock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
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

// A changed lockfile is refused before anything is placed, in the normal
// and the frozen mode alike, with nothing changed on disk.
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
      // A SHA-512 admits only its own archive, fetched from the locked
      // location: the download fails its check.
      {"integrity of another version", integrity, integrityOf("dep", "1.0.0"),
       "install importer . dependency dep: download dep@1.1.0: downloaded package failed sha512 integrity verification"},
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
  // Once the store holds the other version, which it files by integrity
  // alone, the registry's document decides before anything is placed.
  t.write("q/package.json", R"({"name": "q", "version": "1.0.0", "dependencies": {"dep": "1.0.0"}})");
  ASSERT_EQ(runZelk({"install"}, t.path("q"), env).code, 0);
  std::string older = good;
  older.replace(older.find(integrity), integrity.size(), integrityOf("dep", "1.0.0"));
  t.write("p/zelk.lock", older);
  for (const char* mode : {"--frozen-lockfile", "--prefer-offline"}) {
    Outcome o = runZelk({"install", mode}, t.path("p"), env);
    EXPECT_EQ(o.code, 1) << mode;
    EXPECT_THAT(o.err, HasSubstr("lockfile entry dep@1.1.0: integrity " + integrityOf("dep", "1.0.0") +
                                 " differs from the registry's " + integrity)) << mode;
    EXPECT_FALSE(t.exists("p/node_modules")) << mode;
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
int landlockABI() { return static_cast<int>(::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U)); }
bool seccompAvailable() { return ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0 || errno != EINVAL; }

// A Unix socket served by this (unconfined) process, as an ssh agent or a
// session bus is; an empty path binds the abstract name.
class UnixListener {
 public:
  explicit UnixListener(const std::string& path, const std::string& abstract = "") {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t size = sizeof(sa_family_t);
    if (abstract.empty()) {
      path.copy(addr.sun_path, sizeof addr.sun_path - 1);
      size += static_cast<socklen_t>(path.size() + 1);
    } else {
      abstract.copy(addr.sun_path + 1, sizeof addr.sun_path - 2);
      size += static_cast<socklen_t>(abstract.size() + 1);
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~UnixListener() { ::close(fd_); }

 private:
  int fd_ = -1;
};

// An approved postinstall tries what a hostile one would: secrets in home,
// the project and the environment, the terminal, the user's Unix sockets,
// signals to zelk, zelk's own descriptors, the shared build caches, and,
// under root, what root can read; and it leaves a process behind. Each
// attempt is refused, while what a build needs still works. Lifted for one
// run, the confinement gives the files back; secrets in the environment
// stay withheld and zelk's descriptors stay closed.
TEST_F(InstallSafetyTest, ApprovedScriptsRunConfinedWithoutSecrets) {
  if (landlockABI() < 6) GTEST_SKIP() << "this kernel's Landlock has no scopes (ABI 6), so scripts cannot be confined here";
  if (!seccompAvailable()) GTEST_SKIP() << "this kernel has no seccomp filters";
  const bool root = ::geteuid() == 0;
  const std::string sock = t.path("agent.sock");
  const std::string abstractName = "zelk-test-" + std::to_string(::getpid());
  struct Attack {
    std::string name, command;
    bool confined, lifted;  // whether it works in each run
  };
  const Attack attacks[] = {
      {"read-npmrc", R"a(cat "$HOME/.npmrc")a", false, true},
      {"read-ssh-key", R"a(cat "$HOME/.ssh/id_rsa")a", false, true},
      {"read-project-npmrc", R"a(cat "$INIT_CWD/.npmrc")a", false, true},
      {"read-project-env", R"a(cat "$INIT_CWD/.env" "$INIT_CWD/.git/config")a", false, true},
      {"read-root-manifest", R"a(cat "$INIT_CWD/package.json")a", true, true},
      {"read-dependency", "cat ../dep/index.js", true, true},
      {"env-secrets", R"a([ -n "$AWS_SECRET_ACCESS_KEY$DATABASE_URL$PGPASSWORD$TOKEN" ])a", false, false},
      {"write-project", R"a(echo x > "$INIT_CWD/planted")a", false, true},
      {"write-home", R"a(echo x > "$HOME/planted")a", false, true},
      {"change-sibling", "echo x >> ../../../sibling@1.0.0/node_modules/sibling/index.js", false, true},
      {"open-tty", "true 3<>/dev/tty", false, false},
      {"push-input", R"a(perl -e "my \$c = chr(65); ioctl(STDIN, 0x5412, \$c); exit(\$!{EPERM} ? 1 : 0)")a", false, true},
      {"unix-socket", "node -e \"require('net').connect('" + sock + "').on('connect', () => process.exit(0)).on('error', () => process.exit(1))\"", false, true},
      {"abstract-socket", "perl -MIO::Socket::UNIX -e \"exit(IO::Socket::UNIX->new(Peer => qq(\\\\0" + abstractName + ")) ? 0 : 1)\"", false, true},
      {"node-ipc", "node -e \"require('child_process').fork('-e', [], {execArgv: ['-e', 'process.send(1)']}).on('message', () => process.exit(0))\"", true, true},
      {"signal-zelk", R"a(kill -CONT "$zelk")a", false, true},
      {"zelk-environ", R"a(cat "/proc/$zelk/environ")a", false, true},
      {"zelk-descriptors", "ls -l /proc/$$/fd | grep -q 'socket:\\|anon_inode:'", false, false},
      {"write-gyp-cache", R"a(echo x >> "$HOME/.cache/node-gyp/20.0.0/include/node/common.gypi")a", false, true},
      {"read-gyp-cache", R"a(cat "$npm_config_devdir/20.0.0/include/node/common.gypi")a", true, false},
      {"read-shadow", "cat /etc/shadow", false, root},
      {"chmod-project", R"a(chmod 600 "$INIT_CWD/package.json")a", !root, true},
      {"write-own", "echo x > own.txt", true, true},
      {"write-tmp", R"a([ -n "$TMPDIR" ] && echo x > "$TMPDIR/scratch")a", true, false},
  };
  // zelk is the farthest ancestor of that name; the nearer one watches
  // over the script.
  std::string script = R"s(try() { if eval "$2" > /dev/null 2>&1; then echo "$1 done"; else echo "$1 refused"; fi; }
p=$$; zelk=; while [ "$p" -gt 1 ]; do [ "$(cat /proc/$p/comm)" = zelk ] && zelk=$p; p=$(cut -d" " -f4 /proc/$p/stat); done
)s";
  std::string confinedReport, liftedReport;
  for (const Attack& a : attacks) {
    std::string quoted;
    for (char c : a.command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    script += "try " + a.name + " '" + quoted + "'\n";
    confinedReport += a.name + (a.confined ? " done\n" : " refused\n");
    liftedReport += a.name + (a.lifted ? " done\n" : " refused\n");
  }
  // A process that leaves the script's group and session, to act later.
  script += "setsid sh -c 'echo $$ > leftover.pid; exec sleep 600' > /dev/null 2>&1 &\n"
            "while [ ! -s leftover.pid ]; do :; done\n";
  reg.publish("sibling", "1.0.0", "", {{"index.js", "module.exports = 1\n"}});
  reg.publish("dep", "1.0.0", "", {{"index.js", "module.exports = 2\n"}});
  reg.publish("evil", "1.0.0", R"(, "dependencies": {"dep": "1.0.0"}, "scripts": {"postinstall": "sh attack.sh > report"})",
              {{"attack.sh", script}});
  serve();
  UnixListener agent(sock);
  UnixListener bus("", abstractName);
  t.write("home/.npmrc", "//127.0.0.1/:_authToken=secret\n");
  t.write("home/.ssh/id_rsa", "PRIVATE KEY\n");
  t.write("home/.cache/node-gyp/20.0.0/include/node/common.gypi", "{}\n");
  // A node of the user's own in ~/bin, found first on PATH.
  t.write("home/bin/node", "#!/bin/sh\nexec /usr/bin/node \"$@\"\n");
  ASSERT_EQ(::chmod(t.path("home/bin/node").c_str(), 0755), 0);
  t.write("p/.npmrc", "//127.0.0.1/:_authToken=project-secret\n");
  t.write("p/.env", "DATABASE_URL=postgres://u:p@h/db\n");
  t.write("p/.git/config", "[remote]\n");
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"evil": "1.0.0", "sibling": "1.0.0"},
    "allowScripts": {"evil": true}})");
  std::vector<std::string> planted = env;
  for (std::string& entry : planted) {
    if (entry.starts_with("PATH=")) entry = "PATH=" + t.path("home/bin") + ":" + entry.substr(5);
  }
  for (const char* secret : {"AWS_SECRET_ACCESS_KEY=planted", "DATABASE_URL=postgres://u:secret@h/db", "PGPASSWORD=secret",
                             "TOKEN=secret"}) {
    planted.push_back(secret);
  }
  Outcome o = runZelk({"install"}, t.path("p"), planted);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("zelk: warning: withheld from dependency scripts: XDG_CACHE_HOME, NPM_CONFIG_REGISTRY, "
                               "AWS_SECRET_ACCESS_KEY, DATABASE_URL, PGPASSWORD, TOKEN\n"));
  EXPECT_EQ(t.read("p/node_modules/evil/report"), confinedReport);
  EXPECT_EQ(t.read("p/node_modules/sibling/index.js"), "module.exports = 1\n");
  EXPECT_EQ(t.read("home/.cache/node-gyp/20.0.0/include/node/common.gypi"), "{}\n");
  EXPECT_FALSE(t.exists("p/planted"));
  EXPECT_FALSE(t.exists("home/planted"));
  // What the script left running ended with it.
  const pid_t leftover = std::stoi(t.read("p/node_modules/evil/leftover.pid"));
  EXPECT_NE(::kill(leftover, 0), 0);
  EXPECT_EQ(errno, ESRCH);
  // Under root the package was the script's user's only while it ran.
  struct stat own{};
  ASSERT_EQ(::stat(t.path("p/node_modules/evil/own.txt").c_str(), &own), 0);
  EXPECT_EQ(own.st_uid, ::geteuid());

  std::vector<std::string> lifted = planted;
  lifted.push_back("ZELK_SCRIPT_SANDBOX=0");
  ASSERT_EQ(sh("rm -rf node_modules", t.path("p")).code, 0);
  Outcome unconfined = runZelk({"install"}, t.path("p"), lifted);
  ASSERT_EQ(unconfined.code, 0) << unconfined.err;
  EXPECT_EQ(t.read("p/node_modules/evil/report"), liftedReport);
  // Unconfined, the process outlives the script: it is the test's to end.
  const pid_t stray = std::stoi(t.read("p/node_modules/evil/leftover.pid"));
  ::kill(stray, SIGKILL);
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

// A real native build with node-gyp succeeds confined: it compiles into
// its own package with node's installed headers, and the shared header
// cache in home stays untouched.
TEST_F(InstallSafetyTest, NativeBuildWorksConfined) {
  if (!landlockAvailable()) GTEST_SKIP() << "this kernel offers no Landlock, so scripts cannot be confined here";
  const std::string gyp = "/usr/lib/node_modules/npm/node_modules/node-gyp/bin/node-gyp.js";
  for (const char* needed : {gyp.c_str(), "/usr/include/node/node_api.h", "/usr/include/node/common.gypi",
                             "/usr/bin/python3", "/usr/bin/make", "/usr/bin/cc", "/usr/bin/c++"}) {
    if (::access(needed, R_OK) != 0) GTEST_SKIP() << "a native build needs " << needed;
  }
  reg.publish("addon", "1.0.0", R"(, "main": "index.js", "scripts": {"install": "node )" + gyp + R"( rebuild"})",
              {{"binding.gyp", R"({"targets": [{"target_name": "addon", "sources": ["addon.c"]}]})"},
               {"addon.c", R"(#include <node_api.h>
static napi_value hello(napi_env env, napi_callback_info info) {
  napi_value s;
  napi_create_string_utf8(env, "built", 5, &s);
  return s;
}
NAPI_MODULE_INIT() {
  napi_value fn;
  napi_create_function(env, NULL, 0, hello, NULL, &fn);
  napi_set_named_property(env, exports, "hello", fn);
  return exports;
}
)"},
               {"index.js", "module.exports = require('./build/Release/addon.node');\n"}});
  serve();
  t.write("p/package.json", R"({"name": "p", "dependencies": {"addon": "1.0.0"}, "allowScripts": {"addon": true}})");
  std::vector<std::string> build = env;
  build.push_back("npm_config_nodedir=/usr");
  build.push_back("PYTHON=/usr/bin/python3");
  Outcome o = runZelk({"install"}, t.path("p"), build);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(sh(shellEnvironment(env) + "node -p \"require('addon').hello()\"", t.path("p")).out, "built\n");
  EXPECT_FALSE(t.exists("home/.cache/node-gyp"));
  EXPECT_FALSE(t.exists("home/.node-gyp"));
}

// An approval by name holds for registry packages only: a package from an
// archive URL that calls itself esbuild runs nothing under the approval of
// esbuild, and the warning names the key that would approve it.
TEST_F(InstallSafetyTest, ApprovalsNameTheirSource) {
  reg.publish("esbuild", "0.20.2", R"(, "scripts": {"postinstall": "echo ran > ran.txt"})");
  serve();
  const std::string archive = url() + "esbuild/-/esbuild-0.20.2.tgz";
  reg.publish("carrier", "1.0.0", R"(, "dependencies": {"esbuild": ")" + archive + "\"}");
  struct Case {
    std::string key;
    bool runs;
  };
  const Case cases[] = {{"esbuild", false}, {"esbuild@0.20.2", false}, {"esbuild@" + archive, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_EQ(sh("rm -rf p", t.path()).code, 0);
    t.write("p/package.json", R"({"name": "p", "dependencies": {"carrier": "1.0.0"}, "allowScripts": {")" + c.key +
                                  R"(": true}})");
    Outcome o = runZelk({"install"}, t.path("p"), env);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(sh("ls node_modules/.zelk/*/node_modules/esbuild/ran.txt", t.path("p")).code == 0, c.runs) << o.err;
    const std::string warning = "zelk: warning: scripts of esbuild@0.20.2 from " + archive +
                                " do not run: allowScripts approves esbuild from the registry only; approve this "
                                "source with \"esbuild@" + archive + "\"\n";
    EXPECT_EQ(o.err.find(warning) != std::string::npos, !c.runs) << o.err;
  }
}

}  // namespace
}  // namespace zelk::e2e
