// One lockfile for every platform: resolved anywhere to the same bytes,
// installed anywhere with what that machine runs.

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ops/install.h"
#include "ops/test_lockfile.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "resolve/test_registry.h"

namespace zelk::resolve {
namespace {

using Mode = ops::LockfilePolicy;
using testing::fixtureDir;
using testing::fixtureRegistry;
using testing::kFixtureRegistryURL;
using testing::memoryRegistry;

// The archives of the registry fixture, by URL, with the URLs asked for.
class fixtureArchives : public store::Downloader {
 public:
  // Records each URL under the lock before checking it, so refused URLs are counted too. A URL
  // under kFixtureRegistryURL reads fixtureDir()/tarballs/ plus the rest of the URL, with only its
  // first "%2F" turned into '/', so "@scope%2Fname/..." reads tarballs/@scope/name/...; any other
  // URL is an error.
  Result<std::string> Download(const Context&, std::string_view url, std::string_view) override {
    std::lock_guard lock(mutex_);
    urls.insert(std::string(url));
    if (!url.starts_with(kFixtureRegistryURL)) return Errorf("no archive at %s", url);
    std::string path(url.substr(kFixtureRegistryURL.size()));
    if (size_t at = path.find("%2F"); at != std::string::npos) path.replace(at, 3, "/");
    return platform::ReadFile(fixtureDir() + "/tarballs/" + path);
  }
  // A set, so an archive fetched twice counts once against the expected four.
  std::set<std::string> urls;

 private:
  std::mutex mutex_;
};

struct platformCase {
  const char* os;
  const char* cpu;
  const char* libc;
};

class Platforms : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture registry and its own archive cache, which lasts the whole test,
  // so later installs in one test share it.
  void SetUp() override {
    reg_ = fixtureRegistry();
    auto cache = platform::TempDir::Make("", "platforms-cache-*");
    ASSERT_TRUE(cache.ok());
    cache_.emplace(std::move(*cache));
  }

  void copyProject(testing::tempProject& into, std::string_view name) {
    auto bytes = platform::ReadFile(fixtureDir() + "/projects/" + std::string(name) + "/package.json");
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(into.write("package.json", *bytes));
  }

  static Options on(platformCase p) {
    Options o;
    o.OS = p.os;
    o.CPU = p.cpu;
    o.Libc = p.libc;
    return o;
  }

  // Resolves for p and writes the lockfile when it changed, placing nothing; each call builds a
  // new Resolver over the shared registry, so reg_.requests accumulates across calls.
  Result<ops::Locked> resolve(const testing::tempProject& dir, Mode mode, platformCase p) {
    Resolver r(reg_);
    Options o = on(p);
    o.Dir = dir.path();
    return ops::testing::resolveAndWrite(r, dir.path(), mode, o);
  }

  // A full install for p with sequential placement and the test's cache; every download goes
  // through archives_ and is recorded there.
  Result<install::InstallResult> install(const testing::tempProject& dir, Mode mode, platformCase p) {
    Resolver r(reg_);
    ops::Installer installer(r, archives_);
    ops::InstallRequest request;
    request.Dir = dir.path();
    request.Lockfile = mode;
    request.Resolution = on(p);
    request.Placement.CacheDir = cache_->Path();
    request.Placement.Parallelism = Parallelism::Sequential();
    return installer.Install(Context(), request);
  }

