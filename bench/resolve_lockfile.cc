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
#include "resolve/types.h"

using namespace zelk;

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
  registry::Config config;
  config.Registry = *url;
  registry::Client client(config);
  cli::metadataAdapter reg(client);
  resolve::Resolver resolver(reg);
  resolve::Options options;
  options.Dir = argv[1];
  options.Mode = resolve::Mode::Normal;
  auto got = resolver.Resolve(Context(), options);
  if (!got.ok()) {
    std::fprintf(stderr, "%s\n", got.error().Message().c_str());
    return 1;
  }
  std::printf("%zu packages, written %s\n", got->File.Packages.size(), got->Written ? "yes" : "no");
  return 0;
}
