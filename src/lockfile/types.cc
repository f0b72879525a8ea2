#include "lockfile/types.h"

#include <openssl/evp.h>

#include "base/format.h"

namespace zelk::lockfile {

namespace {

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A one-shot SHA-256 of memory only fails when the library is unusable.
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    size = 0;
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

File New(const lockfile::Settings& settings) {
  File file;
  file.LockfileVersion = kLockfileVersion;
  file.Settings = settings;
  return file;
}

Importer NewImporter() { return Importer{}; }

Package NewPackage() { return Package{}; }

std::string PackageID(std::string_view name, std::string_view version,
                      const std::map<std::string, std::string, std::less<>>& context) {
  std::string base;
  base.reserve(name.size() + 1 + version.size());
  base.append(name).append("@").append(version);
  if (context.empty()) return base;
  // The map already walks its keys in byte order, which is the order the
  // digested text needs.
  std::string text;
  for (const auto& [entry, descriptor] : context) {
    if (!text.empty()) text += '\n';
    text.append(entry).append("=").append(descriptor);
  }
  return Sprintf("%s(%x)", base, sha256(text));
}

namespace detail {

std::string expectedPackageID(const Package& pkg) {
  return PackageID(pkg.Name, pkg.Version, pkg.ResolutionContext);
}

std::string resolutionDescriptor(const File& file, std::string_view resolution) {
  if (resolution.starts_with(kWorkspaceResolutionPrefix)) {
    std::string version;
    auto it = file.Workspaces.find(resolution.substr(kWorkspaceResolutionPrefix.size()));
    if (it != file.Workspaces.end()) version = it->second.Version;
    return std::string(resolution) + "@" + version;
  }
  auto it = file.Packages.find(resolution);
  if (it == file.Packages.end()) return "@";
  return it->second.Name + "@" + it->second.Version;
}

}  // namespace detail

}  // namespace zelk::lockfile
