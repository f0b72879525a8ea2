// zelk add, remove and update on small hand-made packages served by the
// fixture registry server, and zelk ls and why on what they installed:
// each manifest change byte for byte, the errors that change nothing, and
// a failed install that puts the files back.

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "install_support.h"

namespace zelk::e2e {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Fixture shared by every test below: publishAll fills the fixture registry with one fixed set of
// packages, and manifest reads the project's package.json. Tests that call publishAll do so before
// serve. UpdateChoosesAfreshOnlyWhatItNames publishes further versions after serve, and its update
// still finds them.
class EditTest : public HandMadeRegistryTest {
 protected:
  // There are two releases of dep, so an add without a range picks 1.1.0 and writes ^1.1.0.
  // Because uses depends on sub, installing kManifest brings in two packages. tool ships a script
  // t.sh that echoes "tool" and its arguments, which the bin tests run.
  void publishAll() {
    reg.publish("dep", "1.0.0", "");
    reg.publish("dep", "1.1.0", "");
    reg.publish("sub", "1.0.0", "");
    reg.publish("uses", "1.0.0", R"(, "dependencies": {"sub": "^1.0.0"})");
    reg.publish("tool", "2.0.0", R"(, "bin": {"tool": "t.sh"})", {{"t.sh*", "#!/bin/sh\necho tool \"$@\"\n"}});
  }
  // Reads the file afresh on each call, so each check sees the bytes the last run left on disk.
  std::string manifest() const { return t.read("p/package.json"); }
};

// Four spaces, no final newline, an unsorted table of its own: all kept.
const std::string kManifest =
    "{\n    \"name\": \"p\",\n    \"version\": \"1.0.0\",\n    \"dependencies\": {\n        \"uses\": \"^1.0.0\"\n    "
    "}\n}";

// Edits wait for the project's lock before they read the manifests: two
// adds waiting behind a running install each keep the other's change.
TEST_F(EditTest, ConcurrentEditsEachKeepTheOthersChange) {
  publishAll();
  serve();
  t.write("p/package.json", kManifest);
  // Installs once first, so both adds below start from an existing zelk.lock and node_modules.
  ASSERT_EQ(runZelk({"install"}, t.path("p"), env).code, 0);
  // The lock held from outside, as a running install holds it.
  Shell held = sh("flock .zelk-install.lock sleep 2 >/dev/null 2>&1 & sleep 0.3; echo started", t.path("p"));
  // The shell takes the lock in the background for two seconds and sleeps 0.3 seconds before
  // echoing. The echo arriving means flock is running before either add starts.
  ASSERT_EQ(held.out, "started\n");
  // Both adds start while the lock is held and run at the same time. If either read package.json
  // before taking the lock, its write would drop the other's entry, and one of the HasSubstr
  // checks below would fail.
  Process first({"add", "dep"}, t.path("p"), env);
  Process second({"add", "tool"}, t.path("p"), env);
  // The two exits can come in either order; each is checked on its own.
  Outcome a = first.wait(), b = second.wait();
  ASSERT_EQ(a.code, 0) << a.err;
  ASSERT_EQ(b.code, 0) << b.err;
  EXPECT_THAT(manifest(), HasSubstr("\"dep\": \"^1.1.0\""));
  EXPECT_THAT(manifest(), HasSubstr("\"tool\": \"^2.0.0\""));
  EXPECT_THAT(t.read("p/zelk.lock"), HasSubstr("\"tool@2.0.0\""));
  EXPECT_THAT(t.read("p/zelk.lock"), HasSubstr("\"dep@1.1.0\""));
  EXPECT_TRUE(t.exists("p/node_modules/dep/package.json"));
  EXPECT_TRUE(t.exists("p/node_modules/tool/package.json"));
}

// Walks one manifest through four edits and checks the whole file after most of them. The
// four-space indent and the missing final newline of kManifest must survive every write.
TEST_F(EditTest, AddWritesOnlyTheChangeThenInstalls) {
  publishAll();
  serve();
  t.write("p/package.json", kManifest);

  Outcome o = runZelk({"add", "dep"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  // There was no earlier install in this test, so three packages are added: dep, plus uses and its
  // dependency sub.
  EXPECT_EQ(o.out, "added dep ^1.1.0 to dependencies of p\nadded 3 packages\n");
  // dep goes in ahead of uses inside the existing table. Only that entry line is new.
  EXPECT_EQ(manifest(), "{\n    \"name\": \"p\",\n    \"version\": \"1.0.0\",\n    \"dependencies\": {\n        \"dep\": "
                        "\"^1.1.0\",\n        \"uses\": \"^1.0.0\"\n    }\n}");
  // The installed copy is 1.1.0, the version the written range was made from.
  EXPECT_EQ(t.read("p/node_modules/dep/package.json").find("\"1.1.0\"") != std::string::npos, true);

  // An exact version into a new table at the end; a range as written
  // replaces the value in place; --json keeps standard output to the report.
  o = runZelk({"add", "-D", "-E", "tool", "--json"}, t.path("p"), env);
  // This run used -D and -E, which wrote tool as the bare "2.0.0" in a new devDependencies table.
  ASSERT_EQ(o.code, 0) << o.err;
  // With --json, standard output opens directly with the report object, with no "added" line in
  // front of it.
  EXPECT_THAT(o.out, StartsWith("{\n  \"lockfileChanged\": true,"));
  // A range given by the user is written as it stands. ~1.0.0 resolves to dep 1.0.0.
  o = runZelk({"add", "dep@~1.0.0"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  // The report tells what changed in the trees, as npm's does.
  EXPECT_EQ(o.out, "added dep ~1.0.0 to dependencies of p\nadded 1 package, removed 1 package\n");
  // The new table is appended after dependencies, whose closing brace gains a comma. Swapping dep
  // 1.1.0 for 1.0.0 is reported as one package added and one removed.
  const std::string added =
      "{\n    \"name\": \"p\",\n    \"version\": \"1.0.0\",\n    \"dependencies\": {\n        \"dep\": \"~1.0.0\",\n  "
      "      \"uses\": \"^1.0.0\"\n    },\n    \"devDependencies\": {\n        \"tool\": \"2.0.0\"\n    }\n}";
  EXPECT_EQ(manifest(), added);
  EXPECT_THAT(t.read("p/zelk.lock"), HasSubstr("\"dep@1.0.0\""));
  // shellEnvironment(env) prefixes the command with the test's environment. The linked script
  // prints "tool x", so the bin link points at t.sh.
  EXPECT_EQ(sh(shellEnvironment(env) + "node_modules/.bin/tool x", t.path("p")).out, "tool x\n");

  // Moving a name between tables: -D takes it out of dependencies.
  o = runZelk({"add", "-D", "dep@~1.0.0", "--ignore-scripts"}, t.path("p"), env);
  // The range is unchanged, so nothing needs installing and the report ends in "up to date".
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, EndsWith("\nup to date\n"));
  // dep leaves dependencies and lands in devDependencies, ahead of tool.
  EXPECT_EQ(manifest(),
            "{\n    \"name\": \"p\",\n    \"version\": \"1.0.0\",\n    \"dependencies\": {\n        \"uses\": \"^1.0.0\"\n"
            "    },\n    \"devDependencies\": {\n        \"dep\": \"~1.0.0\",\n        \"tool\": \"2.0.0\"\n    }\n}");
}

// save-exact and save-prefix, from a file or a variable, shape the value
// add writes for a version it chose; -E on the command line wins.
TEST_F(EditTest, SaveExactAndSavePrefix) {
  publishAll();
  serve();
  // Each row gives the .npmrc text, an optional environment assignment, the arguments and the
  // value expected in the manifest. For example, in the last row the variable's false overrides
  // the file's true, so the default caret form ^1.1.0 comes back. An empty save-prefix gives the
  // bare 1.1.0.
  struct {
    std::string npmrc, variable;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"save-exact=true\n", "", {"add", "dep"}, "1.1.0"},
      {"", "npm_config_save_exact=true", {"add", "dep"}, "1.1.0"},
      {"save-prefix=~\n", "", {"add", "dep"}, "~1.1.0"},
      {"", "NPM_CONFIG_SAVE_PREFIX=~", {"add", "dep"}, "~1.1.0"},
      {"save-prefix=\n", "", {"add", "dep"}, "1.1.0"},
      {"save-prefix=~\nsave-exact=false\n", "", {"add", "-E", "dep"}, "1.1.0"},
      {"save-exact=true\n", "npm_config_save_exact=false", {"add", "dep"}, "^1.1.0"},
  };
  for (const auto& c : cases) {
    // Resets the manifest for each row. It is written compact, and the expected result stays
    // compact, with no spaces added.
    t.write("p/package.json", R"({"name":"p","version":"1.0.0"})");
    // Written even when empty, so the previous row's settings never carry over.
    t.write("p/.npmrc", c.npmrc);
    // A copy of env, so the row's variable reaches this run only.
    std::vector<std::string> withSetting = env;
    if (!c.variable.empty()) withSetting.push_back(c.variable);
    std::vector<std::string> args = c.args;
    args.push_back("--ignore-scripts");
    Outcome o = runZelk(args, t.path("p"), withSetting);
    // Streams the row's settings on failure, to tell which row broke.
    ASSERT_EQ(o.code, 0) << c.npmrc << c.variable << o.err;
    EXPECT_EQ(manifest(), R"({"name":"p","version":"1.0.0","dependencies":{"dep":")" + c.want + "\"}}")
        << c.npmrc << c.variable;
  }
}

// install with package names adds them, as other package managers do; a
// peer is installed for the package's own use too; uninstall removes.
TEST_F(EditTest, InstallWithNamesAddsAndSavePeerInstallsTheDevCopy) {
  publishAll();
  serve();
  t.write("p/package.json", kManifest);
  // "i" with -P and an exact version writes "1.0.0" as given into dependencies.
  Outcome o = runZelk({"i", "-P", "dep@1.0.0"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("added dep 1.0.0 to dependencies of p\n"));
  // --save-peer writes the same range into two tables and installs tool, which a peer entry alone
  // would not do.
  o = runZelk({"install", "--save-peer", "tool"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("added tool ^2.0.0 to peerDependencies and devDependencies of p\n"));
  EXPECT_THAT(manifest(), HasSubstr("\"peerDependencies\": {\n        \"tool\": \"^2.0.0\"\n    }"));
  EXPECT_THAT(manifest(), HasSubstr("\"devDependencies\": {\n        \"tool\": \"^2.0.0\"\n    }"));
  EXPECT_TRUE(t.exists("p/node_modules/tool/package.json"));
  // A directory holding a package.json, or a path, is still installed as
  // a project.
  o = runZelk({"install", "p"}, t.path(), env);
  // Run from the parent with "p" as the argument. "up to date" shows p was taken as the existing
  // project, not looked up as a package name.
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("up to date"));
  o = runZelk({"uninstall", "tool", "dep"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  // Uninstalling both names removes the peer and dev tables they emptied and drops dep from
  // dependencies, so the bytes match kManifest again.
  EXPECT_EQ(manifest(), kManifest);
}

// The manifest as the user keeps it: a byte order mark stays in front, a
// symbolic link stays a link and its target is edited, and a read-only
// file is refused untouched.
TEST_F(EditTest, TheManifestIsEditedAsTheUserKeepsIt) {
  publishAll();
  serve();
  const std::string bom = "\xEF\xBB\xBF";
  t.write("p/package.json", bom + R"({"name": "p", "version": "1.0.0"})" + "\n");
  Outcome o = runZelk({"add", "dep"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  // The leading bytes stay in front of the opening brace after the edit.
  EXPECT_THAT(manifest(), StartsWith(bom + "{"));
  t.write("p/package.json", bom + R"({"name": "p", "version": "1.0.0", "dependencies": {"dep": "~1.0.0"}})" + "\n");
  o = runZelk({"update", "--latest", "dep"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  // update --latest swaps ~1.0.0 for ^1.1.0 and keeps the one-line layout and the final newline.
  EXPECT_EQ(manifest(), bom + R"({"name": "p", "version": "1.0.0", "dependencies": {"dep": "^1.1.0"}})" + "\n");
  o = runZelk({"remove", "dep"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  // The table add created goes with its last member: the bytes are back.
  EXPECT_EQ(manifest(), bom + R"({"name": "p", "version": "1.0.0"})" + "\n");

  t.write("q/real.json", R"({"name": "q", "version": "1.0.0"})");
  ASSERT_EQ(sh("ln -s real.json package.json", t.path("q")).code, 0);
  o = runZelk({"add", "dep"}, t.path("q"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  // package.json is still a symbolic link afterwards, so the write went through the link to
  // real.json rather than replacing it.
  EXPECT_EQ(sh("test -L package.json && echo link", t.path("q")).out, "link\n");
  EXPECT_THAT(t.read("q/real.json"), HasSubstr("\"dep\": \"^1.1.0\""));

  const std::string readOnly = R"({"name": "r", "version": "1.0.0"})";
  t.write("r/package.json", readOnly);
  // The file is made read-only (mode 0444). The run must then exit 1, leave the bytes as they
  // were, and never create node_modules.
  ASSERT_EQ(sh("chmod 0444 package.json", t.path("r")).code, 0);
  o = runZelk({"add", "dep"}, t.path("r"), env);
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("package.json is read-only: make it writable to change it"));
  EXPECT_EQ(t.read("r/package.json"), readOnly);
  EXPECT_FALSE(t.exists("r/node_modules"));
}

TEST_F(EditTest, FailuresChangeNothing) {
  publishAll();
  // An archive that does not match its published integrity: resolution
  // succeeds, the install fails.
  reg.publish("broken", "1.0.0", "");
  // Written before serve, so the registry serves these bytes in place of the archive publish made.
  t.write("reg/tarballs/broken/-/broken-1.0.0.tgz", "not the archive");
  serve();
  t.write("p/package.json", kManifest);
  // kManifest does not name broken, so this install succeeds, and its lock becomes the baseline
  // every row is compared against.
  Outcome o = runZelk({"install"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string lock = t.read("p/zelk.lock");

  // In this table, code 2 goes with malformed command lines: missing names, clashing or unknown
  // options, bad names or versions, and a version given to rm. Code 1 goes with requests that
  // parse but cannot be met. The message is matched as a substring of standard error.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{"add"}, 2, "zelk: error: add requires a package name\n"},
      {{"add", "-D", "-O", "dep"}, 2,
       "zelk: error: --save-prod, --save-dev, --save-optional and --save-peer are mutually exclusive\n"},
      {{"i", "--save-peer", "--save-prod", "dep"}, 2, "mutually exclusive\n"},
      {{"add", "-g", "dep"}, 1, "zelk: error: global installs are not supported; use zelk dlx\n"},
      {{"install", "nosuch"}, 1, "nosuch"},
      {{"un", "dep"}, 1, "zelk: error: dep is not a dependency of p\n"},
      {{"add", "--bogus", "dep"}, 2, "zelk: error: unknown add option \"--bogus\"\n"},
      {{"add", "a:b"}, 2, "zelk: error: invalid package name \"a:b\""},
      {{"add", "dep@"}, 2, "zelk: error: empty version after @ in \"dep@\"\n"},
      {{"add", "--cache"}, 2, "zelk: error: --cache requires a non-empty value\n"},
      {{"add", "nosuch"}, 1, "nosuch"},
      {{"add", "dep@^9.0.0"}, 1, "zelk: error: no version of dep satisfies ^9.0.0"},
      {{"add", "broken"}, 1, "zelk: warning: the install failed: package.json and zelk.lock are as they were\n"},
      {{"add", "p"}, 1, "zelk: error: p cannot depend on itself\n"},
      {{"remove"}, 2, "zelk: error: remove requires a package name\n"},
      {{"remove", "dep"}, 1, "zelk: error: dep is not a dependency of p\n"},
      {{"uninstall", "dep"}, 1, "zelk: error: dep is not a dependency of p\n"},
      {{"rm", "uses@1"}, 2, "zelk: error: expected a package name without a version: \"uses@1\"\n"},
      {{"update", "nosuch"}, 1, "zelk: error: nosuch is not a dependency of p\n"},
      {{"add", "dep", "--filter", "x"}, 1, "zelk: error: --filter requires a workspace root\n"},
  };
  // Every row runs in the same project. Standard output must stay empty and both files must keep
  // the baseline bytes, so a row that wrote first and then failed is caught.
  for (const auto& c : cases) {
    o = runZelk(c.args, t.path("p"), env);
    EXPECT_EQ(o.code, c.code) << ::testing::PrintToString(c.args) << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.message)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.out, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(manifest(), kManifest) << ::testing::PrintToString(c.args);
    EXPECT_EQ(t.read("p/zelk.lock"), lock) << ::testing::PrintToString(c.args);
  }
  // The failed install of broken left nothing behind in node_modules.
  EXPECT_FALSE(t.exists("p/node_modules/broken"));
}

TEST_F(EditTest, RemoveAndUpdateInAWorkspace) {
  reg.publish("dep", "1.0.0", "");
  reg.publish("dep", "1.2.0", "");
  reg.publish("sub", "1.0.0", "");
  reg.publish("uses", "1.0.0", R"(, "dependencies": {"sub": "^1.0.0"})");
  serve();
  // Three styles in one workspace: the root uses tabs and a final newline, app uses CRLF with two
  // spaces, and lib is one compact line. Each must keep its own style through the edits below.
  t.write("w/package.json", "{\n\t\"name\": \"w\",\n\t\"private\": true,\n\t\"workspaces\": [\"packages/*\"]\n}\n");
  t.write("w/packages/app/package.json",
          "{\r\n  \"name\": \"app\",\r\n  \"version\": \"1.0.0\",\r\n  \"dependencies\": {\r\n    \"dep\": \"~1.0.0\",\r\n"
          "    \"lib\": \"workspace:*\"\r\n  }\r\n}\r\n");
  t.write("w/packages/lib/package.json", R"({"name": "lib", "version": "2.0.0", "dependencies": {"uses": "1.0.0"}})");

  // From inside a workspace package, add changes that package and
  // installs the whole workspace.
  Outcome o = runZelk({"add", "sub"}, t.path("w/packages/lib"), env);
  // Run from inside lib, so lib gains sub ahead of uses in its compact style. app's dep installed
  // at 1.0.0 shows the whole workspace was installed.
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(t.read("w/packages/lib/package.json"),
            R"({"name": "lib", "version": "2.0.0", "dependencies": {"sub": "^1.0.0", "uses": "1.0.0"}})");
  EXPECT_THAT(t.read("w/packages/app/node_modules/dep/package.json"), HasSubstr("\"1.0.0\""));

  // update --latest rewrites the ranges of the named package only, in the
  // selected packages.
  o = runZelk({"update", "--latest", "dep", "-r"}, t.path("w"), env);
  // update rejects -r with exit 2, followed by a usage hint line.
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "zelk: error: unknown update option \"-r\"\nzelk: hint: run 'zelk update --help' for usage\n");
  o = runZelk({"up", "--latest", "dep", "--filter", "app"}, t.path("w"), env);
  // "up" with --filter app rewrites only app's range. The CRLF line endings survive, and the
  // installed dep moves to 1.2.0.
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("updated dep ~1.0.0 to ^1.2.0 in dependencies of app\n"));
  EXPECT_EQ(t.read("w/packages/app/package.json"),
            "{\r\n  \"name\": \"app\",\r\n  \"version\": \"1.0.0\",\r\n  \"dependencies\": {\r\n    \"dep\": \"^1.2.0\",\r\n"
            "    \"lib\": \"workspace:*\"\r\n  }\r\n}\r\n");
  EXPECT_THAT(t.read("w/packages/app/node_modules/dep/package.json"), HasSubstr("\"1.2.0\""));

  // --filter and -w pick packages; -D moves a name out of dependencies.
  o = runZelk({"add", "-w", "-D", "dep", "--filter", "app"}, t.path("w"), env);
  // -w adds the root alongside the filtered app. The report lists the root first.
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("added dep ^1.2.0 to devDependencies of w\nadded dep ^1.2.0 to devDependencies of app\n"));
  // The root gains a devDependencies table after workspaces, indented with tabs.
  EXPECT_EQ(t.read("w/package.json"), "{\n\t\"name\": \"w\",\n\t\"private\": true,\n\t\"workspaces\": [\"packages/*\"],\n"
                                      "\t\"devDependencies\": {\n\t\t\"dep\": \"^1.2.0\"\n\t}\n}\n");
  // In app, dep leaves dependencies, which still holds lib, and a CRLF devDependencies table is
  // appended.
  EXPECT_EQ(t.read("w/packages/app/package.json"),
            "{\r\n  \"name\": \"app\",\r\n  \"version\": \"1.0.0\",\r\n  \"dependencies\": {\r\n    \"lib\": \"workspace:*\"\r\n"
            "  },\r\n  \"devDependencies\": {\r\n    \"dep\": \"^1.2.0\"\r\n  }\r\n}\r\n");

  // remove drops a name from every table of the selected packages.
  o = runZelk({"rm", "dep", "--filter", "app", "-w"}, t.path("w"), env);
  // Removing from both packages puts the root back to its first bytes, deletes app's installed dep
  // and leaves no dep entry in the lock.
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("removed dep from devDependencies of w\nremoved dep from devDependencies of app\n"));
  EXPECT_EQ(t.read("w/package.json"), "{\n\t\"name\": \"w\",\n\t\"private\": true,\n\t\"workspaces\": [\"packages/*\"]\n}\n");
  EXPECT_FALSE(t.exists("w/packages/app/node_modules/dep"));
  EXPECT_THAT(t.read("w/zelk.lock"), ::testing::Not(HasSubstr("\"dep@")));
}

TEST_F(EditTest, UpdateChoosesAfreshOnlyWhatItNames) {
  reg.publish("dep", "1.0.0", "");
  reg.publish("sub", "1.0.0", "");
  reg.publish("uses", "1.0.0", R"(, "dependencies": {"sub": "^1.0.0"})");
  serve();
  t.write("p/package.json", kManifest);
  // Only dep 1.0.0 exists at this point, so add writes ^1.0.0. declared keeps those bytes.
  Outcome o = runZelk({"add", "dep"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string declared = manifest();
  reg.publish("dep", "1.1.0", "");
  reg.publish("sub", "1.1.0", "");

  // Newer versions in range move nothing until update names them.
  o = runZelk({"install"}, t.path("p"), env);
  // The lock pins dep 1.0.0 and sub 1.0.0, so a plain install moves neither, even though newer
  // versions are in range.
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("up to date"));
  // Naming dep re-resolves dep alone: it goes to 1.1.0 while its neighbour sub stays at 1.0.0.
  o = runZelk({"update", "dep"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  std::string lock = t.read("p/zelk.lock");
  EXPECT_THAT(lock, HasSubstr("\"dep@1.1.0\""));
  EXPECT_THAT(lock, HasSubstr("\"sub@1.0.0\""));
  EXPECT_THAT(lock, ::testing::Not(HasSubstr("\"sub@1.1.0\"")));
  // A transitive package by name, then everything.
  o = runZelk({"up", "sub", "--json"}, t.path("p"), env);
  // A transitive package can be named too. The JSON report says the lock changed as sub moves to
  // 1.1.0.
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("{\n  \"lockfileChanged\": true,"));
  EXPECT_THAT(t.read("p/zelk.lock"), HasSubstr("\"sub@1.1.0\""));
  o = runZelk({"update"}, t.path("p"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  // With no names, update re-resolves everything, but all packages are already at their newest in
  // range.
  EXPECT_THAT(o.out, StartsWith("up to date"));
  // Within their ranges: the manifest stays as it was.
  EXPECT_EQ(manifest(), declared);
  EXPECT_THAT(t.read("p/node_modules/dep/package.json"), HasSubstr("\"1.1.0\""));
}

TEST_F(EditTest, LsAndWhyReadTheLockfile) {
  reg.publish("sub", "1.0.0", "");
  reg.publish("sub", "2.0.0", "");
  reg.publish("uses", "1.0.0", R"(, "dependencies": {"sub": "^1.0.0"})");
  reg.publish("other", "1.0.0", R"(, "dependencies": {"uses": "1.0.0"})");
  // native declares only win32 in os. The expected output lists it as skipped, so these checks
  // assume the runner is not win32.
  reg.publish("native", "1.0.0", R"(, "os": ["win32"])");
  serve();
  t.write("w/package.json", R"({"name": "w", "version": "0.1.0", "private": true, "workspaces": ["packages/*"],
    "dependencies": {"uses": "1.0.0", "sub": "2.0.0"}, "optionalDependencies": {"native": "1.0.0"}})");
  t.write("w/packages/app/package.json",
          R"({"name": "app", "version": "1.0.0", "dependencies": {"lib": "workspace:*", "other": "1.0.0"},
    "devDependencies": {"old": "npm:sub@1.0.0"}})");
  t.write("w/packages/lib/package.json", R"({"name": "lib", "version": "2.0.0"})");
  Outcome o = runZelk({"ls"}, t.path("w"), env);
  EXPECT_EQ(o.code, 1);
  // Without a lock, ls fails with exit 1 and names the directory it looked in.
  EXPECT_EQ(o.err, "zelk: error: no zelk.lock in " + t.path("w") + ": run zelk install first\n");
  o = runZelk({"install"}, t.path("w"), env);
  ASSERT_EQ(o.code, 0) << o.err;

  o = runZelk({"ls"}, t.path("w"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  // By default only direct entries of the root are shown: its dependencies first, then the
  // optional one with its skip reason.
  EXPECT_EQ(o.out, "w@0.1.0 .\n  sub@2.0.0\n  uses@1.0.0\n  native (skipped: platform) (optional)\n");
  // --depth counts direct entries as 0. So 2 reaches other > uses > sub under app, while the
  // root's own tree stops at uses > sub. Importers are separated by a blank line, and lib, having
  // no dependencies, prints only its header.
  o = runZelk({"ls", "-r", "--depth", "2"}, t.path("w"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "w@0.1.0 .\n  sub@2.0.0\n  uses@1.0.0\n    sub@1.0.0\n  native (skipped: platform) (optional)\n\n"
            "app@1.0.0 packages/app\n  lib@2.0.0 (workspace)\n  other@1.0.0\n    uses@1.0.0\n      sub@1.0.0\n"
            "  old@npm:sub@1.0.0 (dev)\n\n"
            "lib@2.0.0 packages/lib\n");
  // From inside a workspace package, its own importer.
  o = runZelk({"ls", "--json"}, t.path("w/packages/lib"), env);
  // From inside lib, only lib's importer is listed. Its path is given relative to the workspace
  // root, and its dependencies array is empty.
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "[\n  {\n    \"path\": \"packages/lib\",\n    \"name\": \"lib\",\n    \"version\": \"2.0.0\",\n"
                   "    \"dependencies\": []\n  }\n]\n");
  // Names show every path to them, however deep; --depth Infinity shows
  // every level.
  o = runZelk({"list", "-r", "sub"}, t.path("w"), env);
  // With a name, only branches that lead to sub are printed, at any depth. So native and lib drop
  // out, while the importer headers stay.
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "w@0.1.0 .\n  sub@2.0.0\n  uses@1.0.0\n    sub@1.0.0\n\n"
            "app@1.0.0 packages/app\n  other@1.0.0\n    uses@1.0.0\n      sub@1.0.0\n  old@npm:sub@1.0.0 (dev)\n\n"
            "lib@2.0.0 packages/lib\n");
  o = runZelk({"ls", "--filter", "app", "--depth", "Infinity"}, t.path("w"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  // Infinity is accepted as a depth value, and --filter limits the output to app.
  EXPECT_EQ(o.out, "app@1.0.0 packages/app\n  lib@2.0.0 (workspace)\n  other@1.0.0\n    uses@1.0.0\n      sub@1.0.0\n"
                   "  old@npm:sub@1.0.0 (dev)\n");
  o = runZelk({"ls", "uses", "--depth", "0", "--json"}, t.path("w"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  // Filtered to uses at depth 0, the entry for uses appears but the sub beneath it does not.
  EXPECT_THAT(o.out, HasSubstr("\"name\": \"uses\""));
  EXPECT_THAT(o.out, Not(HasSubstr("\"name\": \"sub\"")));
  o = runZelk({"ls", "nosuch"}, t.path("w"), env);
  EXPECT_EQ(o.code, 1);
  // A name found nowhere is an error with exit 1, not an empty listing.
  EXPECT_EQ(o.err, "zelk: error: no dependency of the listed packages is or needs nosuch\n");
  o = runZelk({"ls", "--depth", "x"}, t.path("w"), env);
  EXPECT_EQ(o.code, 2);
  // A depth that is not a number is a usage error with exit 2.
  EXPECT_THAT(o.err, HasSubstr("--depth takes a number: \"x\""));

  o = runZelk({"why", "sub"}, t.path("w"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  // Grouped by resolved version, each group lists every path from an importer ("." for the root).
  // The path through the npm: alias counts as well.
  EXPECT_EQ(o.out,
            "sub@1.0.0\n  . > uses@1.0.0 > sub@1.0.0\n  packages/app > other@1.0.0 > uses@1.0.0 > sub@1.0.0\n"
            "  packages/app > old@npm:sub@1.0.0 (dev)\n"
            "sub@2.0.0\n  . > sub@2.0.0\n");
  o = runZelk({"why", "sub@^2", "--json"}, t.path("w"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  // A range after @ keeps only the versions it matches. In JSON, each path is a list that starts
  // with the importer.
  EXPECT_EQ(o.out, "[\n  {\n    \"key\": \"sub@2.0.0\",\n    \"name\": \"sub\",\n    \"version\": \"2.0.0\",\n"
                   "    \"paths\": [\n      [\n        \".\",\n        \"sub@2.0.0\"\n      ]\n    ]\n  }\n]\n");
  o = runZelk({"why", "lib"}, t.path("w"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  // A workspace package is keyed by its path rather than a version.
  EXPECT_EQ(o.out, "workspace:packages/lib\n  packages/app > lib@2.0.0 (workspace)\n");
  o = runZelk({"why", "sub@^3"}, t.path("w"), env);
  EXPECT_EQ(o.code, 1);
  // A range no locked version matches is an error with exit 1.
  EXPECT_EQ(o.err, "zelk: error: sub@^3 is not in zelk.lock\n");
  o = runZelk({"why"}, t.path("w"), env);
  EXPECT_EQ(o.code, 2);
  // why without a name is a usage error with exit 2, and further lines may follow the message.
  EXPECT_THAT(o.err, StartsWith("zelk: error: why requires one package name\n"));
}

}  // namespace
}  // namespace zelk::e2e
