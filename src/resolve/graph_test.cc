/*
 * Tests resolution of a project's manifests against an in-memory registry into a lockfile. The
 * fixture writes package.json files into a temporary project and registry documents built by
 * `document`. Each check resolves from scratch and inspects importers, packages keyed as
 * name@version with an optional parenthesised peer-context suffix, warnings, or the exact error
 * text. The project files and registry persist across resolves within one test, so later `file`
 * and `add` calls overwrite earlier ones and each check sees the cumulative state. A few tests
 * drive `Resolver` directly when they need a prior lockfile, fixed platform options or a cancelled
 * context.
 */
#include "resolve/internal/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/format.h"
#include "platform/fs.h"
#include "platform/temp.h"
#include "resolve/test_registry.h"

namespace zelk::resolve {
namespace {

using testing::memoryRegistry;

// A document with one entry per version: {"1.0.0", extra members}.
std::string document(std::string_view name, std::vector<std::pair<std::string, std::string>> versions) {
  // The integrity and tarball URL are built from the name and version text, so each version gets a
  // distinct but simple dist entry. For example, document("a", {{"1.0.0", ""}}) yields
  // {"name":"a","versions":{"1.0.0":{"name":"a","version":"1.0.0","dist":{...}}}}.
  std::string out = Sprintf(R"({"name":"%s","versions":{)", name);
  bool first = true;
  for (const auto& [v, extra] : versions) {
    // Every entry but the first is preceded by a comma, keeping the versions object valid JSON.
    if (!first) out += ",";
    first = false;
    // The extra members are spliced in after a comma only when non-empty, so "" adds nothing and
    // "\"os\":[\"darwin\"]" becomes another member beside "dist".
    out += Sprintf(R"("%s":{"name":"%s","version":"%s","dist":{"tarball":"http://registry.test/%s/-/%s.tgz","integrity":"sha512-%s"}%s%s})",
                   v, name, v, name, v, v, extra.empty() ? "" : ",", extra);
  }
  // Closes the versions object, then the document itself.
  return out + "}}";
}

// Each test gets one temporary project and one memory registry, shared by all its resolves.
class Graph : public ::testing::Test {
 protected:
  // A failing ASSERT here returns only from this helper; the calling test keeps running.
  void file(const std::string& path, std::string_view text) { ASSERT_TRUE(dir_.write(path, text)); }

  void add(std::string_view name, std::vector<std::pair<std::string, std::string>> versions) {
    // Replaces any earlier document under that name, so a test can redefine a package between
    // cases.
    reg_.documents[std::string(name)] = document(name, std::move(versions));
  }

  // Keeps only the lockfile from resolveFresh's result; tests that need its Warnings call
  // resolveFresh themselves.
  Result<lockfile::File> resolve() {
    auto got = testing::resolveFresh(reg_, dir_.path());
    if (!got.ok()) return std::move(got).error();
    return std::move(got->File);
  }

  // On success this returns the "<resolved>" marker, so tests can compare error text with
  // EXPECT_EQ and still see a difference when resolution unexpectedly succeeds.
  std::string message() {
    auto got = resolve();
    return got.ok() ? std::string("<resolved>") : got.error().Message();
  }

