#include "store/cache.h"

#include <cerrno>

#include "base/format.h"
#include "platform/digest.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "registry/client.h"
#include "registry/integrity.h"

namespace zelk::store {

std::string defaultCacheDir(std::string_view projectRoot, std::string_view xdgCacheHome, std::string_view home) {
  if (!xdgCacheHome.empty()) return platform::Join(xdgCacheHome, "zelk");
  if (!home.empty()) return platform::Join({std::string(home), ".cache", "zelk"});
  return platform::Join(projectRoot, ".zelk-cache");
}

std::string cacheFileName(std::string_view resolved, std::string_view integrity) {
  std::string key;
  key.reserve(resolved.size() + 1 + integrity.size());
  key.append(resolved).append("\n").append(integrity);
  return Sprintf("%x.tgz", platform::SHA256(key));
}

std::string artifactPath(const std::string& dir, const lockfile::Package& pkg) {
  return platform::Join(dir, cacheFileName(lockfile::ArchiveKey(pkg), pkg.Integrity));
}

Status storeArtifact(const std::string& dir, const std::string& path, std::string_view bytes) {
  if (Status made = platform::MkdirAll(dir, 0755); !made.ok()) return Errorf("create package cache: %w", made.error());
  platform::File tmp = ZELK_TRY(platform::CreateTemp(dir, kArtifactPattern));
  platform::RemoveOnExit cleanup(tmp.Name());
  ZELK_TRY(tmp.Chmod(0600));
  ZELK_TRY(tmp.Write(bytes));
  ZELK_TRY(tmp.Close());
  ZELK_TRY(platform::Rename(tmp.Name(), path));
  cleanup.Dismiss();
  return Ok();
}

Result<std::string> artifactCache::artifact(const Context& ctx, std::string_view label,
                                            const lockfile::Package& pkg) {
  std::string path = artifactPath(Dir, pkg);
  // Never through a link, and never more than a download may bring: a
  // link, a special file or an oversized file there is replaced like a
  // corrupt archive.
  Result<std::string> cached =
      platform::ReadFile(path, {.Limit = static_cast<int64_t>(registry::kMaxBodySize), .NoFollow = true});
  if (cached.ok() && registry::VerifyIntegrity(*cached, pkg.Integrity).ok()) {
    ++CacheHits;
    return std::move(*cached);
  }
  if (!cached.ok() && platform::IsNotExist(cached.error())) {
    // Nothing cached.
  } else if (cached.ok() || platform::ErrnoOf(cached.error()) == ELOOP || platform::IsNotRegularFile(cached.error()) ||
             platform::IsFileTooLarge(cached.error())) {
    if (Status removed = platform::Remove(path); !removed.ok() && !platform::IsNotExist(removed.error())) {
      return Errorf("remove invalid cached package: %w", removed.error());
    }
  } else {
    return Errorf("read package cache: %w", cached.error());
  }
  // A local archive is read where it lies, and a local directory packed,
  // offline too; a repository's is made again from its commit.
  bool fromSource = lockfile::MadeLocally(pkg.Source);
  if (Offline && pkg.Source != lockfile::kSourceFile && pkg.Source != lockfile::kSourceDirectory) return Errorf("offline cache miss for %s", label);
  if (fromSource && !FromSource) return Errorf("read %s: source %q is not configured", label, pkg.Source);
  if (!fromSource && Fetcher == nullptr) return NewError("package downloader is not configured");
  Result<std::string> downloaded =
      fromSource ? FromSource(ctx, pkg) : Fetcher->Download(ctx, pkg.Resolved, pkg.Integrity);
  if (!downloaded.ok()) return Errorf("download %s: %w", label, downloaded.error());
  // A source checks its archives against the lockfile itself, and so may
  // the downloader; what nobody checked yet is checked here.
  if (!fromSource && !Fetcher->VerifiesIntegrity()) {
    if (Status verified = registry::VerifyIntegrity(*downloaded, pkg.Integrity); !verified.ok()) {
      return Errorf("verify %s: %w", label, verified.error());
    }
  }
  ZELK_TRY(storeArtifact(Dir, path, *downloaded));
  ++Downloads;
  return std::move(*downloaded);
}

}  // namespace zelk::store