  memoryRegistry reg_;
  fixtureArchives archives_;
  std::optional<platform::TempDir> cache_;
};

constexpr platformCase kMac{"darwin", "arm64", ""};
constexpr platformCase kLinux{"linux", "x64", "glibc"};
constexpr platformCase kAlpine{"linux", "x64", "musl"};

// Lists the package directories under node_modules/.zelk; an absent or unreadable directory gives
// an empty list, so a project with nothing placed reads as empty.
std::vector<std::string> placed(const testing::tempProject& dir) {
  std::vector<std::string> out;
  auto entries = platform::ReadDir(platform::Join(dir.path(), "node_modules/.zelk"));
  if (!entries.ok()) return out;
  for (const auto& e : *entries) {
    // node_modules there is the hidden hoisted directory, not a package.
    if (!e.Name.starts_with(".") && e.Name != "node_modules") out.push_back(e.Name);
  }
  return out;
}

// A lockfile resolved on a Mac is the one resolved anywhere, holds every
// platform's packages, and installs frozen on Linux with only what Linux
// runs: no other document or archive is asked for, nothing is resolved.
TEST_F(Platforms, AMacLockfileInstallsFrozenOnLinux) {
  testing::tempProject mac, alpine;
  copyProject(mac, "scripts");
  copyProject(alpine, "scripts");
  // The same project resolved for a Mac and for Alpine must give byte-identical lockfiles.
  auto made = resolve(mac, Mode::Update, kMac);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto elsewhere = resolve(alpine, Mode::Update, kAlpine);
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error().Message();
  EXPECT_EQ(made->Bytes, elsewhere->Bytes);
  // No OS in the settings: the lockfile is not bound to the platform it was made on.
  EXPECT_TRUE(made->File.Settings.OS.empty());
  const auto& native = made->File.Packages.at("esbuild@0.20.2").OptionalDependencies;
  EXPECT_EQ(native.size(), 23u);
  for (const auto& [name, dep] : native) EXPECT_EQ(dep.Resolution, name + "@0.20.2") << name;

  const std::string lock = mac.read("zelk.lock");
  reg_.requests.clear();
  auto onLinux = install(mac, Mode::Frozen, kLinux);
  ASSERT_TRUE(onLinux.ok()) << onLinux.error().Message();
  // A frozen install leaves the lockfile byte for byte as it was and reports no change.
  EXPECT_EQ(mac.read("zelk.lock"), lock);
  EXPECT_FALSE(onLinux->LockfileChanged);
  EXPECT_EQ(placed(mac), (std::vector<std::string>{"@esbuild+linux-x64@0.20.2", "bufferutil@4.2.0", "esbuild@0.20.2",
                                                   "node-gyp-build@4.8.4"}));
  EXPECT_TRUE(platform::Lstat(platform::Join(mac.path(), "node_modules/.zelk/esbuild@0.20.2/node_modules/@esbuild/linux-x64")).ok());
  EXPECT_FALSE(platform::Lstat(platform::Join(mac.path(), "node_modules/.zelk/esbuild@0.20.2/node_modules/@esbuild/darwin-arm64")).ok());
  std::set<std::string> placedNames{"@esbuild/linux-x64", "bufferutil", "esbuild", "node-gyp-build"};
  // Any registry document requested during the install must be for a placed package, so nothing
  // was resolved.
  for (const auto& [name, count] : reg_.requests) EXPECT_TRUE(placedNames.contains(name)) << "asked for " << name;
  for (const std::string& url : archives_.urls) {
    // Mentioning @esbuild and mentioning linux-x64 must go together in each URL, so the only
    // native archive downloaded is the Linux one.
    EXPECT_EQ(url.find("@esbuild") != std::string::npos, url.find("linux-x64") != std::string::npos) << url;
  }
  EXPECT_EQ(archives_.urls.size(), 4u);

  // The trees know which machine they were placed for.
  auto again = install(mac, Mode::Frozen, kLinux);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // Reinstalling for the same target is up to date, while installing for musl is not: the placed
  // tree is tied to the exact os, cpu and libc it was placed for.
  EXPECT_TRUE(again->UpToDate);
  auto musl = install(mac, Mode::Frozen, kAlpine);
  ASSERT_TRUE(musl.ok()) << musl.error().Message();
  EXPECT_FALSE(musl->UpToDate);
}

// What the machine cannot run is skipped when optional, and fails the
// install when something cannot go without it.
TEST_F(Platforms, ARequiredPackageOfAnotherPlatformFailsTheInstall) {
  testing::tempProject dir;
  ASSERT_TRUE(dir.write("package.json", R"({"name":"p","dependencies":{"fsevents":"^2"}})"));
  // Resolving on Linux still records the darwin-only fsevents for the root importer.
  auto locked = resolve(dir, Mode::Update, kLinux);
  ASSERT_TRUE(locked.ok()) << locked.error().Message();
  EXPECT_EQ(locked->File.Importers.at(".").Dependencies.at("fsevents").Resolution, "fsevents@2.3.3");
  // Frozen on Linux the install fails, because fsevents is a required dependency and its os list
  // excludes linux.
  auto got = install(dir, Mode::Frozen, kLinux);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "install importer . dependency fsevents: incompatible platform: os=linux is excluded by [darwin]");
  auto mac = install(dir, Mode::Frozen, kMac);
  ASSERT_TRUE(mac.ok()) << mac.error().Message();
  EXPECT_EQ(placed(dir), std::vector<std::string>{"fsevents@2.3.3"});

