// Versions a project already has stay where they are: an install after a
// manifest change keeps every locked version whose declaration did not
// change, and a project coming from npm starts from the versions of its
// package-lock.json.

#include <gmock/gmock.h>

#include <set>
#include <string>

#include "harness.h"
#include "install_support.h"
#include "json/parse.h"

namespace zelk::e2e {
namespace {

using ::testing::HasSubstr;

// A copy of the fixture registry that can gain versions while it is served.
class KeptVersions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sh("cp -r '" + kSource + "/tests/fixtures/registry' reg", t.path()).code, 0);
    server_.emplace(t.path("reg"));
    env = environment(t, server_->url());
  }

  // The registry publishes version to of name, with the archive of from.
  void publishCopy(const std::string& name, const std::string& from, const std::string& to) {
    std::string doc = t.read("reg/packuments/" + name + ".json");
    size_t start = doc.find("\n\"" + from + "\":");
    ASSERT_NE(start, std::string::npos);
    std::string line = doc.substr(start + 1, doc.find('\n', start + 1) - start - 1);
    if (line.back() != ',') line += ',';
    for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size())) {
      line.replace(at, from.size(), to);
    }
    doc.insert(doc.find("\"versions\":{") + 12, "\n" + line);
    t.write("reg/packuments/" + name + ".json", doc);
    std::string dir = "reg/tarballs/" + name + "/-/" + name + "-";
    ASSERT_EQ(sh("cp " + dir + from + ".tgz " + dir + to + ".tgz", t.path()).code, 0);
  }

  // Adds a dependency to the dependencies of a copied project's manifest.
  void addDependency(const std::string& project, const std::string& name, const std::string& range) {
    std::string manifest = t.read(project + "/package.json");
    size_t at = manifest.find("\"dependencies\": {") + 17;
    manifest.insert(at, "\n    \"" + name + "\": \"" + range + "\",");
    t.write(project + "/package.json", manifest);
  }

  TempTree t;
  std::vector<std::string> env;

 private:
  std::optional<Registry> server_;
};

// The package entries of a zelk.lock by key, as their JSON text.
std::map<std::string, std::string> lockedPackages(const std::string& text) {
  std::map<std::string, std::string> out;
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc.ok());
  if (!doc.ok()) return out;
  for (const json::Member& m : doc->Root().Get("packages")->Members()) out[std::string(m.name)] = std::string(m.value.Raw());
  return out;
}

std::set<std::string> lockedVersions(const std::string& text) {
  std::set<std::string> out;
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc.ok());
  if (!doc.ok()) return out;
  for (const json::Member& m : doc->Root().Get("packages")->Members()) {
    out.insert(std::string(m.value.Get("name")->String()) + "@" + std::string(m.value.Get("version")->String()));
  }
  return out;
}

TEST_F(KeptVersions, AnAddedDependencyMovesNoLockedVersion) {
  copyProject(t, "webapp", "w");
  Outcome first = runZelk({"install"}, t.path("w"), env);
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string before = t.read("w/zelk.lock");
  ASSERT_TRUE(lockedPackages(before).contains("js-tokens@4.0.0"));

  // js-tokens (react > loose-envify > js-tokens ^3 || ^4) gains a version.
  publishCopy("js-tokens", "4.0.0", "4.0.1");
  addDependency("w", "node-gyp-build", "^4");
  Outcome added = runZelk({"install"}, t.path("w"), env);
  ASSERT_EQ(added.code, 0) << added.err;
  const std::string after = t.read("w/zelk.lock");
  auto kept = lockedPackages(after);
  for (const auto& [key, entry] : lockedPackages(before)) {
    ASSERT_TRUE(kept.contains(key)) << key;
    EXPECT_EQ(kept.at(key), entry) << key;
  }
  EXPECT_TRUE(kept.contains("node-gyp-build@4.8.4"));
  EXPECT_FALSE(kept.contains("js-tokens@4.0.1"));
  EXPECT_THAT(checkIsolation(env, t.path("w")), HasSubstr("checked "));

  // From scratch, the same manifest takes the new version.
  copyProject(t, "webapp", "fresh");
  t.write("fresh/package.json", t.read("w/package.json"));
  Outcome fresh = runZelk({"install", "--lockfile-only"}, t.path("fresh"), env);
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  EXPECT_TRUE(lockedPackages(t.read("fresh/zelk.lock")).contains("js-tokens@4.0.1"));
}

TEST_F(KeptVersions, PackageLockVersionsAreTheStartingPoint) {
  copyProject(t, "webapp", "w");
  Shell npm = sh(shellEnvironment(env) + "npm install --package-lock-only --ignore-scripts --no-audit --no-fund",
                 t.path("w"));
  ASSERT_EQ(npm.code, 0) << npm.out;
  const std::string packageLock = t.read("w/package-lock.json");
  std::set<std::string> npmVersions;
  {
    auto doc = json::Parse(packageLock);
    ASSERT_TRUE(doc.ok());
    for (const json::Member& m : doc->Root().Get("packages")->Members()) {
      std::string key(m.name);
      if (key.empty()) continue;
      std::string name = m.value.Get("name") != nullptr ? std::string(m.value.Get("name")->String())
                                                       : key.substr(key.rfind("node_modules/") + 13);
      npmVersions.insert(name + "@" + std::string(m.value.Get("version")->String()));
    }
  }
  ASSERT_TRUE(npmVersions.contains("js-tokens@4.0.0"));
  // Every platform's packages are recorded, as npm records them.

  publishCopy("js-tokens", "4.0.0", "4.0.1");
  Outcome o = runZelk({"install"}, t.path("w"), env);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "using the versions of package-lock.json\n");
  EXPECT_EQ(lockedVersions(t.read("w/zelk.lock")), npmVersions);
  EXPECT_EQ(t.read("w/package-lock.json"), packageLock);

  // An integrity the registry does not publish for that version fails.
  ASSERT_EQ(sh("rm -rf zelk.lock node_modules", t.path("w")).code, 0);
  std::string forged = packageLock;
  size_t entry = forged.find("\"node_modules/js-tokens\"");
  ASSERT_NE(entry, std::string::npos);
  size_t at = forged.find("sha512-", entry) + 7;
  forged[at] = forged[at] == 'A' ? 'B' : 'A';
  t.write("w/package-lock.json", forged);
  Outcome refused = runZelk({"install"}, t.path("w"), env);
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, HasSubstr("package-lock.json entry js-tokens@4.0.0: integrity sha512-"));
  EXPECT_EQ(t.read("w/zelk.lock"), "");
}

}  // namespace
}  // namespace zelk::e2e