  testing::tempProject dir_;
  memoryRegistry reg_;
};

// Returns the first package key equal to `base` or starting with `base` plus "(", in map order, or
// "" when none matches. It serves tests that cannot know a context suffix in advance.
std::string keyOf(const lockfile::File& f, std::string_view base) {
  for (const auto& [key, pkg] : f.Packages) {
    if (key.starts_with(std::string(base) + "(") || key == base) return key;
  }
  return "";
}

// The same name in several dependency groups resolves once. Dependencies win over devDependencies,
// and optionalDependencies win over both; losers keep their specifier but get no resolution.
TEST_F(Graph, ShadowedDeclarations) {
  add("a", {{"1.0.0", ""}, {"2.0.0", ""}, {"3.0.0", ""}});
  file("package.json", R"({"name":"root","dependencies":{"a":"^1"},"devDependencies":{"a":"^2"}})");
  auto f = resolve();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  const auto& imp = f->Importers.at(".");
  EXPECT_EQ(imp.Dependencies.at("a").Resolution, "a@1.0.0");
  // The shadowed dev entry is recorded with an empty resolution rather than dropped.
  EXPECT_EQ(imp.DevDependencies.at("a").Resolution, "");
  EXPECT_EQ(imp.DevDependencies.at("a").Skipped, "shadowed");
  EXPECT_EQ(imp.DevDependencies.at("a").Specifier, "^2");

  file("package.json",
       R"({"dependencies":{"a":"^1"},"devDependencies":{"a":"^2"},"optionalDependencies":{"a":"^3"}})");
  f = resolve();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  const auto& all = f->Importers.at(".");
  EXPECT_EQ(all.OptionalDependencies.at("a").Resolution, "a@3.0.0");
  EXPECT_EQ(all.Dependencies.at("a").Skipped, "shadowed");
  EXPECT_EQ(all.DevDependencies.at("a").Skipped, "shadowed");
  EXPECT_EQ(f->Packages.size(), 1u);
}

TEST_F(Graph, OptionalDependencyVerdictsAndFailures) {
  // Every platform's packages are resolved, whatever platform resolves
  // them; only one that no platform runs is left out.
  add("mac", {{"1.0.0", R"("os":["darwin"])"}});
  // "!any" in cpu excludes every cpu, so "never" runs on no platform even though os lists linux.
  add("never", {{"1.0.0", R"("os":["linux"],"cpu":["!any"])"}});
  // "gone" has no registry document, so the memory registry answers 404 for it.
  file("package.json", R"({"name":"root","optionalDependencies":{"gone":"^1","mac":"^1","never":"^1"}})");
  auto f = resolve();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  // A 404 on an optional dependency is recorded as "unavailable" instead of failing.
  EXPECT_EQ(f->Importers.at(".").OptionalDependencies.at("gone").Skipped, "unavailable");
  EXPECT_EQ(f->Importers.at(".").OptionalDependencies.at("mac").Resolution, "mac@1.0.0");
  // mac is locked with its os list whatever platform runs the resolution.
  EXPECT_EQ(f->Packages.at("mac@1.0.0").OS, std::vector<std::string>{"darwin"});
  EXPECT_EQ(f->Importers.at(".").OptionalDependencies.at("never").Skipped, "platform");
  EXPECT_EQ(f->Packages.size(), 1u);

  // A package the registry lacks is named with who depends on it.
  file("package.json", R"({"name":"root","dependencies":{"gone":"^1"}})");
  // As a required dependency, the same 404 becomes an error that names the dependent as "root".
  EXPECT_EQ(message(), "resolve root dependency gone: get registry metadata for gone: registry request "
                       "http://registry.test/gone failed with HTTP 404: not found");
  add("asks", {{"1.0.0", R"("dependencies":{"gone":"^1"})"}});
  file("package.json", R"({"name":"root","dependencies":{"asks":"^1"}})");
  // Below the root, the dependent is named by its name@version.
  EXPECT_EQ(message(), "resolve asks@1.0.0 dependency gone: get registry metadata for gone: registry request "
                       "http://registry.test/gone failed with HTTP 404: not found");
  file("package.json", R"({"name":"root","dependencies":{"never":"^1"}})");
  // A required dependency that no platform can run fails, quoting the cpu list.
  EXPECT_EQ(message(), "resolve root dependency never@1.0.0: incompatible platform: cpu [!any] matches no platform");
  file("package.json", R"({"name":"root","dependencies":{"mac":"^2"}})");
  EXPECT_EQ(message(), "resolve root dependency mac: no version of mac satisfies ^2");

  // A registry that cannot answer right now says nothing about the package.
  for (int status : {401, 403, 429, 500, 503}) {
    add("flaky", {{"1.0.0", ""}});
    reg_.failOnce["flaky"] = status;
    file("package.json", R"({"name":"root","optionalDependencies":{"flaky":"^1"}})");
    EXPECT_EQ(message(), Sprintf("get registry metadata for flaky: registry request http://registry.test/flaky failed with HTTP %d: registry rejected the request",
                                 status));
  }
}

// A transient failure anywhere under an optional dependency fails the whole resolution instead of
// skipping the optional branch.
TEST_F(Graph, TransientFailuresBelowAnOptionalDependencyEndTheResolution) {
  add("x", {{"1.0.0", R"("dependencies":{"y":"^1"})"}});
  add("y", {{"1.0.0", ""}});
  file("package.json", R"({"name":"root","optionalDependencies":{"x":"^1"}})");
  // Only the next metadata request for y fails; x itself is fetched normally.
  reg_.failOnce["y"] = 503;
  EXPECT_EQ(message(), "get registry metadata for y: registry request http://registry.test/y failed with HTTP 503: registry rejected the request");
  auto f = resolve();  // the failure passed: the next run resolves x
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->Importers.at(".").OptionalDependencies.at("x").Resolution, "x@1.0.0");

  // The same below a package's optional dependency, seen first by the peer
  // needs of its parent.
  add("p", {{"1.0.0", R"("optionalDependencies":{"x":"^1"})"}});
  file("package.json", R"({"name":"root","dependencies":{"p":"^1"}})");
  reg_.failOnce["y"] = 500;
  EXPECT_EQ(message(), "get registry metadata for y: registry request http://registry.test/y failed with HTTP 500: registry rejected the request");
  f = resolve();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  // Once y answers, p's optional x resolves normally.
  EXPECT_EQ(f->Packages.at("p@1.0.0").OptionalDependencies.at("x").Resolution, "x@1.0.0");
}

// A package with peers gets one lockfile key per distinct set of providers. Importers that provide
// the same versions share a key.
TEST_F(Graph, PeerContextsMakeIdentities) {
  add("a", {{"1.0.0", R"("peerDependencies":{"b":"^1"})"}});
  add("b", {{"1.5.0", ""}, {"1.6.0", ""}});
  file("package.json", R"({"name":"root","dependencies":{"a":"1.0.0","b":"1.5.0"}})");
  // These manifests are inert until the root lists them as workspaces.
  file("w/package.json", R"({"name":"w","dependencies":{"a":"1.0.0","b":"1.6.0"}})");
  file("v/package.json", R"({"name":"v","dependencies":{"a":"1.0.0","b":"1.5.0"}})");
  auto f = resolve();
  ASSERT_TRUE(f.ok()) << f.error().Message();  // no workspaces yet: only the root
  std::string key = "a@1.0.0(3bc7bb6b8793df5c7eec2e3d93d2bfefca35a0d0422cd07aa7628b887e777c85)";
  ASSERT_TRUE(f->Packages.contains(key));
  const auto& a = f->Packages.at(key);
  // PeerContext maps peer names to versions, while ResolutionContext maps them to provider package
  // keys.
  EXPECT_EQ(a.PeerContext, (lockfile::Dict<std::string>{{"b", "1.5.0"}}));
  EXPECT_EQ(a.ResolutionContext, (lockfile::Dict<std::string>{{"b", "b@1.5.0"}}));
  EXPECT_EQ(a.PeerDependencies.at("b"), "^1");

  file("package.json", R"({"name":"root","workspaces":["w","v"]})");
  f = resolve();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->Importers.at("v").Dependencies.at("a").Resolution, key);
  EXPECT_EQ(f->Importers.at("w").Dependencies.at("a").Resolution,
            "a@1.0.0(80e6150b39e41f9ff29a4df733572b34b477539d2bf9751d968c9d821e6ae1ff)");
  EXPECT_EQ(f->Packages.size(), 4u);  // a twice, b twice
  EXPECT_EQ(f->Workspaces.at("w").Name, "w");
  // A workspace manifest without a version is recorded with an empty Version.
  EXPECT_EQ(f->Workspaces.at("w").Version, "");
}

