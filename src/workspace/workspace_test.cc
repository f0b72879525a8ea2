/*
 * Tests workspace discovery against real directory trees built in a temporary directory. Covered:
 * which directories the walk selects and which it skips, how symbolic links are followed and kept
 * inside the root, the exact error messages for bad patterns, duplicate or missing names and
 * unsatisfied workspace ranges, and how pnpm-workspace.yaml patterns and catalogs combine with
 * package.json. Each test builds its tree through the fixture helpers and calls Discover on the
 * root, then compares either the ordered package paths or the full error text.
 */
#include "workspace/workspace.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "workspace/glob.h"

namespace zelk::workspace {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A project tree in a fresh temporary directory, removed afterwards.
class WorkspaceTest : public ::testing::Test {
 protected:
  // The project root is a "root" subdirectory of the temporary directory, which leaves room beside
  // it for the alias link and the "outside" directory some tests create.
  void SetUp() override {
    Result<platform::TempDir> made = platform::TempDir::Make("", "workspace-test-*");
    ASSERT_TRUE(made.ok()) << made.error().Message();
    dir_.emplace(std::move(*made));
    root = dir_->Path() + "/root";
    ASSERT_TRUE(platform::MkdirAll(root, 0755).ok());
  }

  // Missing parent directories are created first, so files can be placed at any depth; relative
  // may contain "..", which lets a test write beside the root.
  void write(const std::string& relative, const std::string& text) {
    std::string path = platform::Join(root, relative);
    ASSERT_TRUE(platform::MkdirAll(platform::Dir(path), 0755).ok());
    Status written = platform::WriteFile(path, text, 0644);
    ASSERT_TRUE(written.ok()) << written.error().Message();
  }

  // A package directory with a manifest of the given name and members.
  void package(const std::string& relative, const std::string& name, const std::string& members = "") {
    // Every package gets version 1.0.0, and members is spliced in after it as raw JSON, so callers
    // pass already-quoted keys and values.
    write(relative + "/package.json",
          R"({"name": ")" + name + R"(", "version": "1.0.0")" + (members.empty() ? "" : ", " + members) + "}");
  }

  void rootManifest(const std::string& workspaces, const std::string& members = "") {
    // workspaces is raw JSON as well, so a test can pass an array, an object, or a bare string
    // that provokes a field error.
    write("package.json", R"({"name": "root", "private": true, "workspaces": )" + workspaces +
                              (members.empty() ? "" : ", " + members) + "}");
  }

  // The target is stored as given, so a relative target resolves from the link's own directory:
  // "../shared/lib" placed at packages/linked reaches root/shared/lib.
  void link(const std::string& target, const std::string& relative) {
    std::string path = platform::Join(root, relative);
    ASSERT_TRUE(platform::MkdirAll(platform::Dir(path), 0755).ok());
    ASSERT_TRUE(platform::Symlink(target, path).ok());
  }

  std::string manifestPath() const { return root + "/package.json"; }

  // Returns an empty string, after recording a failure, when discovery unexpectedly succeeds.
  std::string discoverError() {
    Result<Project> p = Discover(root);
    EXPECT_FALSE(p.ok());
    return p.ok() ? "" : p.error().Message();
  }

  // Keeps the project's order, which is ascending by Path, so ElementsAre comparisons depend on
  // that sort.
  static std::vector<std::string> paths(const Project& p) {
    std::vector<std::string> out;
    for (const PackagePtr& pkg : p.Packages) out.push_back(pkg->Path);
    return out;
  }

