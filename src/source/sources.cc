#include "source/sources.h"

#include "base/format.h"
#include "manifest/manifest.h"
#include "pack/packer.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/url.h"
#include "registry/integrity.h"
#include "resolve/local.h"
#include "store/cache.h"
#include "store/extract.h"

namespace zelk::source {

namespace {

Result<std::string> archiveManifest(std::string_view label, std::string_view bytes) {
  auto text = store::readArchiveFile(bytes, "package.json", kMaxManifestBytes);
  if (!text.ok()) return Errorf("%s: %w", label, text.error());
  return text;
}

// The archive of the files a local directory would pack, without running
// any of its scripts.
Result<pack::packedDirectory> packLocalDirectory(const std::string& dir, std::string_view shown) {
  auto m = manifest::Read(platform::Join(dir, "package.json"));
  if (!m.ok()) return Errorf("local directory %s: %w", shown, m.error());
  auto packed = pack::PackDirectory(**m, dir, dir, nullptr);
  if (!packed.ok()) return Errorf("pack local directory %s: %w", shown, packed.error());
  return packed;
}

Result<std::string> readLocalArchive(const std::string& path) {
  auto bytes = platform::ReadFile(path, {.Limit = static_cast<int64_t>(registry::kMaxBodySize)});
  if (!bytes.ok()) return Errorf("read %s: %w", path, bytes.error());
  return bytes;
}

}  // namespace

std::string ArchiveIntegrity(std::string_view bytes) {
  return "sha512-" + platform::EncodeBase64(platform::SHA512(bytes));
}

Result<resolve::SourcePackage> Sources::Resolve(const Context& ctx, const resolve::SourceRequest& request) {
  switch (request.Wanted->Kind) {
    case specifier::KindTarballURL: return resolveURL(ctx, request);
    case specifier::KindLocalTarball: return resolveFile(request);
    case specifier::KindDirectory: return resolveDirectory(request);
    case specifier::KindGit:
      if (Git != nullptr) return Git->Resolve(ctx, request);
      break;
    default: break;
  }
  return Errorf("unsupported dependency source %q", request.Wanted->Raw);
}

// An archive URL: https, or http where the registry itself is reached
// over http. It is fetched as the registry's archives are (credentials
// only for a configured registry, redirects, retries, the size bound) and
// recorded with the digest of what came, which every later read verifies.
Result<resolve::SourcePackage> Sources::resolveURL(const Context& ctx, const resolve::SourceRequest& request) {
  const std::string& url = request.Wanted->Raw;
  auto parsed = platform::ParseURL(url);
  if (!parsed.ok() || parsed->Hostname.empty()) return Errorf("invalid archive URL %q", platform::ShownURL(url));
  // What zelk.lock records must hold no secret: no user information, and
  // no query, which is where tokens travel.
  if (parsed->HasUserInfo || !parsed->Query.empty() || !parsed->Fragment.empty()) {
    return Errorf("archive URL %q carries credentials, a query or a fragment", parsed->Sanitized());
  }
  if (parsed->Scheme == "http" && !(client_.Config.Registry && client_.Config.Registry->Scheme == "http")) {
    return Errorf("archive URL %q is not https", parsed->Sanitized());
  }
  std::string bytes = ZELK_TRY(client_.DownloadUnverified(ctx, url));
  resolve::SourcePackage out;
  out.Source = lockfile::kSourceTarball;
  out.Resolved = url;
  out.Integrity = ArchiveIntegrity(bytes);
  out.Manifest = ZELK_TRY(archiveManifest(url, bytes));
  lockfile::Package locked;
  locked.Resolved = url;
  locked.Integrity = out.Integrity;
  ZELK_TRY(store::storeArtifact(cacheDir_, store::artifactPath(cacheDir_, locked), bytes));
  return out;
}

// An archive file, recorded by its path from the project root.
Result<resolve::SourcePackage> Sources::resolveFile(const resolve::SourceRequest& request) {
  std::string rel = ZELK_TRY(resolve::localTarget(request.Root, request.Dir, request.Wanted->Path, request.Home));
  std::string bytes = ZELK_TRY(readLocalArchive(platform::Join(request.Root, rel)));
  resolve::SourcePackage out;
  out.Source = lockfile::kSourceFile;
  out.Resolved = rel;
  out.Integrity = ArchiveIntegrity(bytes);
  out.Manifest = ZELK_TRY(archiveManifest(rel, bytes));
  return out;
}

// A local directory outside the project root: its packed files, recorded
// by its path from the root and their digest, so that a change of them is
// a change of the package.
Result<resolve::SourcePackage> Sources::resolveDirectory(const resolve::SourceRequest& request) {
  std::string rel = ZELK_TRY(resolve::localTarget(request.Root, request.Dir, request.Wanted->Path, request.Home));
  pack::packedDirectory packed = ZELK_TRY(packLocalDirectory(platform::Join(request.Root, rel), request.Wanted->Raw));
  resolve::SourcePackage out;
  out.Source = lockfile::kSourceDirectory;
  out.Resolved = rel;
  out.Integrity = ArchiveIntegrity(packed.archive.bytes);
  out.Manifest = std::move(packed.manifest);
  return out;
}

Result<std::string> Sources::Archive(const Context& ctx, const lockfile::Package& pkg, std::string_view root) {
  if (pkg.Source == lockfile::kSourceGit) {
    if (Git == nullptr) return Errorf("unsupported dependency source %q", pkg.Resolved);
    return Git->Archive(ctx, pkg, root);
  }
  std::string bytes;
  if (pkg.Source == lockfile::kSourceFile) {
    bytes = ZELK_TRY(readLocalArchive(platform::Join(root, pkg.Resolved)));
  } else if (pkg.Source == lockfile::kSourceDirectory) {
    pack::packedDirectory packed = ZELK_TRY(packLocalDirectory(platform::Join(root, pkg.Resolved), pkg.Resolved));
    bytes = std::move(packed.archive.bytes);
  } else {
    bytes = ZELK_TRY(client_.DownloadUnverified(ctx, pkg.Resolved));
  }
  if (Error bad = registry::VerifyIntegrity(bytes, pkg.Integrity).error(); !bad.ok()) {
    return Errorf("archive %s changed since it was locked: %w", pkg.Resolved, bad);
  }
  return bytes;
}

}  // namespace zelk::source
