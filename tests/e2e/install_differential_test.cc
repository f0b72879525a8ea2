// zelk install with every prefetch and worker switched off
// (ZELK_CONCURRENCY=1) and on must give the same result: the same
// lockfile bytes, the same trees down to every mode and link, the same
// reports and messages, and for a failing install the same error with the
// live tree untouched. Each way installs its own copy of the project with
// its own cache and home, from the same fixture registry.

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "install_support.h"
#include "platform/digest.h"

namespace zelk::e2e {
namespace {

// Every entry under dir, sorted, one line each: path, permission bits,
// type and the SHA-256 of a file's content or a link's target. root is
// written as "<root>" in link targets, so that two copies of a project
// compare equal.
std::vector<std::string> snapshot(const fs::path& dir, const std::string& root) {
  std::vector<std::string> lines;
  if (!fs::exists(dir)) return lines;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    struct stat st{};
    ::lstat(p.c_str(), &st);
    char mode[16];
    std::snprintf(mode, sizeof mode, " %04o ", st.st_mode & 07777);
    std::string line = fs::relative(p, dir).string() + mode;
    if (S_ISLNK(st.st_mode)) {
      std::string target = fs::read_symlink(p).string();
      if (target.starts_with(root)) target = "<root>" + target.substr(root.size());
      line += "link " + target;
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(p, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      line += "file " + platform::EncodeBase64(platform::SHA256(bytes));
    } else if (S_ISDIR(st.st_mode)) {
      line += "dir";
    } else {
      line += "other " + std::to_string(st.st_mode & S_IFMT);
    }
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The first line where two snapshots part, for a readable failure.
std::string firstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ia == a.end() && ib == b.end()) return "";
  return "sequential: " + (ia == a.end() ? std::string("(end)") : *ia) +
         "\n  parallel: " + (ib == b.end() ? std::string("(end)") : *ib);
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// One way of installing: its own directory holding the project copy
// ("app"), the cache, the home and the caches of node tools.
struct Side {
  std::string root;
  std::vector<std::string> env;

  Side(const TempTree& t, const std::string& name, const std::string& registry, bool sequential)
      : root(t.path(name)) {
    fs::create_directories(root);
    const char* path = std::getenv("PATH");
    env = {"PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"), "HOME=" + root + "/home",
           "XDG_CACHE_HOME=" + root + "/xdg", "NPM_CONFIG_REGISTRY=" + registry, "npm_config_registry=" + registry,
           "npm_config_cache=" + root + "/npm-cache", "npm_config_update_notifier=false"};
    if (sequential) env.push_back("ZELK_CONCURRENCY=1");
  }

  std::string app() const { return root + "/app"; }

  Outcome install(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"install", "--cache", root + "/cache"};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome o = runZelk(args, app(), env);
    o.out = replaceAll(o.out, root, "<root>");
    o.err = replaceAll(o.err, root, "<root>");
    return o;
  }

  std::vector<std::string> tree() const { return snapshot(app(), root); }
};

class InstallDifferentialTest : public ::testing::Test {
 protected:
  // Both ways on fresh copies of a fixture project, served by a fresh
  // server from the registry directory reg (by default the fixture's own).
  void start(const std::string& project, const std::string& reg = kSource + "/tests/fixtures/registry") {
    registry.reset();
    ASSERT_EQ(sh("rm -rf seq par", t.path()).code, 0);
    registry = std::make_unique<Registry>(reg);
    sequential = std::make_unique<Side>(t, "seq", registry->url(), true);
    parallel = std::make_unique<Side>(t, "par", registry->url(), false);
    for (const Side* s : {sequential.get(), parallel.get()}) {
      ASSERT_EQ(sh("cp -r '" + kSource + "/tests/fixtures/registry/projects/" + project + "' '" + s->app() + "'", "/")
                    .code,
                0);
      if (project == "scripts") {
        std::string manifest = t.read(fs::relative(s->app() + "/package.json", t.root()).string());
        manifest.replace(manifest.rfind('}'), 1,
                         ",\n  \"allowScripts\": {\"esbuild@0.20.2\": true, \"bufferutil\": false}\n}");
        t.write(fs::relative(s->app() + "/package.json", t.root()).string(), manifest);
      }
    }
  }

  // Runs the same shell command in both project copies.
  void inBoth(const std::string& command) {
    for (const Side* s : {sequential.get(), parallel.get()}) ASSERT_EQ(sh(command, s->app()).code, 0) << command;
  }

  // Installs both ways and expects the same outcome and the same tree;
  // returns the outcome.
  Outcome installBoth(const std::string& label, const std::vector<std::string>& extra) {
    Outcome seq = sequential->install(extra);
    Outcome par = parallel->install(extra);
    EXPECT_EQ(seq.code, par.code) << label;
    EXPECT_EQ(seq.out, par.out) << label;
    EXPECT_EQ(seq.err, par.err) << label;
    EXPECT_EQ(firstDifference(sequential->tree(), parallel->tree()), "") << label;
    return seq;
  }

