// A test program, never shipped: runs the node_modules transaction the way
// an install does, over three importers, so that tests can kill it from
// outside at any system call and look at what it leaves.
//
//   protocol_driver <root> install <version>   lock, recover, stage, fill, swap, commit
//   protocol_driver <root> fail <version>      the same, but the last importer's stage
//                                              vanishes before the swap, which fails
//   protocol_driver <root> recover             lock and recover only
//
// A version's tree holds, in every importer, packages alpha and @scope/delta
// and, for odd versions, beta (even versions gamma), each with a few files
// naming the version, and a .bin link.

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "install/journal.h"
#include "install/lock.h"
#include "install/managed.h"
#include "install/internal/transaction.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace zelk::install {
namespace {

const std::vector<std::string> kImporters = {".", "packages/a", "packages/b"};

Status fillStage(const std::string& stage, const std::string& version) {
  bool odd = (version.back() - '0') % 2 == 1;
  std::vector<std::string> packages = {"alpha", "@scope/delta", odd ? "beta" : "gamma"};
  std::set<std::string> created;
  for (const std::string& name : packages) {
    std::string dir = platform::Join(stage, name);
    ZELK_TRY(safeMkdirAll(stage, platform::Join(dir, "lib/deep")));
    ZELK_TRY(platform::WriteFile(dir + "/package.json",
                                 "{\"name\": \"" + name + "\", \"version\": \"" + version + ".0.0\"}\n", 0644));
    ZELK_TRY(platform::WriteFile(dir + "/index.js", "module.exports = " + version + ";\n", 0644));
    ZELK_TRY(platform::WriteFile(dir + "/lib/deep/util.js", "// " + name + " " + version + "\n", 0644));
    created.insert(name);
  }
  ZELK_TRY(platform::MkdirAll(stage + "/.bin", 0755));
  ZELK_TRY(platform::Symlink("../alpha/index.js", stage + "/.bin/alpha"));
  created.insert(".bin/alpha");
  return writeMarker(stage, created);
}

Status run(const std::string& root, const std::string& mode, const std::string& version) {
  Context ctx;
  FDWriter err(2);
  projectLock lock = ZELK_TRY(projectLock::Acquire(ctx, root, &err));
  std::vector<std::string> importers;
  for (const std::string& importer : kImporters) importers.push_back(platform::Join(root, importer));
  ZELK_TRY(recoverProject(root, importers));
  if (mode == "recover") return Ok();
  transaction tx(root);
  std::string lastStage;
  for (const std::string& importer : kImporters) {
    lastStage = ZELK_TRY(tx.Stage(ctx, platform::Join(root, importer)));
    ZELK_TRY(fillStage(lastStage, version));
  }
  if (mode == "fail") ZELK_TRY(platform::RemoveAll(lastStage));
  return tx.Activate(ctx);
}

}  // namespace
}  // namespace zelk::install

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: protocol_driver <root> install|fail <version> | recover\n");
    return 2;
  }
  std::string mode = argv[2];
  std::string version = argc > 3 ? argv[3] : "";
  if (mode != "recover" && (version.empty() || (mode != "install" && mode != "fail"))) return 2;
  zelk::Status st = zelk::install::run(argv[1], mode, version);
  if (!st.ok()) {
    std::fprintf(stderr, "protocol_driver: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
