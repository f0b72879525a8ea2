#pragma once

// What the install tests share: shell commands, the fixture registry
// server on a free port, and a test's own environment.

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace zelk::e2e {

inline const std::string kSource = ZELK_SOURCE_DIR;

struct Shell {
  int code = -1;
  std::string out;
};

// Runs a shell command in dir with stderr folded into the output.
inline Shell sh(const std::string& command, const std::string& dir) {
  std::string full = "cd '" + dir + "' && (" + command + ") 2>&1";
  Shell s;
  FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) s.out.append(buf, n);
  int status = ::pclose(p);
  s.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return s;
}

// The fixture registry server over a fixture directory, on a free port,
// answering each request after latencyMs milliseconds.
class Registry {
 public:
  explicit Registry(const std::string& root, int latencyMs = 0) {
    std::string url = tree_.path("url");
    std::string tool = kSource + "/bench/fixture-registry";
    std::string latency = std::to_string(latencyMs);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(url.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl(tool.c_str(), tool.c_str(), "--port", "0", "--root", root.c_str(), "--latency-ms", latency.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    eventually([&] { return tree_.read("url").find('\n') != std::string::npos; });
    url_ = tree_.read("url");
    url_ = url_.substr(0, url_.find('\n'));
    // Without a server, requests go to a closed local port, never further.
    EXPECT_FALSE(url_.empty()) << "the fixture registry did not start";
    if (url_.empty()) url_ = "http://127.0.0.1:9/";
  }
  ~Registry() { stop(); }
  // Ends the server: its port is closed from now on.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const std::string& url() const { return url_; }

 private:
  TempTree tree_;
  pid_t pid_ = -1;
  std::string url_;
};

// The environment of every zelk, node and npm process of a test: its own
// home and caches, the given registry, nothing of the user's.
inline std::vector<std::string> environment(const TempTree& t, const std::string& registry) {
  const char* path = std::getenv("PATH");
  return {"PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"), "HOME=" + t.path("home"),
          "XDG_CACHE_HOME=" + t.path("xdg"), "NPM_CONFIG_REGISTRY=" + registry, "npm_config_registry=" + registry,
          "npm_config_cache=" + t.path("npm-cache"), "npm_config_update_notifier=false"};
}

inline std::string shellEnvironment(const std::vector<std::string>& env) {
  std::string out = "env -i";
  for (const std::string& e : env) out += " '" + e + "'";
  return out + " ";
}

inline void copyProject(const TempTree& t, const std::string& name, const std::string& to) {
  ASSERT_EQ(sh("cp -r '" + kSource + "/tests/fixtures/registry/projects/" + name + "' '" + t.path(to) + "'", "/").code,
            0);
}

// What tests/e2e/check_isolation.js finds in the installed project at
// root: one line per fault, then "checked N packages".
inline std::string checkIsolation(const std::vector<std::string>& env, const std::string& root) {
  return sh(shellEnvironment(env) + "node '" + kSource + "/tests/e2e/check_isolation.js' '" + root + "' 2>&1", root).out;
}

// Adds an allowScripts member (JSON object text) to a copied project's
// package.json; returns the new text.
inline std::string allowScripts(const TempTree& t, const std::string& project, const std::string& approvals) {
  std::string manifest = t.read(project + "/package.json");
  manifest.replace(manifest.rfind('}'), 1, ",\n  \"allowScripts\": " + approvals + "\n}");
  t.write(project + "/package.json", manifest);
  return manifest;
}

inline std::string report(bool changed, bool written, int installed, int workspaces, int hits, int downloads, int scripts) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  char text[512];
  std::snprintf(text, sizeof text,
                "{\n  \"lockfileChanged\": %s,\n  \"lockfileWritten\": %s,\n  \"installed\": %d,\n  \"workspaces\": "
                "%d,\n  \"cacheHits\": %d,\n  \"downloads\": %d,\n  \"scriptsRun\": %d,\n  \"lockfileOnly\": false,\n  \"upToDate\": false\n}\n",
                b(changed), b(written), installed, workspaces, hits, downloads, scripts);
  return text;
}

// A registry directory in the fixture's layout, filled one version at a time.
class HandMadeRegistry {
 public:
  explicit HandMadeRegistry(const TempTree& t) : t_(t) {}

  // Serves a package of the fixture registry as it is stored there.
  void copyFixture(const std::string& name) {
    std::string from = kSource + "/tests/fixtures/registry/";
    std::string dir = name.find('/') == std::string::npos ? "" : name.substr(0, name.find('/'));
    ASSERT_EQ(sh("mkdir -p 'reg/packuments/" + dir + "' 'reg/tarballs/" + name + "' && cp '" + from + "packuments/" +
                     name + ".json' 'reg/packuments/" + name + ".json' && cp -r '" + from + "tarballs/" + name +
                     "/-' 'reg/tarballs/" + name + "/'",
                 t_.path())
                  .code,
              0);
  }

  // Publishes name@version with the given package.json members (JSON text
  // after the name and version) and files (path -> content; a path ending
  // in "*" is made executable without the star; a "package.json" file
  // replaces the archive's manifest, not the registry's).
  void publish(const std::string& name, const std::string& version, const std::string& members,
               const std::map<std::string, std::string>& files = {}) {
    std::string src = "src/" + name + "-" + version;
    t_.write(src + "/package/package.json",
             "{\"name\": \"" + name + "\", \"version\": \"" + version + "\"" + members + "}\n");
    for (const auto& [path, content] : files) {
      bool exec = path.back() == '*';
      std::string file = exec ? path.substr(0, path.size() - 1) : path;
      t_.write(src + "/package/" + file, content);
      if (exec) {
        ASSERT_EQ(sh("chmod 755 '" + src + "/package/" + file + "'", t_.path()).code, 0);
      }
    }
    std::string tarball = "reg/tarballs/" + name + "/-/" + name + "-" + version + ".tgz";
    ASSERT_EQ(sh("mkdir -p reg/tarballs/" + name + "/- && tar czf " + tarball + " -C " + src + " package", t_.path())
                  .code,
              0);
    Shell integrity = sh("python3 -c 'import hashlib,base64,sys; print(\"sha512-\" + base64.b64encode(hashlib."
                         "sha512(open(sys.argv[1], \"rb\").read()).digest()).decode(), end=\"\")' " + tarball,
                         t_.path());
    std::string& doc = versions_[name];
    if (!doc.empty()) doc += ",";
    doc += "\"" + version + "\": {\"name\": \"" + name + "\", \"version\": \"" + version + "\"" + members +
           ", \"dist\": {\"tarball\": \"{{REGISTRY}}" + name + "/-/" + name + "-" + version +
           ".tgz\", \"integrity\": \"" + integrity.out + "\"}}";
    t_.write("reg/packuments/" + name + ".json", "{\"name\": \"" + name + "\", \"dist-tags\": {\"latest\": \"" +
                                                     version + "\"}, \"versions\": {" + doc + "}}\n");
  }

 private:
  const TempTree& t_;
  std::map<std::string, std::string> versions_;
};

// Each test publishes its packages, then serves them.
class HandMadeRegistryTest : public ::testing::Test {
 protected:
  // Starts the registry server over what was published.
  void serve(int latencyMs = 0) {
    server_.emplace(t.path("reg"), latencyMs);
    env = environment(t, server_->url());
  }
  const std::string& url() const { return server_->url(); }
  void stopServing() { server_->stop(); }

  TempTree t;
  HandMadeRegistry reg{t};
  std::vector<std::string> env;

 private:
  std::optional<Registry> server_;
};

}  // namespace zelk::e2e
