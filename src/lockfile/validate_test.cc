#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/format.h"
#include "lockfile/internal/test_fixture.h"
#include "lockfile/types.h"

namespace zelk::lockfile {
namespace {

using testing::Fixture;
using testing::resolved;
using testing::snapshot;
using testing::store;
using testing::validFixture;

std::string validationError(const File& f) {
  Status st = Validate(f);
  return st.ok() ? std::string("<valid>") : st.error().Message();
}

TEST(ValidateTest, AcceptsConsistentRecords) {
  EXPECT_EQ(validationError(validFixture().file), "<valid>");

  File minimal = New(Settings{"linux", "arm64", "", {}, {}});
  minimal.Importers["."] = NewImporter();
  EXPECT_EQ(validationError(minimal), "<valid>");

  EXPECT_EQ(Validate(nullptr).error().Message(), "zelk.lock is null");
}

// Moves the workspace package to another key, keeping everything that
// names it consistent, so that only the key itself can be wrong.
void moveWorkspace(File& f, const std::string& key) {
  Workspace ws = f.Workspaces["packages/a"];
  ws.Path = key;
  f.Workspaces.erase("packages/a");
  f.Workspaces[key] = ws;
  f.Importers[key] = f.Importers["packages/a"];
  f.Importers.erase("packages/a");
  f.Importers["."].Dependencies["a"].Resolution = "workspace:" + key;
}

struct Case {
  const char* name;
  std::function<void(Fixture&)> mutate;
  std::string want;
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Fixture fx = validFixture();
    c.mutate(fx);
    EXPECT_EQ(validationError(fx.file), c.want) << c.name;
  }
}

TEST(ValidateTest, RecordShape) {
  runCases({
      {"future version", [](Fixture& fx) { fx.file.LockfileVersion = 3; },
       "unsupported zelk.lock version 3 (expected 2)"},
      // Parse brings the first version to the current one; no record of it is valid as it is.
      {"first version", [](Fixture& fx) { fx.file.LockfileVersion = 1; },
       "unsupported zelk.lock version 1 (expected 2)"},
      {"one platform, as the first version held",
       [](Fixture& fx) { fx.file.Settings = Settings{"linux", "x64", "glibc", {}, {}}; }, "<valid>"},
      {"a platform without cpu", [](Fixture& fx) { fx.file.Settings.OS = "linux"; },
       "zelk.lock settings require os and cpu"},
      {"a C library alone", [](Fixture& fx) { fx.file.Settings.Libc = "musl"; },
       "zelk.lock settings require os and cpu"},
      {"release age",
       [](Fixture& fx) {
         fx.file.Settings.MinimumReleaseAge = "36h";
         fx.file.Settings.MinimumReleaseAgeExclude = {"@scope/pkg", "esbuild@0.25.0"};
       },
       "<valid>"},
      {"release age not in its shortest form", [](Fixture& fx) { fx.file.Settings.MinimumReleaseAge = "48h"; },
       R"(zelk.lock settings.minimumReleaseAge "48h" is not a release age in its shortest form)"},
      {"release age of nothing", [](Fixture& fx) { fx.file.Settings.MinimumReleaseAge = "0m"; },
       R"(zelk.lock settings.minimumReleaseAge "0m" is not a release age in its shortest form)"},
      {"exemptions without an age", [](Fixture& fx) { fx.file.Settings.MinimumReleaseAgeExclude = {"a"}; },
       "zelk.lock settings.minimumReleaseAgeExclude requires minimumReleaseAge"},
      {"exemptions out of order",
       [](Fixture& fx) {
         fx.file.Settings.MinimumReleaseAge = "7d";
         fx.file.Settings.MinimumReleaseAgeExclude = {"b", "a"};
       },
       R"(zelk.lock settings.minimumReleaseAgeExclude is not sorted and unique at "a")"},
      {"exemption of no version",
       [](Fixture& fx) {
         fx.file.Settings.MinimumReleaseAge = "7d";
         fx.file.Settings.MinimumReleaseAgeExclude = {"a@latest"};
       },
       R"(zelk.lock settings.minimumReleaseAgeExclude: invalid version "latest" in "a@latest")"},
      {"missing packages", [](Fixture& fx) { fx.file.Packages.Missing = true; },
       "zelk.lock requires importers, workspaces, and packages objects"},
      {"no root", [](Fixture& fx) { fx.file.Importers.erase("."); }, "zelk.lock is missing root importer"},
      {"importer table missing", [](Fixture& fx) { fx.file.Importers["."].PeerDependenciesMeta.Missing = true; },
       R"(zelk.lock importer "." is incomplete)"},
      {"workspace without importer", [](Fixture& fx) { fx.file.Importers.erase("packages/a"); },
       R"(zelk.lock workspace "packages/a" has no importer)"},
      {"importer without workspace",
       [](Fixture& fx) {
         fx.file.Workspaces.erase("packages/a");
         fx.file.Importers["."].Dependencies.erase("a");
       },
       R"(zelk.lock importer "packages/a" has no workspace)"},
      {"workspace without name",
       [](Fixture& fx) {
         fx.file.Workspaces["packages/a"].Name.clear();
         fx.file.Importers["."].Dependencies.erase("a");
       },
       R"(zelk.lock workspace "packages/a" is invalid)"},
      {"workspace path differs from key", [](Fixture& fx) { fx.file.Workspaces["packages/a"].Path = "packages/b"; },
       R"(zelk.lock workspace "packages/a" is invalid)"},
  });
}

// Puts the scheduler snapshot, which react-dom depends on, in an override
// scope under the key that calls for.
void scopeScheduler(Fixture& fx, std::vector<std::string> scope) {
  File& f = fx.file;
  Package scheduler = f.Packages.at("scheduler@0.23.0");
  f.Packages.erase("scheduler@0.23.0");
  scheduler.OverrideScope = std::move(scope);
  f.Packages.at(fx.reactDom).Dependencies["scheduler"].Resolution = store(f, scheduler);
}

TEST(ValidateTest, Overrides) {
  runCases({
      {"a scoped override",
       [](Fixture& fx) {
         fx.file.Settings.Overrides = {{"ms", "2.0.0"}, {"react-dom@^18", "scheduler", "npm:scheduler@0.23.0"}};
         scopeScheduler(fx, {"react-dom@^18"});
       },
       "<valid>"},
      {"a scope that no override has",
       [](Fixture& fx) {
         fx.file.Settings.Overrides = {{"react-dom", "2.0.0"}};
         scopeScheduler(fx, {"react-dom"});
       },
       Sprintf("zelk.lock package %q has an override scope that no override has",
               PackageID("scheduler", "0.23.0", {}, {"react-dom"}))},
      {"the scope is part of the identity",
       [](Fixture& fx) { fx.file.Packages.at("scheduler@0.23.0").OverrideScope = {"react-dom"}; },
       R"(zelk.lock package "scheduler@0.23.0" identity does not match its metadata and resolution context)"},
      {"no specifier", [](Fixture& fx) { fx.file.Settings.Overrides = {{"ms"}}; },
       "zelk.lock settings.overrides[0] needs a selector and a specifier"},
      {"a selector that is no name", [](Fixture& fx) { fx.file.Settings.Overrides = {{"Ms/x/y", "1.0.0"}}; },
       R"(zelk.lock settings.overrides[0]: "Ms/x/y": unscoped name contains a slash)"},
      {"a selector with no range", [](Fixture& fx) { fx.file.Settings.Overrides = {{"ms@^^1", "1.0.0"}}; },
       R"(zelk.lock settings.overrides[0]: invalid range "^^1" in "ms@^^1")"},
      {"a source", [](Fixture& fx) { fx.file.Settings.Overrides = {{"ms", "file:../ms"}}; },
       R"(zelk.lock settings.overrides[0] has unsupported specifier "file:../ms")"},
      {"out of order", [](Fixture& fx) { fx.file.Settings.Overrides = {{"ms", "1.0.0"}, {"debug", "1.0.0"}}; },
       "zelk.lock settings.overrides is not sorted and unique at entry 1"},
      {"two specifiers for one package",
       [](Fixture& fx) { fx.file.Settings.Overrides = {{"ms", "1.0.0"}, {"ms", "2.0.0"}}; },
       "zelk.lock settings.overrides is not sorted and unique at entry 1"},
      {"an extension keyed by no selector",
       [](Fixture& fx) { fx.file.Settings.PackageExtensions["ms@^^1"].Dependencies["a"] = "1"; },
       R"(zelk.lock settings.packageExtensions: invalid range "^^1" in "ms@^^1")"},
      {"an extension adding what no package may declare",
       [](Fixture& fx) { fx.file.Settings.PackageExtensions["ms"].PeerDependencies["a/b"] = "1"; },
       R"(zelk.lock settings.packageExtensions "ms" has unsupported dependency a/b "1")"},
  });
}

TEST(ValidateTest, WorkspaceKeysMustBeClean) {
  for (const char* key : {"packages/a/", "packages//a", "./packages/a", "packages/./a", "../a", "/abs/a"}) {
    Fixture fx = validFixture();
    moveWorkspace(fx.file, key);
    EXPECT_EQ(validationError(fx.file), Sprintf("zelk.lock workspace %q is invalid", key)) << key;
  }
  Fixture root = validFixture();
  root.file.Workspaces["."] = Workspace{"root", "", "."};
  EXPECT_EQ(validationError(root.file), "zelk.lock workspace \".\" is invalid");

  Fixture fx = validFixture();
  moveWorkspace(fx.file, "tools/nested/a");
  EXPECT_EQ(validationError(fx.file), "<valid>");
}

TEST(ValidateTest, Snapshots) {
  runCases({
      {"no integrity", [](Fixture& fx) { fx.file.Packages["left-pad@1.3.0"].Integrity.clear(); },
       R"(zelk.lock package "left-pad@1.3.0" is incomplete)"},
      {"context stored under the plain key",
       [](Fixture& fx) {
         Package p = fx.file.Packages[fx.reactDom];
         fx.file.Packages.erase(fx.reactDom);
         fx.file.Packages["react-dom@18.2.0"] = p;
         fx.file.Importers["."].Dependencies["react-dom"].Resolution = "react-dom@18.2.0";
       },
       R"(zelk.lock package "react-dom@18.2.0" identity does not match its metadata and resolution context)"},
      {"version differs from key", [](Fixture& fx) { fx.file.Packages["left-pad@1.3.0"].Version = "1.3.1"; },
       R"(zelk.lock package "left-pad@1.3.0" identity does not match its metadata and resolution context)"},
      {"table missing", [](Fixture& fx) { fx.file.Packages["left-pad@1.3.0"].PeerContext.Missing = true; },
       R"(zelk.lock package "left-pad@1.3.0" has missing dependency maps)"},
      {"peer context without version", [&](Fixture& fx) { fx.file.Packages[fx.reactDom].PeerContext["react"] = ""; },
       Sprintf("zelk.lock package %q has invalid peer context \"react\"=\"\"", validFixture().reactDom)},
      {"undeclared peer context",
       [](Fixture& fx) { fx.file.Packages[fx.reactDom].PeerContext["vue"] = "3.0.0"; },
       Sprintf("zelk.lock package %q has undeclared peer context \"vue\"", validFixture().reactDom)},
      {"unparsable peer range",
       [](Fixture& fx) { fx.file.Packages[fx.reactDom].PeerDependencies["react"] = "^18 ||| x"; },
       Sprintf("zelk.lock package %q has invalid peer dependency react@^18 ||| x", validFixture().reactDom)},
      // A provider outside the range is kept, but must be the one installed.
      {"peer context outside the range",
       [](Fixture& fx) { fx.file.Packages[fx.reactDom].PeerContext["react"] = "17.0.2"; },
       Sprintf("zelk.lock importer \".\" dependency \"react-dom\": package %q peer-context provider \"react\" is absent or inconsistent",
               validFixture().reactDom)},
      {"peer context that is no version",
       [](Fixture& fx) { fx.file.Packages[fx.reactDom].PeerContext["react"] = "18.x"; },
       Sprintf("zelk.lock package %q has incompatible peer context react=18.x", validFixture().reactDom)},
      {"published peer ranges and tags",
       [](Fixture& fx) {
         fx.file.Packages[fx.reactDom].PeerDependencies["react"] = "npm:react@^18 ";
         fx.file.Packages["react@18.2.0"].Dependencies["loose-envify"].Specifier = "latest";
       },
       "<valid>"},
      {"auto-installed peers",
       [](Fixture& fx) {
         fx.file.Importers["."].AutoInstalledPeers["scheduler"] = resolved("^0.23.0", "scheduler@0.23.0");
         fx.file.Packages["left-pad@1.3.0"].AutoInstalledPeers["pad"] = resolved("npm:left-pad@1", "left-pad@1.3.0");
         fx.file.Packages["left-pad@1.3.0"].AutoInstalledPeers["pad"].Alias = "left-pad";
       },
       "<valid>"},
      {"auto-installed peer skipped",
       [](Fixture& fx) { fx.file.Importers["."].AutoInstalledPeers["x"] = Dependency{"^1", "", "", "unavailable"}; },
       R"(zelk.lock auto-installed peer "x" of "." has no resolution)"},
      {"auto-installed peer also declared",
       [](Fixture& fx) { fx.file.Importers["."].AutoInstalledPeers["react"] = resolved("^18", "react@18.2.0"); },
       R"(zelk.lock auto-installed peer "react" of "." is also declared)"},
      {"auto-installed peer outside its range",
       [](Fixture& fx) {
         fx.file.Packages["left-pad@1.3.0"].AutoInstalledPeers["scheduler"] = resolved("^1", "scheduler@0.23.0");
       },
       R"(zelk.lock dependency "scheduler" of "left-pad@1.3.0": version "0.23.0" does not satisfy ^1)"},
      {"required peer without context",
       [](Fixture& fx) { fx.file.Packages[fx.reactDom].PeerDependencies["scheduler"] = "*"; },
       Sprintf("zelk.lock package %q is missing required peer context \"scheduler\"", validFixture().reactDom)},
      {"optional peer without context",
       [](Fixture& fx) {
         fx.file.Packages[fx.reactDom].PeerDependencies["scheduler"] = "*";
         fx.file.Packages[fx.reactDom].PeerDependenciesMeta["scheduler"].Optional = true;
       },
       "<valid>"},
      {"empty resolution context descriptor",
       [](Fixture& fx) {
         Package p = snapshot("tool", "1.0.0");
         p.ResolutionContext["react"] = "";
         std::string key = store(fx.file, p);
         fx.file.Importers["."].Dependencies["tool"] = resolved("1.0.0", key);
       },
       Sprintf("zelk.lock package %q has invalid resolution context \"react\"=\"\"",
               PackageID("tool", "1.0.0", {{"react", ""}}))},
  });
}

TEST(ValidateTest, ResolvedURLs) {
  struct URLCase {
    std::string url;
    std::string want;  // empty: accepted
  };
  const std::string invalid = "resolved tarball URL is invalid";
  const std::string secret = "resolved tarball URL contains credentials, query, or fragment";
  const URLCase cases[] = {
      {"https://r.example/a/-/a-1.0.0.tgz", ""},
      {"HTTP://r.example:8080/a.tgz", ""},
      {"http://127.0.0.1/a.tgz?", ""},
      {"https://user:pass@r.example/a.tgz", secret},
      {"https://token@r.example/a.tgz", secret},
      {"https://r.example/a.tgz?token=x", secret},
      {"https://r.example/a.tgz#frag", secret},
      {"ftp://r.example/a.tgz", invalid},
      {"file:///tmp/a.tgz", invalid},
      {"https:///a.tgz", invalid},
      {"https:/r.example/a.tgz", invalid},
      {"r.example/a.tgz", invalid},
      {"https://r.example/a b.tgz", invalid},
      {"https://r.example/%40scope%2Fa/-/a-1.0.0.tgz", ""},
      {"https://r.example/a%zz.tgz", invalid},
      {"https://r.example/a.tgz%2", invalid},
      {"https://r.example/a.tgz#%", invalid},
      {"https://r.example/a.tgz?x=%zz", secret},
      {std::string("https://r.example/a\0b", 21), invalid},
      // A path on the registry of the package's own name.
      {"left-pad/-/left-pad-1.3.0.tgz", ""},
      {"evil/-/evil-1.0.0.tgz", R"(archive path "evil/-/evil-1.0.0.tgz" is not one of left-pad's)"},
      {"left-pad/-/../../x.tgz", invalid},
      {"left-pad/-/a.tgz?x", invalid},
  };
  for (const URLCase& c : cases) {
    Fixture fx = validFixture();
    fx.file.Packages["left-pad@1.3.0"].Resolved = c.url;
    std::string want = c.want.empty() ? "<valid>" : "zelk.lock package \"left-pad@1.3.0\": " + c.want;
    EXPECT_EQ(validationError(fx.file), want) << c.url;
  }
}

TEST(ValidateTest, DependencyEntries) {
  const std::string fsevents = R"(zelk.lock dependency "fsevents" of ".")";
  runCases({
      {"no specifier", [](Fixture& fx) { fx.file.Importers["."].Dependencies["react"].Specifier.clear(); },
       R"(zelk.lock dependency "react" of "." is incomplete)"},
      {"missing snapshot", [](Fixture& fx) { fx.file.Packages.erase("left-pad@1.3.0"); },
       R"(zelk.lock dependency "pad" of "." refers to missing resolution "left-pad@1.3.0")"},
      {"missing workspace", [](Fixture& fx) { fx.file.Importers["."].Dependencies["a"].Resolution = "workspace:b"; },
       R"(zelk.lock dependency "a" of "." refers to missing resolution "workspace:b")"},
      {"resolved and skipped", [](Fixture& fx) { fx.file.Importers["."].Dependencies["react"].Skipped = "platform"; },
       R"(zelk.lock dependency "react" of "." is both resolved and skipped)"},
      {"unknown reason", [](Fixture& fx) { fx.file.Importers["."].OptionalDependencies["fsevents"].Skipped = "later"; },
       fsevents + R"( has unknown skipped reason "later")"},
      {"unparsable and unavailable",
       [](Fixture& fx) {
         fx.file.Importers["."].OptionalDependencies["fsevents"] = Dependency{"latest", "", "", "unavailable"};
       },
       "<valid>"},
      {"unparsable for another reason",
       [](Fixture& fx) { fx.file.Importers["."].OptionalDependencies["fsevents"].Specifier = "catalog:"; },
       fsevents +
           R"( has invalid specifier: invalid registry range: invalid comparator "catalog:": expected decimal digits)"},
      {"declared with surrounding white space",
       [](Fixture& fx) { fx.file.Importers["."].OptionalDependencies["fsevents"].Specifier += " "; },
       fsevents + R"( has invalid specifier: specifier is empty or contains surrounding whitespace)"},
      {"alias without alias name", [](Fixture& fx) { fx.file.Importers["."].DevDependencies["pad"].Alias.clear(); },
       R"(zelk.lock dependency "pad" of "." has inconsistent alias "")"},
      {"registry entry with alias", [](Fixture& fx) { fx.file.Importers["."].Dependencies["react"].Alias = "preact"; },
       R"(zelk.lock dependency "react" of "." has inconsistent alias "preact")"},
      {"regular dependency unresolved", [](Fixture& fx) { fx.file.Importers["."].Dependencies["react"].Resolution.clear(); },
       R"(zelk.lock dependency "react" of "." has no resolution)"},
      {"package dependency unresolved",
       [](Fixture& fx) { fx.file.Packages["react@18.2.0"].Dependencies["loose-envify"].Resolution.clear(); },
       R"(zelk.lock dependency "loose-envify" of "react@18.2.0" has no resolution)"},
  });
}

TEST(ValidateTest, ResolutionsAgreeWithSpecifiers) {
  const std::string dependencyA = R"(zelk.lock dependency "a" of ".": )";
  runCases({
      {"workspace range not met",
       [](Fixture& fx) {
         fx.file.Importers["."].Dependencies["a"].Specifier = "workspace:^1.0.0";
         fx.file.Workspaces["packages/a"].Version = "2.0.0";
       },
       dependencyA + R"(workspace version "2.0.0" does not satisfy workspace:^1.0.0)"},
      {"workspace range met", [](Fixture& fx) { fx.file.Importers["."].Dependencies["a"].Specifier = "workspace:1.x"; },
       "<valid>"},
      {"caret mode ignores the version",
       [](Fixture& fx) {
         fx.file.Importers["."].Dependencies["a"].Specifier = "workspace:^";
         fx.file.Workspaces["packages/a"].Version = "";
       },
       "<valid>"},
      {"workspace under another name",
       [](Fixture& fx) {
         Dependency d = fx.file.Importers["."].Dependencies["a"];
         fx.file.Importers["."].Dependencies.erase("a");
         fx.file.Importers["."].Dependencies["b"] = d;
       },
       R"(zelk.lock dependency "b" of ".": workspace resolution names "a" instead of "b")"},
      {"declared range linking the workspace in range",
       [](Fixture& fx) { fx.file.Importers["."].Dependencies["a"].Specifier = "^1.0.0"; }, "<valid>"},
      {"declared star linking the workspace", [](Fixture& fx) { fx.file.Importers["."].Dependencies["a"].Specifier = "*"; },
       "<valid>"},
      {"declared range linking a workspace out of range",
       [](Fixture& fx) { fx.file.Importers["."].Dependencies["a"].Specifier = "^2.0.0"; },
       dependencyA + R"(workspace version "1.0.0" does not satisfy ^2.0.0)"},
      {"declared tag to workspace",
       [](Fixture& fx) { fx.file.Importers["."].Dependencies["a"].Specifier = "latest"; },
       dependencyA + "registry specifier resolves to a workspace"},
      {"published range to workspace",
       [](Fixture& fx) {
         fx.file.Packages["react@18.2.0"].Dependencies["loose-envify"].Resolution = "workspace:packages/a";
       },
       R"(zelk.lock dependency "loose-envify" of "react@18.2.0": registry specifier resolves to a workspace)"},
      {"workspace specifier to registry",
       [](Fixture& fx) { fx.file.Importers["."].Dependencies["react"].Specifier = "workspace:*"; },
       R"(zelk.lock dependency "react" of ".": workspace specifier resolves to a registry package)"},
      {"alias resolves to another package",
       [](Fixture& fx) { fx.file.Importers["."].DevDependencies["pad"].Resolution = "react@18.2.0"; },
       R"(zelk.lock dependency "pad" of ".": resolution names "react" instead of "left-pad")"},
      {"version outside the range",
       [](Fixture& fx) { fx.file.Importers["packages/a"].Dependencies["left-pad"].Specifier = "~1.2.0"; },
       R"(zelk.lock dependency "left-pad" of "packages/a": version "1.3.0" does not satisfy ~1.2.0)"},
  });
}

// Dependencies on local directories, archive files, archive URLs and git
// repositories: each resolves to what its value names, and each source
// package records its members in the form its source has.
Package sourcePackage(std::string source, std::string resolved, std::string commit = "") {
  Package p = snapshot("tool", "1.0.0");
  p.Source = std::move(source);
  p.Resolved = std::move(resolved);
  p.Commit = std::move(commit);
  p.Integrity = "sha512-AAAA";
  return p;
}

// A fixture with one dependency of each source declared by the root and by
// the workspace package, and the local directory libs/x as an importer.
Fixture sourceFixture() {
  Fixture fx = validFixture();
  File& f = fx.file;
  Importer& root = f.Importers["."];
  root.Dependencies["x"] = resolved("file:libs/x", "link:libs/x");
  root.Dependencies["out"] = resolved("link:../out", "link:../out");
  root.Dependencies["self"] = resolved("file:.", "link:.");
  root.Dependencies["file"] = resolved("file:tool-1.0.0.tgz", store(f, sourcePackage("file", "tool-1.0.0.tgz")));
  root.Dependencies["packed"] = resolved("file:../packed", store(f, sourcePackage("directory", "../packed")));
  root.Dependencies["url"] =
      resolved("https://h.example/t.tgz", store(f, sourcePackage("tarball", "https://h.example/t.tgz")));
  root.Dependencies["git"] =
      resolved("git+https://h.example/u/tool.git#v1",
               store(f, sourcePackage("git", "https://h.example/u/tool.git", std::string(40, 'a'))));
  root.Dependencies["hub"] = resolved(
      "u/hub#v1", store(f, sourcePackage("git", "https://github.com/u/hub.git", std::string(40, 'c'))));
  f.Importers["packages/a"].Dependencies["up"] = resolved("../../tool-1.0.0.tgz", root.Dependencies["file"].Resolution);
  f.Importers["libs/x"] = NewImporter();
  return fx;
}

TEST(ValidateTest, Sources) {
  EXPECT_EQ(validationError(sourceFixture().file), "<valid>");
  auto pkgOf = [](Fixture& fx, const char* dep) -> Package& {
    return fx.file.Packages[fx.file.Importers["."].Dependencies[dep].Resolution];
  };
  // Changes a stored source package and stores it again under its new key.
  auto restore = [&](Fixture& fx, const char* dep, const std::function<void(Package&)>& change) {
    Package p = pkgOf(fx, dep);
    fx.file.Packages.erase(fx.file.Importers["."].Dependencies[dep].Resolution);
    change(p);
    fx.file.Importers["."].Dependencies[dep].Resolution = store(fx.file, p);
  };
  const std::string root = R"(zelk.lock dependency )";
  std::vector<Case> cases = {
      {"a local directory inside the root without its importer",
       [](Fixture& fx) { fx.file.Importers.erase("libs/x"); },
       root + R"("x" of "." refers to missing resolution "link:libs/x")"},
      {"an importer nothing links", [](Fixture& fx) { fx.file.Importers["libs/y"] = NewImporter(); },
       R"(zelk.lock importer "libs/y" has no workspace)"},
      {"a link to another directory",
       [](Fixture& fx) { fx.file.Importers["."].Dependencies["out"].Resolution = "link:../other"; },
       root + R"("out" of ".": local directory "link:../out" resolves to "link:../other")"},
      {"an unclean link", [](Fixture& fx) { fx.file.Importers["."].Dependencies["out"].Resolution = "link:./../out"; },
       root + R"("out" of "." refers to missing resolution "link:./../out")"},
      {"a range resolved to a link",
       [](Fixture& fx) { fx.file.Importers["."].Dependencies["react"].Resolution = "link:../out"; },
       root + R"("react" of ".": specifier "^18.0.0" resolves to a local directory)"},
      {"a directory resolved to a package",
       [](Fixture& fx) { fx.file.Importers["."].Dependencies["out"].Resolution = "react@18.2.0"; },
       root + R"("out" of ".": local directory "link:../out" resolves to "react@18.2.0")"},
      {"a link: value resolved to packed files",
       [](Fixture& fx) {
         fx.file.Importers["."].Dependencies["out"].Resolution = fx.file.Importers["."].Dependencies["packed"].Resolution;
       },
       R"("out" of ".": local directory "link:../out" resolves to "tool@1.0.0()"},
      {"packed files from another directory",
       [&](Fixture& fx) { restore(fx, "packed", [](Package& p) { p.Resolved = "../other"; }); },
       root + R"("packed" of ".": specifier "file:../packed" resolves to a package from "../other")"},
      {"packed files of a directory inside the root",
       [&](Fixture& fx) {
         fx.file.Importers["."].Dependencies["packed"].Specifier = "file:packed";
         restore(fx, "packed", [](Package& p) { p.Resolved = "packed"; });
       },
       R"(directory path "packed" is not a clean path out of the project root)"},
      {"a range resolved to a source package",
       [](Fixture& fx) {
         fx.file.Importers["."].Dependencies["react"].Resolution = fx.file.Importers["."].Dependencies["url"].Resolution;
       },
       root + R"("react" of ".": registry specifier resolves to a package of source "tarball")"},
      {"an archive URL resolved to another URL",
       [&](Fixture& fx) { restore(fx, "url", [](Package& p) { p.Resolved = "https://h.example/u.tgz"; }); },
       root + R"("url" of ".": specifier "https://h.example/t.tgz" resolves to a package from "https://h.example/u.tgz")"},
      {"an archive file recorded from another importer's place",
       [](Fixture& fx) { fx.file.Importers["packages/a"].Dependencies["up"].Specifier = "../tool-1.0.0.tgz"; },
       root + R"("up" of "packages/a": specifier "../tool-1.0.0.tgz" resolves to a package from "tool-1.0.0.tgz")"},
      {"an archive file given by an absolute path",
       [&](Fixture& fx) {
         fx.file.Importers["."].Dependencies["file"].Specifier = "file:/tmp/tool.tgz";
         fx.file.Importers["packages/a"].Dependencies.erase("up");
         restore(fx, "file", [](Package& p) { p.Resolved = "/tmp/tool.tgz"; });
       },
       R"(: archive path "/tmp/tool.tgz" is not a clean relative path)"},
      {"a git commit that is not a commit",
       [&](Fixture& fx) { restore(fx, "git", [](Package& p) { p.Commit = "main"; }); }, "commit"},
      {"a git entry from another repository",
       [&](Fixture& fx) { restore(fx, "git", [](Package& p) { p.Resolved = "https://h.example/evil/tool.git"; }); },
       root + R"("git" of ".": specifier "git+https://h.example/u/tool.git#v1" resolves to a package from )"
              R"("https://h.example/evil/tool.git", not from "https://h.example/u/tool.git")"},
      {"a shorthand resolved to another host",
       [&](Fixture& fx) { restore(fx, "hub", [](Package& p) { p.Resolved = "https://h.example/u/hub.git"; }); },
       root + R"("hub" of ".": specifier "u/hub#v1" resolves to a package from "https://h.example/u/hub.git", )"
              R"(not from "https://github.com/u/hub.git")"},
      {"a git entry with credentials names both without them",
       [&](Fixture& fx) {
         fx.file.Importers["."].Dependencies["git"].Specifier = "git+https://me:PASS@h.example/u/tool.git#v1";
         restore(fx, "git", [](Package& p) { p.Resolved = "https://me:PASS@h.example/x.git"; });
       },
       root + R"("git" of ".": specifier "git+https://***@h.example/u/tool.git#v1" resolves to a package from )"
              R"("https://***@h.example/x.git", not from "https://***@h.example/u/tool.git")"},
      {"a commit outside git",
       [&](Fixture& fx) { restore(fx, "url", [](Package& p) { p.Commit = std::string(40, 'b'); }); }, "has a commit"},
      {"an unknown source", [&](Fixture& fx) { restore(fx, "url", [](Package& p) { p.Source = "svn"; }); },
       root + R"("url" of ".": specifier "https://h.example/t.tgz" resolves to a package of source "svn")"},
      {"a sha1 integrity", [&](Fixture& fx) { restore(fx, "url", [](Package& p) { p.Integrity = "sha1-AAAA"; }); },
       "is not one sha512 digest"},
      {"a source package under a registry key",
       [&](Fixture& fx) {
         Package p = pkgOf(fx, "url");
         fx.file.Packages["tool@1.0.0"] = p;
         fx.file.Importers["."].Dependencies["url"].Resolution = "tool@1.0.0";
       },
       R"(zelk.lock package "tool@1.0.0" identity does not match its metadata and resolution context)"},
      {"a published package naming a local path",
       [](Fixture& fx) {
         Package& react = fx.file.Packages["react@18.2.0"];
         react.Dependencies["x"] = resolved("file:../x", "link:../x");
       },
       R"(zelk.lock dependency "x" of "react@18.2.0": a package's dependency names local path "file:../x")"},
  };
  for (const Case& c : cases) {
    Fixture fx = sourceFixture();
    c.mutate(fx);
    std::string got = validationError(fx.file);
    if (c.want.starts_with("zelk.lock")) {
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    }
  }
}

TEST(ValidateTest, GraphContextsFollowNestedLookup) {
  const std::string reactDom = validFixture().reactDom;
  auto addReact183 = [](File& f) { store(f, snapshot("react", "18.3.0")); };
  runCases({
      {"importer provides another version",
       [&](Fixture& fx) {
         addReact183(fx.file);
         fx.file.Importers["."].Dependencies["react"] = resolved("^18.0.0", "react@18.3.0");
       },
       Sprintf("zelk.lock importer \".\" dependency \"react-dom\": package %q resolution-context provider \"react\" is \"react@18.3.0\", want \"react@18.2.0\"",
               reactDom)},
      {"provider absent", [](Fixture& fx) { fx.file.Importers["."].Dependencies.erase("react"); },
       Sprintf("zelk.lock importer \".\" dependency \"react-dom\": package %q requires absent resolution-context provider \"react\"",
               reactDom)},
      {"a nearer level shadows the importer's provider",
       [&](Fixture& fx) {
         addReact183(fx.file);
         Package wrapper = snapshot("wrapper", "1.0.0");
         wrapper.Dependencies["react"] = resolved("^18.3.0", "react@18.3.0");
         wrapper.Dependencies["react-dom"] = resolved("^18.0.0", fx.reactDom);
         fx.file.Importers["."].Dependencies["wrapper"] = resolved("^1.0.0", store(fx.file, wrapper));
       },
       Sprintf("zelk.lock importer \".\" dependency \"wrapper\": package \"wrapper@1.0.0\" dependency \"react-dom\": package %q resolution-context provider \"react\" is \"react@18.3.0\", want \"react@18.2.0\"",
               reactDom)},
      {"a snapshot does not provide for itself",
       [&](Fixture& fx) {
         Package p = fx.file.Packages[fx.reactDom];
         p.Dependencies["react"] = resolved("^18.0.0", "react@18.2.0");
         fx.file.Packages[fx.reactDom] = p;
         fx.file.Importers["."].Dependencies.erase("react");
       },
       Sprintf("zelk.lock importer \".\" dependency \"react-dom\": package %q requires absent resolution-context provider \"react\"",
               reactDom)},
      {"peer context disagrees with the provider",
       [&](Fixture& fx) {
         addReact183(fx.file);
         Package plugin = snapshot("plugin", "1.0.0");
         plugin.PeerDependencies["react"] = "^18.0.0";
         plugin.PeerContext["react"] = "18.2.0";
         fx.file.Importers["packages/a"].Dependencies["react"] = resolved("^18.0.0", "react@18.3.0");
         fx.file.Importers["packages/a"].Dependencies["plugin"] = resolved("^1.0.0", store(fx.file, plugin));
       },
       "zelk.lock importer \"packages/a\" dependency \"plugin\": package \"plugin@1.0.0\" peer-context provider \"react\" is absent or inconsistent"},
      {"workspace providers are described by path and version",
       [&](Fixture& fx) {
         Package p = snapshot("uses-a", "1.0.0");
         p.ResolutionContext["a"] = "workspace:packages/a@1.0.0";
         fx.file.Importers["."].Dependencies["uses-a"] = resolved("^1.0.0", store(fx.file, p));
       },
       "<valid>"},
      {"optional dependencies win over regular ones of the same name",
       [&](Fixture& fx) {
         addReact183(fx.file);
         Importer& root = fx.file.Importers["."];
         root.OptionalDependencies["react"] = resolved("^18.0.0", "react@18.3.0");
       },
       Sprintf("zelk.lock importer \".\" dependency \"react-dom\": package %q resolution-context provider \"react\" is \"react@18.3.0\", want \"react@18.2.0\"",
               reactDom)},
  });
}

// A dependency cycle is descended once per importer and a very long chain
// does not exhaust the stack.
TEST(ValidateTest, CyclesAndLongChains) {
  Fixture fx = validFixture();
  Package a = snapshot("cycle-a", "1.0.0");
  Package b = snapshot("cycle-b", "1.0.0");
  a.Dependencies["cycle-b"] = resolved("1.0.0", "cycle-b@1.0.0");
  b.Dependencies["cycle-a"] = resolved("1.0.0", "cycle-a@1.0.0");
  store(fx.file, a);
  store(fx.file, b);
  fx.file.Importers["."].Dependencies["cycle-a"] = resolved("1.0.0", "cycle-a@1.0.0");
  EXPECT_EQ(validationError(fx.file), "<valid>");

  File chain = New(Settings{"linux", "x64", "", {}, {}});
  chain.Importers["."] = NewImporter();
  chain.Importers["."].Dependencies["p0"] = resolved("1.0.0", "p0@1.0.0");
  const int length = 100000;
  for (int i = 0; i < length; ++i) {
    Package p = snapshot(Sprintf("p%d", i), "1.0.0");
    if (i + 1 < length) p.Dependencies[Sprintf("p%d", i + 1)] = resolved("1.0.0", Sprintf("p%d@1.0.0", i + 1));
    store(chain, p);
  }
  EXPECT_EQ(validationError(chain), "<valid>");
}

}  // namespace
}  // namespace zelk::lockfile
