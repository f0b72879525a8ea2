#pragma once

// The versions a resolution keeps from an earlier one: the choices of a
// starting point for unchanged declarations, and every version the previous
// lockfile locked, which the minimum release age does not judge again.

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "lockfile/types.h"
#include "resolve/internal/starting.h"

namespace zelk::resolve {

using versionSet = std::set<std::string, std::less<>>;

class keptVersions {
 public:
  // Unchanged declarations keep the choices of start, which must outlive
  // the walk.
  void startFrom(const startingPoint* start) { start_ = start; }
  void keepLocked(const lockfile::File& previous);

  // The versions of registryName the previous lockfile chose; null when none.
  const versionSet* locked(std::string_view registryName) const;
  // The earlier choices of an importer, or of the package name@version.
  const keptTable* importer(std::string_view path) const;
  const keptTable* package(std::string_view name, std::string_view version) const;
  // Where the kept choices come from; null when nothing is kept.
  const startingPoint* start() const { return start_; }

 private:
  const startingPoint* start_ = nullptr;
  std::map<std::string, versionSet, std::less<>> locked_;  // registry name -> versions
};

}  // namespace zelk::resolve
