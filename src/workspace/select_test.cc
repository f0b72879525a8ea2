#include "workspace/select.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "platform/fs.h"
#include "platform/test_tree.h"
#include "workspace/graph.h"

namespace zelk::workspace {
namespace {

using platform::testing::Tree;
using Names = std::vector<std::string>;

TEST(ExpandBraces, MultipliesGroupsLeftToRight) {
  struct Case {
    std::string selector;
    Names patterns;
    std::string err;
  };
  // Each case holds a selector and either its patterns or the exact error. Duplicate alternatives
  // are kept and a lone {x} is valid. "{{a,}}" fails only after "{a}" has expanded, because its
  // group is "{a," closed by the first '}'.
  const Case cases[] = {
      {"packages/*", {"packages/*"}, ""},
      {"pkg/{a,b}", {"pkg/a", "pkg/b"}, ""},
      {"{a,b}/{c,d}", {"a/c", "a/d", "b/c", "b/d"}, ""},
      {"{a,a}", {"a", "a"}, ""},
      {"{x}", {"x"}, ""},
      {"pkg/{a,}", {}, "empty brace alternative"},
      {"{,a}", {}, "empty brace alternative"},
      {"{}", {}, "empty brace alternative"},
      {"a}b", {}, "unmatched closing brace"},
      {"{a", {}, "unmatched opening brace"},
      {"{a,b}}", {}, "unmatched closing brace"},
      // Groups do not nest: the inner "}" closes the outer group.
      {"{a,{b,c}}", {}, "unmatched closing brace"},
      {"{{a,}}", {}, "empty brace alternative"},
      // Alternatives are expanded in order, so the first one's error wins.
      {"{a},{b", {}, "unmatched opening brace"},
  };
  for (const Case& c : cases) {
    auto got = ExpandBraces(c.selector);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.selector << ": " << got.error().Message();
      EXPECT_EQ(*got, c.patterns) << c.selector;
    } else {
      ASSERT_FALSE(got.ok()) << c.selector;
      EXPECT_EQ(got.error().Message(), c.err) << c.selector;
    }
  }
}

std::string pkg(std::string_view name, std::string_view deps = "") {
  // deps is inserted raw into the dependencies object: pkg("b", R"("a":"workspace:*")") gives
  // {"name":"b","version":"1.0.0","dependencies":{"a":"workspace:*"}}.
  return Sprintf(R"({"name":%q,"version":"1.0.0","dependencies":{%s}})", name, deps);
}

// root with packages a <- b <- c (c depends on b, b on a), d alone, and
// "tools" at packages/t next to a package whose path is tools.
class Workspace : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.write("package.json", R"({"name":"root","workspaces":["packages/*","tools"]})");
    t_.write("packages/a/package.json", pkg("a"));
    t_.write("packages/b/package.json", pkg("b", R"("a":"workspace:*")"));
    t_.write("packages/c/package.json", pkg("c", R"("b":"workspace:^")"));
    t_.write("packages/d/package.json", pkg("d"));
    t_.write("packages/t/package.json", pkg("tools"));
    t_.write("tools/package.json", pkg("toolbox"));
    // The .keep file only creates the nested directory that a start can lie in.
    t_.write("packages/c/src/nested/.keep", "");
    // docs matches neither pattern, so starting there is an error.
    t_.write("docs/package.json", pkg("docs"));
  }

  // ZELK_TRY returns the first error, so tests see LoadScope and SelectTargets failures alike.
  Result<Names> select(std::string_view from, Selection o) {
    Scope p = ZELK_TRY(LoadScope(t_.path(from)));
    std::vector<Target> targets = ZELK_TRY(SelectTargets(p, o));
    Names names;
    for (const Target& t : targets) names.push_back(t.Name);
    return names;
  }

  Tree t_;
};

TEST_F(Workspace, LocatesTheRootAndTheCurrentPackage) {
  struct Case {
    std::string from, name, path, dir;
  };
  // The root itself has path "." and the tree root as its directory; a directory nested in c
  // resolves to c, and the path tools to the package named toolbox.
  const Case cases[] = {
      {"", "root", ".", ""},
      {"packages/c", "c", "packages/c", "packages/c"},
      {"packages/c/src/nested", "c", "packages/c", "packages/c"},
      {"tools", "toolbox", "tools", "tools"},
  };
  for (const Case& c : cases) {
    auto p = LoadScope(t_.path(c.from));
    ASSERT_TRUE(p.ok()) << c.from << ": " << p.error().Message();
    EXPECT_EQ(p->Root, t_.root());
    ASSERT_NE(p->Workspace, nullptr);
    EXPECT_EQ(p->Current.Name, c.name);
    EXPECT_EQ(p->Current.Path, c.path);
    EXPECT_EQ(p->Current.Dir, t_.path(c.dir));
    EXPECT_EQ(p->Current.Manifest->Path, platform::Join(t_.path(c.dir), "package.json"));
  }
}

TEST_F(Workspace, SelectsAndOrdersDependenciesFirst) {
  struct Case {
    std::string from;
    Selection o;
    Names names;
  };
  // Builds a Selection from a lambda that sets its flags.
  auto opts = [](auto&& setup) {
    Selection o;
    setup(o);
    return o;
  };
  const Case cases[] = {
      {"", {}, {"root"}},
      {"packages/c", {}, {"c"}},
      {"packages/c", opts([](Selection& o) { o.IncludeDependencies = true; }), {"a", "b", "c"}},
      {"packages/c", opts([](Selection& o) { o.DependenciesOnly = true; }), {"a", "b"}},
      {"packages/a", opts([](Selection& o) { o.DependentsOnly = true; }), {"b", "c"}},
      {"packages/a", opts([](Selection& o) { o.DependenciesOnly = true; }), {}},
      {"packages/b", opts([](Selection& o) { o.IncludeDependencies = o.IncludeDependents = true; }), {"a", "b", "c"}},
      {"packages/b", opts([](Selection& o) { o.DependenciesOnly = o.DependentsOnly = true; }), {"a", "c"}},
      {"", opts([](Selection& o) { o.Recursive = true; }), {"a", "b", "c", "d", "toolbox", "tools"}},
      {"", opts([](Selection& o) { o.Filters = {"packages/{c,a}"}; }), {"a", "c"}},
      {"", opts([](Selection& o) { o.Filters = {"c"}; o.IncludeDependencies = true; }), {"a", "b", "c"}},
      // Filters alone select; Recursive adds nothing to them.
      {"packages/d", opts([](Selection& o) { o.Filters = {"b", "d"}; o.Recursive = true; }), {"b", "d"}},
      // The exact name and the path pattern both count.
      {"", opts([](Selection& o) { o.Filters = {"tools"}; }), {"toolbox", "tools"}},
      {"", opts([](Selection& o) { o.Filters = {"packages/**"}; }), {"a", "b", "c", "d", "tools"}},
  };
  for (const Case& c : cases) {
    auto got = select(c.from, c.o);
    ASSERT_TRUE(got.ok()) << c.from << ": " << got.error().Message();
    EXPECT_EQ(*got, c.names) << c.from;
  }
}

TEST_F(Workspace, ReportsSelectionErrors) {
  struct Case {
    std::string from;
    Selection o;
    std::string err;
  };
  auto filters = [](Names f) {
    Selection o;
    o.Filters = std::move(f);
    return o;
  };
  // DependentsOnly from the root: the root is not a member, so expansion fails.
  Selection deps;
  deps.DependentsOnly = true;
  // The docs case expects both names as package.json paths, because LoadScope rebuilds the
  // NotMemberError.
  const Case cases[] = {
      {"", deps, "dependency expansion requires a selected workspace package"},
      {"", filters({"nope"}), "filter \"nope\" matched no workspace packages"},
      {"", filters({"a", "pkg/{x"}), "invalid filter \"pkg/{x\": unmatched opening brace"},
      {"", filters({"packages/[a"}), "invalid filter \"packages/[a\": syntax error in pattern"},
      {"docs", {}, t_.path("docs/package.json") + " is not a package in workspace " + t_.path("package.json")},
      {"missing", {}, ""},
  };
  for (const Case& c : cases) {
    auto got = select(c.from, c.o);
    ASSERT_FALSE(got.ok()) << c.from;
    // The missing directory's stat message ends in platform text, so only its prefix is checked.
    if (c.err.empty()) {
      EXPECT_TRUE(got.error().Message().starts_with("read working directory " + t_.path("missing") + ": "))
          << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(Select, ProjectWithoutWorkspaces) {
  Tree t;
  t.write("package.json", pkg("outer"));
  t.write("inner/package.json", pkg("inner"));
  t.write("inner/lib/file.txt", "");
  t.write("file.txt", "");

  // A package nested below a plain package is a project of its own.
  auto p = LoadScope(t.path("inner/lib"));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->Root, t.path("inner"));
  EXPECT_EQ(p->Workspace, nullptr);
  EXPECT_EQ(p->Current.Name, "inner");
  EXPECT_EQ(p->Current.Path, ".");

  Selection recursive;
  recursive.Recursive = true;
  Selection filtered;
  filtered.Filters = {"inner"};
  Selection expand;
  expand.IncludeDependencies = true;
  auto err = [&](const Selection& o) {
    auto got = SelectTargets(*p, o);
    return got.ok() ? std::string() : got.error().Message();
  };
  // Without a workspace, Recursive and Filters fail before any filter is parsed, while an
  // expansion flag alone fails as it does at a workspace root.
  EXPECT_EQ(err(recursive), "recursive or filtered execution requires a workspace root");
  EXPECT_EQ(err(filtered), "recursive or filtered execution requires a workspace root");
  EXPECT_EQ(err(expand), "dependency expansion requires a selected workspace package");

  // Stat succeeds on a file; the IsDir check rejects it.
  auto notDir = LoadScope(t.path("file.txt"));
  ASSERT_FALSE(notDir.ok());
  EXPECT_EQ(notDir.error().Message(), "working directory " + t.path("file.txt") + " is not a directory");
}

TEST(Select, NoManifestAnywhere) {
  Tree t;
  // The walk would find any package.json above the temporary root, so the test skips rather than
  // fails.
  for (std::string dir = t.root(); dir != "/"; dir = platform::Dir(dir)) {
    if (platform::Stat(platform::Join(dir, "package.json")).ok()) GTEST_SKIP() << "a package.json above " << t.root();
  }
  if (platform::Stat("/package.json").ok()) GTEST_SKIP() << "a package.json at /";
  // With no manifest anywhere, Locate's error passes through LoadScope unchanged.
  auto p = LoadScope(t.root());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "no package.json found from " + t.root());
}

TEST(Select, CycleAmongSelectedPackages) {
  Tree t;
  // The root's manifest has no name.
  t.write("package.json", R"({"workspaces":["*"]})");
  t.write("x/package.json", pkg("x", R"("y":"workspace:*")"));
  t.write("y/package.json", pkg("y", R"("x":"workspace:*")"));
  auto p = LoadScope(t.root());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  Selection o;
  o.Recursive = true;
  auto got = SelectTargets(*p, o);
  ASSERT_FALSE(got.ok());
  // The cycle found by expandAndOrder reaches the caller as a CycleError starting at x.
  ASSERT_NE(As<CycleError>(got.error()), nullptr);
  EXPECT_EQ(got.error().Message(), "workspace dependency cycle: x --dependencies--> y --dependencies--> x");
  // The root of a workspace without a name is named after its directory.
  EXPECT_EQ(p->Current.Name, platform::Base(t.root()));
}

}  // namespace
}  // namespace zelk::workspace
