/*
 * Builds empty records and the text keys that identify snapshots and their providers, and maps
 * tarball URLs to and from registry-relative paths. A snapshot's identity key is its name@version
 * descriptor. When the snapshot has a resolution context or an override scope, the key also
 * carries a SHA-256 of those lines. Source packages fold a reserved context entry into that
 * digest. The anonymous helpers split a URL at its last "/-/", which RegistryPath and
 * StandardRegistryPath share.
 */
#include "lockfile/types.h"

#include <optional>
#include <utility>

#include "base/format.h"
#include "platform/digest.h"
#include "platform/path.h"

namespace zelk::lockfile {

// Every dictionary is built in code, so Missing stays false and each table counts as present
// although empty.
File New(const lockfile::Settings& settings) {
  File file;
  file.LockfileVersion = kLockfileVersion;
  file.Settings = settings;
  return file;
}

Importer NewImporter() { return Importer{}; }

// The root key "." returns root as given, without joining, so "." is never appended to the path.
std::string ImporterDir(std::string_view root, std::string_view path) {
  return path == kRootImporter ? std::string(root) : platform::Join(root, path);
}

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
                      const std::map<std::string, std::string, std::less<>>& context,
                      const std::vector<std::string>& overrideScope) {
  std::string base = PackageDescriptor(name, version);
  // With no context and no scope the key is the bare descriptor, so ordinary registry snapshots
  // keep readable keys.
  if (context.empty() && overrideScope.empty()) return base;
  // The map already walks its keys in byte order, which is the order the
  // digested text needs.
  std::string text;
  for (const auto& [entry, descriptor] : context) {
    if (!text.empty()) text += '\n';
    text.append(entry).append("=").append(descriptor);
  }
  // No name starts with ">", so no such line can be taken for a provider's.
  for (const std::string& selector : overrideScope) {
    if (!text.empty()) text += '\n';
    text.append(">override=").append(selector);
  }
  return Sprintf("%s(%x)", base, platform::SHA256(text));
}

std::string SourceDescriptor(std::string_view source, std::string_view resolved, std::string_view commit) {
  std::string out;
  out.append(source).append(":").append(resolved);
  if (!commit.empty()) out.append("#").append(commit);
  return out;
}

std::string PackageKey(const Package& pkg) {
  if (pkg.Source.empty()) return PackageID(pkg.Name, pkg.Version, pkg.ResolutionContext, pkg.OverrideScope);
  // The context is copied so pkg stays unchanged. insert_or_assign replaces any ":source" entry
  // the record already held.
  std::map<std::string, std::string, std::less<>> context(pkg.ResolutionContext.begin(), pkg.ResolutionContext.end());
  context.insert_or_assign(std::string(kSourceContextEntry), SourceDescriptor(pkg.Source, pkg.Resolved, pkg.Commit));
  return PackageID(pkg.Name, pkg.Version, context, pkg.OverrideScope);
}

// A git package at commit c is cached under Resolved + "#c", so two commits of one repository keep
// separate entries.
std::string ArchiveKey(const Package& pkg) { return pkg.Commit.empty() ? pkg.Resolved : pkg.Resolved + "#" + pkg.Commit; }

namespace detail {

std::string expectedPackageID(const Package& pkg) { return PackageKey(pkg); }

std::string resolutionDescriptor(const File& file, std::string_view resolution) {
  if (resolution.starts_with(kWorkspaceResolutionPrefix)) {
    // A workspace key that names no workspace still yields a descriptor, with an empty version:
    // "workspace:k@".
    std::string_view key = resolution.substr(kWorkspaceResolutionPrefix.size());
    auto it = file.Workspaces.find(key);
    return WorkspaceDescriptor(key, it == file.Workspaces.end() ? std::string_view() : it->second.Version);
  }
  // A link resolution keeps its whole text and gains "@", so it never equals a registry
  // descriptor.
  if (resolution.starts_with(kLinkResolutionPrefix)) return std::string(resolution) + "@";
  auto it = file.Packages.find(resolution);
  // An unknown package key compares as "@".
  if (it == file.Packages.end()) return PackageDescriptor("", "");
  return PackageDescriptor(it->second.Name, it->second.Version);
}

}  // namespace detail

