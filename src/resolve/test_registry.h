#pragma once

// Registry doubles for the module's tests and benchmarks: documents served
// from memory or from the project's copy of the registry fixture, with a
// count of requests per name and failures injected once.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "registry/errors.h"
#include "resolve/types.h"

namespace zelk::resolve::testing {

class memoryRegistry : public Registry {
 public:
  std::map<std::string, std::string, std::less<>> documents;
  // A status to answer once for a name, before serving its document.
  std::map<std::string, int, std::less<>> failOnce;
  std::map<std::string, int, std::less<>> requests;

  Result<std::string> GetPackage(const Context& ctx, std::string_view name) override {
    ++requests[std::string(name)];
    if (Error err = ctx.Err()) return err;
    std::string url = "http://registry.test/" + std::string(name);
    if (auto fail = failOnce.find(name); fail != failOnce.end()) {
      int status = fail->second;
      failOnce.erase(fail);
      return MakeError<registry::RegistryError>(status, "", "", url);
    }
    auto it = documents.find(name);
    if (it == documents.end()) return MakeError<registry::RegistryError>(404, "", "not found", url);
    return it->second;
  }

  size_t total() const {
    size_t n = 0;
    for (const auto& [name, count] : requests) n += count;
    return n;
  }
};

inline constexpr std::string_view kFixtureRegistryURL = "http://127.0.0.1:4873/";

inline std::string fixtureDir() { return std::string(ZELK_SOURCE_DIR) + "/tests/fixtures/registry"; }

// Every document of the registry fixture, with its placeholder replaced.
inline memoryRegistry fixtureRegistry() {
  memoryRegistry reg;
  std::string root = fixtureDir() + "/packuments";
  for (std::string_view scope : {std::string_view(), std::string_view("@babel"), std::string_view("@esbuild")}) {
    std::string dir = scope.empty() ? root : root + "/" + std::string(scope);
    auto entries = platform::ReadDir(dir);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      if (entry.IsDir() || !entry.Name.ends_with(".json")) continue;
      auto bytes = platform::ReadFile(dir + "/" + entry.Name);
      if (!bytes) continue;
      std::string text = std::move(*bytes);
      for (size_t at = text.find("{{REGISTRY}}"); at != std::string::npos; at = text.find("{{REGISTRY}}", at)) {
        text.replace(at, 12, kFixtureRegistryURL);
      }
      std::string name = entry.Name.substr(0, entry.Name.size() - 5);
      if (!scope.empty()) name = std::string(scope) + "/" + name;
      reg.documents[name] = std::move(text);
    }
  }
  return reg;
}

// A project directory of a test, removed at its end.
class tempProject {
 public:
  tempProject() {
    auto dir = platform::TempDir::Make("", "resolve-project-*");
    if (dir) dir_.emplace(std::move(*dir));
  }
  const std::string& path() const { return dir_->Path(); }
  bool write(const std::string& rel, std::string_view text) const {
    std::string full = platform::Join(path(), rel);
    return platform::MkdirAll(platform::Dir(full), 0755) && platform::WriteFile(full, text, 0644);
  }
  std::string read(const std::string& rel) const {
    auto bytes = platform::ReadFile(platform::Join(path(), rel));
    return bytes ? *bytes : std::string("<missing>");
  }

 private:
  std::optional<platform::TempDir> dir_;
};

}  // namespace zelk::resolve::testing