  // Moved to optionalDependencies, fsevents is skipped: the Linux install succeeds, installs
  // nothing, and leaves no placed packages, the Mac-placed fsevents included.
  ASSERT_TRUE(dir.write("package.json", R"({"name":"p","optionalDependencies":{"fsevents":"^2"}})"));
  auto optional = install(dir, Mode::Update, kLinux);
  ASSERT_TRUE(optional.ok()) << optional.error().Message();
  EXPECT_EQ(optional->Installed, 0);
  EXPECT_TRUE(placed(dir).empty());
}

// A lockfile of the first version holds one platform: it still installs
// frozen there and only there, and the next normal install resolves the
// other platforms' packages into it, keeping its versions.
TEST_F(Platforms, AnOlderLockfileKeepsItsPlatformUntilResolvedAgain) {
  testing::tempProject dir;
  copyProject(dir, "scripts");
  auto made = resolve(dir, Mode::Update, kLinux);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  // Builds the older form by hand: settings pinned to linux/x64/glibc, and each native optional
  // dependency of esbuild except linux-x64 dropped from Packages, left with an empty resolution
  // and marked skipped for platform.
  lockfile::File old = made->File;
  old.Settings.OS = "linux";
  old.Settings.CPU = "x64";
  old.Settings.Libc = "glibc";
  for (auto& [name, dep] : old.Packages.at("esbuild@0.20.2").OptionalDependencies) {
    if (name == "@esbuild/linux-x64") continue;
    old.Packages.erase(dep.Resolution);
    dep.Resolution.clear();
    dep.Skipped = lockfile::kSkippedPlatform;
  }
  std::string bytes = lockfile::Marshal(old).value();
  // The 20 characters of "\"lockfileVersion\": 2" are rewritten so the file declares version 1.
  bytes.replace(bytes.find("\"lockfileVersion\": 2"), 20, "\"lockfileVersion\": 1");
  ASSERT_TRUE(dir.write("zelk.lock", bytes));

  ASSERT_TRUE(resolve(dir, Mode::Frozen, kLinux).ok());
  // Frozen on musl the old lockfile is refused with a platform mismatch and the file is not
  // rewritten.
  auto elsewhere = resolve(dir, Mode::Frozen, kAlpine);
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error().Message(),
            "frozen lockfile platform mismatch: lock has linux/x64/glibc, current target is linux/x64/musl");
  EXPECT_EQ(dir.read("zelk.lock"), bytes);

  // A normal resolution on Linux rewrites the file to exactly the bytes of the fresh version-2
  // resolution above.
  auto normal = resolve(dir, Mode::Update, kLinux);
  ASSERT_TRUE(normal.ok()) << normal.error().Message();
  EXPECT_TRUE(normal->Written);
  EXPECT_EQ(dir.read("zelk.lock"), made->Bytes);
}

}  // namespace
}  // namespace zelk::resolve
