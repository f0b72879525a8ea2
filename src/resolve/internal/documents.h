#pragma once

// The registry documents of one resolution: each fetched once, the
// minimum release age applied to it as it arrives, and, with a prefetching
// registry, the documents the walk will ask for next announced ahead.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "lockfile/types.h"
#include "resolve/internal/kept.h"
#include "resolve/internal/prefetch.h"
#include "resolve/metadata.h"
#include "resolve/types.h"

namespace zelk::resolve {

class documents {
 public:
  // With prefetch set, documents are asked of it; registry is then the one
  // it wraps. settings hold the release age in force; versions kept are
  // exempt from it. Both must outlive the documents.
  documents(Registry* registry, PrefetchingRegistry* prefetch, const lockfile::Settings& settings,
            const keptVersions& kept);

  Result<packumentPtr> get(const Context& ctx, const std::string& name);
  // Whether the walk's requests are announced ahead.
  bool prefetching() const { return prefetch_ != nullptr; }
  // Tells the prefetch which documents the walk asks for next, with the
  // ranges they are wanted in; those already here are left out.
  void announce(std::vector<registryDependency> wanted);
  // What tarball URLs must not contain.
  std::vector<std::string> secrets() const { return registry_->Secrets(); }
  // The registry that serves name; empty when none is known.
  std::string registryURL(std::string_view name) const { return registry_->RegistryURL(name); }

  // How many documents were fetched; for tests and benchmarks.
  size_t fetches() const { return fetches_; }

 private:
  Registry* registry_;
  PrefetchingRegistry* prefetch_;
  const lockfile::Settings& settings_;
  const keptVersions& kept_;
  std::map<std::string, packumentPtr, std::less<>> cache_;
  size_t fetches_ = 0;
  // The latest publication time a version may have, with a minimum
  // release age in force.
  std::optional<std::chrono::system_clock::time_point> cutoff_;
};

}  // namespace zelk::resolve
