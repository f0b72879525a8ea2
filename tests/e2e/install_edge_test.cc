// zelk install on small hand-made packages served by the fixture registry
// server: executable links and shims, dropped optional packages, failing
// trusted scripts, repeated packages, unbuilt workspace executables,
// refused names and archives, script order, interruption, and recovery of
// a swap that a killed install left half done.

#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "install_support.h"

namespace zelk::e2e {
namespace {

using ::testing::HasSubstr;

class InstallEdgeTest : public HandMadeRegistryTest {};

TEST_F(InstallEdgeTest, LinksDropsAndNestsAsNodeExpects) {
  // tool: one executable target with the execute bit, one without.
  reg.publish("tool", "1.0.0", R"(, "bin": {"run-tool": "bin/run.js", "plain-tool": "bin/it's.js"})",
              {{"bin/run.js*", "#!/usr/bin/env node\nconsole.log('run')\n"},
               {"bin/it's.js", "console.log('plain', process.argv[2])\n"}});
  // Two packages with an executable "shared"; the optional one fails its
  // trusted script and is dropped, taking only its own entries along.
  reg.publish("keeper", "1.0.0", R"(, "bin": {"shared": "keep.js"})", {{"keep.js*", "console.log('keeper')\n"}});
  reg.publish("breaks", "1.0.0", R"(, "bin": {"shared": "b.js", "only-breaks": "b.js"}, "dependencies": {"helper": "1.0.0"}, "scripts": {"postinstall": "exit 3"})",
              {{"b.js*", "\n"}});
  reg.publish("helper", "1.0.0", R"(, "scripts": {"install": "echo helper-ran > ran.txt"})");
  // a@1 -> b -> a@2 -> c -> a@1: a cycle through two versions of a.
  reg.publish("a", "1.0.0", R"(, "dependencies": {"b": "1.0.0"})");
  reg.publish("a", "2.0.0", R"(, "dependencies": {"c": "1.0.0"})");
  reg.publish("b", "1.0.0", R"(, "dependencies": {"a": "2.0.0"})");
  reg.publish("c", "1.0.0", R"(, "dependencies": {"a": "1.0.0"})");
  reg.publish("fails", "1.0.0", R"(, "scripts": {"preinstall": "echo failing >&2; exit 4"})");
  serve();

  t.write("p/package.json", R"({"name": "p", "version": "1.0.0",
    "dependencies": {"tool": "1.0.0", "keeper": "1.0.0", "a": "1.0.0"},
    "optionalDependencies": {"breaks": "1.0.0"},
    "allowScripts": {"breaks": true, "helper": true, "fails": true}})");
  Outcome o = runZelk({"install", "--json"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  // tool, keeper, a, b, a@2, c, breaks and helper, each placed once; the
  // helper's install script ran before the dropped package's failure.
  EXPECT_EQ(o.out, report(true, true, 8, 0, 0, 8, 1));

  EXPECT_EQ(sh("readlink node_modules/.bin/run-tool", t.path("p")).out, "../tool/bin/run.js\n");
  EXPECT_EQ(sh(shellEnvironment(env) + "node_modules/.bin/run-tool", t.path("p")).out, "run\n");
  EXPECT_EQ(t.read("p/node_modules/.bin/plain-tool"),
            "#!/bin/sh\nscript_dir=$(CDPATH= cd -- \"$(dirname -- \"$0\")\" && pwd) || exit 1\nexec node "
            "\"$script_dir\"/'../tool/bin/it'\\''s.js' \"$@\"\n");
  EXPECT_EQ(sh(shellEnvironment(env) + "node_modules/.bin/plain-tool x", t.path("p")).out, "plain x\n");
  EXPECT_EQ(sh("stat -c %a node_modules/tool/bin/it\\'s.js", t.path("p")).out, "644\n");

  EXPECT_FALSE(t.exists("p/node_modules/breaks"));
  EXPECT_FALSE(t.exists("p/node_modules/.bin/only-breaks"));
  EXPECT_FALSE(t.exists("p/node_modules/.bin/only-breaks.cmd"));
  EXPECT_EQ(sh("readlink node_modules/.bin/shared", t.path("p")).out, "../keeper/keep.js\n");

  EXPECT_FALSE(t.exists("p/node_modules/.zelk/breaks@1.0.0"));
  EXPECT_EQ(sh("readlink node_modules/a node_modules/.zelk/a@1.0.0/node_modules/b "
               "node_modules/.zelk/b@1.0.0/node_modules/a node_modules/.zelk/c@1.0.0/node_modules/a",
               t.path("p"))
                .out,
            ".zelk/a@1.0.0/node_modules/a\n../../b@1.0.0/node_modules/b\n../../a@2.0.0/node_modules/a\n"
            "../../a@1.0.0/node_modules/a\n");
  EXPECT_EQ(checkIsolation(env, t.path("p")), "checked 7 packages\n");

  // A trusted regular dependency whose script fails stops the install and
  // leaves the live tree exactly as it was.
  t.write("p/node_modules/mine.txt", "kept\n");
  std::string before = sh("find node_modules | sort", t.path("p")).out;
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0",
    "dependencies": {"tool": "1.0.0", "fails": "1.0.0"},
    "allowScripts": {"fails": true}})");
  Outcome failed = runZelk({"install"}, t.path("p"), env);
  EXPECT_EQ(failed.code, 4) << failed.err;
  EXPECT_THAT(failed.err, HasSubstr("dependency lifecycle fails: package fails: script \"preinstall\" failed"));
  EXPECT_EQ(sh("find node_modules | sort", t.path("p")).out, before);
  EXPECT_EQ(sh("ls -A", t.path("p")).out, "node_modules\npackage.json\nzelk.lock\n");
}

TEST_F(InstallEdgeTest, WorkspaceExecutablesFollowTheTreeAndMayBeBuiltLater) {
  reg.publish("dep", "1.0.0", "");
  serve();
  t.write("m/package.json", R"({"name": "m", "private": true, "workspaces": ["packages/*"]})");
  t.write("m/packages/w/package.json", R"({"name": "w", "version": "1.0.0", "bin": {"wcli": "dist/cli.js"},
    "dependencies": {"dep": "1.0.0"}})");
  t.write("m/packages/u/package.json", R"({"name": "u", "version": "1.0.0", "dependencies": {"w": "workspace:*"}})");
  Outcome o = runZelk({"install"}, t.path("m"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "installed 1 packages and 3 workspace links (0 cache hits, 1 downloads)\n");
  EXPECT_EQ(sh("readlink node_modules/.bin/wcli", t.path("m")).out, "../w/dist/cli.js\n");
  EXPECT_EQ(sh("readlink node_modules/.bin/wcli", t.path("m/packages/u")).out, "../w/dist/cli.js\n");
  // Built after the install, the executable runs through both links.
  t.write("m/packages/w/dist/cli.js", "#!/usr/bin/env node\nconsole.log('built')\n");
  ASSERT_EQ(sh("chmod 755 packages/w/dist/cli.js", t.path("m")).code, 0);
  EXPECT_EQ(sh(shellEnvironment(env) + "node_modules/.bin/wcli", t.path("m")).out, "built\n");
  EXPECT_EQ(sh(shellEnvironment(env) + "node_modules/.bin/wcli", t.path("m/packages/u")).out, "built\n");
}

// What an install must leave when it fails: the live tree and the project
// root exactly as they were, nothing of the attempt beside them.
std::string projectState(const TempTree& t, const std::string& dir) {
  return sh("find . | sort && cat zelk.lock", t.path(dir)).out;
}

TEST_F(InstallEdgeTest, NamesThatWouldBecomeSpecialPathsAreRefused) {
  reg.publish("real", "1.0.0", "");
  reg.publish("holder", "1.0.0", R"(, "dependencies": {"ok": "npm:real@1.0.0"})");
  reg.publish("dotted", "1.0.0", R"(, "dependencies": {".bin": "npm:real@1.0.0"})");
  reg.publish("scoped-dotted", "1.0.0", R"(, "dependencies": {"@s/.x": "npm:real@1.0.0"})");
  serve();
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"holder": "1.0.0"}})");
  ASSERT_EQ(runZelk({"install"}, t.path("p"), env).code, 0);
  t.write("p/node_modules/mine.txt", "kept\n");
  const std::string manifest = t.read("p/package.json");
  const std::string lock = t.read("p/zelk.lock");

  struct Case {
    std::string name;
    std::string from;  // a registry package declaring the name, or "" for a lockfile edited to hold it
  };
  for (const Case& c : std::vector<Case>{{".bin", "dotted"}, {"@s/.x", "scoped-dotted"}, {".bin", ""}, {"@s/.x", ""}}) {
    SCOPED_TRACE(c.name + " from " + (c.from.empty() ? "the lockfile" : c.from));
    std::vector<std::string> args = {"install"};
    std::string dependent = c.from;
    if (c.from.empty()) {
      dependent = "holder";
      std::string edited = lock;
      edited.replace(edited.find("\"ok\""), 4, "\"" + c.name + "\"");
      t.write("p/zelk.lock", edited);
      args.push_back("--frozen-lockfile");
    } else {
      t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {")" + c.from + R"(": "1.0.0"}})");
      // Resolution writes the lockfile; the install changes nothing else.
      ASSERT_EQ(runZelk({"install", "--lockfile-only"}, t.path("p"), env).code, 0);
    }
    std::string before = projectState(t, "p");
    Outcome o = runZelk(args, t.path("p"), env);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "zelk: error: install importer . dependency " + dependent + ": invalid package name \"" + c.name +
                         "\": name cannot start with a period\n");
    EXPECT_EQ(projectState(t, "p"), before);
    t.write("p/package.json", manifest);
    t.write("p/zelk.lock", lock);
  }
  EXPECT_EQ(t.read("p/node_modules/mine.txt"), "kept\n");
}

TEST_F(InstallEdgeTest, ArchivesThatAreNotTheLockedPackageAreRefused) {
  struct Case {
    std::string name;
    std::string archiveManifest;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"newer", R"({"name": "newer", "version": "1.0.1"})",
       "package newer@1.0.0 archive manifest is newer@1.0.1, expected newer@1.0.0"},
      {"unversioned", R"({"name": "unversioned"})",
       "package unversioned@1.0.0 archive manifest is unversioned@<nil>, expected unversioned@1.0.0"},
      {"renamed", R"({"name": "other", "version": "1.0.0"})",
       "package renamed@1.0.0 archive manifest is other@1.0.0, expected renamed@1.0.0"},
  };
  for (const Case& c : cases) reg.publish(c.name, "1.0.0", "", {{"package.json", c.archiveManifest}});
  serve();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {")" + c.name + R"(": "1.0.0"}})");
    Outcome o = runZelk({"install"}, t.path("p"), env);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "zelk: error: install importer . dependency " + c.name + ": " + c.message + "\n");
    EXPECT_FALSE(t.exists("p/node_modules"));
  }
}

// An optional package is dropped when it fails, unless a sibling needs it
// as a required peer: then the install fails with the package's error.
TEST_F(InstallEdgeTest, AFailedOptionalPackageNeededAsAPeerFailsTheInstall) {
  reg.publish("flaky", "1.0.0", "", {{"package.json", R"({"name": "flaky", "version": "9.9.9"})"}});
  reg.publish("plain", "1.0.0", "");
  reg.publish("needs", "1.0.0", R"(, "peerDependencies": {"flaky": "1.0.0"})");
  reg.publish("wants", "1.0.0",
              R"(, "peerDependencies": {"flaky": "1.0.0"}, "peerDependenciesMeta": {"flaky": {"optional": true}})");
  serve();
  struct Case {
    std::string sibling;
    bool fails;
  };
  for (const Case& c : std::vector<Case>{{"needs", true}, {"wants", false}, {"plain", false}}) {
    SCOPED_TRACE(c.sibling);
    ASSERT_EQ(sh("rm -rf p", t.path()).code, 0);
    t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {")" + c.sibling +
                                  R"(": "1.0.0"}, "optionalDependencies": {"flaky": "1.0.0"}})");
    Outcome o = runZelk({"install"}, t.path("p"), env);
    if (c.fails) {
      EXPECT_EQ(o.code, 1);
      EXPECT_EQ(o.err,
                "zelk: error: install importer . dependency flaky: package flaky@1.0.0 archive manifest is flaky@9.9.9, expected flaky@1.0.0\n");
      EXPECT_FALSE(t.exists("p/node_modules"));
    } else {
      EXPECT_EQ(o.code, 0) << o.err;
      EXPECT_EQ(sh("ls -A node_modules", t.path("p")).out, ".zelk\n.zelk-managed.json\n" + c.sibling + "\n");
    }
  }
}

// A tree that an earlier zelk nested (a copy of each package inside every
// package that needs it) gives way to the linked one; the user's files in
// it stay.
TEST_F(InstallEdgeTest, ANestedTreeIsReplacedAndUserFilesKept) {
  reg.publish("b", "1.0.0", "");
  reg.publish("a", "1.0.0", R"(, "dependencies": {"b": "1.0.0"})");
  serve();
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"a": "1.0.0"}})");
  t.write("p/node_modules/.zelk-managed.json", "{\n  \"version\": 1,\n  \"paths\": [\n    \"a\",\n    \"b\"\n  ]\n}\n");
  t.write("p/node_modules/a/package.json", R"({"name": "a", "version": "0.9.0"})");
  t.write("p/node_modules/a/node_modules/b/package.json", R"({"name": "b", "version": "0.9.0"})");
  t.write("p/node_modules/b/package.json", R"({"name": "b", "version": "0.9.0"})");
  t.write("p/node_modules/notes.txt", "mine\n");
  Outcome o = runZelk({"install"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(sh("ls -A node_modules && readlink node_modules/a", t.path("p")).out,
            ".zelk\n.zelk-managed.json\na\nnotes.txt\n.zelk/a@1.0.0/node_modules/a\n");
  EXPECT_EQ(t.read("p/node_modules/notes.txt"), "mine\n");
  EXPECT_THAT(t.read("p/node_modules/.zelk-managed.json"),
              ::testing::StartsWith("{\n  \"version\": 1,\n  \"paths\": [\n    \".zelk\",\n    \"a\"\n  ],\n  \"plan\": "));
  EXPECT_EQ(checkIsolation(env, t.path("p")), "checked 2 packages\n");
}

// Package files come from the store below the cache: hard links to its
// files (or clones of them where the file system shares blocks), except
// for a package whose scripts run, with --copy, and when the store is on
// another device. A store file edited through a project is never used
// again: the next project gets the archive's own bytes.
TEST_F(InstallEdgeTest, PackagesShareTheStoreUnlessTheyMustBeCopies) {
  reg.publish("lib", "1.0.0", "", {{"index.js", "module.exports = 1;\n"}});
  reg.publish("built", "1.0.0", R"(, "scripts": {"postinstall": "echo built > out.txt"})", {{"index.js", "x\n"}});
  serve();
  const std::string manifest = R"({"name": "p", "version": "1.0.0", "dependencies": {"lib": "1.0.0", "built": "1.0.0"},
    "allowScripts": {"built": true}})";
  t.write("probe", "");
  const bool clones = sh("cp --reflink=always probe probe-clone", t.path()).code == 0;
  // "store" when the file is one of the store's, else its link count.
  auto source = [&](const std::string& cache, const std::string& file) {
    return sh("i=$(stat -L -c %i " + file + ") && if [ -n \"$(find '" + cache +
                  "/store' -inum \"$i\")\" ]; then echo store; else stat -L -c %h " + file + "; fi",
              t.path())
        .out;
  };
  const std::string shared = clones ? "1\n" : "store\n";
  const std::string cache = t.path("cache");
  for (const char* project : {"p1", "p2", "p3"}) t.write(std::string(project) + "/package.json", manifest);
  Outcome first = runZelk({"install", "--cache", cache}, t.path("p1"), env);
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(source(cache, "p1/node_modules/lib/index.js"), shared);
  EXPECT_EQ(source(cache, "p1/node_modules/built/index.js"), "1\n");
  EXPECT_EQ(t.read("p1/node_modules/built/out.txt"), "built\n");
  EXPECT_EQ(sh("find cache/store -name out.txt", t.path()).out, "");  // the script wrote to its own copy

  // Edited in place through the project: the next project gets the
  // archive's bytes from a new store entry, the edited one keeps its edit.
  t.write("p1/node_modules/lib/index.js", "module.exports = 2;\n");
  Outcome second = runZelk({"install", "--cache", cache}, t.path("p2"), env);
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(t.read("p2/node_modules/lib/index.js"), "module.exports = 1;\n");
  EXPECT_EQ(t.read("p1/node_modules/lib/index.js"), "module.exports = 2;\n");
  EXPECT_EQ(source(cache, "p2/node_modules/lib/index.js"), shared);
  EXPECT_EQ(source(cache, "p1/node_modules/lib/index.js"), "1\n");
  EXPECT_EQ(sh("ls -A cache/store", t.path()).out.find('.'), std::string::npos) << "a temporary entry was left";

  Outcome copied = runZelk({"install", "--copy", "--cache", cache}, t.path("p3"), env);
  ASSERT_EQ(copied.code, 0) << copied.err;
  EXPECT_EQ(source(cache, "p3/node_modules/lib/index.js"), "1\n");
  EXPECT_EQ(t.read("p3/node_modules/lib/index.js"), "module.exports = 1;\n");

  // A store on another file system: copies.
  struct stat here{}, shm{};
  if (::stat(t.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  char pattern[] = "/dev/shm/zelk-store-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string elsewhere = pattern;
  t.write("p4/package.json", manifest);
  Outcome other = runZelk({"install", "--cache", elsewhere}, t.path("p4"), env);
  EXPECT_EQ(other.code, 0) << other.err;
  EXPECT_EQ(source(elsewhere, "p4/node_modules/lib/index.js"), "1\n");
  EXPECT_EQ(t.read("p4/node_modules/lib/index.js"), "module.exports = 1;\n");
  sh("rm -rf '" + elsewhere + "'", "/");
}

// Trusted scripts run dependencies first, once for each package: a-outer
// depends on z-inner, which the root also depends on. The scripts write
// outside their packages, so they run unconfined.
TEST_F(InstallEdgeTest, ScriptsRunDependenciesFirstOncePerPackage) {
  const std::string script = R"(, "scripts": {"postinstall": "pwd >> ')" + t.path("log") + R"('"})";
  reg.publish("z-inner", "1.0.0", R"(, "bin": {"z-tool": "t.js"})" + script,
              {{"t.js*", "#!/bin/sh\necho z-tool ran\n"}});
  // a-outer's script finds the executable of its dependency beside it.
  reg.publish("a-outer", "1.0.0",
              R"(, "dependencies": {"z-inner": "1.0.0"}, "scripts": {"postinstall": "pwd >> ')" + t.path("log") +
                  R"(' && z-tool > ')" + t.path("tool") + R"('"})");
  serve();
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0",
    "dependencies": {"a-outer": "1.0.0", "z-inner": "1.0.0"},
    "allowScripts": {"a-outer": {"sandbox": false}, "z-inner": {"sandbox": false}}})");
  Outcome o = runZelk({"install", "--json"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, report(true, true, 2, 0, 0, 2, 2));
  // Each script ran in its package's directory in the stage: the path from
  // the first node_modules on is where it lives once the tree is in place.
  std::string ran;
  std::istringstream lines(t.read("log"));
  for (std::string line; std::getline(lines, line);) ran += line.substr(line.find("node_modules/")) + "\n";
  EXPECT_EQ(ran, "node_modules/.zelk/z-inner@1.0.0/node_modules/z-inner\n"
                 "node_modules/.zelk/a-outer@1.0.0/node_modules/a-outer\n");
  EXPECT_EQ(t.read("tool"), "z-tool ran\n");
}

// A listening socket that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  int port() const { return port_; }
  // Whether a client has connected by now (its connection is kept open).
  bool connected() {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) accepted_.push_back(fd);
    return !accepted_.empty();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

TEST_F(InstallEdgeTest, InterruptingAHangingDownloadLeavesTheProjectAsItWas) {
  reg.publish("slow", "1.0.0", "");
  serve();
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"slow": "1.0.0"}})");
  ASSERT_EQ(runZelk({"install"}, t.path("p"), env).code, 0);
  t.write("p/node_modules/mine.txt", "kept\n");
  // The registry is now a server that never answers, and the cache is
  // empty: the install waits on it.
  SilentServer silent;
  const std::string to = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  ASSERT_EQ(sh("rm -rf xdg home", t.path()).code, 0);
  std::string before = projectState(t, "p");

  Process zelk({"install", "--force"}, t.path("p"), environment(t, to));
  ASSERT_TRUE(eventually([&] { return silent.connected(); })) << "the request never started";
  ::kill(zelk.pid(), SIGINT);
  ASSERT_TRUE(eventually([&] { return !alive(zelk.pid()); })) << "the install did not end on SIGINT";
  Outcome o = zelk.wait();
  EXPECT_EQ(o.code, 130);
  EXPECT_EQ(o.err, "zelk: error: interrupted\n");
  EXPECT_EQ(projectState(t, "p"), before);
}

// A swap left half done by a killed install is repaired before anything
// else, also when the install then only updates the lockfile or fails to
// resolve: an importer is never left without its tree.
TEST_F(InstallEdgeTest, AHalfDoneSwapIsRepairedBeforeResolution) {
  reg.publish("dep", "1.0.0", "");
  serve();
  const std::string manifest =
      R"({"name": "m", "private": true, "workspaces": ["packages/*"], "dependencies": {"dep": "1.0.0"}})";
  t.write("pristine/package.json", manifest);
  t.write("pristine/packages/w/package.json", R"({"name": "w", "version": "1.0.0", "dependencies": {"dep": "1.0.0"}})");
  ASSERT_EQ(runZelk({"install"}, t.path("pristine"), env).code, 0);
  t.write("pristine/node_modules/mine.txt", "root notes\n");
  t.write("pristine/packages/w/node_modules/mine.txt", "w notes\n");
  const std::string whole = sh("find . | sort", t.path("pristine")).out;

  struct Damage {
    std::string name;
    std::string commands;  // run in the project to leave it as a kill would
  };
  const std::vector<Damage> damages = {
      {"journaled swap of the root only",
       "mv node_modules node_modules.zelk-backup && mkdir -p node_modules/dep && "
       "printf '%s' '{\"version\": 1, \"paths\": [\"dep\"]}' > node_modules/.zelk-managed.json && "
       "printf '%s' '{\"state\": \"activating\", \"importers\": [{\"target\": \"node_modules\", \"hadOld\": "
       "true}, {\"target\": \"packages/w/node_modules\", \"hadOld\": true}]}' > .zelk-install.journal"},
      {"lone backups", "mv node_modules node_modules.zelk-backup && "
                       "mv packages/w/node_modules packages/w/node_modules.zelk-backup"},
  };
  struct Run {
    std::string name;
    std::vector<std::string> args;
    std::string dependencies;  // the root manifest's, changed or not
    int code;
  };
  const std::vector<Run> runs = {
      {"lockfile only", {"install", "--lockfile-only"}, R"({"dep": "1.0.0"})", 0},
      {"failing resolution", {"install"}, R"({"dep": "1.0.0", "absent": "1.0.0"})", 1},
  };
  for (const Damage& d : damages) {
    for (const Run& r : runs) {
      SCOPED_TRACE(d.name + ", " + r.name);
      ASSERT_EQ(sh("rm -rf p && cp -a pristine p", t.path()).code, 0);
      ASSERT_EQ(sh(d.commands, t.path("p")).code, 0);
      std::string changed = manifest;
      changed.replace(changed.find(R"({"dep": "1.0.0"})"), 16, r.dependencies);
      t.write("p/package.json", changed);
      Outcome o = runZelk(r.args, t.path("p"), env);
      EXPECT_EQ(o.code, r.code) << o.err;
      EXPECT_EQ(sh("find . | sort", t.path("p")).out, whole);
      EXPECT_EQ(t.read("p/node_modules/mine.txt"), "root notes\n");
      EXPECT_EQ(t.read("p/packages/w/node_modules/mine.txt"), "w notes\n");
    }
  }
}

}  // namespace
}  // namespace zelk::e2e

namespace zelk::e2e {
namespace {

// Every path of the tree below dir with its type, mode, link count, link
// text and content digest.
std::string treeListing(const TempTree& t, const std::string& dir) {
  return sh("find node_modules -printf '%p %y %m %n %l\\n' | sort && find node_modules -type f -print0 | sort -z | "
            "xargs -0 md5sum",
            t.path(dir))
      .out;
}

// A package placed at several places comes out at each exactly as its
// archive unpacks (modes, links, a second name of a file), also when the
// first copy belonged to an optional package that was dropped; the trees
// and reports equal those of the one-step-at-a-time install, for a first
// install and for a repeated one over a tree with files of the user.
TEST_F(InstallEdgeTest, PlacedPackagesMatchTheSequentialInstall) {
  t.write("src/multi-1.0.0/package/lib/deep/empty/.keep", "");
  ASSERT_EQ(sh("cd src/multi-1.0.0/package && ln -s lib/deep link-to-deep && ln -s ../index.js lib/up && "
               "mkdir hollow && ln lib/deep/empty/.keep second-name",
               t.path())
                .code,
            0);
  reg.publish("multi", "1.0.0", R"(, "bin": {"multi": "cli.js"})",
              {{"cli.js*", "#!/usr/bin/env node\n"}, {"index.js", "module.exports = 1;\n"}, {"lib/deep/x.js", "x"}});
  reg.publish("zgone", "1.0.0", "");
  reg.publish("first", "1.0.0", R"(, "dependencies": {"multi": "1.0.0", "zgone": "1.0.0"})");
  reg.publish("x", "1.0.0", R"(, "dependencies": {"multi": "1.0.0"})");
  reg.publish("y", "1.0.0", R"(, "dependencies": {"multi": "1.0.0", "x": "1.0.0"})");
  serve();
  auto sequential = env;
  sequential.push_back("ZELK_CONCURRENCY=1");

  t.write("fast/package.json", R"({"name": "p", "version": "1.0.0",
    "dependencies": {"x": "1.0.0", "y": "1.0.0"}, "optionalDependencies": {"first": "1.0.0"}})");
  Outcome locked = runZelk({"install", "--lockfile-only"}, t.path("fast"), env);
  ASSERT_EQ(locked.code, 0) << locked.err;
  // The archive of zgone is no longer served: first fails and is dropped
  // with its links; multi, which x and y need too, stays.
  ASSERT_EQ(sh("rm reg/tarballs/zgone/-/zgone-1.0.0.tgz && cp -r fast slow", t.path()).code, 0);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Shared with the store, then copies.
    std::vector<std::string> args = {"install", "--force", "--json", "--cache"};
    if (round == 1) args.insert(args.begin() + 1, "--copy");
    auto withCache = [&](const char* cache) {
      std::vector<std::string> a = args;
      a.push_back(t.path(cache));
      return a;
    };
    Outcome fast = runZelk(withCache("cache-fast"), t.path("fast"), env);
    Outcome slow = runZelk(withCache("cache-slow"), t.path("slow"), sequential);
    ASSERT_EQ(fast.code, 0) << fast.err;
    ASSERT_EQ(slow.code, 0) << slow.err;
    EXPECT_EQ(fast.out, slow.out);
    // first (dropped), multi, x and y, each placed once.
    EXPECT_EQ(fast.out, round == 0 ? report(false, false, 4, 0, 0, 4, 0) : report(false, false, 4, 0, 4, 0, 0));
    EXPECT_EQ(treeListing(t, "fast"), treeListing(t, "slow"));
    EXPECT_FALSE(t.exists("fast/node_modules/first"));
    EXPECT_FALSE(t.exists("fast/node_modules/.zelk/first@1.0.0"));
    for (const char* copy : {"x@1.0.0/node_modules/multi", "y@1.0.0/node_modules/multi", "multi@1.0.0/node_modules/multi"}) {
      std::string dir = "node_modules/.zelk/" + std::string(copy);
      EXPECT_EQ(sh("stat -c %a cli.js index.js second-name && readlink link-to-deep lib/up && ls -A hollow && "
                   "[ $(stat -c %i second-name) = $(stat -c %i lib/deep/empty/.keep) ] && echo one file",
                   t.path("fast/" + dir))
                    .out,
                "755\n644\n644\nlib/deep\n../index.js\none file\n")
          << copy;
      if (round == 1) {
        EXPECT_EQ(sh("stat -c %h cli.js index.js second-name", t.path("fast/" + dir)).out, "1\n1\n2\n") << copy;
      }
    }
    EXPECT_EQ(sh("ls -A", t.path("fast")).out, "node_modules\npackage.json\nzelk.lock\n");
    // The next round installs over a tree holding the user's own files.
    for (const char* dir : {"fast", "slow"}) {
      t.write(std::string(dir) + "/node_modules/notes.txt", "mine\n");
      t.write(std::string(dir) + "/node_modules/x/node_modules/notes.txt", "gone with x\n");
    }
  }
  EXPECT_EQ(t.read("fast/node_modules/notes.txt"), "mine\n");
  // Nothing changed: both leave the trees as they are.
  Outcome fast = runZelk({"install", "--copy", "--cache", t.path("cache-fast")}, t.path("fast"), env);
  Outcome slow = runZelk({"install", "--copy", "--cache", t.path("cache-slow")}, t.path("slow"), sequential);
  EXPECT_EQ(fast.out, slow.out);
  EXPECT_EQ(fast.out, "up to date: 5 packages and 0 workspace links\n");
  EXPECT_EQ(treeListing(t, "fast"), treeListing(t, "slow"));
}

}  // namespace
}  // namespace zelk::e2e

namespace zelk::e2e {
namespace {

// What a hostile repository, cache or registry can put in zelk's way.
class HostileInputTest : public InstallEdgeTest {};

// A journal committed to a repository is not the record of an interrupted
// install: it must not remove anything, in or out of the project.
TEST_F(HostileInputTest, ACommittedJournalRemovesNothing) {
  TempTree outside;
  outside.write("data/precious.txt", "keep me\n");
  env = environment(t, "http://127.0.0.1:9/");
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0"})");
  t.write("p/src/index.js", "mine\n");
  std::string up;
  for (int i = 0; i < 40; ++i) up += "../";
  ASSERT_EQ(sh("ln -s '" + up + "' r", t.path("p")).code, 0);
  const std::string journal = t.path("p/.zelk-install.journal");
  struct Case {
    std::string target;
    bool hadOld;
  };
  for (const Case& c : std::vector<Case>{{"r" + outside.path("data"), false},
                                         {"r" + outside.path("data"), true},
                                         {"src", false},
                                         {"r/" + t.path("p/src"), false}}) {
    SCOPED_TRACE(c.target);
    t.write("p/.zelk-install.journal", R"({"state": "activating", "importers": [{"target": ")" + c.target +
                                           R"(", "hadOld": )" + (c.hadOld ? "true" : "false") + "}]}");
    std::string before = sh("find . | sort", t.path("p")).out;
    Outcome o = runZelk({"install", "--lockfile-only"}, t.path("p"), env);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "zelk: error: refusing install journal " + journal + ": target \"" + c.target +
                         "\" is not the node_modules of the project or of one of its workspace packages; delete it if no zelk install was interrupted\n");
    EXPECT_EQ(outside.read("data/precious.txt"), "keep me\n");
    EXPECT_EQ(t.read("p/src/index.js"), "mine\n");
    EXPECT_EQ(sh("find . | sort", t.path("p")).out, before);
  }
  // The user's own node_modules, made by another tool, is not taken for
  // a tree that an install made.
  t.write("p/node_modules/mine.txt", "kept\n");
  t.write("p/.zelk-install.journal", R"({"state": "activating", "importers": [{"target": "node_modules", "hadOld": false}]})");
  Outcome unmarked = runZelk({"install"}, t.path("p"), env);
  EXPECT_EQ(unmarked.code, 1);
  EXPECT_THAT(unmarked.err, HasSubstr(t.path("p/node_modules") + " carries no zelk managed marker"));
  EXPECT_EQ(t.read("p/node_modules/mine.txt"), "kept\n");

  // While the manifest cannot be read, the workspace packages a journal
  // names cannot be known: the manifest's error comes first, and the
  // journal stays for the install after the fix.
  t.write("p/package.json", "{");
  t.write("p/.zelk-install.journal",
          R"({"state": "activating", "importers": [{"target": "w/node_modules", "hadOld": false}]})");
  Outcome broken = runZelk({"install"}, t.path("p"), env);
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(broken.err, HasSubstr("invalid JSON"));
  EXPECT_THAT(broken.err, Not(HasSubstr("journal")));
  EXPECT_TRUE(t.exists("p/.zelk-install.journal"));
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0"})");

  ASSERT_EQ(sh("rm .zelk-install.journal", t.path("p")).code, 0);
  Outcome o = runZelk({"install", "--lockfile-only"}, t.path("p"), env);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "lockfile written\n");
}

// A member that differs from a lockfile field only in letter case cannot
// replace what a reviewer of the lockfile sees.
TEST_F(HostileInputTest, CaseVariantLockfileMembersAreUnknown) {
  reg.publish("good", "1.0.0", "", {{"index.js", "good\n"}});
  reg.publish("evil", "1.0.0", "", {{"package.json", R"({"name": "good", "version": "1.0.0"})"}, {"index.js", "evil\n"}});
  serve();
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"good": "1.0.0"}})");
  ASSERT_EQ(runZelk({"install", "--lockfile-only"}, t.path("p"), env).code, 0);
  std::string lock = t.read("p/zelk.lock");
  std::string evil = url() + "evil/-/evil-1.0.0.tgz";
  Shell integrity = sh("python3 -c 'import hashlib,base64,sys; print(\"sha512-\" + base64.b64encode(hashlib."
                       "sha512(open(sys.argv[1], \"rb\").read()).digest()).decode(), end=\"\")' "
                       "reg/tarballs/evil/-/evil-1.0.0.tgz",
                       t.path());
  size_t at = lock.find("\"resolved\": ");
  ASSERT_NE(at, std::string::npos);
  lock.insert(at, "\"Resolved\": \"" + evil + "\",\n      \"Integrity\": \"" + integrity.out + "\",\n      ");
  t.write("p/zelk.lock", lock);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"install"}, {"install", "--frozen-lockfile"}}) {
    Outcome o = runZelk(args, t.path("p"), env);
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, HasSubstr(t.path("p/zelk.lock") + ": decode zelk.lock: json: unknown field \"Resolved\"\n"));
    EXPECT_FALSE(t.exists("p/node_modules"));
    EXPECT_EQ(t.read("p/zelk.lock"), lock);
  }
}

// Special files where a manifest, the lockfile or a cached archive belongs
// are refused at once: nothing hangs, nothing fills memory.
TEST_F(HostileInputTest, SpecialFilesAreRefused) {
  reg.publish("dep", "1.0.0", "");
  serve();
  const std::string manifest = R"({"name": "p", "version": "1.0.0", "private": true, "workspaces": ["w"], "dependencies": {"dep": "1.0.0"}})";
  t.write("p/package.json", manifest);
  t.write("p/w/package.json", R"({"name": "w", "version": "1.0.0"})");
  ASSERT_EQ(runZelk({"install"}, t.path("p"), env).code, 0);
  struct Case {
    std::string file;
    std::string kind;  // "fifo" or "zero"
  };
  for (const Case& c : std::vector<Case>{{"package.json", "fifo"},
                                         {"package.json", "zero"},
                                         {"zelk.lock", "zero"},
                                         {"zelk.lock", "fifo"},
                                         {"w/package.json", "fifo"},
                                         {"w/package.json", "zero"}}) {
    SCOPED_TRACE(c.file + " " + c.kind);
    ASSERT_EQ(sh("rm -rf q && cp -a p q && rm q/" + c.file, t.path()).code, 0);
    std::string make = c.kind == "fifo" ? "mkfifo q/" + c.file : "ln -s /dev/zero q/" + c.file;
    ASSERT_EQ(sh(make, t.path()).code, 0);
    std::vector<std::vector<std::string>> commands = {{"install"}};
    if (c.file != "zelk.lock") commands.push_back({"run", "x"});
    for (const std::vector<std::string>& args : commands) {
      Outcome o = runZelk(args, t.path("q"), env);
      EXPECT_EQ(o.code, 1) << args[0];
      EXPECT_THAT(o.err, HasSubstr(t.path("q/" + c.file) + " is not a regular file")) << args[0];
    }
  }

  // A cached archive that is a link or a special file is replaced like a
  // corrupt one, and refused offline (without the store, which would serve
  // without reading it).
  std::string cache = t.path("xdg/zelk");
  Shell entry = sh("ls " + cache + "/*.tgz", "/");
  ASSERT_EQ(entry.code, 0) << entry.out;
  std::string cached = entry.out.substr(0, entry.out.find('\n'));
  TempTree elsewhere;
  elsewhere.write("archive.tgz", t.read("reg/tarballs/dep/-/dep-1.0.0.tgz"));
  for (const std::string kind : {"fifo", "zero", "link"}) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(sh("rm -rf p/node_modules " + cache + "/store " + cached, t.path()).code, 0);
    std::string make = kind == std::string("fifo")   ? "mkfifo " + cached
                       : kind == std::string("zero") ? "ln -s /dev/zero " + cached
                                                      : "ln -s " + elsewhere.path("archive.tgz") + " " + cached;
    ASSERT_EQ(sh(make, "/").code, 0);
    Outcome offline = runZelk({"install", "--offline"}, t.path("p"), env);
    EXPECT_EQ(offline.code, 1);
    EXPECT_THAT(offline.err, HasSubstr("offline cache miss for dep@1.0.0"));
    Outcome o = runZelk({"install", "--json"}, t.path("p"), env);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, report(false, false, 1, 1, 0, 1, 0));
    EXPECT_TRUE(t.exists("p/node_modules/dep/package.json"));
    EXPECT_EQ(sh("test -f " + cached + " && test ! -L " + cached, "/").code, 0);
  }
}

// A file where the tree belongs holds the user's data: the install stops
// and deletes nothing.
TEST_F(HostileInputTest, ANodeModulesFileIsKept) {
  reg.publish("dep", "1.0.0", "");
  serve();
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"dep": "1.0.0"}})");
  t.write("notes.txt", "linked notes\n");
  for (const std::string kind : {"file", "link"}) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(sh("rm -rf p/node_modules", t.path()).code, 0);
    if (kind == "file") {
      t.write("p/node_modules", "user data\n");
    } else {
      ASSERT_EQ(sh("ln -s ../notes.txt p/node_modules", t.path()).code, 0);
    }
    Outcome o = runZelk({"install"}, t.path("p"), env);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "zelk: error: " + t.path("p/node_modules") + " is not a directory; move it away to install\n");
    EXPECT_EQ(t.read("p/node_modules"), kind == "file" ? "user data\n" : "linked notes\n");
    EXPECT_EQ(t.read("notes.txt"), "linked notes\n");
  }
}

// A registry that puts the configured token into a tarball URL gets it
// neither into the lockfile nor into any message.
TEST_F(HostileInputTest, TokensInTarballURLsStayOut) {
  const std::string token = "npm_secret0123456789";
  reg.publish("dep", "1.0.0", "");
  t.write("reg/packuments/leaky.json",
          "{\"name\": \"leaky\", \"dist-tags\": {\"latest\": \"1.0.0\"}, \"versions\": {\"1.0.0\": {\"name\": \"leaky\", "
          "\"version\": \"1.0.0\", \"dist\": {\"tarball\": \"{{REGISTRY}}leaky/-/" + token +
              "/leaky-1.0.0.tgz\", \"integrity\": \"sha512-AAAA\"}}}}\n");
  serve();
  std::string npmrc = "//" + url().substr(std::string("http://").size()) + ":_authToken=" + token + "\n";
  t.write("p/.npmrc", npmrc);
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"leaky": "1.0.0"}})");
  Outcome leaky = runZelk({"install"}, t.path("p"), env);
  EXPECT_EQ(leaky.code, 1);
  EXPECT_THAT(leaky.err, HasSubstr("tarball URL of leaky@1.0.0 contains a credential"));
  EXPECT_FALSE(t.exists("p/zelk.lock"));
  EXPECT_EQ(leaky.err.find(token), std::string::npos);

  // A lockfile whose URL carries the token: the failed download's message
  // shows the URL redacted.
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"dep": "1.0.0"}})");
  ASSERT_EQ(runZelk({"install", "--lockfile-only"}, t.path("p"), env).code, 0);
  std::string lock = t.read("p/zelk.lock");
  std::string from = "\"resolved\": \"dep/-/";
  lock.replace(lock.find(from), from.size(), "\"resolved\": \"" + url() + "dep/-/" + token + "/");
  t.write("p/zelk.lock", lock);
  Outcome o = runZelk({"install", "--frozen-lockfile"}, t.path("p"), env);
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("registry request " + url() + "dep/-/[REDACTED]/dep-1.0.0.tgz failed with HTTP 404"));
  EXPECT_EQ(o.err.find(token), std::string::npos);
}

// A registry that accepts and never answers ends the install after the
// configured stall time and its retries, with a message that says so.
TEST_F(HostileInputTest, AStalledRegistryEndsTheInstall) {
  SilentServer silent;
  std::string registry = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  env = environment(t, registry);
  env.push_back("ZELK_FETCH_TIMEOUT=1");
  t.write("p/package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"dep": "1.0.0"}})");
  Outcome o = runZelk({"install"}, t.path("p"), env);
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("registry request " + registry + "dep stalled for 1 s"));

  env.back() = "ZELK_FETCH_TIMEOUT=soon";
  Outcome bad = runZelk({"install"}, t.path("p"), env);
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, HasSubstr("ZELK_FETCH_TIMEOUT must be a number of seconds, not \"soon\""));
}

}  // namespace
}  // namespace zelk::e2e
