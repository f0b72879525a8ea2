// Resolves a project against a registry over HTTP and writes its zelk.lock,
// nothing else: the resolver's side of bench/resolve.sh.
//
//   resolve_lockfile <project-dir> <registry-url>

#include <cstdio>
#include <string>

#include "base/context.h"
#include "cli/registry_adapters.h"
#include "registry/client.h"
#include "registry/config.h"
#include "ops/install.h"
#include "resolve/types.h"
#include "workspace/workspace.h"

using namespace zelk;

// Exits with 2 on a wrong argument count, with 1 when the registry URL does not parse or any later
// step fails, and with 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: resolve_lockfile <project-dir> <registry-url>\n");
    return 2;
  }
  auto url = registry::parseRegistryURL(argv[2]);
  if (!url.ok()) {
    std::fprintf(stderr, "%s\n", url.error().Message().c_str());
    return 1;
  }
  // The config carries only the registry URL taken from the command line; every other setting
  // keeps its default.
  registry::Config config;
  config.Registry = *url;
  registry::Client client(config);
  cli::metadataAdapter reg(client);
  resolve::Resolver resolver(reg);
  // Running the three steps inside this lambda lets each ZELK_TRY hand its error back as got, so
  // one check below reports discovery, resolution and writing failures alike.
  auto got = [&]() -> Result<ops::Locked> {
    auto project = std::make_shared<const workspace::Project>(ZELK_TRY(workspace::Discover(argv[1])));
    // The options are left at their defaults here, with no OS, CPU or libc set.
    ops::Locked locked =
        ZELK_TRY(ops::ResolveLockfile(Context(), resolver, project, ops::LockfilePolicy::Update, resolve::Options{}));
    ZELK_TRY(ops::WriteLockfile(locked));
    return locked;
  }();
  if (!got.ok()) {
    std::fprintf(stderr, "%s\n", got.error().Message().c_str());
    return 1;
  }
  std::printf("%zu packages, written %s\n", got->File.Packages.size(), got->Written ? "yes" : "no");
  return 0;
}
