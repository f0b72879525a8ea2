// Workspace discovery on a large generated tree.
//
//   workspace_bench generate DIR [PACKAGES]  writes a workspace of PACKAGES
//                                            packages (default 2000), each
//                                            with a deep node_modules tree
//   workspace_bench discover DIR             runs Discover once on DIR
//
// bench/workspace.sh drives both and compares discovery with find(1).
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/format.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "workspace/workspace.h"

namespace {

using zelk::Sprintf;
using zelk::Status;

bool check(const Status& st) {
  if (!st.ok()) std::fprintf(stderr, "workspace_bench: %s\n", st.error().Message().c_str());
  return st.ok();
}

bool writeFile(const std::string& path, const std::string& text) { return check(zelk::platform::WriteFile(path, text, 0644)); }

// An installed dependency with its own nested dependencies, fanout[0] of
// them one level down, fanout[1] below those, and so on.
bool installDependency(const std::string& dir, const std::string& name, std::span<const int> fanout) {
  if (!check(zelk::platform::Mkdir(dir, 0755)) || !check(zelk::platform::Mkdir(dir + "/lib", 0755))) return false;
  if (!writeFile(dir + "/package.json", Sprintf(R"({"name": "%s", "version": "1.0.0"})", name))) return false;
  if (!writeFile(dir + "/lib/index.js", "module.exports = 1;\n")) return false;
  if (fanout.empty()) return true;
  if (!check(zelk::platform::Mkdir(dir + "/node_modules", 0755))) return false;
  for (int i = 0; i < fanout[0]; i++) {
    std::string child = Sprintf("%s-%d", name, i);
    if (!installDependency(dir + "/node_modules/" + child, child, fanout.subspan(1))) return false;
  }
  return true;
}

int generate(const std::string& root, int packages) {
  if (!check(zelk::platform::MkdirAll(root + "/packages", 0755))) return 1;
  if (!writeFile(root + "/package.json", R"({"name": "bench-root", "private": true, "workspaces": ["packages/*"]})")) {
    return 1;
  }
  // One direct dependency with 3 dependencies, each with 2, each with 2
  // more: 22 installed packages in 55 directories per workspace package.
  const int fanout[] = {3, 2, 2};
  for (int i = 0; i < packages; i++) {
    std::string name = Sprintf("pkg-%04d", i);
    std::string dir = root + "/packages/" + name;
    std::string deps = i == 0 ? R"({"dep": "^1.0.0"})"
                              : Sprintf(R"({"dep": "^1.0.0", "pkg-%04d": "workspace:^"})", i - 1);
    if (!check(zelk::platform::Mkdir(dir, 0755)) || !check(zelk::platform::Mkdir(dir + "/src", 0755)) ||
        !check(zelk::platform::Mkdir(dir + "/node_modules", 0755))) {
      return 1;
    }
    if (!writeFile(dir + "/package.json",
                   Sprintf(R"({"name": "%s", "version": "1.0.0", "dependencies": %s, "scripts": {"build": "tsc"}})",
                           name, deps))) {
      return 1;
    }
    if (!writeFile(dir + "/src/index.js", "export {};\n")) return 1;
    if (!installDependency(dir + "/node_modules/dep", "dep", std::span<const int>(fanout, 3))) return 1;
  }
  return 0;
}

int discover(const std::string& root) {
  zelk::Result<zelk::workspace::Project> project = zelk::workspace::Discover(root);
  if (!project.ok()) {
    std::fprintf(stderr, "workspace_bench: %s\n", project.error().Message().c_str());
    return 1;
  }
  std::printf("%zu packages\n", project->Packages.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && (argc == 3 || argc == 4)) return generate(argv[2], argc == 4 ? std::atoi(argv[3]) : 2000);
  if (mode == "discover" && argc == 3) return discover(argv[2]);
  std::fprintf(stderr, "usage: workspace_bench generate DIR [PACKAGES] | discover DIR\n");
  return 2;
}
