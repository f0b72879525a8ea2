#pragma once

// Where the archives of dependencies that do not come from the registry
// are read: an archive at a URL, through the registry client and its
// rules; an archive file of the project; the packed files of a local
// directory outside it; a git repository, through the git source it is
// given.

#include <string>
#include <string_view>

#include "registry/client.h"
#include "resolve/types.h"

namespace zelk::source {

// The largest package.json read from an archive.
inline constexpr size_t kMaxManifestBytes = size_t(16) << 20;

class Sources final : public resolve::Sources {
 public:
  // client fetches archive URLs; archives resolved are left in cacheDir,
  // the installer's artifact cache.
  Sources(registry::Client& client, std::string cacheDir) : client_(client), cacheDir_(std::move(cacheDir)) {}

  Result<resolve::SourcePackage> Resolve(const Context& ctx, const resolve::SourceRequest& request) override;
  Result<std::string> Archive(const Context& ctx, const lockfile::Package& pkg, std::string_view root) override;

  // Resolves and packs git repositories; absent: a git value is refused.
  resolve::Sources* Git = nullptr;

 private:
  Result<resolve::SourcePackage> resolveURL(const Context& ctx, const resolve::SourceRequest& request);
  Result<resolve::SourcePackage> resolveFile(const resolve::SourceRequest& request);
  Result<resolve::SourcePackage> resolveDirectory(const resolve::SourceRequest& request);

  registry::Client& client_;
  std::string cacheDir_;
};

// The sha512 integrity text of archive bytes.
std::string ArchiveIntegrity(std::string_view bytes);

}  // namespace zelk::source
