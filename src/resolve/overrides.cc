/*
 * Reads the "overrides" member (nested objects) and the "resolutions" member (slash-separated
 * paths) of the root manifest into one tree of rules. Each rule is a selector with an optional
 * replacement value and child rules. During resolution, find looks for a replacement from the
 * innermost scope outward, and enter descends into a rule that has children. Both record the rules
 * they touch in used_, so unused can report, once resolution is over, the rules that matched
 * nothing. record flattens the tree into a sorted list of paths, each followed by its value.
 */
#include "resolve/internal/overrides.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "json/parse.h"

namespace zelk::resolve {

namespace {

// The root's own specifier for name, which "$name" refers to.
const specifier::Specifier* rootSpecifier(const manifest::Manifest& root, std::string_view name) {
  // Tables are searched in DependencyFields order, and the first one that names the package wins.
  for (const manifest::DependencyField& field : manifest::DependencyFields) {
    const auto& table = root.DependenciesOf(field);
    if (auto it = table.find(name); it != table.end()) return &it->second;
  }
  return nullptr;
}

// Only registry ranges, dist-tags and aliases can be swapped. This test decides both which
// override values are accepted and which declarations an override may replace.
bool replaceable(specifier::Kind kind) {
  return kind == specifier::KindRegistry || kind == specifier::KindTag || kind == specifier::KindAlias;
}

// Builds the tree of rules from both members; a chain of selectors holds
// one specifier.
class builder {
 public:
  // The builder holds a reference to root, so the manifest must outlive it.
  explicit builder(const manifest::Manifest& root) : root_(root) {}

  // path holds the selectors from the top down to level, and member is the dotted location used in
  // errors. For example, {"a": {".": "1.0.0", "b": "2.0.0"}} gives a rule a=1.0.0 with a child a >
  // b=2.0.0.
  Status overrides(const json::Value& level, const std::string& member, const std::vector<std::string>& path) {
    if (!level.IsObject()) return Errorf("%s must be an object", member);
    for (const json::Member& m : level.Members()) {
      // At the top level a "." key is not skipped: it goes on and is parsed as a selector like any
      // other key.
      if (m.name == "." && !path.empty()) continue;  // the value of the enclosing rule
      std::string at = member + "." + std::string(m.name);
      std::vector<std::string> inner = path;
      inner.emplace_back(m.name);
      if (m.value.IsString()) {
        // A plain string sets a leaf value, and npm=true marks the rule as coming from this form.
        ZELK_TRY(add(inner, m.value.String(), at, true));
        continue;
      }
      if (!m.value.IsObject()) return Errorf("%s must be a string or an object", at);
      if (const json::Value* own = m.value.Find(".")) {
        if (!own->IsString()) return Errorf("%s.. must be a string", at);
        ZELK_TRY(add(inner, own->String(), at + "..", true));
      }
      ZELK_TRY(overrides(m.value, at, inner));
    }
    return Ok();
  }

  // yarn's form: "name", "parent/name", each name possibly scoped, and
  // "**" for any depth, which every scope already reaches.
  Status resolutions(const json::Value& table) {
    if (!table.IsObject()) return NewError("resolutions must be an object");
    for (const json::Member& m : table.Members()) {
      std::string at = "resolutions." + std::string(m.name);
      if (!m.value.IsString()) return Errorf("%s must be a string", at);
      std::vector<std::string> path;
      std::string_view rest = m.name;
      while (!rest.empty()) {
        size_t slash = rest.find('/');
        if (rest.starts_with('@') && slash != std::string_view::npos) slash = rest.find('/', slash + 1);
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part != "**") path.emplace_back(part);
      }
      // A key made only of "**" parts leaves the path empty, and that is rejected here.
      if (path.empty()) return Errorf("%s names no package", at);
      ZELK_TRY(add(path, m.value.String(), at, false));
    }
    return Ok();
  }

  std::vector<overrideRule> take() { return std::move(rules_); }

