#pragma once

// The packages an install also links by name for lookups that their
// declarations do not cover: one package per name, chosen from the plan.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "install/installer.h"
#include "install/internal/plan.h"
#include "manifest/manifest.h"

namespace zelk::install {

// The settings in force: options, with the root manifest's "zelk" members
// in their place where it has them.
Hoisting effectiveHoisting(const Hoisting& options, const manifest::Manifest& root);

// Checks every pattern of both lists.
Status checkHoisting(const Hoisting& hoisting);

// Whether name is chosen by patterns: it matches no "!" pattern, and it
// matches one of the others or there are only "!" patterns. Patterns have
// passed checkHoisting.
bool hoistMatches(const std::vector<std::string>& patterns, std::string_view name);

struct hoistedLink {
  std::string name;
  size_t package;
};

// For every package name the patterns choose, the planned package that
// most links of the plan lead to, counted per version: the most used
// version, the highest of those on a tie; of its keys, the most used, the
// first in byte order on a tie. Packages that usable refuses are left out.
// In byte order of name.
std::vector<hoistedLink> chooseHoisted(const installPlan& plan, const std::vector<std::string>& patterns,
                                       const std::function<bool(size_t)>& usable);

}  // namespace zelk::install
