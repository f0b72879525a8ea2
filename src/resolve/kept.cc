/*
 * Records the versions a previous lockfile chose, by registry name, and passes importer and
 * package lookups on to the starting point, answering null when none was set.
 */
#include "resolve/internal/kept.h"

#include "resolve/metadata.h"

namespace zelk::resolve {

void keptVersions::keepLocked(const lockfile::File& previous) {
  for (const auto& [key, pkg] : previous.Packages) {
    // Entries missing a name or a version are skipped; versions of one name go into a set, so a
    // version locked twice counts once.
    if (!pkg.Name.empty() && !pkg.Version.empty()) locked_[pkg.Name].insert(pkg.Version);
  }
}

const versionSet* keptVersions::locked(std::string_view registryName) const {
  auto it = locked_.find(registryName);
  return it == locked_.end() ? nullptr : &it->second;
}

const keptTable* keptVersions::importer(std::string_view path) const {
  return start_ != nullptr ? start_->importer(path) : nullptr;
}

const keptTable* keptVersions::package(std::string_view name, std::string_view version) const {
  return start_ != nullptr ? start_->package(packageBaseID(name, version)) : nullptr;
}

}  // namespace zelk::resolve
