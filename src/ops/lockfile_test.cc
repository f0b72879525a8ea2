/*
 * Checks how a resolve applies each lockfile policy to fixture projects copied into temporary
 * directories, using an in-memory registry that counts requests per package name. Each test in the
 * Projects fixture writes manifests, calls resolve with a policy, and then inspects the returned
 * Locked record, the bytes of zelk.lock on disk and the registry's request counts. The request
 * counts show whether a lockfile was reused, compared with the registry or resolved afresh. Error
 * cases compare whole messages, so changing a message's wording breaks them.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/format.h"
#include "json/parse.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "ops/test_lockfile.h"
#include "resolve/test_registry.h"
#include "resolve/types.h"

namespace zelk::resolve {
namespace {

using Mode = ops::LockfilePolicy;

using testing::fixtureDir;
using testing::fixtureRegistry;
using testing::memoryRegistry;

// Copies a fixture project (its manifests) into a fresh directory.
class Projects : public ::testing::Test {
 protected:
  // Runs before every test and again whenever a test calls it itself; emplace replaces any earlier
  // temporary directory, and a new registry starts with empty request counts.
  void SetUp() override {
    dir_.emplace();
    reg_ = fixtureRegistry();
  }

  void copyProject(std::string_view name) {
    std::string from = fixtureDir() + "/projects/" + std::string(name);
    // Only these three manifest paths are copied; a fixture without workspace members just lacks
    // the last two.
    for (std::string_view rel : {"package.json", "packages/app/package.json", "packages/lib/package.json"}) {
      auto bytes = platform::ReadFile(from + "/" + std::string(rel));
      // A manifest the fixture does not have is skipped rather than failing, so single-package and
      // monorepo fixtures share this list.
      if (!bytes.ok()) continue;
      write(std::string(rel), *bytes);
    }
  }

  void write(const std::string& rel, std::string_view text) { ASSERT_TRUE(dir_->write(rel, text)); }
  std::string read(const std::string& rel) { return dir_->read(rel); }

  // Dir is always set to the test directory, while OS, CPU and Libc default to linux/x64/glibc
  // only when the caller left them empty; for example, a caller that sets Libc to "musl" keeps
  // musl but still gets linux and x64.
  Result<ops::Locked> resolve(Mode mode, Options o = {}) {
    Resolver r(reg_);
    o.Dir = dir_->path();
    if (o.OS.empty()) o.OS = "linux";
    if (o.CPU.empty()) o.CPU = "x64";
    if (o.Libc.empty()) o.Libc = "glibc";
    // Resolves through the shared test helper, which also applies the policy's write, so zelk.lock
    // on disk reflects the mode afterwards.
    return ops::testing::resolveAndWrite(r, dir_->path(), mode, o);
  }

  std::string lockPath() { return platform::Join(dir_->path(), "zelk.lock"); }

  std::optional<testing::tempProject> dir_;
  memoryRegistry reg_;
};

// Reads the expected results for one fixture project from closure.json; member selects either the
// list of installed packages or the map of skipped ones.
std::vector<std::string> closureOf(std::string_view project, std::string_view member) {
  auto bytes = platform::ReadFile(fixtureDir() + "/closure.json");
  EXPECT_TRUE(bytes.ok());
  auto doc = json::Parse(std::move(*bytes));
  EXPECT_TRUE(doc.ok());
  std::vector<std::string> out;
  const json::Value* entry = doc->Root().Get("projects")->Get(project)->Get(member);
  if (entry->IsArray()) {
    for (const json::Value& v : entry->Items()) out.emplace_back(v.String());
  } else {
    for (const json::Member& m : entry->Members()) out.push_back(std::string(m.name) + " " + std::string(m.value.String()));
  }
  return out;
}

TEST_F(Projects, FixtureProjectsResolveToTheirClosures) {
  for (std::string_view project : {"webapp", "scripts", "monorepo"}) {
    // Calling SetUp by hand gives each fixture project a fresh directory and registry, so the
    // per-name request counts checked below belong to this project alone.
    SetUp();
    copyProject(project);
    auto got = resolve(Mode::Ignore);
    ASSERT_TRUE(got.ok()) << project << ": " << got.error().Message();
    std::set<std::string> packages;
    std::vector<std::string> skipped;
    // Collects every optional dependency that the lockfile marks as skipped, from packages and
    // importers alike; the test expects none.
    auto noteSkipped = [&](const lockfile::Dict<lockfile::Dependency>& deps) {
      for (const auto& [name, dep] : deps) {
        if (!dep.Skipped.empty()) skipped.push_back(name + " " + dep.Skipped);
      }
    };
    for (const auto& [key, pkg] : got->File.Packages) {
      packages.insert(pkg.Name + "@" + pkg.Version);
      noteSkipped(pkg.OptionalDependencies);
    }
    for (const auto& [path, imp] : got->File.Importers) noteSkipped(imp.OptionalDependencies);
    // The closure is what linux/x64/glibc installs; the lockfile holds the
    // packages of the other platforms too, and skips none of them.
    auto want = closureOf(project, "packages");
    for (const std::string& entry : closureOf(project, "skipped")) {
      want.push_back(entry.substr(0, entry.find(' ')));  // "fsevents@2.3.3 platform: ..."
    }
    EXPECT_EQ(packages, std::set<std::string>(want.begin(), want.end())) << project;
    EXPECT_EQ(skipped, std::vector<std::string>()) << project;
    // Every name the registry was asked about was asked exactly once, so metadata is fetched once
    // per name however many versions are used.
    for (const auto& [name, count] : reg_.requests) EXPECT_EQ(count, 1) << project << " fetched " << name;
    EXPECT_TRUE(lockfile::Validate(got->File).ok()) << project;
  }
}

TEST_F(Projects, WebappKeysAndBytes) {
  copyProject("webapp");
  auto first = resolve(Mode::Update);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const auto& deps = first->File.Importers.at(".").Dependencies;
  EXPECT_EQ(deps.at("react-dom").Resolution,
            "react-dom@18.3.1(0498895f56b3419d9512191ecc494816d2d293b9d24fece8e5f74ecb04f68474)");
  EXPECT_EQ(deps.at("react").Resolution, "react@18.3.1");
  EXPECT_TRUE(first->Changed);
  EXPECT_TRUE(first->Written);
  std::string bytes = read("zelk.lock");
  // Bytes holds exactly what was written to disk.
  EXPECT_EQ(bytes, first->Bytes);
  auto parsed = lockfile::Parse(bytes);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  for (const auto& [key, pkg] : parsed->Packages) {
    // Each package's key in the parsed lockfile must be the ID computed from the package itself.
    EXPECT_EQ(lockfile::detail::expectedPackageID(pkg), key);
    EXPECT_TRUE(pkg.Resolved.starts_with(testing::kFixtureRegistryURL)) << pkg.Resolved;
  }

  // A second run from scratch writes the same bytes.
  ASSERT_TRUE(platform::Remove(lockPath()).ok());
  // Clearing the counts lets the check below confirm that the second run, without a lockfile, went
  // to the registry.
  reg_.requests.clear();
  auto second = resolve(Mode::Update);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(read("zelk.lock"), bytes);
  EXPECT_GT(reg_.total(), 0u);
}

TEST_F(Projects, NormalModeReusesRewritesAndResolvesAgain) {
  copyProject("monorepo");
  auto created = resolve(Mode::Update);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_TRUE(created->Changed && created->Written);
  std::string canonical = read("zelk.lock");

  // Unchanged manifests: reused. Packages whose archives were never
  // verified are compared with the registry, one document per name...
  reg_.requests.clear();
  auto checked = resolve(Mode::Update);
  ASSERT_TRUE(checked.ok()) << checked.error().Message();
  // A reused lockfile is neither changed nor written.
  EXPECT_FALSE(checked->Changed || checked->Written);
  std::set<std::string> names;
  for (const auto& [key, pkg] : checked->File.Packages) names.insert(pkg.Name);
  // With no Verified callback, the registry gets one request per distinct package name, not one
  // per version.
  EXPECT_EQ(reg_.total(), names.size());

  // ...and once every archive is verified, nothing is asked at all.
  Options verified;
  // Claims every archive is verified, which is what lets the run below skip the registry entirely.
  verified.Verified = [](const lockfile::Package&) { return true; };
  reg_.requests.clear();
  auto reused = resolve(Mode::Update, verified);
  ASSERT_TRUE(reused.ok()) << reused.error().Message();
  EXPECT_FALSE(reused->Changed || reused->Written);
  EXPECT_EQ(reg_.total(), 0u);
  EXPECT_EQ(reused->Bytes, canonical);

  // Another formatting of the same record: rewritten canonically, still
  // without a request.
  std::string loose = canonical;
  // Inserts a space after each newline; the search resumes at at + 2, past the newline and the
  // inserted space, so one newline is never found twice. For "a\nb" the result is "a\n b".
  for (size_t at = loose.find('\n'); at != std::string::npos; at = loose.find('\n', at + 2)) loose.insert(at + 1, " ");
  write("zelk.lock", loose);
  auto rewritten = resolve(Mode::Update, verified);
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().Message();
  EXPECT_TRUE(rewritten->Changed && rewritten->Written);
  EXPECT_EQ(reg_.total(), 0u);
  // The loosely formatted file is replaced by the canonical bytes saved from the first run.
  EXPECT_EQ(read("zelk.lock"), canonical);

  // A new dependency: resolved afresh and written.
  write("packages/lib/package.json",
        R"({"name":"lib","version":"1.0.0","dependencies":{"lodash":"^4.17.21","ms":"^2"},"peerDependencies":{"react":"^18.0.0"}})");
  auto fresh = resolve(Mode::Update);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  EXPECT_TRUE(fresh->Changed && fresh->Written);
  EXPECT_GT(reg_.total(), 0u);
  EXPECT_EQ(fresh->File.Importers.at("packages/lib").Dependencies.at("ms").Resolution, "ms@2.1.3");
  EXPECT_EQ(read("zelk.lock"), fresh->Bytes);
}

TEST_F(Projects, FrozenMode) {
  copyProject("monorepo");
  ASSERT_TRUE(resolve(Mode::Update).ok());
  std::string locked = read("zelk.lock");
  reg_.requests.clear();
  // Formatting does not matter to the frozen mode, and nothing is written.
  write("zelk.lock", locked + "\n\n");
  Options verified;
  verified.Verified = [](const lockfile::Package&) { return true; };
  auto ok = resolve(Mode::Frozen, verified);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_FALSE(ok->Changed || ok->Written);
  // Bytes is the canonical form while the disk keeps the padded file, so Frozen reads but never
  // rewrites.
  EXPECT_EQ(ok->Bytes, locked);
  EXPECT_EQ(read("zelk.lock"), locked + "\n\n");

  // The lockfile holds every platform: another one installs from it too.
  Options musl = verified;
  musl.Libc = "musl";
  // Frozen also succeeds for musl, because the lockfile holds the packages of every platform
  // rather than only the one that resolved it.
  auto otherPlatform = resolve(Mode::Frozen, musl);
  ASSERT_TRUE(otherPlatform.ok()) << otherPlatform.error().Message();

  // Each case rewrites one manifest and expects Frozen to refuse with exactly this message, naming
  // the importer and field that differ.
  struct Case {
    std::string file, text, want;
  } cases[] = {
      {"package.json", R"({"name":"monorepo","version":"1.0.0","workspaces":["packages/*"],"dependencies":{"react":"^18.2.0","ms":"^2"}})",
       "frozen lockfile mismatch in importer \".\" field dependencies"},
      {"package.json", R"({"name":"monorepo","version":"1.0.0","workspaces":["packages/*"],"dependencies":{"react":"~18.2.0"}})",
       "frozen lockfile mismatch in importer \".\" field dependencies.react"},
      {"package.json", R"({"name":"monorepo","version":"1.0.0","workspaces":["packages/*"],"dependencies":{"react":"^18.2.0"},"peerDependenciesMeta":{"x":{"optional":true}}})",
       "frozen lockfile mismatch in importer \".\" field peerDependenciesMeta"},
      {"packages/lib/package.json", R"({"name":"lib","version":"1.0.1","dependencies":{"lodash":"^4.17.21"},"peerDependencies":{"react":"^18.0.0"}})",
       "frozen lockfile workspace \"packages/lib\" does not match package.json"},
      {"packages/extra/package.json", R"({"name":"extra"})",
       "frozen lockfile importer set does not match workspace manifests"},
  };
  // Each case restores the manifest it changed, so every later case is checked against the
  // unchanged locked project.
  for (const Case& c : cases) {
    std::string before = read(c.file);
    write(c.file, c.text);
    auto got = resolve(Mode::Frozen);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
    // packages/extra did not exist, so read returned the "<missing>" marker; its whole directory
    // is removed instead of writing that marker back as a file.
    if (before == "<missing>") {
      ASSERT_TRUE(platform::RemoveAll(platform::Dir(platform::Join(dir_->path(), c.file))).ok());
    } else {
      write(c.file, before);
    }
  }
  // None of the failed Frozen runs asked the registry, and none of them touched zelk.lock.
  EXPECT_EQ(reg_.total(), 0u);
  EXPECT_EQ(read("zelk.lock"), locked + "\n\n");

  // The normal mode takes a changed workspace version as a reason to resolve.
  write("packages/lib/package.json", R"({"name":"lib","version":"1.0.1","dependencies":{"lodash":"^4.17.21"},"peerDependencies":{"react":"^18.0.0"}})");
  // The same version change that Frozen refused is taken by Update as a reason to resolve and
  // write.
  auto fresh = resolve(Mode::Update);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  EXPECT_TRUE(fresh->Written);
  EXPECT_EQ(fresh->File.Workspaces.at("packages/lib").Version, "1.0.1");

  ASSERT_TRUE(platform::Remove(lockPath()).ok());
  // With zelk.lock deleted, Frozen fails rather than resolving afresh.
  auto missing = resolve(Mode::Frozen);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Message().starts_with("frozen lockfile: ")) << missing.error().Message();
  EXPECT_EQ(read("zelk.lock"), "<missing>");
}

TEST_F(Projects, LockfileHandling) {
  copyProject("scripts");
  // An unparsable lockfile is put in place to show how each policy treats a lockfile it cannot
  // read.
  write("zelk.lock", "{corrupt");
  // No lockfile: the corrupt file is neither read nor touched.
  auto free = resolve(Mode::Ignore);
  ASSERT_TRUE(free.ok()) << free.error().Message();
  // Under Ignore the result counts as changed, since no lockfile is in use, yet nothing is
  // written.
  EXPECT_TRUE(free->Changed);
  EXPECT_FALSE(free->Written);
  EXPECT_EQ(read("zelk.lock"), "{corrupt");

  // The normal mode refuses it rather than replacing it.
  auto corrupt = resolve(Mode::Update);
  ASSERT_FALSE(corrupt.ok());
  // Update fails with an error prefixed by the lockfile's path and leaves the corrupt file as it
  // was.
  EXPECT_TRUE(corrupt.error().Message().starts_with(lockPath() + ": ")) << corrupt.error().Message();
  EXPECT_EQ(read("zelk.lock"), "{corrupt");
}

TEST_F(Projects, AMomentaryServerErrorIsNotAMissingPackage) {
  copyProject("scripts");
  // The registry answers 503 once for this name, then serves it normally.
  reg_.failOnce["@esbuild/linux-x64"] = 503;
  auto failed = resolve(Mode::Update);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            "get registry metadata for @esbuild/linux-x64: registry request http://registry.test/@esbuild/linux-x64 failed with HTTP 503: registry rejected the request");
  // A failed resolve writes no lockfile.
  EXPECT_EQ(read("zelk.lock"), "<missing>");

  // The retry succeeds, so the earlier 503 was not recorded as a missing package; the arm64 entry
  // shows that optional dependencies of every platform are kept.
  auto next = resolve(Mode::Update);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  const auto& esbuild = next->File.Packages.at("esbuild@0.20.2");
  EXPECT_EQ(esbuild.OptionalDependencies.at("@esbuild/linux-x64").Resolution, "@esbuild/linux-x64@0.20.2");
  EXPECT_EQ(esbuild.OptionalDependencies.at("@esbuild/linux-arm64").Resolution, "@esbuild/linux-arm64@0.20.2");
}

// The root's own required peers are installed as missing peers are: not
// the optional one, not one it also declares, not one no registry has;
// and a package that needs the same peer shares the root's.
TEST_F(Projects, RootPeersAreInstalled) {
  // Of the peers, react and debug are required and only peers; ms is also a devDependency; one
  // name is absent from the registry; lodash is marked optional.
  write("package.json", R"({"name": "p", "version": "1.0.0",
    "dependencies": {"react-dom": "18.3.1"},
    "devDependencies": {"ms": "2.0.0"},
    "peerDependencies": {"react": "^18.0.0", "ms": "^2", "debug": "^4", "nowhere-to-be-found": "1", "lodash": "^4"},
    "peerDependenciesMeta": {"lodash": {"optional": true}}})");
  auto out = resolve(Mode::Update);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  const lockfile::Importer& root = out->File.Importers.at(".");
  std::set<std::string> peers;
  for (const auto& [name, dep] : root.AutoInstalledPeers) peers.insert(name + " " + dep.Specifier + " " + dep.Resolution);
  // Only react and debug are auto-installed: ms keeps its dev version, lodash is optional, and the
  // unknown name is dropped without an error.
  EXPECT_EQ(peers, (std::set<std::string>{"debug ^4 debug@4.4.3", "react ^18.0.0 react@18.3.1"}));
  EXPECT_EQ(root.DevDependencies.at("ms").Resolution, "ms@2.0.0");
  const std::string& dom = root.Dependencies.at("react-dom").Resolution;
  // react-dom's peer react is resolved to the same 18.3.1 that the root auto-installed.
  EXPECT_EQ(out->File.Packages.at(dom).PeerContext.at("react"), "18.3.1");
  // A Frozen run over the written lockfile reproduces the same bytes, so auto-installed peers
  // match the manifest check.
  auto again = resolve(Mode::Frozen);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->Bytes, out->Bytes);
}

}  // namespace
}  // namespace zelk::resolve