 private:
  Status add(const std::vector<std::string>& path, std::string_view text, const std::string& at, bool npm) {
    std::string resolved(text);
    // A value of "$name" takes the raw text of the root's own declaration of name. For example,
    // "$react" with react ^18 among the dependencies becomes "^18".
    if (text.starts_with('$')) {
      const specifier::Specifier* ref = rootSpecifier(root_, text.substr(1));
      if (ref == nullptr) return Errorf("%s: unable to resolve reference %s", at, text);
      resolved = ref->Raw;
    }
    // As in a dependency table, a value that is no version of the
    // registry names a source; only registry versions can be put in place.
    auto value = specifier::ParseDeclared(resolved);
    // The error quotes the value as written, not the text that the reference resolved to.
    if (!value.ok() || !replaceable(value->Kind)) return Errorf("%s: unsupported override value %q", at, text);
    std::vector<overrideRule>* level = &rules_;
    overrideRule* rule = nullptr;
    std::string prefix;
    // Walks down the chain of selectors and creates each missing rule. Rules are only ever
    // appended, so a position recorded when a rule was created stays valid.
    for (size_t i = 0; i < path.size(); ++i) {
      // The rule of this chain of selectors, found through the index: a
      // scan of the level for every rule would be quadratic.
      prefix += path[i];
      // The zero byte keeps chains apart. ["a", "b"] gives the keys "a\0" and then "a\0b\0", so
      // the same selector under two parents gets two entries.
      prefix.push_back('\0');
      // On insert, the stored position is level->size(), which is the index the push_back below
      // gives the new rule.
      auto [known, added] = positions_.try_emplace(prefix, level->size());
      auto it = level->begin() + static_cast<ptrdiff_t>(known->second);
      if (added) {
        auto selector = specifier::ParseOverrideSelector(path[i]);
        if (!selector.ok()) return Errorf("%s: %w", at, selector.error());
        overrideRule fresh;
        fresh.selector = path[i];
        fresh.name = std::string(selector->Name);
        fresh.range = std::move(selector->Range);
        fresh.path.assign(path.begin(), path.begin() + static_cast<ptrdiff_t>(i) + 1);
        level->push_back(std::move(fresh));
        it = level->end() - 1;
      }
      rule = &*it;
      level = &rule->children;
    }
    // Declaring the same raw value twice, for instance in both members, is accepted. A different
    // value for the same chain is an error.
    if (rule->value && rule->value->Raw != value->Raw) {
      return Errorf("%s: %s is already overridden with %q", at, overridePathText(path), rule->value->Raw);
    }
    rule->value = std::move(*value);
    // Once any declaration in the nested-object form sets npm, it stays set, even if the other
    // member repeats the rule.
    rule->npm = rule->npm || npm;
    return Ok();
  }

  const manifest::Manifest& root_;
  std::vector<overrideRule> rules_;
  // Where in its level the rule of each chain of selectors is, by the
  // selectors each followed by a zero byte.
  std::unordered_map<std::string, size_t> positions_;
};

// A selector without a range matches any declaration. A selector with a range only matches
// registry or alias declarations whose range intersects it. For example, "foo@^1" matches "^1.2"
// but never the tag "latest".
bool rangeMatches(const overrideRule& rule, const specifier::Specifier& wanted) {
  if (!rule.range) return true;
  if (wanted.Kind != specifier::KindRegistry && wanted.Kind != specifier::KindAlias) return false;
  return semver::Intersects(*rule.range, wanted.Range);
}

// The rules that hold at depth level of scope: the top-level ones at 0.
const std::vector<overrideRule>& levelOf(const std::vector<overrideRule>& top, const overrideScope& scope,
                                         size_t level) {
  // Level k, for k greater than 0, holds the children of scope[k-1].
  return level == 0 ? top : scope[level - 1]->children;
}

// Rules are visited in pre-order. Only rules with a value yield an entry, and a scope-only rule
// yields none of its own.
void collect(const std::vector<overrideRule>& rules, std::vector<std::vector<std::string>>& out) {
  for (const overrideRule& rule : rules) {
    if (rule.value) {
      out.push_back(rule.path);
      out.back().push_back(rule.value->Raw);
    }
    collect(rule.children, out);
  }
}

// Only the outermost unused rule of a chain is reported. Children are checked only under rules
// that were used.
void collectUnused(const std::vector<overrideRule>& rules, const std::set<const overrideRule*>& used,
                   std::vector<std::string>& out) {
  for (const overrideRule& rule : rules) {
    if (!used.contains(&rule)) {
      // Nothing below a scope that was never entered can match either.
      out.push_back(Sprintf("override %s matches no package in the tree", overridePathText(rule.path)));
      continue;
    }
    collectUnused(rule.children, used, out);
  }
}

}  // namespace