  std::optional<platform::TempDir> dir_;
  std::string root;
};

TEST_F(WorkspaceTest, DiscoversSelectedPackages) {
  rootManifest(R"(["packages/*", "apps/**", "misc/*"])");
  package("packages/b", "b", R"("dependencies": {"a": "workspace:^"})");
  package("packages/a", "a");
  package("packages/a/nested", "not-selected");  // packages/* is one level
  package("packages/a-z", "@scope/a-z");
  write("packages/no-manifest/index.js", "");
  package("apps", "apps");
  package("apps/web/site", "@org/apps/site");
  package("tools/lint", "lint");
  // Never walked, even where a pattern would match.
  package("apps/node_modules/dep", "dep");
  package("packages/a/node_modules/x", "x");
  package("apps/.git/hooks", "hooks");
  package("apps/.zk/cache", "cache");
  package("node_modules/top", "top");
  // Left by an interrupted install: a backup tree and a staging base.
  package("packages/a/node_modules.zelk-backup/x", "backup-x");
  package("apps/node_modules.zelk-backup/y", "backup-y");
  package("apps/.zelk-install-123/node_modules/z", "staged-z");
  package("packages/.zelk-install-9", "staged-base");
  // A directory named package.json is not a package directory.
  write("misc/package.json/package.json", "{}");

  Result<Project> p = Discover(root);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->Root, root);
  EXPECT_EQ(p->Manifest->Name, "root");
  EXPECT_EQ(p->Manifest->Path, manifestPath());
  // tools/lint matches no pattern and packages/a/nested is two levels down, so neither appears;
  // byte order puts "packages/a" before its extension "packages/a-z".
  EXPECT_THAT(paths(*p), ElementsAre("apps", "apps/web/site", "packages/a", "packages/a-z", "packages/b"));
  for (const PackagePtr& pkg : p->Packages) {
    EXPECT_EQ(pkg->Dir, root + "/" + pkg->Path);
    EXPECT_EQ(pkg->Manifest->Path, pkg->Dir + "/package.json");
    EXPECT_EQ(p->PackagesByName.at(pkg->Manifest->Name), pkg);
  }
  ASSERT_TRUE(p->Graph);
  // The "workspace:^" dependency of b on a is b's only edge.
  ASSERT_EQ(p->Graph->Dependencies("b").size(), 1u);
  EXPECT_EQ(p->Graph->Dependencies("b")[0].To->Path, "packages/a");
}

TEST_F(WorkspaceTest, NoPatternsNoPackages) {
  // Without a "workspaces" field nothing is selected, even though packages/a has a manifest, yet a
  // graph is still built.
  write("package.json", R"({"name": "solo"})");
  package("packages/a", "a");
  Result<Project> p = Discover(root);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_TRUE(p->Packages.empty());
  EXPECT_TRUE(p->PackagesByName.empty());
  ASSERT_TRUE(p->Graph);
}

TEST_F(WorkspaceTest, RootReachedThroughLinks) {
  // Here the patterns are given as an object with a "packages" key instead of an array.
  rootManifest(R"({"packages": ["packages/*"]})");
  package("packages/a", "a");
  std::string alias = dir_->Path() + "/alias";
  // The relative target "root" resolves beside alias inside the temporary directory.
  ASSERT_TRUE(platform::Symlink("root", alias).ok());

  // Given as a link and with "." elements: made absolute and cleaned, links kept.
  for (const std::string& given : {alias, alias + "/./", root + "/packages/.."}) {
    SCOPED_TRACE(given);
    Result<Project> p = Discover(given);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    // The root is cleaned but its links are not resolved, so it keeps the alias path, and so does
    // each package's Dir.
    EXPECT_EQ(p->Root, platform::Clean(given));
    ASSERT_THAT(paths(*p), ElementsAre("packages/a"));
    EXPECT_EQ(p->Packages[0]->Dir, platform::Clean(given) + "/packages/a");
  }
}

TEST_F(WorkspaceTest, RootErrors) {
  Result<Project> missing = Discover(root);
  ASSERT_FALSE(missing.ok());
  // The open error is wrapped inside the read error, and IsNotExist still recognises it through
  // that wrapping.
  EXPECT_EQ(missing.error().Message(),
            "read " + manifestPath() + ": open " + manifestPath() + ": no such file or directory");
  EXPECT_TRUE(platform::IsNotExist(missing.error()));

  // A root that does not exist fails while its links are resolved, before any manifest is read.
  Result<Project> gone = Discover(root + "/nowhere");
  ASSERT_FALSE(gone.ok());
  EXPECT_THAT(gone.error().Message(), ::testing::StartsWith("resolve workspace root " + root + "/nowhere: "));
  EXPECT_TRUE(platform::IsNotExist(gone.error()));

  // "workspaces" given as a string instead of a list is reported as a manifest field error.
  write("package.json", R"({"workspaces": "packages/*"})");
  Result<Project> bad = Discover(root);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(As<manifest::FieldError>(bad.error()), nullptr);
}

TEST_F(WorkspaceTest, PatternErrors) {
  const std::string escapes = "workspace pattern escapes or selects the root";
  struct {
    const char* patterns;
    std::string message;
  } cases[] = {
      {R"(["."])", R"(field "workspaces[0]" has invalid value ".": )" + escapes},
      {R"(["./"])", R"(field "workspaces[0]" has invalid value "./": )" + escapes},
      {R"(["a/*", ".."])", R"(field "workspaces[1]" has invalid value "..": )" + escapes},
      {R"(["../x"])", R"(field "workspaces[0]" has invalid value "../x": )" + escapes},
      {R"(["/abs"])", R"(field "workspaces[0]" has invalid value "/abs": )" + escapes},
      {R"(["./a/../.."])", R"(field "workspaces[0]" has invalid value "./a/../..": )" + escapes},
      // Quoted as typed: "<", ">" and "&" stay, a control character is escaped.
      {R"(["../<a>&\u0001"])", R"(field "workspaces[0]" has invalid value "../<a>&\x01": )" + escapes},
      {R"(["a/[>&"])", R"(field "workspaces[0]" has invalid value "a/[>&": syntax error in pattern)"},
      {R"(["pkgs/*", "pkgs/[a-"])", R"(field "workspaces[1]" has invalid value "pkgs/[a-": syntax error in pattern)"},
      {R"(["x/\t\\"])", R"(field "workspaces[0]" has invalid value "x/\t\\": syntax error in pattern)"},
      {R"(["./packages/*", "packages//*/"])", R"(duplicate workspace pattern "packages//*/")"},
      {R"(["a", "b", "./a"])", R"(duplicate workspace pattern "./a")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patterns);
    rootManifest(c.patterns);
    EXPECT_EQ(discoverError(), manifestPath() + ": " + c.message);
  }

  // A bad bracket leaves an error that is both a SyntaxError and a FieldError naming the offending
  // index.
  rootManifest(R"(["[x"])");
  Result<Project> p = Discover(root);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(Is(p.error(), SyntaxError()));
  const manifest::FieldError* fe = As<manifest::FieldError>(p.error());
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Field, "workspaces[0]");
}

TEST_F(WorkspaceTest, DirectorySelectedByTwoPatterns) {
  rootManifest(R"(["packages/*", "packages/a", "other/*"])");
  package("packages/a", "a");
  EXPECT_EQ(discoverError(), manifestPath() +
                                 R"(: duplicate workspace path "packages/a" selected by patterns ["packages/*" "packages/a"])");
}

TEST_F(WorkspaceTest, DoubleStarSelectsItsBaseDirectory) {
  // "**" also matches zero segments, so packages itself is selected along with directories at any
  // depth below it.
  rootManifest(R"(["packages/**"])");
  package("packages", "base");
  package("packages/x/y", "deep");
  Result<Project> p = Discover(root);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_THAT(paths(*p), ElementsAre("packages", "packages/x/y"));
}

TEST_F(WorkspaceTest, SymbolicLinks) {
  rootManifest(R"(["packages/*"])");
  package("shared/lib", "lib");
  package("packages/real", "real");
  link("../shared/lib", "packages/linked");            // a package reached only through the link
  link("../missing", "packages/dangling");             // ignored
  link("../package.json", "packages/file");            // not a directory: ignored
  link("../shared", "packages/no-manifest");           // no package.json behind it: ignored
  link("../../shared/lib", "packages/real/inner");     // not matched by packages/*
  Result<Project> p = Discover(root);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // The linked package keeps the link's location as its Dir, not shared/lib.
  EXPECT_THAT(paths(*p), ElementsAre("packages/linked", "packages/real"));
  EXPECT_EQ(p->PackagesByName.at("lib")->Dir, root + "/packages/linked");
}

TEST_F(WorkspaceTest, SamePackageThroughALink) {
  rootManifest(R"(["packages/*"])");
  package("packages/target", "t");
  // Candidates are sorted by relative path, so packages/link is taken first and packages/target
  // becomes the duplicate that is reported.
  link("target", "packages/link");
  EXPECT_EQ(discoverError(),
            manifestPath() + R"(: duplicate workspace path "packages/target" also selected as "packages/link")");
}

TEST_F(WorkspaceTest, LinkLeavingTheRoot) {
  rootManifest(R"(["packages/*"])");
  // "../outside" from the root places this manifest beside the root, inside the temporary
  // directory.
  write("../outside/package.json", R"({"name": "outside", "version": "1.0.0"})");
  // The failure arises inside the walk callback, so its message is wrapped in the walk error.
  link("../../outside", "packages/out");
  EXPECT_EQ(discoverError(),
            "walk workspace root " + root + ": workspace path \"packages/out\" resolves outside root " + root);

  // A link to the root itself stays inside it.
  ASSERT_TRUE(platform::Remove(root + "/packages/out").ok());
  // ".." from packages resolves to the root itself, which counts as inside the root, and the root
  // has a manifest.
  link("..", "packages/up");
  Result<Project> p = Discover(root);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_THAT(paths(*p), ElementsAre("packages/up"));
}

TEST_F(WorkspaceTest, PackageNames) {
  rootManifest(R"(["packages/*"])");
  package("packages/a", "same");
  package("packages/b", "same");
  // Sorted order reads packages/a first, so packages/b is the manifest reported for the clash.
  EXPECT_EQ(discoverError(), root + "/packages/b/package.json: duplicate workspace package name \"same\" also used by " +
                                 root + "/packages/a/package.json");

  write("packages/b/package.json", R"({"version": "1.0.0"})");
  EXPECT_EQ(discoverError(), root + "/packages/b/package.json: workspace package has no name");

  // A name is now present, and the test expects the version "1" to be rejected as a field error
  // naming b's manifest.
  write("packages/b/package.json", R"({"name": "b", "version": "1"})");
  Result<Project> p = Discover(root);
  ASSERT_FALSE(p.ok());
  const manifest::FieldError* fe = As<manifest::FieldError>(p.error());
  ASSERT_NE(fe, nullptr) << p.error().Message();
  EXPECT_EQ(fe->Path, root + "/packages/b/package.json");
}

TEST_F(WorkspaceTest, WorkspaceDependencies) {
  // b is at 2.1.0-beta.1, so ">=2.1.0-beta.0" accepts it while "^2.0.0" and ">=3 <4" do not. The
  // expected messages show dependencies reported before peerDependencies and devDependencies after
  // optionalDependencies, whatever order the JSON uses. Non-workspace values such as "^9" or
  // "missing" are never checked against the workspace.
  struct {
    std::string members;  // of packages/a
    std::string message;  // empty: discovery succeeds
  } cases[] = {
      {R"("dependencies": {"b": "workspace:*", "c": "workspace:~"})", ""},
      {R"("devDependencies": {"b": "workspace:>=2.1.0-beta.0"})", ""},
      {R"("dependencies": {"b": "^9", "c": "npm:c@^1", "missing": "^1"})", ""},
      {R"("dependencies": {"b": "workspace:^2.0.0"})",
       "/packages/a/package.json: field \"dependencies.b\" has invalid value \"workspace:^2.0.0\": local version 2.1.0-beta.1 does not satisfy the workspace range"},
      {R"("peerDependencies": {"zz": "workspace:*"}, "dependencies": {"nope": "workspace:^", "b": "workspace:*"})",
       "/packages/a/package.json: field \"dependencies.nope\" has invalid value \"workspace:^\": workspace package \"nope\" was not found"},
      {R"("dependencies": {"nope": "workspace:>1 <=2"})",
       "/packages/a/package.json: field \"dependencies.nope\" has invalid value \"workspace:>1 <=2\": workspace package \"nope\" was not found"},
      {R"("optionalDependencies": {"c": "workspace:1.x"}, "devDependencies": {"c": "workspace:2"})",
       "/packages/a/package.json: field \"devDependencies.c\" has invalid value \"workspace:2\": local version 1.0.0 does not satisfy the workspace range"},
      {R"("dependencies": {"b": "workspace:>=3 <4"})",
       "/packages/a/package.json: field \"dependencies.b\" has invalid value \"workspace:>=3 <4\": local version 2.1.0-beta.1 does not satisfy the workspace range"},
      {R"("dependencies": {"v": "workspace:*"})",
       "/packages/a/package.json: workspace dependency \"v\" targets " + root +
           "/packages/v/package.json, which has no version"},
  };
  rootManifest(R"(["packages/*"])");
  package("packages/b", "b");
  // This overwrites b's manifest with the prerelease version the range cases depend on.
  write("packages/b/package.json", R"({"name": "b", "version": "2.1.0-beta.1"})");
  package("packages/c", "c");
  // v has a name but no version, for the "which has no version" case.
  write("packages/v/package.json", R"({"name": "v"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    package("packages/a", "a", c.members);
    Result<Project> p = Discover(root);
    // An empty message means discovery must succeed; otherwise the full message, prefixed with the
    // root, must match.
    if (c.message.empty()) {
      EXPECT_TRUE(p.ok()) << p.error().Message();
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().Message(), root + c.message);
    }
  }

  // The root's own declarations are checked first, and make no edges.
  package("packages/a", "a", R"("dependencies": {"b": "workspace:^3"})");
  // packages/a's "^3" range also fails against b, but the root's missing "ghost" is the error
  // reported, since the root is checked first.
  rootManifest(R"(["packages/*"])", R"("devDependencies": {"a": "workspace:*", "ghost": "workspace:*"})");
  EXPECT_EQ(discoverError(), manifestPath() + ": field \"devDependencies.ghost\" has invalid value \"workspace:*\": workspace package \"ghost\" was not found");
}

TEST_F(WorkspaceTest, UnreadableDirectoryStopsTheWalk) {
  // The superuser can read a directory of mode 0, so the test would not see the error it expects.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  rootManifest(R"(["packages/*"])");
  package("packages/a", "a");
  // A directory with mode 0 cannot be opened, and that stops the whole walk rather than being
  // skipped.
  ASSERT_TRUE(platform::Mkdir(root + "/locked", 0).ok());
  std::string message = discoverError();
  // Permissions are restored before the assertion so the temporary directory can still be removed.
  ASSERT_TRUE(platform::Chmod(root + "/locked", 0755).ok());
  EXPECT_EQ(message, "walk workspace root " + root + ": open " + root + "/locked: permission denied");
}

// pnpm's workspace file selects the packages where package.json names
// none, and "!" takes directories out in either file.
TEST_F(WorkspaceTest, PackagesFromTheWorkspaceFileWithExclusions) {
  // "!" patterns drop packages/skip from either source. A file holding only catalogs selects
  // nothing, differing lists fail, and YAML errors carry the file position.
  struct Case {
    std::string workspaces;  // package.json's, or empty
    std::string file;        // pnpm-workspace.yaml, or empty
    std::vector<std::string> paths;
    std::string error;  // a part of the error
  } cases[] = {
      {"", "packages:\n  - 'packages/*'\n  - '!packages/skip'\n", {"packages/a", "packages/b"}, ""},
      {R"(["packages/*", "!**/skip"])", "", {"packages/a", "packages/b"}, ""},
      {R"(["packages/*"])", "packages: [\"packages/*\"]\n", {"packages/a", "packages/b", "packages/skip"}, ""},
      {"", "# nothing but settings\ncatalog:\n  react: ^18\n", {}, ""},
      {R"(["packages/a"])", "packages: [\"packages/*\"]\n", {},
       R"(package.json: workspaces ["packages/a"] differ from the packages ["packages/*"] of )"},
      {"", "packages: ['a'\n", {}, "pnpm-workspace.yaml:2:1: "},
      {"", "packages: packages/*\n", {}, "pnpm-workspace.yaml:1:11: packages is not a list"},
      {"", "packages:\n  - {a: 1}\n", {}, "pnpm-workspace.yaml:2:5: packages holds an entry that is not a pattern"},
  };
  package("packages/a", "a");
  package("packages/b", "b");
  package("packages/skip", "skip");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workspaces + " | " + c.file);
    if (c.workspaces.empty()) {
      write("package.json", R"({"name": "root", "private": true})");
    } else {
      rootManifest(c.workspaces);
    }
    (void)platform::Remove(root + "/pnpm-workspace.yaml");
    if (!c.file.empty()) write("pnpm-workspace.yaml", c.file);
    Result<Project> p = Discover(root);
    if (!c.error.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_THAT(p.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(paths(*p), c.paths);
  }
}

// "catalog:" values stand for the workspace file's catalogs, in every
// manifest of the project; a missing catalog or entry names the manifest,
// the dependency and the catalog.
TEST_F(WorkspaceTest, CatalogValuesAreReplaced) {
  // The default catalog gives react ^18.2.0, and the "legacy" catalog gives ^16.0.0.
  write("pnpm-workspace.yaml",
        "packages: ['packages/*']\ncatalog:\n  react: ^18.2.0\ncatalogs:\n  legacy:\n    react: ^16.0.0\n");
  write("package.json", R"({"name": "root", "private": true, "devDependencies": {"react": "catalog:"}})");
  package("packages/a", "a", R"("dependencies": {"react": "catalog:legacy"})");
  Result<Project> p = Discover(root);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // After replacement, Raw holds the catalog's value instead of "catalog:".
  EXPECT_EQ(p->Manifest->DependenciesOf("devDependencies").at("react").Raw, "^18.2.0");
  EXPECT_EQ(p->PackagesByName.at("a")->Manifest->DependenciesOf("dependencies").at("react").Raw, "^16.0.0");

  struct Case {
    std::string value, error;
  } cases[] = {
      {"catalog:nope", R"(dependencies.react: there is no catalog "nope")"},
      {"catalog:legacy", ""},
  };
  // Both cases add "vue": "catalog:", which the default catalog lacks. An unknown catalog for
  // react is the error reported; once react resolves, the missing vue entry is.
  for (const Case& c : cases) {
    package("packages/a", "a", R"("dependencies": {"react": ")" + c.value + R"(", "vue": "catalog:"})");
    std::string error = discoverError();
    EXPECT_THAT(error, HasSubstr("packages/a/package.json: dependencies."));
    EXPECT_THAT(error, HasSubstr(c.error.empty() ? R"(dependencies.vue: catalog "default" has no entry for vue)" : c.error));
  }
}

}  // namespace
}  // namespace zelk::workspace
