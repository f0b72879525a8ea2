#include "resolve/internal/locked.h"

#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/url.h"
#include "resolve/internal/fetch.h"
#include "resolve/metadata.h"
#include "resolve/platform.h"
#include "resolve/internal/prefetch.h"

namespace zelk::resolve {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The tarball lies where the registry keeps the archives of name: the same
// scheme, host and port, and a path below the registry's own path followed
// by the name and "/-/" (a scope's slash written as it is or escaped). The
// escaped paths are compared, and no dot segment may lead back out.
bool onRegistry(std::string_view tarball, std::string_view registry, std::string_view name) {
  auto t = platform::ParseURL(tarball);
  auto r = platform::ParseURL(registry);
  if (!t.ok() || !r.ok()) return false;
  if (t->Scheme != r->Scheme || !equalFold(t->Host(), r->Host())) return false;
  std::string base = r->RawPath.empty() ? "/" : r->RawPath;
  if (base.back() != '/') base += '/';
  std::string_view path = t->RawPath;
  if (!path.starts_with(base)) return false;
  path.remove_prefix(base.size());
  // The name as it is, or escaped as one segment (either case of hex).
  std::string escaped = platform::EscapePathSegment(name);
  bool named = false;
  for (std::string_view form : {std::string_view(name), std::string_view(escaped)}) {
    if (path.size() <= form.size() + 3 || path.substr(form.size(), 3) != "/-/") continue;
    std::string_view head = path.substr(0, form.size());
    bool same = true;
    for (size_t i = 0; i < form.size() && same; ++i) {
      bool hex = i > 0 && (form[i - 1] == '%' || (i > 1 && form[i - 2] == '%'));
      same = hex ? equalFold(head.substr(i, 1), form.substr(i, 1)) : head[i] == form[i];
    }
    if (same) {
      path.remove_prefix(form.size() + 3);
      named = true;
      break;
    }
  }
  if (!named) return false;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string lowered;
    for (char c : segment) lowered += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    if (lowered == "." || lowered == ".." || lowered == "%2e" || lowered == "%2e%2e" || lowered == ".%2e" ||
        lowered == "%2e." || lowered.find("%2f") != std::string::npos || lowered.find("%5c") != std::string::npos) {
      return false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

Status checkLockedSources(const Context& ctx, const lockfile::File& lock, Registry& registry, const Options& options) {
  std::vector<std::string> unverified;
  // An archive already verified is not fetched again: the lockfile cannot
  // choose where it comes from.
  for (const auto& [key, pkg] : lock.Packages) {
    // A package from a source is checked against its integrity when its
    // archive is read; the registry knows nothing of it.
    if (!pkg.Source.empty()) continue;
    // A registry path lies on the name's registry by its making; a full
    // URL must lie there too.
    std::string base = registry.RegistryURL(pkg.Name);
    if (!base.empty() && !lockfile::IsRegistryPath(pkg.Resolved) && !onRegistry(pkg.Resolved, base, pkg.Name)) {
      return Errorf("lockfile entry %s: tarball %s is not on the registry for %s", key, pkg.Resolved, pkg.Name);
    }
    if (options.Verified && options.Verified(pkg)) continue;
    // Another platform's archive is not fetched here.
    if (!PlatformSupports(pkg, options).Compatible) continue;
    unverified.push_back(key);
  }
  if (unverified.empty()) return Ok();
  std::vector<std::string> names;
  for (const std::string& key : unverified) names.push_back(lock.Packages.find(key)->second.Name);
  std::optional<PrefetchingRegistry> prefetching;
  if (options.Parallelism.MetadataRequests > 0 && names.size() > 1) {
    prefetching.emplace(ctx, registry, PrefetchLimits::Of(options.Parallelism));
    prefetching->Prefetch(names);
  }
  std::map<std::string, packumentPtr, std::less<>> documents;
  for (const std::string& key : unverified) {
    if (Error err = ctx.Err(); !err.ok()) return err;
    const lockfile::Package& pkg = lock.Packages.find(key)->second;
    auto doc = documents.find(pkg.Name);
    if (doc == documents.end()) {
      auto decoded = prefetching ? prefetching->GetDocument(ctx, pkg.Name) : fetchDocument(ctx, registry, pkg.Name);
      if (!decoded.ok()) {
        // The request's own failure, as the lockfile check reports it.
        const auto* failed = dynamic_cast<const fetchError*>(decoded.error().Node());
        return failed != nullptr ? failed->Causes().front() : std::move(decoded).error();
      }
      doc = documents.emplace(pkg.Name, std::move(*decoded)).first;
    }
    metadataPtr meta = ZELK_TRY(examineKey(pkg.Name, pkg.Version, *doc->second));
    if (!meta) return Errorf("lockfile entry %s: the registry has no version %s of %s", key, pkg.Version, pkg.Name);
    if (meta->Dist.Integrity != pkg.Integrity) {
      return Errorf("lockfile entry %s: integrity %s differs from the registry's %s", key, pkg.Integrity,
                    meta->Dist.Integrity);
    }
  }
  return Ok();
}

}  // namespace zelk::resolve
