/*
 * Settles which packages get linked by name alone, outside their dependents' own trees.
 * effectiveHoisting lets the root manifest override the configured pattern lists. checkHoisting
 * rejects bad patterns before any are used. chooseHoisted keeps the usable packages whose names
 * hoistMatches accepts and picks one plan index per name, preferring the most-used version.
 */
#include "install/internal/hoist.h"

#include <map>

#include "base/format.h"
#include "semver/version.h"
#include "workspace/glob.h"

namespace zelk::install {

// A field the root manifest sets replaces the option whole; lists are not merged.
Hoisting effectiveHoisting(const Hoisting& options, const manifest::Manifest& root) {
  Hoisting out = options;
  if (root.Hoist) out.Hidden = *root.Hoist;
  if (root.HoistPattern) out.Patterns = *root.HoistPattern;
  if (root.PublicHoistPattern) out.PublicPatterns = *root.PublicHoistPattern;
  return out;
}

Status checkHoisting(const Hoisting& hoisting) {
  // Both the private and the public lists are checked, each pattern with any leading '!' stripped
  // first.
  for (const std::vector<std::string>* list : {&hoisting.Patterns, &hoisting.PublicPatterns}) {
    for (const std::string& pattern : *list) {
      std::string_view glob = pattern;
      if (glob.starts_with('!')) glob.remove_prefix(1);
      // "!" alone strips to an empty glob that may pass segment validation, so emptiness is
      // rejected on its own.
      if (Status valid = workspace::ValidateSegment(glob); !valid.ok() || glob.empty()) {
        return Errorf("invalid hoist pattern %q: %w", pattern,
                      valid.ok() ? NewError("pattern is empty") : valid.error());
      }
    }
  }
  return Ok();
}

// An exclusion that matches wins wherever it stands in the list. A list of exclusions only accepts
// every name none of them matches. An empty list accepts nothing. So ["!b"] accepts "a" and
// refuses "b".
bool hoistMatches(const std::vector<std::string>& patterns, std::string_view name) {
  bool anyPositive = false, included = false;
  for (std::string_view pattern : patterns) {
    bool exclude = pattern.starts_with('!');
    if (exclude) pattern.remove_prefix(1);
    Result<bool> matched = workspace::MatchSegment(pattern, name);
    // A pattern MatchSegment fails on counts as no match rather than as an error.
    bool match = matched.ok() && *matched;
    if (exclude && match) return false;
    anyPositive = anyPositive || !exclude;
    included = included || (!exclude && match);
  }
  return included || (!anyPositive && !patterns.empty());
}

std::vector<hoistedLink> chooseHoisted(const installPlan& plan, const std::vector<std::string>& patterns,
                                       const std::function<bool(size_t)>& usable) {
  // Counts, per package, the links from importers and other packages that lead to it; a package's
  // link to itself is not counted.
  std::vector<size_t> uses(plan.packages.size(), 0);
  auto count = [&](const std::vector<planLink>& links, size_t self) {
    for (const planLink& link : links) {
      if (link.target != kNoPackage && link.target != self) ++uses[link.target];
    }
  };
  for (const plannedImporter& importer : plan.importers) count(importer.links, kNoPackage);
  for (size_t i = 0; i < plan.packages.size(); ++i) count(plan.packages[i].links, i);

  // name -> version -> (uses of the version, its keys)
  std::map<std::string_view, std::map<std::string_view, std::pair<size_t, std::vector<size_t>>>> byName;
  for (size_t i = 0; i < plan.packages.size(); ++i) {
    const lockfile::Package& pkg = *plan.packages[i].pkg;
    if (!usable(i) || !hoistMatches(patterns, pkg.Name)) continue;
    // Several plan entries can share a name and version; their uses add up for that version.
    auto& [total, keys] = byName[pkg.Name][pkg.Version];
    total += uses[i];
    keys.push_back(i);
  }
  // Compares as semver when both parse and differ, so "1.10.0" beats "1.9.0". Otherwise it falls
  // back to comparing the text.
  auto higher = [](std::string_view a, std::string_view b) {
    Result<semver::Version> va = semver::ParseVersion(a), vb = semver::ParseVersion(b);
    if (va.ok() && vb.ok() && va->Compare(*vb) != 0) return va->Compare(*vb) > 0;
    return a > b;
  };
  std::vector<hoistedLink> out;
  for (const auto& [name, versions] : byName) {
    const std::pair<size_t, std::vector<size_t>>* best = nullptr;
    std::string_view bestVersion;
    for (const auto& [version, entry] : versions) {
      // The version with the most uses wins; on equal uses, the higher version does.
      if (best == nullptr || entry.first > best->first || (entry.first == best->first && higher(version, bestVersion))) {
        best = &entry;
        bestVersion = version;
      }
    }
    // Among the chosen version's entries, the most-used one is taken, then the one with the
    // smaller key.
    size_t chosen = best->second.front();
    for (size_t i : best->second) {
      if (uses[i] > uses[chosen] || (uses[i] == uses[chosen] && plan.packages[i].key < plan.packages[chosen].key)) {
        chosen = i;
      }
    }
    out.push_back({std::string(name), chosen});
  }
  return out;
}

}  // namespace zelk::install