std::string overridePathText(const std::vector<std::string>& path) {
  std::string out;
  // For example, ["a", "b@1"] becomes "a > b@1".
  for (const std::string& selector : path) out += (out.empty() ? "" : " > ") + selector;
  return out;
}

Result<overrideSet> overrideSet::read(const manifest::Manifest& root) {
  builder build(root);
  // "overrides" is read before "resolutions", so a conflicting value is reported at the
  // resolutions location. A member that is absent or JSON null is skipped.
  for (std::string_view member : {"overrides", "resolutions"}) {
    auto raw = root.Raw.find(member);
    if (raw == root.Raw.end()) continue;
    auto doc = json::Parse(raw->second);
    if (!doc.ok()) return Errorf("%s: %w", member, doc.error());
    if (doc->Root().IsNull()) continue;
    ZELK_TRY(member == "overrides" ? build.overrides(doc->Root(), "overrides", {}) : build.resolutions(doc->Root()));
  }
  overrideSet out;
  out.rules_ = build.take();
  return out;
}

std::vector<std::vector<std::string>> overrideSet::record() const {
  std::vector<std::vector<std::string>> out;
  collect(rules_, out);
  // Sorting gives the same output whatever order the members were declared in.
  std::sort(out.begin(), out.end());
  return out;
}

const overrideRule* overrideSet::find(const overrideScope& scope, std::string_view name,
                                      const specifier::Specifier& wanted) {
  // level runs from scope.size() down to 0, so the innermost scope wins. With scope [a], the rule
  // a > b is found before a top-level b. A matching rule without a value is still marked used, and
  // the search goes on past it.
  for (size_t level = scope.size() + 1; level-- > 0;) {
    for (const overrideRule& rule : levelOf(rules_, scope, level)) {
      if (rule.name != name || !rangeMatches(rule, wanted)) continue;
      used_.insert(&rule);
      if (rule.value) return &rule;
    }
  }
  return nullptr;
}

overrideScope overrideSet::enter(const overrideScope& scope, std::string_view name, const semver::Version& version) {
  for (size_t level = scope.size() + 1; level-- > 0;) {
    for (const overrideRule& rule : levelOf(rules_, scope, level)) {
      // Unlike find, the concrete version must satisfy the selector's range, and only rules with
      // children are entered.
      if (rule.name != name || rule.children.empty() || (rule.range && !rule.range->Satisfies(version))) continue;
      used_.insert(&rule);
      // The scope is cut back to the level where the match was found. Entering a top-level match b
      // from [a, c] gives [b].
      overrideScope inner(scope.begin(), scope.begin() + static_cast<ptrdiff_t>(level));
      inner.push_back(&rule);
      return inner;
    }
  }
  // When nothing matches, the caller stays in the scope it was already in.
  return scope;
}

Status overrideSet::checkDirect(std::string_view name, const specifier::Specifier& wanted) {
  if (!replaceable(wanted.Kind)) return Ok();
  const overrideRule* rule = find({}, name, wanted);
  // It is OK when no override applies, when the override has the declaration's own raw text, or
  // when findDirect would apply that same rule to the direct dependency. Otherwise, for example
  // with an npm-form rule, the two conflict.
  if (rule == nullptr || rule->value->Raw == wanted.Raw || findDirect(name, wanted) == rule) return Ok();
  return Errorf("override for %s@%s conflicts with direct dependency", name, wanted.Raw);
}

const overrideRule* overrideSet::findDirect(std::string_view name, const specifier::Specifier& wanted) {
  if (!replaceable(wanted.Kind)) return nullptr;
  const overrideRule* rule = find({}, name, wanted);
  // Rules from the nested-object form, and values other than plain registry ranges, are not
  // applied to direct dependencies.
  if (rule == nullptr || rule->npm || rule->value->Kind != specifier::KindRegistry) return nullptr;
  return rule;
}

// Read used_ only after resolution has finished calling find and enter. Before that, rules show up
// as unused too early.
std::vector<std::string> overrideSet::unused() const {
  std::vector<std::string> out;
  collectUnused(rules_, used_, out);
  return out;
}

}  // namespace zelk::resolve