// a declares no peers, but its dependency c peers on b, so a's identity must still carry b's
// provider.
TEST_F(Graph, PeerNeedsPropagateUpward) {
  add("a", {{"1.0.0", R"("dependencies":{"c":"^1"})"}});
  add("c", {{"1.0.0", R"("peerDependencies":{"b":"^1"})"}});
  add("b", {{"1.5.0", ""}});
  file("package.json", R"({"dependencies":{"a":"^1","b":"^1"}})");
  auto f = resolve();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  std::string key = "a@1.0.0(3bc7bb6b8793df5c7eec2e3d93d2bfefca35a0d0422cd07aa7628b887e777c85)";
  ASSERT_TRUE(f->Packages.contains(key)) << keyOf(*f, "a@1.0.0");
  // PeerContext lists only a's own declared peers, which here are none, yet the key still carries
  // the suffix.
  EXPECT_TRUE(f->Packages.at(key).PeerContext.empty());
  EXPECT_EQ(f->Packages.at(key).Dependencies.at("c").Resolution,
            "c@1.0.0(3bc7bb6b8793df5c7eec2e3d93d2bfefca35a0d0422cd07aa7628b887e777c85)");
}

// Covers peers that are provided, missing, out of range, aliased, unreadable but optional, and
// chained through other peers.
TEST_F(Graph, PeersMissingOrOutsideTheirRange) {
  add("a", {{"1.0.0", R"("peerDependencies":{"b":"^1","o":"^1"},"peerDependenciesMeta":{"o":{"optional":true}})"}});
  add("b", {{"1.5.0", ""}, {"1.9.0", ""}, {"2.0.0", ""}});
  add("o", {{"1.0.0", ""}});
  // An alias peer, a trailing blank, and a peer that no reader understands
  // but that is optional.
  add("alias", {{"1.0.0", R"("peerDependencies":{"b":"npm:b@^1 ","g":"github:x/y"},"peerDependenciesMeta":{"g":{"optional":true}})"}});
  // Asks for b within 1.5, and for c, which in turn asks for d.
  add("narrow", {{"1.0.0", R"("peerDependencies":{"b":">=1.0.0 <1.6.0","c":"^1"})"}});
  add("c", {{"1.0.0", R"("peerDependencies":{"d":"latest"})"}});
  add("d", {{"1.0.0", ""}, {"3.0.0", ""}});
  // Inserting at index 1 puts dist-tags right after the opening brace, so "latest" names 1.0.0
  // although 3.0.0 exists.
  reg_.documents["d"].insert(1, R"("dist-tags":{"latest":"1.0.0"},)");
  add("x", {{"1.0.0", R"("dependencies":{"a":"^1"})"}});
  // "nowhere" has no registry document, so this peer cannot be satisfied at all.
  add("lost", {{"1.0.0", R"("peerDependencies":{"nowhere":"^1"})"}});
  // opt's optional peer range <1.6.0 narrows b without asking for it to be installed.
  add("opt", {{"1.0.0", R"("peerDependencies":{"b":"<1.6.0"},"peerDependenciesMeta":{"b":{"optional":true}})"}});
  // never's optional peer ^2 cannot be met together with a's required ^1.
  add("never", {{"1.0.0", R"("peerDependencies":{"b":"^2"},"peerDependenciesMeta":{"b":{"optional":true}})"}});

  // Each case gives a root manifest, the expected auto-installed peers as space-separated name=key
  // pairs, and the expected warnings joined by newlines.
  struct Case {
    std::string manifest, auto_, warnings;  // auto_: the root's installed peers as name=key
  } cases[] = {
      // Provided: no warning, nothing installed.
      {R"({"dependencies":{"a":"^1","b":"^1"}})", "", ""},
      // Missing: the highest version in range is installed beside a.
      {R"({"dependencies":{"a":"^1"}})", "b=b@1.9.0", ""},
      // Outside the range: kept, with a warning.
      {R"({"dependencies":{"a":"^1","b":"^2"}})", "", "a@1.0.0 wants peer b@^1; b@2.0.0 is installed"},
      {R"({"dependencies":{"alias":"^1","b":"^2"}})", "",
       "alias@1.0.0 optional peer g: unsupported specifier \"github:x/y\"; skipped\n"
       "alias@1.0.0 wants peer b@npm:b@^1 ; b@2.0.0 is installed"},
      // Two ranges: the highest version in both; the chain c -> d (by its
      // dist-tag) is installed too.
      {R"({"dependencies":{"a":"^1","narrow":"^1"}})", "b=b@1.5.0 c=c@1.0.0(9e9d5b4b) d=d@1.0.0", ""},
      // An optional peer installs nothing but has its range heard; one that
      // no version can meet along with the required ranges gives way.
      {R"({"dependencies":{"a":"^1","opt":"^1"}})", "b=b@1.5.0", ""},
      {R"({"dependencies":{"a":"^1","never":"^1"}})", "b=b@1.9.0", "never@1.0.0 wants peer b@^2; b@1.9.0 is installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    file("package.json", c.manifest);
    // This calls resolveFresh directly because the check needs Warnings, which resolve() drops.
    auto got = testing::resolveFresh(reg_, dir_.path());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    std::string installed;
    for (const auto& [name, dep] : got->File.Importers.at(".").AutoInstalledPeers) {
      std::string key = dep.Resolution;
      if (size_t open = key.find('('); open != std::string::npos) key = key.substr(0, open + 9) + ")";
      installed += (installed.empty() ? "" : " ") + name + "=" + key;
    }
    EXPECT_EQ(installed, c.auto_);
    std::string warnings;
    // Warnings are joined by newlines in the order reported, matching the case strings.
    for (const std::string& w : got->Warnings) warnings += (warnings.empty() ? "" : "\n") + w;
    EXPECT_EQ(warnings, c.warnings);
    // Every result must still validate, including those with warnings or auto-installed peers.
    EXPECT_TRUE(lockfile::Validate(got->File).ok());
  }

  // Below a package, the missing peer is installed beside the package that
  // asks for it, not above: x's identity does not name it.
  file("package.json", R"({"dependencies":{"x":"^1"}})");
  auto f = resolve();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  // x declares no peers and nothing below it depends on a provider above it, so its key has no
  // suffix.
  const lockfile::Package& x = f->Packages.at("x@1.0.0");
  // The missing b is installed beside x, taking the highest ^1 version, with a's specifier
  // recorded.
  EXPECT_EQ(x.AutoInstalledPeers.at("b").Resolution, "b@1.9.0");
  EXPECT_EQ(x.AutoInstalledPeers.at("b").Specifier, "^1");
  // The a under x takes the b installed beside x as its provider.
  EXPECT_EQ(f->Packages.at(x.Dependencies.at("a").Resolution).PeerContext,
            (lockfile::Dict<std::string>{{"b", "1.9.0"}}));
  EXPECT_TRUE(f->Importers.at(".").AutoInstalledPeers.empty());

  // A peer that exists nowhere still fails, and an importer's own peers are
  // recorded, never resolved.
  file("package.json", R"({"dependencies":{"lost":"^1"}})");
  // A required peer with no registry document fails instead of being auto-installed.
  EXPECT_EQ(message(), "peer dependency missing: lost@1.0.0 requires nowhere@^1");
  file("package.json", R"({"peerDependencies":{"nothing":"^9"}})");
  f = resolve();
  ASSERT_TRUE(f.ok());
  // The root's own peer is recorded with its specifier; no version of "nothing" is fetched or
  // resolved.
  EXPECT_EQ(f->Importers.at(".").PeerDependencies.at("nothing").Specifier, "^9");
}

// Every locked package as name@version, sorted, contexts left out.
std::string lockedVersions(const lockfile::File& f) {
  std::set<std::string> all;
  for (const auto& [key, pkg] : f.Packages) all.insert(pkg.Name + "@" + pkg.Version);
  std::string out;
  for (const std::string& v : all) out += (out.empty() ? "" : " ") + v;
  return out;
}

// When a provider and a dependent share a manifest, versions are picked so peers fit, preferring
// the highest that works, and warning only when nothing fits.
TEST_F(Graph, PeersChooseTheVersionsThatFit) {
  // This is typedoc 0.25.13's typescript range: any 4.6 to 5.4 minor, which admits 5.4.5 but not
  // 5.9.3.
  std::string upTo54 = "4.6.x || 4.7.x || 4.8.x || 4.9.x || 5.0.x || 5.1.x || 5.2.x || 5.3.x || 5.4.x";
  add("typescript", {{"4.9.5", ""}, {"5.4.5", ""}, {"5.9.3", ""}, {"6.0.2", ""}});
  add("typedoc", {{"0.25.13", Sprintf(R"("peerDependencies":{"typescript":"%s"})", upTo54)},
                  {"0.28.14", R"("peerDependencies":{"typescript":"5.0.x || 5.4.x || 5.9.x"})"}});
  // The typescript peer is optional: present, it must still fit.
  auto lint = [](std::string_view least) {
    return Sprintf(R"("peerDependencies":{"eslint":">=8.57.0","typescript":">=%s"},"peerDependenciesMeta":{"typescript":{"optional":true}})",
                   least);
  };
  // 1.6.26 runs on no platform; 1.6.27 accepts typescript 5; 1.6.28 needs typescript 6.
  add("@vitest/eslint-plugin", {{"1.6.26", lint("5.0.0") + R"(,"os":["!any"])"},
                                {"1.6.27", lint("5.0.0")},
                                {"1.6.28", lint("6.0.0")}});
  add("eslint", {{"8.57.0", ""}, {"9.0.0", ""}});
  // Below a package: the same choices among its own dependencies, and
  // against the providers above it.
  add("docs-kit", {{"1.0.0", R"("dependencies":{"typedoc":"0.25.13","typescript":"^5.0.0"})"}});
  add("lint-kit", {{"1.0.0", R"("dependencies":{"@vitest/eslint-plugin":"^1.6.0"})"}});
  // plug's older version would need a provider (of "host") that kit's
  // identity does not name: kit's plug stays at its newest.
  add("plug", {{"1.0.0", R"("peerDependencies":{"typescript":"^5"},"dependencies":{"hosted":"^1"})"},
               {"1.1.0", R"("peerDependencies":{"typescript":">=6"})"}});
  add("hosted", {{"1.0.0", R"("peerDependencies":{"host":"^1"},"peerDependenciesMeta":{"host":{"optional":true}})"}});
  add("kit", {{"1.0.0", R"("dependencies":{"plug":"^1"})"}});

  struct Case {
    std::string dependencies, versions, warnings;
    std::string unused = "";  // documents fetched for no locked package
  } cases[] = {
      // The provider beside the package takes the highest version its peer admits.
      {R"("typedoc":"0.25.13","typescript":"^5.0.0")", "typedoc@0.25.13 typescript@5.4.5", ""},
      {R"("typedoc":"^0.25.0 || ^0.28.0","typescript":"^5.0.0 || ^6.0.0")", "typedoc@0.28.14 typescript@5.9.3", ""},
      // The package takes the highest version whose peers the providers
      // meet; one that no platform runs is passed over.
      {R"("@vitest/eslint-plugin":"^1.6.0","eslint":"^9","typescript":"^5.0.0")",
       "@vitest/eslint-plugin@1.6.27 eslint@9.0.0 typescript@5.9.3", ""},
      {R"("@vitest/eslint-plugin":"<1.6.27 || 1.6.28","eslint":"^9","typescript":"^5.0.0")",
       "@vitest/eslint-plugin@1.6.28 eslint@9.0.0 typescript@5.9.3",
       "@vitest/eslint-plugin@1.6.28 wants peer typescript@>=6.0.0; typescript@5.9.3 is installed"},
      // An optional peer that nothing provides asks for nothing.
      {R"("@vitest/eslint-plugin":"^1.6.0","eslint":"^9")", "@vitest/eslint-plugin@1.6.28 eslint@9.0.0", ""},
      // No version fits: the highest stays, with the warning.
      {R"("typedoc":"0.25.13","typescript":"^5.9.0")", "typedoc@0.25.13 typescript@5.9.3",
       "typedoc@0.25.13 wants peer typescript@" + upTo54 + "; typescript@5.9.3 is installed"},
      {R"("docs-kit":"^1")", "docs-kit@1.0.0 typedoc@0.25.13 typescript@5.4.5", ""},
      {R"("lint-kit":"^1","eslint":"^9","typescript":"^5.0.0")",
       "@vitest/eslint-plugin@1.6.27 eslint@9.0.0 lint-kit@1.0.0 typescript@5.9.3", ""},
      {R"("plug":"^1","typescript":"^5.0.0")", "hosted@1.0.0 plug@1.0.0 typescript@5.9.3", ""},
      {R"("kit":"^1","typescript":"^5.0.0")", "kit@1.0.0 plug@1.1.0 typescript@5.9.3",
       "plug@1.1.0 wants peer typescript@>=6; typescript@5.9.3 is installed", "hosted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dependencies);
    file("package.json", R"({"name":"root","dependencies":{)" + c.dependencies + "}}");
    // Clears the fetch counts so the unused check sees only this case's requests.
    reg_.requests.clear();
    auto got = testing::resolveFresh(reg_, dir_.path());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(lockedVersions(got->File), c.versions);
    std::string warnings;
    for (const std::string& w : got->Warnings) warnings += (warnings.empty() ? "" : "\n") + w;
    EXPECT_EQ(warnings, c.warnings);
    std::string unused;
    for (const auto& [name, count] : reg_.requests) {
      bool locked = std::any_of(got->File.Packages.begin(), got->File.Packages.end(),
                                [&](const auto& entry) { return entry.second.Name == name; });
      if (!locked) unused += (unused.empty() ? "" : " ") + name;
    }
    EXPECT_EQ(unused, c.unused);
    // Every case's lockfile, including those with warnings, must validate.
    EXPECT_TRUE(lockfile::Validate(got->File).ok());
  }
}

// With a previous lockfile, versions already locked are kept even if a newly added peer would
// prefer others; a warning is reported instead.
TEST_F(Graph, LockedVersionsStayThoughPeersWouldMoveThem) {
  add("typescript", {{"5.4.5", ""}, {"5.9.3", ""}});
  add("typedoc", {{"0.25.13", R"("peerDependencies":{"typescript":"5.0.x || 5.4.x"})"}});
  add("plugin",
      {{"1.0.0", R"("peerDependencies":{"typescript":"^5"})"}, {"1.1.0", R"("peerDependencies":{"typescript":">=6"})"}});
  // Uses the resolver directly so the second run can be handed the first run's lockfile.
  Resolver r(reg_);
  Options o;
  // Fixes the platform so both runs judge platform fields the same way.
  o.OS = "linux";
  o.CPU = "x64";
  o.Libc = "glibc";
  file("package.json", R"({"dependencies":{"plugin":"^1","typescript":"^5"}})");
  // An empty list means no previous lockfile, so this run chooses freely.
  auto first = r.Resolve(Context(), *testing::projectAt(dir_.path()), {}, o);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(lockedVersions(first->File), "plugin@1.0.0 typescript@5.9.3");
  // typedoc is new; typescript and plugin keep what the lockfile holds.
  file("package.json", R"({"dependencies":{"plugin":"^1","typedoc":"0.25.13","typescript":"^5"}})");
  // The first lockfile is passed as prior state for the second run.
  auto added = r.Resolve(Context(), *testing::projectAt(dir_.path()), {&first->File}, o);
  ASSERT_TRUE(added.ok()) << added.error().Message();
  // A fresh resolve would move typescript to 5.4.5 to fit typedoc; here 5.9.3 stays locked.
  EXPECT_EQ(lockedVersions(added->File), "plugin@1.0.0 typedoc@0.25.13 typescript@5.9.3");
  EXPECT_EQ(added->Warnings,
            std::vector<std::string>{"typedoc@0.25.13 wants peer typescript@5.0.x || 5.4.x; typescript@5.9.3 is installed"});
}

// Covers a dependency cycle, an empty specifier and an npm: alias among registry dependencies,
// plus the rejection of workspace: below the registry.
TEST_F(Graph, CyclesAndRegistryDependencyForms) {
  add("a", {{"1.0.0", R"("dependencies":{"b":"^1"})"}});
  // b points back to a, takes c with an empty specifier, and names a again under the alias d.
  add("b", {{"1.0.0", R"("dependencies":{"a":"^1","c":"","d":"npm:a@^1"})"}});
  add("c", {{"1.0.0", ""}});
  file("package.json", R"({"dependencies":{"a":"^1"}})");
  auto f = resolve();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->Packages.at("b@1.0.0").Dependencies.at("a").Resolution, "a@1.0.0");
  EXPECT_EQ(f->Packages.at("b@1.0.0").Dependencies.at("c").Resolution, "c@1.0.0");
  // An empty specifier is recorded as "*".
  EXPECT_EQ(f->Packages.at("b@1.0.0").Dependencies.at("c").Specifier, "*");
  // The alias entry records the real package name in Alias and resolves to that package's key.
  EXPECT_EQ(f->Packages.at("b@1.0.0").Dependencies.at("d").Alias, "a");
  EXPECT_EQ(f->Packages.at("b@1.0.0").Dependencies.at("d").Resolution, "a@1.0.0");
  EXPECT_TRUE(lockfile::Validate(*f).ok());

  add("w", {{"1.0.0", R"("dependencies":{"x":"workspace:*"})"}});
  file("package.json", R"({"dependencies":{"w":"^1"}})");
  // A registry package that uses workspace: is an error naming the package and the dependency.
  EXPECT_EQ(message(), "w@1.0.0 registry dependency x uses unsupported specifier \"workspace:*\"");
}

// A peer found inside a cycle must reach every member of the cycle, not just those on the path
// that first saw it.
TEST_F(Graph, CyclesCarryPeerNeedsToEveryMember) {
  // a -> b -> c -> a, and c has the peer p: all three need p.
  add("a", {{"1.0.0", R"("dependencies":{"b":"^1"})"}});
  add("b", {{"1.0.0", R"("dependencies":{"c":"^1"})"}});
  add("c", {{"1.0.0", R"("dependencies":{"a":"^1"},"peerDependencies":{"p":"^1"})"}});
  add("p", {{"1.0.0", ""}});
  file("package.json", R"({"dependencies":{"a":"^1","p":"^1"}})");
  auto f = resolve();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  std::string digest = "(" + lockfile::PackageID("", "", {{"p", "p@1.0.0"}}).substr(2);
  for (std::string_view name : {"a", "b", "c"}) {
    EXPECT_TRUE(f->Packages.contains(std::string(name) + "@1.0.0" + digest)) << name;
  }
  // The three cycle members plus p itself.
  EXPECT_EQ(f->Packages.size(), 4u);
}

// A failing optional dependency is removed with everything resolved for it, including anything it
// would have provided.
TEST_F(Graph, OptionalSubtreeThatCannotResolveIsRolledBack) {
  // x brings z, which would provide the peer of s; x's own dependency
  // "missing" does not exist, so x goes, with everything built for it.
  add("x", {{"1.0.0", R"("dependencies":{"z":"^1","missing":"^1"})"}});
  add("z", {{"1.0.0", ""}});
  // s's optional peer on x would be met by x if x stayed.
  add("s", {{"1.0.0", R"("peerDependencies":{"x":"^1"},"peerDependenciesMeta":{"x":{"optional":true}})"}});
  file("package.json", R"({"dependencies":{"s":"^1"},"optionalDependencies":{"x":"^1"}})");
  auto f = resolve();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  // Failing "missing" makes x unavailable, not an error, because x is optional.
  EXPECT_EQ(f->Importers.at(".").OptionalDependencies.at("x").Skipped, "unavailable");
  EXPECT_EQ(f->Importers.at(".").OptionalDependencies.at("x").Resolution, "");
  // With x rolled back, s has no provider and its key has no suffix.
  EXPECT_EQ(f->Importers.at(".").Dependencies.at("s").Resolution, "s@1.0.0");  // x provides nothing
  // z was resolved only for x, so it goes too; only s remains.
  EXPECT_EQ(f->Packages.size(), 1u);
  EXPECT_TRUE(lockfile::Validate(*f).ok());

  // An optional dependency whose specifier no one can read is recorded as such.
  add("o", {{"1.0.0", R"("optionalDependencies":{"fsevents":"pipobscure/fsevents#7dcdf9f"})"}});
  file("package.json", R"({"dependencies":{"o":"^1"}})");
  f = resolve();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  const auto& skipped = f->Packages.at("o@1.0.0").OptionalDependencies.at("fsevents");
  EXPECT_EQ(skipped.Specifier, "pipobscure/fsevents#7dcdf9f");
  // The unreadable optional specifier is kept as written and marked unavailable.
  EXPECT_EQ(skipped.Skipped, "unavailable");
  EXPECT_TRUE(lockfile::Validate(*f).ok());
}

// Checks peers declared by workspace packages against providers in the workspace that depends on
// them.
TEST_F(Graph, WorkspacePeers) {
  add("react", {{"18.3.1", ""}});
  file("package.json", R"({"name":"root","workspaces":["packages/*"]})");
  // app takes lib from the workspace and react from the registry, so app provides react to lib.
  file("packages/app/package.json", R"({"name":"app","dependencies":{"lib":"workspace:*","react":"^18"}})");
  file("packages/lib/package.json",
       R"({"name":"lib","version":"1.0.0","peerDependencies":{"react":"^18","opt":"^1"},"peerDependenciesMeta":{"opt":{"optional":true}}})");
  auto f = resolve();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  // A workspace dependency resolves to "workspace:" plus the workspace's directory.
  EXPECT_EQ(f->Importers.at("packages/app").Dependencies.at("lib").Resolution, "workspace:packages/lib");

  // Each case gives lib's manifest, an optional replacement for app's manifest, and the expected
  // error. An empty error means any failure is accepted.
  struct Case {
    std::string lib, app, want;
  } cases[] = {
      {R"({"name":"lib","version":"1.0.0","peerDependencies":{"react":"npm:react@^18"}})", "",
       "workspace lib has unsupported peer dependency react@npm:react@^18"},
      {R"({"name":"lib","version":"1.0.0","peerDependencies":{"react":"^17"}})", "",
       "peer dependency conflict: workspace lib@1.0.0 requires react@^17 but provider is 18.3.1"},
      {R"({"name":"lib","version":"1.0.0","peerDependencies":{"zz":"^1"}})", "",
       "peer dependency missing: workspace lib@1.0.0 requires zz@^1"},
      {R"({"name":"lib","version":"1.0.0"})", R"({"name":"app","dependencies":{"other":"workspace:*"}})", ""},
  };
  for (const Case& c : cases) {
    file("packages/lib/package.json", c.lib);
    // An empty app keeps the manifest from the previous case.
    if (!c.app.empty()) file("packages/app/package.json", c.app);
    std::string got = message();
    if (c.want.empty()) {
      EXPECT_NE(got, "<resolved>");  // discovery itself refuses a missing workspace
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // A peer on a local workspace that the dependent takes from the registry,
  // the local version being out of its range.
  file("packages/app/package.json", R"({"name":"app","dependencies":{"lib":"workspace:*","react":"^18"}})");
  // Adds a local react whose 17.0.0 is outside the registry react that app actually uses.
  file("packages/react/package.json", R"({"name":"react","version":"17.0.0"})");
  // lib's peer names the local workspace react.
  file("packages/lib/package.json", R"({"name":"lib","version":"1.0.0","peerDependencies":{"react":"workspace:*"}})");
  // The provider is the registry 18.3.1, not the workspace lib asked for, so this is a conflict.
  EXPECT_EQ(message(),
            "peer dependency conflict: workspace lib@1.0.0 requires local workspace react@workspace:* but provider is registry version 18.3.1");
  // With app now taking react from the workspace too, the provider matches and resolution
  // succeeds.
  file("packages/app/package.json", R"({"name":"app","dependencies":{"lib":"workspace:*","react":"workspace:*"}})");
  f = resolve();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->Importers.at("packages/app").Dependencies.at("react").Resolution, "workspace:packages/react");
}

// Package keys recomputed from a parsed lockfile must equal the keys the resolver wrote.
TEST_F(Graph, KeysAgreeWithTheLockfileAfterARoundTrip) {
  add("a", {{"1.0.0", R"("peerDependencies":{"b":"^1"},"dependencies":{"c":"^1"})"}});
  add("b", {{"1.5.0", ""}});
  add("c", {{"1.0.0", R"("peerDependencies":{"b":"^1","w":"^1"})"}});
  // The root provides b and the workspace w, both named as peers by c.
  file("package.json", R"({"workspaces":["w"],"dependencies":{"a":"^1","b":"^1","w":"workspace:^"}})");
  file("w/package.json", R"({"name":"w","version":"1.2.0"})");
  auto f = resolve();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  auto bytes = lockfile::Marshal(*f);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  auto back = lockfile::Parse(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Only a, b and c are locked; w is a workspace, not a package.
  EXPECT_EQ(back->Packages.size(), 3u);
  // Each key, rebuilt from the parsed package alone, must match, so nothing that feeds the key is
  // lost in Marshal and Parse.
  for (const auto& [key, pkg] : back->Packages) EXPECT_EQ(lockfile::detail::expectedPackageID(pkg), key);
  // A workspace provider appears in the context as "workspace:" plus name@version.
  EXPECT_EQ(back->Packages.at(keyOf(*back, "c@1.0.0")).ResolutionContext,
            (lockfile::Dict<std::string>{{"b", "b@1.5.0"}, {"w", "workspace:w@1.2.0"}}));
}

// Every key's resolution context must name exactly the peers found anywhere in its reachable
// subgraph.
TEST_F(Graph, KeysNameTheProvidersOfEveryPeerBelow) {
  // Every peer name of the synthetic registry but "absent" has a provider at
  // every place, so a package's resolution context must name exactly the
  // peers of everything reachable from it in the written graph.
  reg_ = testing::syntheticRegistry(400);
  file("package.json", testing::syntheticManifest());
  auto f = resolve();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_GT(f->Packages.size(), 400u);
  for (const auto& [key, pkg] : f->Packages) {
    // Depth-first walk from this package over resolved edges, with `seen` preventing revisits
    // around cycles.
    std::set<std::string> seen{key}, peers;
    std::vector<std::string> todo{key};
    while (!todo.empty()) {
      const lockfile::Package& at = f->Packages.at(todo.back());
      todo.pop_back();
      // Every peer met is collected except "absent", which has no provider.
      for (const auto& [name, range] : at.PeerDependencies) {
        if (name != "absent") peers.insert(name);
      }
      // Edges through both dependency groups are followed, while entries with an empty resolution,
      // such as skipped ones, are not.
      for (const auto* deps : {&at.Dependencies, &at.OptionalDependencies}) {
        for (const auto& [name, dep] : *deps) {
          if (!dep.Resolution.empty() && seen.insert(dep.Resolution).second) todo.push_back(dep.Resolution);
        }
      }
    }
    std::set<std::string> context;
    for (const auto& [name, provider] : pkg.ResolutionContext) context.insert(name);
    // The context's names must equal the collected peer names exactly: no more and no fewer.
    EXPECT_EQ(context, peers) << key;
  }
  EXPECT_TRUE(lockfile::Validate(*f).ok());
}

// A context cancelled before Resolve must yield Canceled, even when the only dependency is
// optional and a failure might otherwise be recorded as unavailable.
TEST_F(Graph, CancellationEndsTheResolution) {
  add("a", {{"1.0.0", ""}});
  file("package.json", R"({"optionalDependencies":{"a":"^1"}})");
  Resolver r(reg_);
  Options o;
  Context ctx;
  ctx.Cancel();
  auto got = r.Resolve(ctx, *testing::projectAt(dir_.path()), {}, o);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), Canceled()));
}

// When a version was published, as registries write it: hours before now.
std::string hoursAgo(int hours) {
  return FormatPublishTime(std::chrono::system_clock::now() - std::chrono::hours(hours));
}

// minimumReleaseAge skips versions published too recently, with exclusions by name or
// name@version, and applies the same rule to dist-tags.
TEST_F(Graph, MinimumReleaseAgePassesOverRecentVersions) {
  // The full document: a "time" member beside the versions.
  std::string full = document("a", {{"1.0.0", ""}, {"1.1.0", ""}, {"2.0.0", ""}, {"3.0.0", ""}});
  // Captured once so the expected error text can quote the exact publish time.
  std::string recent = hoursAgo(1);
  // The "time" member goes before "versions": 1.0.0 is 30 days old, 1.1.0 48 hours, 2.0.0 one
  // hour, and 3.0.0 has no time entry. "latest" names 2.0.0.
  full.insert(full.find(R"("versions")"),
              Sprintf(R"("dist-tags":{"latest":"2.0.0"},"time":{"created":"%s","1.0.0":"%s","1.1.0":"%s","2.0.0":"%s"},)",
                      hoursAgo(24 * 30), hoursAgo(24 * 30), hoursAgo(48), recent));
  reg_.documents["a"] = full;
  // A dist-tag is written only by published packages.
  std::string b = document("b", {{"1.0.0", R"("dependencies":{"a":"latest"})"}});
  b.insert(b.find(R"("versions")"), Sprintf(R"("time":{"1.0.0":"%s"},)", hoursAgo(24 * 30)));
  reg_.documents["b"] = b;
  // A plain number string "1" appears as "1m" in the error, and the number 30 admits a version one
  // hour old, while "90m" rejects it.
  struct Case {
    std::string settings;  // the "zelk" member; empty: none
    std::string wanted;
    std::string resolution;  // or the error
  } cases[] = {
      {"", "^1", "a@1.1.0"},
      {R"({"minimumReleaseAge":"7d"})", "^1", "a@1.0.0"},
      {R"({"minimumReleaseAge":"36h"})", "^1", "a@1.1.0"},
      {R"({"minimumReleaseAge":"7d"})", "^2",
       "resolve root dependency a: no version of a satisfies ^2 older than 7d (newest: 2.0.0 published " + recent + ")"},
      // A version the document gives no time for is never old enough.
      {R"({"minimumReleaseAge":"1"})", "^3",
       "resolve root dependency a: no version of a satisfies ^3 older than 1m (newest: 3.0.0 published at an unknown time)"},
      {R"({"minimumReleaseAge":30})", "^2", "a@2.0.0"},
      {R"({"minimumReleaseAge":"90m"})", "^2",
       "resolve root dependency a: no version of a satisfies ^2 older than 90m (newest: 2.0.0 published " + recent + ")"},
      {R"({"minimumReleaseAge":"7d","minimumReleaseAgeExclude":["a"]})", "^2", "a@2.0.0"},
      {R"({"minimumReleaseAge":"7d","minimumReleaseAgeExclude":["a@1.1.0"]})", "^1", "a@1.1.0"},
      {R"({"minimumReleaseAge":"7d","minimumReleaseAgeExclude":["a@2.0.0","b"]})", "^1", "a@1.0.0"},
      // A dist-tag naming a version too recent gives way to the newest old
      // enough version at or below it.
      {R"({"minimumReleaseAge":"7d"})", "latest", "a@1.0.0"},
      {R"({"minimumReleaseAge":"36h"})", "latest", "a@1.1.0"},
      {R"({"minimumReleaseAge":"36h","minimumReleaseAgeExclude":["a@2.0.0"]})", "latest", "a@2.0.0"},
      {R"({"minimumReleaseAge":"100000d","minimumReleaseAgeExclude":["b"]})", "latest",
       "no version of a satisfies latest older than 100000d (newest: 2.0.0 published " + recent + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings + " " + c.wanted);
    // Settings go under the root manifest's "zelk" member; an empty case adds no member.
    std::string settings = c.settings.empty() ? "" : R"(,"zelk":)" + c.settings;
    bool tag = c.wanted == "latest";
    std::string dependency = tag ? R"("b":"1.0.0")" : Sprintf(R"("a":"%s")", c.wanted);
    file("package.json", Sprintf(R"({"name":"root","dependencies":{%s}%s})", dependency, settings));
    auto f = resolve();
    // An expectation that is not an a@ key is an error message. It is matched as a suffix because,
    // in tag cases, the text is prefixed with b's chain.
    if (!c.resolution.starts_with("a@")) {
      ASSERT_FALSE(f.ok());
      EXPECT_TRUE(f.error().Message().ends_with(c.resolution)) << f.error().Message();
      // Direct cases must be reported as the root's dependency on a.
      if (!tag) {
        EXPECT_TRUE(f.error().Message().starts_with("resolve root dependency a: ")) << f.error().Message();
      }
      continue;
    }
    ASSERT_TRUE(f.ok()) << f.error().Message();
    if (tag) {
      // In tag cases, a is reached through b, so only its presence among packages is checked.
      EXPECT_TRUE(f->Packages.contains(c.resolution));
    } else {
      EXPECT_EQ(f->Importers.at(".").Dependencies.at("a").Resolution, c.resolution);
    }
    // The setting is recorded in the lockfile exactly when the manifest gives one.
    EXPECT_EQ(f->Settings.MinimumReleaseAge.empty(), c.settings.empty());
  }
}

}  // namespace
}  // namespace zelk::resolve
