/*
 * Couples an optional override set with the caller's position in the dependency tree. With no rule
 * set, nothing matches and checks pass. With no current scope, only a root position consults the
 * rules that apply to direct dependencies.
 */
#include "resolve/internal/override_scopes.h"

namespace zelk::resolve {

Status overrideScopes::checkDirect(std::string_view name, const specifier::Specifier& wanted) {
  if (rules_ == nullptr) return Ok();
  return rules_->checkDirect(name, wanted);
}

const overrideRule* overrideScopes::find(std::string_view name, const specifier::Specifier& declared) {
  if (rules_ == nullptr || rules_->empty()) return nullptr;
  if (!current_) return root_ ? rules_->findDirect(name, declared) : nullptr;
  return rules_->find(*current_, name, declared);
}

overrideScope overrideScopes::below(std::string_view name, const semver::Version& version) {
  overrideScope around = current_.value_or(overrideScope());
  if (rules_ == nullptr || rules_->empty()) return around;
  return rules_->enter(around, name, version);
}

}  // namespace zelk::resolve
