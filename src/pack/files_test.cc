/*
 * Tests how collectFiles selects package files, using real temporary trees. A table drives the
 * main selection rules: hard exclusions, allow-lists, ignore files and their precedence, forced
 * names, main and bin resolution, and manifest errors. Separate tests check file modes, symbolic
 * links and special files, workspace outer ignore files with licence inheritance, and the forms
 * patternMatches accepts.
 */
#include "pack/internal/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "manifest/manifest.h"
#include "platform/test_tree.h"

namespace zelk::pack {
namespace {

using platform::testing::Tree;
using ::testing::ElementsAreArray;

// Either the chosen paths in output order or the error text, the other left empty.
struct selected {
  std::vector<std::string> paths;
  std::string error;
};

// Packs the tree's root package with its own package.json as the packed
// manifest; dir is the package directory below the tree.
selected collect(const Tree& t, const std::string& dir = "", const std::string& root = "", bool workspace = false) {
  std::string pkg = t.path(dir);
  auto m = manifest::Read(platform::Join(pkg, "package.json"));
  if (!m.ok()) return {{}, m.error().Message()};
  // The source and package directory are the same path, so outer ignore files apply whenever
  // workspace is set.
  auto files = collectFiles(pkg, pkg, t.path(root), workspace, **m, (*m)->Source);
  if (!files.ok()) return {{}, files.error().Message()};
  selected out;
  for (const archiveFile& f : *files) out.paths.push_back(f.path);
  return out;
}

struct selectionCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // package.json included
  std::vector<std::string> want;
  std::string error;  // a part of the expected message
};

TEST(CollectFiles, SelectionRules) {
  const std::string plain = R"({"name":"p","version":"1.0.0"})";
  // Each case either lists the exact paths in byte order or gives a substring of the expected
  // error; the hard-exclusion case covers both segment and last-name rules.
  const std::vector<selectionCase> cases = {
      {"hard exclusions",
       {{"package.json", plain}, {"index.js", ""}, {"node_modules/x/index.js", ""}, {".git/HEAD", ""},
        {"x.tgz", ""}, {"npm-debug.log.123", ""}, {"a.orig", ""}, {".npmrc", ""}, {"zelk.lock", ""},
        {"package-lock.json", ""}, {"dir.tgz/x.tgz", ""}, {"dir.tgz/y.js", ""}, {"sub/CVS/x", ""},
        {"node_modules.zelk-backup/a/index.js", ""}, {".zelk-install-1234/a.js", ""},
        {"sub/.zelk-install-x/b.js", ""}},
       {"dir.tgz/y.js", "index.js", "package.json"}, ""},
      {"files allow-list with segment match and forced names",
       {{"package.json", R"({"name":"p","version":"1.0.0","files":["dist"]})"}, {"dist/index.js", ""},
        {"src/dist/y.js", ""}, {"src/z.js", ""}, {"README.md", ""}, {"LICENSE", ""}, {"readme", ""}},
       {"LICENSE", "README.md", "dist/index.js", "package.json", "readme", "src/dist/y.js"}, ""},
      {"only real readme and licence names are forced in",
       {{"package.json", R"({"name":"p","version":"1.0.0","files":["index.js"]})"}, {"index.js", ""},
        {"LICENSE_KEY", ""}, {"license-server.pem", ""}, {"readme-internal.md", ""}, {"licence.txt", ""},
        {"Copying", ""}, {"README.", ""}},
       {"Copying", "index.js", "licence.txt", "package.json"}, ""},
      {"negated allow-list pattern",
       {{"package.json", R"({"name":"p","version":"1.0.0","files":["dist","!dist/test"]})"},
        {"dist/a.js", ""}, {"dist/test/a.js", ""}},
       {"dist/a.js", "package.json"}, ""},
      {"npmignore with negation",
       {{"package.json", plain}, {".npmignore", "# maps\n*.map\n!keep.map\n"}, {"a.map", ""}, {"keep.map", ""},
        {"x.js", ""}},
       {"keep.map", "package.json", "x.js"}, ""},
      {"npmignore wins over gitignore",
       {{"package.json", plain}, {".npmignore", "a.js\n"}, {".gitignore", "b.js\n"}, {"a.js", ""}, {"b.js", ""}},
       {"b.js", "package.json"}, ""},
      {"empty npmignore ignores nothing",
       {{"package.json", plain}, {".npmignore", ""}, {".gitignore", "b.js\n"}, {"b.js", ""}},
       {"b.js", "package.json"}, ""},
      {"gitignore applies without npmignore",
       {{"package.json", plain}, {".gitignore", "b.js\n"}, {"a.js", ""}, {"b.js", ""}},
       {"a.js", "package.json"}, ""},
      {"subdirectory npmignore",
       {{"package.json", plain}, {"sub/.npmignore", "x.js\n"}, {"sub/x.js", ""}, {"x.js", ""}},
       {"package.json", "x.js"}, ""},
      {"subdirectory gitignore without files",
       {{"package.json", plain}, {"sub/.gitignore", "x.js\n"}, {"sub/x.js", ""}, {"sub/y.js", ""}},
       {"package.json", "sub/y.js"}, ""},
      {"subdirectory npmignore with files",
       {{"package.json", R"({"name":"p","version":"1.0.0","files":["sub"]})"}, {"sub/.npmignore", "x.js\n"},
        {"sub/.gitignore", "y.js\n"}, {"sub/x.js", ""}, {"sub/y.js", ""}},
       {"package.json", "sub/y.js"}, ""},
      {"leading slash anchors to the ignore file's directory",
       {{"package.json", plain}, {".npmignore", "/dist\n"}, {"dist/a.js", ""}, {"src/dist/b.js", ""}},
       {"package.json", "src/dist/b.js"}, ""},
      {"ignored readme and main stay",
       {{"package.json", R"({"name":"p","version":"1.0.0","main":"lib/main.js"})"},
        {".npmignore", "README.md\nlib\n"}, {"README.md", ""}, {"lib/main.js", ""}, {"lib/other.js", ""}},
       {"README.md", "lib/main.js", "package.json"}, ""},
      {"main with a leading ./ is required",
       {{"package.json", R"({"name":"p","version":"1.0.0","main":"./lib/index.js"})"}},
       {},
       "mandatory package file \"lib/index.js\" does not exist"},
      {"main outside the package",
       {{"package.json", R"({"name":"p","version":"1.0.0","main":"../outside.js"})"}},
       {},
       "mandatory package file \"../outside.js\" is outside the package"},
      {"bin outside the package",
       {{"package.json", R"({"name":"p","version":"1.0.0","bin":{"x":"./lib/../../x.js"}})"}},
       {},
       "mandatory package file \"../x.js\" is outside the package"},
      {"main found as node finds it: extension",
       {{"package.json", R"({"name":"p","version":"1.0.0","main":"index","files":[]})"}, {"index.js", ""}},
       {"index.js", "package.json"}, ""},
      {"main found as node finds it: directory index",
       {{"package.json", R"({"name":"p","version":"1.0.0","main":"lib","files":[]})"}, {"lib/index.json", "{}"}},
       {"lib/index.json", "package.json"}, ""},
      {"main that is false means no main",
       {{"package.json", R"({"name":"p","version":"1.0.0","main":false,"files":[]})"}},
       {"package.json"}, ""},
      {"main that is a number",
       {{"package.json", R"({"name":"p","version":"1.0.0","main":1})"}},
       {},
       "packed field \"main\" must be a string"},
      {"files that is not an array",
       {{"package.json", R"({"name":"p","version":"1.0.0","files":"dist"})"}},
       {},
       "field \"files\" must be an array of strings"},
      {"files with an empty pattern",
       {{"package.json", R"({"name":"p","version":"1.0.0","files":["a",""]})"}},
       {},
       "field \"files\" contains an empty pattern at index 1"},
      {"bin that is a number",
       {{"package.json", R"({"name":"p","version":"1.0.0","bin":3})"}},
       {},
       "packed field \"bin\" must be a string or object of strings"},
      {"byte order",
       {{"package.json", plain}, {"index.js", ""}, {"LICENSE", ""}, {"README.md", ""}, {"a/b.js", ""},
        {"a.js", ""}},
       {"LICENSE", "README.md", "a.js", "a/b.js", "index.js", "package.json"}, ""},
  };
  for (const selectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, so no file carries over between cases.
    Tree t;
    for (const auto& [path, content] : c.files) t.write(path, content);
    selected got = collect(t);
    // Error cases check only the message, not the path list.
    if (!c.error.empty()) {
      EXPECT_THAT(got.error, ::testing::HasSubstr(c.error));
      continue;
    }
    EXPECT_EQ(got.error, "");
    EXPECT_THAT(got.paths, ElementsAreArray(c.want));
  }
}

TEST(CollectFiles, ModesComeFromBinOnly) {
  Tree t;
  t.write("package.json", R"({"name":"p","version":"1.0.0","bin":{"tool":"./bin/tool.js"}})");
  t.write("bin/tool.js", "#!/usr/bin/env node\n");
  t.write("run.sh", "");
  // An execute bit on disk must not reach the archive; only bin targets get 0755.
  ASSERT_EQ(::chmod(t.path("run.sh").c_str(), 0700), 0);
  auto m = manifest::Read(t.path("package.json"));
  ASSERT_TRUE(m.ok());
  // The tree root serves as source, package and workspace root, with workspace off.
  auto files = collectFiles(t.root(), t.root(), t.root(), false, **m, (*m)->Source);
  ASSERT_TRUE(files.ok()) << files.error().Message();
  std::vector<std::pair<std::string, int64_t>> modes;
  for (const archiveFile& f : *files) modes.emplace_back(f.path, f.mode);
  EXPECT_THAT(modes, ElementsAreArray(std::vector<std::pair<std::string, int64_t>>{
                         {"bin/tool.js", 0755}, {"package.json", 0644}, {"run.sh", 0644}}));
}

TEST(CollectFiles, LinksAndSpecialFiles) {
  {
    Tree t;
    t.write("package.json", R"({"name":"p","version":"1.0.0"})");
    t.write("real.js", "");
    ASSERT_TRUE(platform::Symlink("real.js", t.path("link.js")).ok());
    EXPECT_EQ(collect(t).error, "select package files from " + t.root() + ": cannot pack symbolic link " +
                                    t.path("link.js"));
    // Ignored or hard-excluded links are no concern.
    t.write(".npmignore", "link.js\n");
    // The hard exclusion runs before the link check, so a link named node_modules is skipped.
    ASSERT_TRUE(platform::Symlink("real.js", t.path("node_modules")).ok());
    EXPECT_EQ(collect(t).error, "");
  }
  {
    Tree t;
    t.write("package.json", R"({"name":"p","version":"1.0.0"})");
    // A FIFO is rejected by its walk entry type before any read is attempted.
    ASSERT_EQ(::mkfifo(t.path("pipe").c_str(), 0644), 0);
    EXPECT_EQ(collect(t).error, "select package files from " + t.root() + ": cannot pack special file " +
                                    t.path("pipe"));
  }
  {
    Tree t;
    t.write("package.json", R"({"name":"p","version":"1.0.0"})");
    // The 0xff byte makes the name invalid UTF-8, and the message shows it escaped.
    t.write("bad\xff.js", "");
    EXPECT_EQ(collect(t).error, "select package files from " + t.root() + ": cannot pack file \"" + t.root() +
                                    "/bad\\xff.js\": name is not valid UTF-8");
  }
}

TEST(CollectFiles, WorkspaceMembersObeyOuterIgnoreFilesAndInheritLicences) {
  Tree t;
  t.write("package.json", R"({"name":"root","private":true,"workspaces":["packages/*"]})");
  // The unanchored .env pattern matches the member's .env, while the anchored /build only matches
  // a build directly under the root.
  t.write(".gitignore", ".env\n/build\n");
  t.write("LICENSE", "root licence");
  // Two root licences, so byte order has to choose LICENSE.
  t.write("LICENSE.txt", "second");
  t.write("packages/a/package.json", R"({"name":"a","version":"1.0.0"})");
  t.write("packages/a/.env", "SECRET=1");
  t.write("packages/a/build/x.js", "");
  t.write("packages/a/index.js", "");
  // The package directory equals the source, so only the workspace root is searched for a licence.
  selected got = collect(t, "packages/a", "", true);
  EXPECT_EQ(got.error, "");
  // The root's "/build" is anchored at the root, so the member's build stays.
  EXPECT_THAT(got.paths, ElementsAreArray({"LICENSE", "build/x.js", "index.js", "package.json"}));

  // b uses an allow-list, so outer ignore files are skipped, and its own LICENSE.md stops
  // inheritance.
  t.write("packages/b/package.json", R"({"name":"b","version":"1.0.0","files":["index.js"]})");
  t.write("packages/b/index.js", "");
  t.write("packages/b/LICENSE.md", "own");
  EXPECT_THAT(collect(t, "packages/b", "", true).paths, ElementsAreArray({"LICENSE.md", "index.js", "package.json"}));

  ASSERT_TRUE(platform::Remove(t.path("LICENSE")).ok());
  // A licence-named link at the root fails the lookup even though LICENSE.txt is a regular file.
  ASSERT_TRUE(platform::Symlink("LICENSE.txt", t.path("LICENSE")).ok());
  EXPECT_EQ(collect(t, "packages/a", "", true).error,
            "inherited license " + t.path("LICENSE") + " must not be a symbolic link");
}

TEST(PatternMatches, Forms) {
  struct row {
    std::string pattern, path;
    bool want;
  };
  const std::vector<row> rows = {
      {"*.log", "logs/a.log", true},  {"*.log", "a.log", true},        {"test", "src/test/x.js", true},
      {"docs/**", "docs/a/b.md", true}, {"lib/util", "lib/util/x.js", true}, {"lib/util", "lib/utility.js", false},
      {"./lib/", "lib/x.js", true},   {"/lib", "src/lib/x.js", false}, {"lib/*.js", "lib/sub/x.js", false},
      {"[", "[", false},              {"", "a", false},                {"  a.js  ", "a.js", true},
  };
  // Each failure prints the pattern and path so the failing row can be found.
  for (const row& r : rows) EXPECT_EQ(patternMatches(r.pattern, r.path), r.want) << r.pattern << " " << r.path;
}

}  // namespace
}  // namespace zelk::pack
