/*
 * Caches package metadata documents by name for the resolver. A document is fetched through the
 * prefetching registry when one is set, otherwise straight from the registry. On first fetch, each
 * document gets the package-extension rules for its name and the minimum-release-age cutoff and
 * exemptions; later calls return the same shared pointer. announce passes to the prefetcher only
 * names not yet cached.
 */
#include "resolve/internal/documents.h"

#include <algorithm>
#include <utility>

#include "base/duration.h"
#include "resolve/internal/extensions.h"
#include "resolve/internal/fetch.h"

namespace zelk::resolve {

documents::documents(Registry* registry, PrefetchingRegistry* prefetch, const lockfile::Settings& settings,
                     const keptVersions& kept)
    : registry_(registry), prefetch_(prefetch), settings_(settings), kept_(kept) {
  // The cutoff is set only when the age parses and is positive. For example, an age of three days
  // (4320 minutes) gives a cutoff of now minus 4320 minutes.
  if (auto age = ParseReleaseAge(settings_.MinimumReleaseAge); age && age->count() > 0) {
    // An age longer than the clock has run leaves no version old enough,
    // without taking the clock below its range.
    auto now = std::chrono::system_clock::now();
    auto sinceEpoch = std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch());
    cutoff_ = now - std::min(*age, sinceEpoch);
  }
}

void documents::announce(std::vector<registryDependency> wanted) {
  if (prefetch_ == nullptr) return;
  // Names already cached are never announced again, and an empty list is not sent at all.
  std::erase_if(wanted, [&](const registryDependency& dep) { return cache_.contains(dep.RegistryName); });
  if (!wanted.empty()) prefetch_->Announce(wanted);
}

Result<packumentPtr> documents::get(const Context& ctx, const std::string& name) {
  // Only misses count in fetches_. Failures are not cached, so a later call for the same name
  // fetches again.
  if (auto hit = cache_.find(name); hit != cache_.end()) return hit->second;
  ++fetches_;
  auto doc = prefetch_ != nullptr ? prefetch_->GetDocument(ctx, name) : fetchDocument(ctx, *registry_, name);
  if (!doc.ok()) return std::move(doc).error();
  if (auto rules = extensionsFor(settings_.PackageExtensions, name); !rules.empty()) {
    // A prefetch examined versions without them: examined again, with.
    (*doc)->Extensions = std::move(rules);
    (*doc)->Examined.clear();
  }
  if (cutoff_) {
    packument& d = **doc;
    d.Cutoff = cutoff_;
    d.Age = settings_.MinimumReleaseAge;
    // An exclusion entry naming this package with no version removes the cutoff altogether. An
    // entry with a version adds that version to Exempt. Entries for other names, or entries that
    // do not parse, are ignored.
    for (const std::string& entry : settings_.MinimumReleaseAgeExclude) {
      auto exempt = specifier::ParseExemption(entry);
      if (!exempt.ok() || exempt->Name != name) continue;
      if (exempt->Version.empty()) d.Cutoff.reset();
      d.Exempt.emplace(exempt->Version);
    }
    // Versions the lockfile already holds for this name are exempt too, so an existing lock never
    // loses them to the age rule.
    if (const versionSet* kept = kept_.locked(name)) d.Exempt.insert(kept->begin(), kept->end());
  }
  cache_.emplace(name, *doc);
  return doc;
}

}  // namespace zelk::resolve
