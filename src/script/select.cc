/*
 * Chooses which workspace packages a script runs in and in what order. loadProject resolves a
 * start directory to the project root, its workspace and the current package; selectTargets turns
 * filters, the recursive flag or the current package into an initial set; expandAndOrder grows
 * that set along dependency edges and sorts it topologically. FilterPackages matches a filter as
 * an exact package name and as brace-expanded path patterns.
 */
#include "script/select.h"

#include <map>
#include <set>

#include "base/format.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "workspace/locate.h"

namespace zelk::script {
namespace {

// Each direction is on with either its include flag or its only flag.
bool expandsDependencies(const Options& o) { return o.IncludeDependencies || o.DependenciesOnly; }
bool expandsDependents(const Options& o) { return o.IncludeDependents || o.DependentsOnly; }
bool anyExpansion(const Options& o) { return expandsDependencies(o) || expandsDependents(o); }

target targetFromPackage(const workspace::Package& pkg) { return targetFromManifest(pkg.Dir, pkg.Path, pkg.Manifest); }

// Adds to selected every workspace package that filter selects.
Status applyFilter(const workspace::Project& ws, const std::string& filter, std::map<std::string, target>& selected) {
  std::vector<workspace::PackagePtr> hits = ZELK_TRY(FilterPackages(ws, filter));
  // Keyed by package name, so a package hit twice, or by two filters, is kept once with its first
  // target.
  for (const workspace::PackagePtr& pkg : hits) selected.try_emplace(pkg->Manifest->Name, targetFromPackage(*pkg));
  return Ok();
}

// Only the first '{' and the first '}' after it pair up; the rest of the text is expanded
// recursively, so "{a,b}{c,d}" yields ac, ad, bc, bd in that order.
Status expandBracesInto(std::string_view text, std::vector<std::string>& out) {
  size_t open = text.find('{');
  if (open == std::string_view::npos) {
    // A '}' with no '{' before it, as in "a}b", is an error.
    if (text.find('}') != std::string_view::npos) return NewError("unmatched closing brace");
    out.emplace_back(text);
    return Ok();
  }
  size_t close = text.find('}', open + 1);
  if (close == std::string_view::npos) return NewError("unmatched opening brace");
  std::string_view head = text.substr(0, open);
  std::string_view group = text.substr(open + 1, close - open - 1);
  std::string_view tail = text.substr(close + 1);
  // Each alternative drops one closing brace from the text, so the
  // recursion ends.
  size_t start = 0;
  while (true) {
    size_t comma = group.find(',', start);
    // With no comma left, substr with npos takes the rest of the group.
    std::string_view alternative = group.substr(start, comma == std::string_view::npos ? comma : comma - start);
    // "{a,}" or "{}" have an empty alternative and are rejected.
    if (alternative.empty()) return NewError("empty brace alternative");
    std::string next;
    next.reserve(head.size() + alternative.size() + tail.size());
    next.append(head).append(alternative).append(tail);
    if (Status st = expandBracesInto(next, out); !st.ok()) return st;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return Ok();
}

}  // namespace

target targetFromManifest(std::string dir, std::string path, manifest::ManifestPtr m) {
  // A manifest without a name is named after the directory's base name.
  std::string name = m->Name.empty() ? platform::Base(dir) : m->Name;
  return target{std::move(name), std::move(path), std::move(dir), std::move(m)};
}

Result<project> loadProject(std::string_view start) {
  auto absolute = platform::Abs(start);
  if (!absolute.ok()) return Errorf("resolve working directory %s: %w", start, absolute.error());
  const std::string& a = *absolute;
  auto info = platform::Stat(a);
  if (!info.ok()) return Errorf("read working directory %s: %w", a, info.error());
  if (!info->IsDir()) return Errorf("working directory %s is not a directory", a);

  project p;
  Result<workspace::Location> where = workspace::Locate(a);
  if (!where.ok()) {
    // Named by their manifests, as the run reports them.
    if (const auto* outside = As<workspace::NotMemberError>(where.error())) {
      // The error is rebuilt with both paths pointing at package.json files.
      return MakeError<workspace::NotMemberError>(platform::Join(outside->Package, "package.json"),
                                                  platform::Join(outside->Root, "package.json"));
    }
    return where.error();
  }
  p.root = where->Root;
  p.workspace = where->Workspace;
  // Outside any member the current target is the root itself, with path ".".
  p.current = where->Member ? targetFromPackage(*where->Member) : targetFromManifest(p.root, ".", where->RootManifest);
  return p;
}

Result<std::vector<target>> selectTargets(const project& p, const Options& o) {
  // Without filters or recursion, a member package in a workspace still goes through
  // expandAndOrder, so the dependency flags apply to it; anywhere else, expansion has nothing to
  // expand from.
  if (o.Filters.empty() && !o.Recursive) {
    if (p.workspace && p.current.path != ".") return expandAndOrder(p, {p.current}, o);
    if (anyExpansion(o)) return NewError("dependency expansion requires a selected workspace package");
    return std::vector<target>{p.current};
  }
  if (!p.workspace) return NewError("recursive or filtered execution requires a workspace root");
  std::map<std::string, target> selected;
  // Filters take precedence: Recursive alone selects every package.
  if (!o.Filters.empty()) {
    for (const std::string& filter : o.Filters) {
      if (Status st = applyFilter(*p.workspace, filter, selected); !st.ok()) return st.error();
    }
  } else {
    for (const workspace::PackagePtr& pkg : p.workspace->Packages) {
      selected.try_emplace(pkg->Manifest->Name, targetFromPackage(*pkg));
    }
  }
  std::vector<target> initial;
  initial.reserve(selected.size());
  // Map order is by name; the final order comes from the topological sort.
  for (auto& [name, t] : selected) initial.push_back(std::move(t));
  return expandAndOrder(p, initial, o);
}

Result<std::vector<target>> expandAndOrder(const project& p, const std::vector<target>& initial, const Options& o) {
  if (!p.workspace) return NewError("dependency expansion requires a selected workspace package");
  const workspace::Graph& graph = *p.workspace->Graph;
  std::set<std::string, std::less<>> names;
  for (const target& t : initial) names.insert(t.name);
  // The initial names, kept so the only flags can remove them after expansion.
  const std::set<std::string, std::less<>> selection = names;

  if (anyExpansion(o)) {
    bool added = true;
    // Repeats until a pass adds nothing, giving the transitive closure: if a depends on b and b on
    // c, selecting a adds b in pass one, c in pass two, and pass three ends the loop.
    while (added) {
      added = false;
      // A snapshot: the pass walks the names present when it began.
      const std::vector<std::string> pass(names.begin(), names.end());
      for (const std::string& name : pass) {
        if (expandsDependencies(o)) {
          for (const workspace::Edge& e : graph.Dependencies(name)) added |= names.insert(e.To->Manifest->Name).second;
        }
        if (expandsDependents(o)) {
          for (const workspace::Edge& e : graph.Dependents(name)) added |= names.insert(e.From->Manifest->Name).second;
        }
      }
    }
  }
  if (o.DependenciesOnly || o.DependentsOnly) {
    // The only flags drop the initial selection itself, which may leave no packages at all.
    for (const std::string& name : selection) names.erase(name);
  }
  // Errors from the sort are returned as they are.
  auto ordered = graph.TopologicalSubset(std::vector<std::string>(names.begin(), names.end()));
  if (!ordered.ok()) return ordered.error();
  std::vector<target> out;
  out.reserve(ordered->size());
  for (const workspace::PackagePtr& pkg : *ordered) out.push_back(targetFromPackage(*pkg));
  return out;
}

Result<std::vector<workspace::PackagePtr>> FilterPackages(const workspace::Project& ws, const std::string& filter) {
  std::vector<workspace::PackagePtr> out;
  // The exact name is tried as typed: a scoped name such as @scope/{x}
  // would otherwise be taken apart by the brace expansion.
  if (auto found = ws.PackagesByName.find(filter); found != ws.PackagesByName.end()) {
    out.push_back(found->second);
  }
  auto patterns = expandBraces(filter);
  if (!patterns.ok()) return Errorf("invalid filter %q: %w", filter, patterns.error());
  // Every pattern is tried against every package so that a malformed
  // pattern is reported even when an earlier one already matched.
  for (const std::string& pattern : *patterns) {
    for (const workspace::PackagePtr& pkg : ws.Packages) {
      auto hit = workspace::MatchPath(pattern, pkg->Path);
      if (!hit.ok()) return Errorf("invalid filter %q: %w", filter, hit.error());
      // A package found by exact name may be added again here; callers such as applyFilter
      // collapse duplicates.
      if (*hit) out.push_back(pkg);
    }
  }
  // A filter that matches nothing is an error rather than an empty selection.
  if (out.empty()) return Errorf("filter %q matched no workspace packages", filter);
  return out;
}

Result<std::vector<std::string>> expandBraces(std::string_view selector) {
  std::vector<std::string> out;
  // An unmatched or empty brace fails the whole selector.
  if (Status st = expandBracesInto(selector, out); !st.ok()) return st.error();
  return out;
}

}  // namespace zelk::script
