// Fetches package metadata documents one after another through one
// registry client, as the resolver does.
//
//   registry_fetch_bench REGISTRY-URL NAMES-FILE
//
// NAMES-FILE holds one package name per line. Prints the number of
// documents and bytes fetched; exits with 1 on the first failure.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "registry/client.h"

int main(int argc, char** argv) {
  using namespace zelk;
  if (argc != 3) {
    std::fprintf(stderr, "usage: registry_fetch_bench REGISTRY-URL NAMES-FILE\n");
    return 2;
  }
  auto names = platform::ReadFile(argv[2]);
  auto config = registry::ParseConfig(std::string("registry=") + argv[1] + "\n", [](std::string_view) { return std::nullopt; });
  if (!names.ok() || !config.ok()) {
    std::fprintf(stderr, "registry_fetch_bench: cannot read %s or the registry URL\n", argv[2]);
    return 2;
  }
  auto client = registry::NewClient(std::move(*config));
  Context ctx;
  size_t documents = 0, bytes = 0;
  std::string_view rest = *names;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view name = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (name.empty()) continue;
    auto document = client->GetPackage(ctx, name);
    if (!document.ok()) {
      std::fprintf(stderr, "registry_fetch_bench: %s\n", document.error().Message().c_str());
      return 1;
    }
    ++documents;
    bytes += document->size();
  }
  std::printf("%zu documents, %zu bytes\n", documents, bytes);
  return 0;
}
