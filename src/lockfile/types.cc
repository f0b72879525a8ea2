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

std::string PackageDescriptor(std::string_view name, std::string_view version) {
  std::string out;
  out.reserve(name.size() + 1 + version.size());
  out.append(name).append("@").append(version);
  return out;
}

std::string WorkspaceDescriptor(std::string_view key, std::string_view version) {
  std::string out;
  out.reserve(kWorkspaceResolutionPrefix.size() + key.size() + 1 + version.size());
  out.append(kWorkspaceResolutionPrefix).append(key).append("@").append(version);
  return out;
}

std::string PackageID(std::string_view name, std::string_view version,
                      const std::map<std::string, std::string, std::less<>>& context) {
  std::string base = PackageDescriptor(name, version);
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
    std::string_view key = resolution.substr(kWorkspaceResolutionPrefix.size());
    auto it = file.Workspaces.find(key);
    return WorkspaceDescriptor(key, it == file.Workspaces.end() ? std::string_view() : it->second.Version);
  }
  auto it = file.Packages.find(resolution);
  if (it == file.Packages.end()) return PackageDescriptor("", "");
  return PackageDescriptor(it->second.Name, it->second.Version);
}

}  // namespace detail

}  // namespace zelk::lockfile
