#pragma once

// Where the walk of one resolution is among the root's overrides: the
// scoped rules around the package whose dependencies are being chosen.

#include <optional>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "resolve/internal/overrides.h"
#include "semver/version.h"
#include "specifier/specifier.h"

namespace zelk::resolve {

class overrideScopes {
 public:
  // rules must outlive the scopes.
  void use(overrideSet& rules) { rules_ = &rules; }

  // A dependency of the root itself is replaced only by a rule of
  // "resolutions"; an "overrides" rule for it must agree with it.
  Status checkDirect(std::string_view name, const specifier::Specifier& wanted);
  // The rule that replaces a dependency on name, wanted as declared, where
  // the walk is; null when none does. While the dependencies are an
  // importer's own, only a "resolutions" rule replaces one of the root's.
  const overrideRule* find(std::string_view name, const specifier::Specifier& declared);
  // Whether the importer whose dependencies are chosen now is the root.
  void atRoot(bool root) { root_ = root; }
  // The scope of the dependencies of name@version, placed where the walk is.
  overrideScope below(std::string_view name, const semver::Version& version);

  // Places the walk in scope until it leaves.
  class entering {
   public:
    entering(overrideScopes& scopes, overrideScope scope)
        : slot_(scopes.current_), saved_(std::exchange(slot_, std::move(scope))) {}
    ~entering() { slot_ = std::move(saved_); }
    entering(const entering&) = delete;
    entering& operator=(const entering&) = delete;

   private:
    std::optional<overrideScope>& slot_;
    std::optional<overrideScope> saved_;
  };

 private:
  overrideSet* rules_ = nullptr;
  // Unset while the dependencies being chosen are an importer's own.
  std::optional<overrideScope> current_;
  bool root_ = false;
};

}  // namespace zelk::resolve