  TempTree t;
  std::unique_ptr<Registry> registry;
  std::unique_ptr<Side> sequential;
  std::unique_ptr<Side> parallel;
};

TEST_F(InstallDifferentialTest, ProjectsInstallAlikeColdWarmAndAgain) {
  // Each project goes through the three situations in order; the text and
  // the JSON report take turns so that each situation is seen in both.
  struct Case {
    std::string project;
    std::string situation;  // cold: nothing; warm: cache and lockfile, no node_modules; repeat: all kept
    bool json;
  } cases[] = {
      {"webapp", "cold", true},    {"webapp", "warm", false},   {"webapp", "repeat", true},
      {"monorepo", "cold", false}, {"monorepo", "warm", true},  {"monorepo", "repeat", false},
      {"scripts", "cold", true},   {"scripts", "warm", false},  {"scripts", "repeat", true},
      // The flat layout of npm, copies in place of links.
      {"monorepo hoisted", "cold", true}, {"monorepo hoisted", "warm", false}, {"monorepo hoisted", "repeat", true},
      {"scripts hoisted", "cold", false}, {"scripts hoisted", "warm", true},   {"scripts hoisted", "repeat", false},
  };
  for (const Case& c : cases) {
    const std::string label = c.project + " " + c.situation + (c.json ? " --json" : "");
    const bool hoisted = c.project.ends_with(" hoisted");
    if (c.situation == "cold") start(hoisted ? c.project.substr(0, c.project.find(' ')) : c.project);
    if (c.situation == "cold" && hoisted) inBoth("echo node-linker=hoisted > .npmrc");
    if (c.situation == "warm") inBoth("rm -rf node_modules packages/*/node_modules");
    if (c.situation == "repeat") inBoth("echo mine > node_modules/README.txt");
    Outcome o = installBoth(label, c.json ? std::vector<std::string>{"--json"} : std::vector<std::string>{});
    EXPECT_EQ(o.code, 0) << label << "\n" << o.err;
    EXPECT_FALSE(o.out.empty()) << label;
    if (c.situation == "repeat") {
      EXPECT_EQ(t.read("seq/app/node_modules/README.txt"), "mine\n") << label;
      // Nothing changed: nothing is done.
      EXPECT_THAT(o.out, ::testing::AnyOf(::testing::StartsWith("up to date: "),
                                          ::testing::HasSubstr("\"upToDate\": true")))
          << label;
    }
  }
}

TEST_F(InstallDifferentialTest, FailingInstallsReportTheSameErrorAndKeepTheLiveTree) {
  // Each breakage hits several packages spread over the webapp's graph, so
  // that work done ahead of the sequential order meets a later one first.
  // The server keeps the metadata it has served in memory: what goes
  // missing is never asked for before the registry breaks.
  struct Case {
    std::string name;
    std::string before;         // run in both project copies before the good install
    std::string breakRegistry;  // run in reg/
    std::string after;          // run in both project copies before the failing install
    std::string error;          // the one the sequential order meets first
  } cases[] = {
      {"archives failing their integrity", "true",
       "for f in picomatch/-/picomatch-2.3.2.tgz scheduler/-/scheduler-0.23.2.tgz lodash/-/lodash-4.18.1.tgz "
       "mime/-/mime-1.6.0.tgz; do printf XXXXXXXX | dd of=tarballs/$f bs=1 seek=200 conv=notrunc 2>/dev/null; done",
       "rm -rf ../cache", "download picomatch@2.3.2: downloaded package failed sha512 integrity verification"},
      {"metadata missing from the registry",
       "mv package.json ../full.json && echo '{\"name\": \"webapp\", \"dependencies\": {\"debug\": \"^4\", "
       "\"semver\": \"^7\"}}' > package.json",
       "rm packuments/loose-envify.json packuments/mime-types.json packuments/picomatch.json",
       "mv ../full.json package.json", "get registry metadata for picomatch: registry request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sh("rm -rf reg && cp -r '" + kSource + "/tests/fixtures/registry' reg", t.path()).code, 0);
    start("webapp", t.path("reg"));
    inBoth(c.before);
    Outcome good = installBoth("good install", {});
    ASSERT_EQ(good.code, 0) << good.err;
    ASSERT_EQ(sh(c.breakRegistry, t.path("reg")).code, 0);
    inBoth(c.after);
    std::vector<std::string> seqBefore = sequential->tree();
    std::vector<std::string> parBefore = parallel->tree();
    // Forced: the trees are up to date, and an install that does nothing
    // would fetch nothing.
    Outcome failed = installBoth("failing install", {"--force"});
    EXPECT_NE(failed.code, 0);
    EXPECT_THAT(failed.err, ::testing::HasSubstr(c.error));
    EXPECT_EQ(firstDifference(seqBefore, sequential->tree()), "");
    EXPECT_EQ(firstDifference(parBefore, parallel->tree()), "");
  }
}

}  // namespace
}  // namespace zelk::e2e
