#pragma once

// The root manifest's "overrides" (npm) and "resolutions" (yarn): rules
// that put another specifier in place of what packages of the tree ask
// for, everywhere or only below the packages a rule is scoped to.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "manifest/manifest.h"
#include "semver/range.h"
#include "semver/version.h"
#include "specifier/specifier.h"

namespace zelk::resolve {

// One rule: the packages it names, the specifier it puts in place of a
// dependency on them (unset for a rule that only scopes others), and the
// rules that hold below them.
struct overrideRule {
  std::string selector;  // "name" or "name@range"
  std::string name;
  std::optional<semver::Range> range;  // unset: every version
  std::optional<specifier::Specifier> value;
  std::vector<std::string> path;  // the selectors from the top, this one last
  bool npm = false;  // written in "overrides" (also), not only in "resolutions"
  std::vector<overrideRule> children;
};

// The scoped rules enclosing one place of the tree, outermost first; empty
// at the top, where only the top-level rules hold.
using overrideScope = std::vector<const overrideRule*>;

class overrideSet {
 public:
  // Reads root's "overrides" and "resolutions"; a fault names the member.
  static Result<overrideSet> read(const manifest::Manifest& root);

  bool empty() const { return rules_.empty(); }
  // Every rule with a specifier: its path, then the specifier; sorted.
  std::vector<std::vector<std::string>> record() const;

  // The rule whose specifier replaces a dependency on name, wanted as
  // given, of a package placed at scope; null when none does. A rule
  // written with a range applies when that range and the wanted one share
  // a version.
  const overrideRule* find(const overrideScope& scope, std::string_view name, const specifier::Specifier& wanted);
  // The scope that the dependencies of name@version, placed at scope, are
  // resolved in.
  overrideScope enter(const overrideScope& scope, std::string_view name, const semver::Version& version);
  // A dependency of the root itself is never replaced by an "overrides"
  // rule, which must agree with it.
  Status checkDirect(std::string_view name, const specifier::Specifier& wanted);
  // The top-level rule, written in "resolutions" only, whose version range
  // replaces the root's own dependency on name; null when none does.
  const overrideRule* findDirect(std::string_view name, const specifier::Specifier& wanted);
  // The rules that nothing in the tree matched, as warnings.
  std::vector<std::string> unused() const;

 private:
  std::vector<overrideRule> rules_;
  std::set<const overrideRule*> used_;
};

// The path of a rule as messages show it: "debug@2 > ms".
std::string overridePathText(const std::vector<std::string>& path);

}  // namespace zelk::resolve
