/*
 * Tests how an existing lockfile, or a package-lock.json when there is none, becomes the starting
 * point of resolution. Entries whose declarations did not change keep their versions, while
 * changed specifiers, unlocked names, withdrawn versions and another target platform are chosen
 * afresh, and a locked integrity the registry does not publish is refused. KeptVersions resolves a
 * temporary project for linux/glibc against an in-memory registry that the tests edit directly,
 * publishing copies of versions or erasing them so that a fresh choice would differ from the
 * locked one. subtree, versionsOf and samePackage compare lockfile contents across resolutions,
 * and PackageLock swaps in a small hand-built registry for reading package-lock.json.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/format.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "ops/test_lockfile.h"
#include "resolve/test_registry.h"
#include "resolve/types.h"

namespace zelk::resolve {
namespace {

using Mode = ops::LockfilePolicy;

using testing::fixtureDir;
using testing::fixtureRegistry;
using testing::memoryRegistry;

class KeptVersions : public ::testing::Test {
 protected:
  void SetUp() override { reg_ = fixtureRegistry(); }

  // Copies the root manifest and both workspace manifests; any file the fixture lacks is skipped,
  // so single-package fixtures work too.
  void copyProject(std::string_view name) {
    std::string from = fixtureDir() + "/projects/" + std::string(name);
    for (std::string_view rel : {"package.json", "packages/app/package.json", "packages/lib/package.json"}) {
      auto bytes = platform::ReadFile(from + "/" + std::string(rel));
      if (bytes.ok()) write(std::string(rel), *bytes);
    }
  }
  void write(const std::string& rel, std::string_view text) { ASSERT_TRUE(dir_.write(rel, text)); }
  std::string read(const std::string& rel) { return dir_.read(rel); }

  // OS and libc are always linux and glibc; CPU stays as the caller set it and defaults to x64,
  // which lets a test target arm64. Tests use Mode::Ignore as the fresh resolution to compare
  // against.
  Result<ops::Locked> resolve(Mode mode, Options o = {}) {
    Resolver r(reg_);
    o.Dir = dir_.path();
    o.OS = "linux";
    if (o.CPU.empty()) o.CPU = "x64";
    o.Libc = "glibc";
    return ops::testing::resolveAndWrite(r, dir_.path(), mode, o);
  }

  // The registry publishes version to of name, a copy of version from.
  void publishCopy(const std::string& name, const std::string& from, const std::string& to) {
    // Relies on each version sitting on its own line that starts with "\n\"<from>\":". That line
    // is copied, each occurrence of from in it becomes to, and it is inserted as the first member
    // after "\"versions\":{" (12 characters), so it gets a trailing comma if it lacked one. The
    // search resumes after each inserted to, so a to containing from cannot loop. E.g.
    // ("js-tokens", "4.0.0", "4.0.1") adds a "4.0.1" line that differs only in its version.
    std::string& doc = reg_.documents.at(name);
    std::string key = "\n\"" + from + "\":";
    size_t start = doc.find(key);
    ASSERT_NE(start, std::string::npos) << name << "@" << from;
    size_t end = doc.find('\n', start + 1);
    std::string line = doc.substr(start + 1, end - start - 1);
    if (line.back() != ',') line += ',';
    for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size())) {
      line.replace(at, from.size(), to);
    }
    doc.insert(doc.find("\"versions\":{") + 12, "\n" + line);
  }

  testing::tempProject dir_;
  memoryRegistry reg_;
};

// The keys reachable from resolution in file, with their entries.
std::map<std::string, lockfile::Package> subtree(const lockfile::File& file, const std::string& resolution) {
  // Walks depth-first through dependencies, optional dependencies and auto-installed peers; a key
  // missing from Packages, such as an empty resolution, is skipped, and a key already collected is
  // not walked again, so cycles end.
  std::map<std::string, lockfile::Package> out;
  std::vector<std::string> todo{resolution};
  while (!todo.empty()) {
    std::string key = todo.back();
    todo.pop_back();
    auto it = file.Packages.find(key);
    if (it == file.Packages.end() || out.contains(key)) continue;
    out.emplace(key, it->second);
    for (const auto* deps : {&it->second.Dependencies, &it->second.OptionalDependencies, &it->second.AutoInstalledPeers}) {
      for (const auto& [name, dep] : *deps) todo.push_back(dep.Resolution);
    }
  }
  return out;
}

std::set<std::string> versionsOf(const lockfile::File& file, std::string_view name) {
  // A set, so one version held under several keys counts once.
  std::set<std::string> out;
  for (const auto& [key, pkg] : file.Packages) {
    if (pkg.Name == name) out.insert(pkg.Version);
  }
  return out;
}

bool samePackage(const lockfile::Package& a, const lockfile::Package& b) {
  // Compares name, version, integrity and the three map sizes first, then each dependency's
  // resolution, each optional dependency's resolution and skip marker, and finally both contexts.
  // With equal sizes and every key of a found in b, the dependency maps hold the same names.
  auto bytes = [](const lockfile::Package& p) {
    return Sprintf("%s %s %s %d %d %d", p.Name, p.Version, p.Integrity, p.Dependencies.size(),
                   p.OptionalDependencies.size(), p.PeerContext.size());
  };
  if (bytes(a) != bytes(b)) return false;
  for (const auto& [name, dep] : a.Dependencies) {
    auto other = b.Dependencies.find(name);
    if (other == b.Dependencies.end() || other->second.Resolution != dep.Resolution) return false;
  }
  for (const auto& [name, dep] : a.OptionalDependencies) {
    auto other = b.OptionalDependencies.find(name);
    if (other == b.OptionalDependencies.end() || other->second.Resolution != dep.Resolution ||
        other->second.Skipped != dep.Skipped) {
      return false;
    }
  }
  return a.ResolutionContext == b.ResolutionContext && a.PeerContext == b.PeerContext;
}

TEST_F(KeptVersions, ChangedManifestsKeepWhatDidNotChange) {
  copyProject("monorepo");
  auto first = resolve(Mode::Update);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const lockfile::File before = first->File;
  ASSERT_EQ(versionsOf(before, "js-tokens"), std::set<std::string>{"4.0.0"});
  ASSERT_EQ(versionsOf(before, "loose-envify"), std::set<std::string>{"1.4.0"});
  // Newer versions of transitive packages, in range of what asks for them.
  publishCopy("js-tokens", "4.0.0", "4.0.1");
  // After these copies a fresh resolution picks the newer versions, so any old version that
  // survives must come from the lockfile.
  publishCopy("loose-envify", "1.4.0", "1.4.1");
  publishCopy("lodash", "4.18.1", "4.18.2");

  // A dependency added to a workspace package: every existing entry stays
  // as it was, and the new one's subtree is what a fresh resolution gives.
  write("packages/lib/package.json",
        R"({"name":"lib","version":"1.0.0","dependencies":{"lodash":"^4.17.21","chokidar":"^3"},"peerDependencies":{"react":"^18.0.0"}})");
  auto added = resolve(Mode::Update);
  ASSERT_TRUE(added.ok()) << added.error().Message();
  EXPECT_TRUE(added->Written);
  // Each package key of the old lockfile is still present with an unchanged entry.
  for (const auto& [key, pkg] : before.Packages) {
    auto kept = added->File.Packages.find(key);
    ASSERT_NE(kept, added->File.Packages.end()) << key;
    EXPECT_TRUE(samePackage(pkg, kept->second)) << key;
  }
  for (const auto& [path, imp] : before.Importers) {
    for (const auto& [name, dep] : imp.Dependencies) {
      EXPECT_EQ(added->File.Importers.at(path).Dependencies.at(name).Resolution, dep.Resolution) << path << " " << name;
    }
  }
  // The fresh resolution takes the versions just published, which the kept one did not.
  auto fresh = resolve(Mode::Ignore);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  EXPECT_EQ(versionsOf(fresh->File, "js-tokens"), std::set<std::string>{"4.0.1"});
  EXPECT_EQ(versionsOf(fresh->File, "lodash"), std::set<std::string>{"4.18.2"});
  const std::string chokidar = added->File.Importers.at("packages/lib").Dependencies.at("chokidar").Resolution;
  EXPECT_EQ(chokidar, fresh->File.Importers.at("packages/lib").Dependencies.at("chokidar").Resolution);
  // chokidar's subtree has the same keys and entries as in the fresh resolution, and more than
  // five of them, so newly reached packages are chosen as a fresh resolution would choose them.
  auto keptTree = subtree(added->File, chokidar);
  auto freshTree = subtree(fresh->File, chokidar);
  ASSERT_EQ(keptTree.size(), freshTree.size());
  EXPECT_GT(keptTree.size(), 5u);
  for (const auto& [key, pkg] : freshTree) {
    ASSERT_TRUE(keptTree.contains(key)) << key;
    EXPECT_TRUE(samePackage(pkg, keptTree.at(key))) << key;
  }

  // The same old lockfile and manifests give the same bytes.
  std::string addedBytes = added->Bytes;
  // Restores the lockfile from before the manifest change; resolving the same manifests from it
  // must give the same bytes again.
  ASSERT_TRUE(lockfile::Write(platform::Join(dir_.path(), "zelk.lock"), before).ok());
  auto again = resolve(Mode::Update);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->Bytes, addedBytes);

  // A changed specifier is resolved afresh; what only it reached is gone.
  write("packages/lib/package.json", R"({"name":"lib","version":"1.0.0","dependencies":{"lodash":"~4.18.2"},"peerDependencies":{"react":"^18.0.0"}})");
  // lodash narrowed to ~4.18.2 resolves afresh to 4.18.2; chokidar, gone from the manifest, leaves
  // no entries; js-tokens stays at 4.0.0 although 4.0.1 is published.
  auto changed = resolve(Mode::Update);
  ASSERT_TRUE(changed.ok()) << changed.error().Message();
  EXPECT_EQ(changed->File.Importers.at("packages/lib").Dependencies.at("lodash").Resolution, "lodash@4.18.2");
  EXPECT_EQ(versionsOf(changed->File, "chokidar"), std::set<std::string>{});
  EXPECT_EQ(versionsOf(changed->File, "js-tokens"), std::set<std::string>{"4.0.0"});

  // Removing express from app drops its subtree and keeps the rest.
  write("packages/app/package.json",
        R"({"name":"app","version":"1.0.0","dependencies":{"lib":"workspace:*","react":"^18.2.0"}})");
  // With express removed, none of its versions remain, and each remaining entry except lodash,
  // whose version moved above, is one the first lockfile held, unchanged.
  auto removed = resolve(Mode::Update);
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  EXPECT_EQ(versionsOf(removed->File, "express"), std::set<std::string>{});
  EXPECT_EQ(versionsOf(removed->File, "js-tokens"), std::set<std::string>{"4.0.0"});
  for (const auto& [key, pkg] : removed->File.Packages) {
    if (pkg.Name == "lodash") continue;
    auto old = before.Packages.find(key);
    ASSERT_NE(old, before.Packages.end()) << key;
    EXPECT_TRUE(samePackage(old->second, pkg)) << key;
  }
  // The trimmed lockfile still passes validation.
  EXPECT_TRUE(lockfile::Validate(removed->File).ok());
}

TEST_F(KeptVersions, UnlockedNamesAndPlatformsChooseAfresh) {
  copyProject("webapp");
  ASSERT_TRUE(resolve(Mode::Update).ok());
  std::string locked = read("zelk.lock");
  publishCopy("js-tokens", "4.0.0", "4.0.1");
  publishCopy("loose-envify", "1.4.0", "1.4.1");

  // Named: only those move, though the manifests match the lockfile.
  Options some;
  // Unlocking js-tokens moves only it to its newest version and writes the file though no manifest
  // changed; loose-envify stays at 1.4.0.
  some.Unlock = {"js-tokens"};
  auto one = resolve(Mode::Update, some);
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_TRUE(one->Written);
  EXPECT_EQ(versionsOf(one->File, "js-tokens"), std::set<std::string>{"4.0.1"});
  EXPECT_EQ(versionsOf(one->File, "loose-envify"), std::set<std::string>{"1.4.0"});

  // All: the same as a fresh resolution.
  Options all;
  // Unlocking everything gives the same bytes as Ignore mode.
  all.UnlockAll = true;
  auto every = resolve(Mode::Update, all);
  ASSERT_TRUE(every.ok()) << every.error().Message();
  auto fresh = resolve(Mode::Ignore);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(every->Bytes, fresh->Bytes);

  // A locked version no longer published is chosen afresh, with its
  // subtree, which it needs anew.
  write("zelk.lock", locked);
  // Erases loose-envify 1.4.0's line from its registry document, so the version in the restored
  // lockfile is no longer published.
  std::string& doc = reg_.documents.at("loose-envify");
  size_t gone = doc.find("\n\"1.4.0\":");
  doc.erase(gone, doc.find('\n', gone + 1) - gone);
  Options none;
  // The unlocked name matches nothing, so only the withdrawal moves anything: loose-envify becomes
  // 1.4.1 and js-tokens, in its subtree, 4.0.1, with the package count unchanged.
  none.Unlock = {"nothing-by-this-name"};
  auto unpublished = resolve(Mode::Update, none);
  ASSERT_TRUE(unpublished.ok()) << unpublished.error().Message();
  EXPECT_EQ(versionsOf(unpublished->File, "loose-envify"), std::set<std::string>{"1.4.1"});
  EXPECT_EQ(versionsOf(unpublished->File, "js-tokens"), std::set<std::string>{"4.0.1"});
  EXPECT_EQ(unpublished->File.Packages.size(), lockfile::Parse(locked)->Packages.size());

  // Another target platform keeps nothing.
  write("zelk.lock", locked);
  // The manifest gains a devDependency on node-gyp-build by replacing its final '}'.
  std::string manifest = read("package.json");
  manifest.replace(manifest.rfind('}'), 1, R"(,"devDependencies":{"node-gyp-build":"^4"}})");
  write("package.json", manifest);
  Options arm;
  arm.CPU = "arm64";
  // Resolved for arm64 from the x64 lockfile, the result equals a fresh arm64 resolution byte for
  // byte, so nothing is kept from a lockfile made for another CPU.
  auto other = resolve(Mode::Update, arm);
  ASSERT_TRUE(other.ok()) << other.error().Message();
  Options armFresh = arm;
  auto armFromScratch = resolve(Mode::Ignore, armFresh);
  ASSERT_TRUE(armFromScratch.ok());
  EXPECT_EQ(other->Bytes, armFromScratch->Bytes);
}

TEST_F(KeptVersions, ALockedIntegrityTheRegistryDoesNotPublishIsRefused) {
  copyProject("webapp");
  ASSERT_TRUE(resolve(Mode::Update).ok());
  std::string& doc = reg_.documents.at("js-tokens");
  size_t line = doc.find("\n\"4.0.0\":");
  // Swaps the first character after "sha512-" in the 4.0.0 entry between 'A' and 'B' (anything
  // else becomes 'A'), so the registry's integrity differs from the locked one.
  size_t at = doc.find("sha512-", line) + 7;
  doc[at] = doc[at] == 'A' ? 'B' : 'A';
  std::string manifest = read("package.json");
  manifest.replace(manifest.rfind('}'), 1, R"(,"devDependencies":{"node-gyp-build":"^4"}})");
  write("package.json", manifest);
  std::string locked = read("zelk.lock");
  // The resolution fails, naming the locked entry and its integrity, and the lockfile on disk is
  // left as it was.
  auto got = resolve(Mode::Update);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with("lockfile entry js-tokens@4.0.0: integrity sha512-"))
      << got.error().Message();
  EXPECT_EQ(read("zelk.lock"), locked);
}

// ---- package-lock.json -------------------------------------------------------

std::string version(std::string_view name, std::string_view v, std::string_view members = "") {
  return Sprintf(R"("%s":{"name":"%s","version":"%s",%s"dist":{"tarball":"http://registry.test/%s/-/%s-%s.tgz","integrity":"sha512-%s%s"}})",
                 v, name, v, members, name, name, v, name, v);
}

class PackageLock : public KeptVersions {
 protected:
  // Replaces the fixture registry with a (1.0.0 and 1.1.0, each depending on b ^1) and b (1.0.0,
  // 1.1.0, 2.0.0, 2.1.0). The root depends on a ^1, b ^2 and c, an alias of b ^1, and has
  // workspace w depending on b ^1; newest in range would be a 1.1.0, b 2.1.0, and b 1.1.0 wherever
  // ^1 is asked.
  void SetUp() override {
    reg_ = memoryRegistry();
    reg_.documents["a"] = R"({"name":"a","versions":{)" + version("a", "1.0.0", R"("dependencies":{"b":"^1"},)") + "," +
                          version("a", "1.1.0", R"("dependencies":{"b":"^1"},)") + "}}";
    reg_.documents["b"] = R"({"name":"b","versions":{)" + version("b", "1.0.0") + "," + version("b", "1.1.0") + "," +
                          version("b", "2.0.0") + "," + version("b", "2.1.0") + "}}";
    write("package.json", R"({"name":"root","dependencies":{"a":"^1","b":"^2","c":"npm:b@^1"},"workspaces":["w"]})");
    write("w/package.json", R"({"name":"w","version":"1.0.0","dependencies":{"b":"^1"}})");
  }
};

TEST_F(PackageLock, ItsVersionsAreTheStartingPoint) {
  // Locks older versions than the newest in range: node_modules/a/node_modules/b gives a's b,
  // node_modules/c gives the alias under the name b, and w/node_modules/b gives the workspace's b.
  std::string packageLock = R"({
  "name": "root", "lockfileVersion": 3, "requires": true,
  "packages": {
    "": {"name": "root", "workspaces": ["w"], "dependencies": {"a": "^1", "b": "^2", "c": "npm:b@^1"}},
    "node_modules/a": {"version": "1.0.0", "integrity": "sha512-a1.0.0", "dependencies": {"b": "^1"}},
    "node_modules/a/node_modules/b": {"version": "1.0.0", "integrity": "sha512-b1.0.0"},
    "node_modules/b": {"version": "2.0.0", "integrity": "sha512-b2.0.0"},
    "node_modules/c": {"name": "b", "version": "1.0.0", "integrity": "sha512-b1.0.0"},
    "node_modules/w": {"resolved": "w", "link": true},
    "w": {"name": "w", "version": "1.0.0", "dependencies": {"b": "^1"}},
    "w/node_modules/b": {"version": "1.1.0", "integrity": "sha512-b1.1.0"}
  }
})";
  write("package-lock.json", packageLock);
  auto got = resolve(Mode::Update);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // A notice records that package-lock.json was the starting point, and that file is left
  // unchanged.
  EXPECT_EQ(got->Notices, std::vector<std::string>{"using the versions of package-lock.json"});
  const auto& root = got->File.Importers.at(".").Dependencies;
  EXPECT_EQ(root.at("a").Resolution, "a@1.0.0");
  EXPECT_EQ(root.at("b").Resolution, "b@2.0.0");
  EXPECT_EQ(root.at("c").Resolution, "b@1.0.0");
  EXPECT_EQ(got->File.Packages.at("a@1.0.0").Dependencies.at("b").Resolution, "b@1.0.0");
  EXPECT_EQ(got->File.Importers.at("w").Dependencies.at("b").Resolution, "b@1.1.0");
  EXPECT_EQ(read("package-lock.json"), packageLock);

  // With zelk.lock in place, package-lock.json is no longer read.
  auto next = resolve(Mode::Update);
  // zelk.lock now exists, so package-lock.json is not read and no notice is given.
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next->Notices.empty());

  // A changed declaration is chosen afresh.
  ASSERT_TRUE(platform::Remove(platform::Join(dir_.path(), "zelk.lock")).ok());
  // With zelk.lock removed, package-lock.json is the starting point again; b's changed declaration
  // ^2.1 is chosen afresh as 2.1.0, while a keeps 1.0.0.
  write("package.json", R"({"name":"root","dependencies":{"a":"^1","b":"^2.1","c":"npm:b@^1"},"workspaces":["w"]})");
  auto changed = resolve(Mode::Update);
  ASSERT_TRUE(changed.ok()) << changed.error().Message();
  EXPECT_EQ(changed->File.Importers.at(".").Dependencies.at("b").Resolution, "b@2.1.0");
  EXPECT_EQ(changed->File.Importers.at(".").Dependencies.at("a").Resolution, "a@1.0.0");
}

TEST_F(PackageLock, WhatIsNotReadAndWhatIsRefused) {
  struct Case {
    std::string text, error, warning;
  } cases[] = {
      // An integrity the registry does not publish for that version.
      {R"({"lockfileVersion": 2, "packages": {"": {"dependencies": {"a": "^1"}},
          "node_modules/a": {"version": "1.0.0", "integrity": "sha512-forged"}}})",
       "package-lock.json entry a@1.0.0: integrity sha512-forged differs from the registry's sha512-a1.0.0", ""},
      // An older format: not read, said so.
      {R"({"lockfileVersion": 1, "dependencies": {"a": {"version": "1.0.0"}}})", "",
       "package-lock.json is not of lockfileVersion 2 or 3; its versions are not used"},
      {"{not json", "package-lock.json: ", ""},
  };
  // An error leaves no zelk.lock, which read reports as "<missing>". Otherwise the file is ignored
  // with the single expected warning, a is chosen as the newest 1.1.0, and zelk.lock is removed so
  // the next case starts without one.
  for (const Case& c : cases) {
    write("package-lock.json", c.text);
    auto got = resolve(Mode::Update);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
      EXPECT_EQ(read("zelk.lock"), "<missing>");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Warnings, std::vector<std::string>{c.warning});
    EXPECT_TRUE(got->Notices.empty());
    EXPECT_EQ(got->File.Importers.at(".").Dependencies.at("a").Resolution, "a@1.1.0");
    ASSERT_TRUE(platform::Remove(platform::Join(dir_.path(), "zelk.lock")).ok());
  }
}

}  // namespace
}  // namespace zelk::resolve