namespace {

constexpr std::string_view kArchiveSeparator = "/-/";

// A file name of the standard layout: one clean path segment.
bool isArchiveFile(std::string_view file) {
  if (file.empty() || file == "." || file == "..") return false;
  for (char c : file) {
    // Rejects control characters and space, DEL, both path separators and the query and fragment
    // marks, so the file name is one plain segment.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#') return false;
  }
  return true;
}

// The name with its scope's "/" escaped as hex, as some registries write it.
std::string escapedName(std::string_view name, std::string_view hex) {
  std::string out(name);
  // Only the first '/' is escaped: "@s/p" with "%2F" gives "@s%2Fp".
  if (size_t slash = out.find('/'); slash != std::string::npos) out.replace(slash, 1, hex);
  return out;
}

// Splits tarball into what comes before "/<name>/-/<file>" (the registry,
// with its final "/") and the registry path; nothing when it has no such end.
std::optional<std::pair<std::string_view, std::string>> splitStandard(std::string_view tarball, std::string_view name) {
  // The last "/-/" is used, so the file segment after it cannot itself contain one.
  size_t sep = tarball.rfind(kArchiveSeparator);
  if (sep == std::string_view::npos || !isArchiveFile(tarball.substr(sep + kArchiveSeparator.size()))) return std::nullopt;
  std::string_view head = tarball.substr(0, sep);
  const std::string forms[] = {std::string(name), escapedName(name, "%2F"), escapedName(name, "%2f")};
  for (const std::string& form : forms) {
    // The name must be preceded by '/' and cannot be all of the head, so a name that merely ends a
    // longer segment does not match.
    if (head.size() <= form.size() || head[head.size() - form.size() - 1] != '/') continue;
    if (head.substr(head.size() - form.size()) != form) continue;
    std::string path = std::string(name) + std::string(tarball.substr(sep));
    // For "R/@s/p/-/p-1.tgz" and "@s/p" this gives "R/" and "@s/p/-/p-1.tgz". The path always uses
    // the unescaped name, whichever form matched.
    return std::pair{tarball.substr(0, head.size() - form.size()), std::move(path)};
  }
  return std::nullopt;
}

}  // namespace

bool IsRegistryPath(std::string_view resolved) {
  size_t sep = resolved.rfind(kArchiveSeparator);
  // Anything with a scheme is a full URL and stays as it is.
  if (sep == std::string_view::npos || resolved.find("://") != std::string_view::npos) return false;
  std::string_view name = resolved.substr(0, sep);
  // '%' is refused, so an escaped scope never passes as a relative path, and a leading '/' is
  // refused so that the path joins under a registry.
  return !name.empty() && isArchiveFile(resolved.substr(sep + kArchiveSeparator.size())) &&
         name.find_first_of("?#\\%") == std::string_view::npos && !name.starts_with('/');
}

std::string RegistryPath(std::string_view tarball, std::string_view registry, std::string_view name) {
  auto split = splitStandard(tarball, name);
  // An empty registry matches nothing.
  if (!split || registry.empty()) return {};
  std::string base(registry);
  // The registry is compared byte for byte after adding a final '/', so "R" and "R/" are the same
  // registry but a different case or scheme is not.
  if (base.back() != '/') base += '/';
  return split->first == base ? std::move(split->second) : std::string();
}

std::string StandardRegistryPath(std::string_view tarball, std::string_view name) {
  auto split = splitStandard(tarball, name);
  // Requires a scheme in the registry part, so a bare relative path is not read as a URL.
  if (!split || split->first.find("://") == std::string_view::npos) return {};
  return std::move(split->second);
}

std::string_view RegistryPathName(std::string_view path) {
  // Without a separator, rfind gives npos and the whole path is returned.
  return path.substr(0, path.rfind(kArchiveSeparator));
}

std::string RegistryPathURL(std::string_view registry, std::string_view path) {
  std::string url(registry);
  // An empty registry yields "/" followed by the path.
  if (url.empty() || url.back() != '/') url += '/';
  return url + std::string(path);
}

}  // namespace zelk::lockfile
