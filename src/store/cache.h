#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "lockfile/types.h"
#include "store/downloader.h"

// The verified archive cache: one file per (tarball URL, integrity) pair,
// trusted only after its bytes match the integrity again on every read.
namespace zelk::store {

inline constexpr std::string_view kArtifactPattern = ".artifact-*";

// xdgCacheHome/zelk, else home/.cache/zelk, else projectRoot/.zelk-cache;
// the two directories as the environment gives them, empty when unset.
std::string defaultCacheDir(std::string_view projectRoot, std::string_view xdgCacheHome, std::string_view home);

// The file name of an archive in the cache: the hexadecimal SHA-256 of
// resolved, a line feed and integrity, with ".tgz".
std::string cacheFileName(std::string_view resolved, std::string_view integrity);

// Where the archive of pkg lies in the cache directory dir: the file named
// for its archive key and integrity.
std::string artifactPath(const std::string& dir, const lockfile::Package& pkg);

// Writes verified archive bytes to path in the cache directory dir under a
// temporary name and renames them into place.
Status storeArtifact(const std::string& dir, const std::string& path, std::string_view bytes);

// The cache as one install uses it, with the install's counters.
struct artifactCache {
  std::string Dir;
  bool Offline = false;
  Downloader* Fetcher = nullptr;  // may be absent when every archive is cached
  // Reads the archives of packages from local files and git repositories;
  // may be absent when the project has none.
  std::function<Result<std::string>(const Context&, const lockfile::Package&)> FromSource{};
  int64_t CacheHits = 0;
  int64_t Downloads = 0;

  // The verified archive of pkg, from the cache or downloaded into it;
  // label names the package in messages.
  Result<std::string> artifact(const Context& ctx, std::string_view label, const lockfile::Package& pkg);
};

}  // namespace zelk::store
