/*
 * Turns a start directory and selection flags into an ordered list of packages to work in.
 * LoadScope resolves the directory, locates its project through Locate and records the package
 * holding it as Current. SelectTargets picks initial targets from the current package, the filters
 * or every workspace package. It hands them to expandAndOrder, which grows them along workspace
 * dependency edges, removes the starting set for the "only" flags and orders the rest dependencies
 * first through the workspace Graph. FilterPackages and ExpandBraces turn one selector into
 * packages by exact name and by brace-expanded path patterns.
 */
#include "workspace/select.h"

#include <map>
#include <set>

#include "base/format.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "workspace/locate.h"

namespace zelk::workspace {
namespace {

// An "only" flag implies expansion in its direction, so DependenciesOnly alone still walks
// dependencies.
bool expandsDependencies(const Selection& o) { return o.IncludeDependencies || o.DependenciesOnly; }
bool expandsDependents(const Selection& o) { return o.IncludeDependents || o.DependentsOnly; }
bool anyExpansion(const Selection& o) { return expandsDependencies(o) || expandsDependents(o); }

Target targetFromPackage(const Package& pkg) { return TargetFromManifest(pkg.Dir, pkg.Path, pkg.Manifest); }

// Adds to selected every workspace package that filter selects.
Status applyFilter(const Project& ws, const std::string& filter, std::map<std::string, Target>& selected) {
  std::vector<PackagePtr> hits = ZELK_TRY(FilterPackages(ws, filter));
  // try_emplace keeps the first target for a name, so a package picked by several filters, or
  // twice by one, is added once; the map keeps names in ascending order.
  for (const PackagePtr& pkg : hits) selected.try_emplace(pkg->Manifest->Name, targetFromPackage(*pkg));
  return Ok();
}

// Expands the first group and recurses on each result. For "{a,b}/{c,d}", the first '{' and the
// first '}' after it give head "", group "a,b" and tail "/{c,d}". "a/{c,d}" then expands to a/c
// and a/d before "b/{c,d}" is tried, which gives left-to-right order.
Status expandBracesInto(std::string_view text, std::vector<std::string>& out) {
  size_t open = text.find('{');
  if (open == std::string_view::npos) {
    // Only reached when the text holds no '{' at all, so any '}' is unmatched.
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
    // With no comma left, the npos length takes the rest of the group.
    std::string_view alternative = group.substr(start, comma == std::string_view::npos ? comma : comma - start);
    // Covers "{}", a leading comma and a trailing comma alike.
    if (alternative.empty()) return NewError("empty brace alternative");
    std::string next;
    next.reserve(head.size() + alternative.size() + tail.size());
    next.append(head).append(alternative).append(tail);
    // The first failing alternative ends the expansion; ExpandBraces drops whatever out already
    // holds along with the error.
    if (Status st = expandBracesInto(next, out); !st.ok()) return st;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return Ok();
}

// Adds the workspace dependencies and/or dependents that o asks for to the
// initial targets, drops the initial ones for the "only" flags, and orders
// the result dependencies first.
Result<std::vector<Target>> expandAndOrder(const Scope& p, const std::vector<Target>& initial, const Selection& o) {
  // Ordering needs the workspace graph, so this holds even with no expansion flags.
  if (!p.Workspace) return NewError("dependency expansion requires a selected workspace package");
  const workspace::Graph& graph = *p.Workspace->Graph;
  std::set<std::string, std::less<>> names;
  for (const Target& t : initial) names.insert(t.Name);
  // The names picked before expansion, kept for the "only" flags to remove.
  const std::set<std::string, std::less<>> selection = names;

  if (anyExpansion(o)) {
    bool added = true;
    // Passes repeat until one adds nothing, which gives the transitive closure. From c with
    // IncludeDependencies, the first pass adds b, the second adds a, and the third adds nothing.
    while (added) {
      added = false;
      // A snapshot: the pass walks the names present when it began.
      const std::vector<std::string> pass(names.begin(), names.end());
      for (const std::string& name : pass) {
        if (expandsDependencies(o)) {
          for (const Edge& e : graph.Dependencies(name)) added |= names.insert(e.To->Manifest->Name).second;
        }
        if (expandsDependents(o)) {
          for (const Edge& e : graph.Dependents(name)) added |= names.insert(e.From->Manifest->Name).second;
        }
      }
    }
  }
  if (o.DependenciesOnly || o.DependentsOnly) {
    // Initial names are removed even when another selected package reaches them: from b with both
    // "only" flags, this leaves a and c.
    for (const std::string& name : selection) names.erase(name);
  }
  // The closure is passed in ascending order; a cycle among these names fails the whole selection.
  auto ordered = graph.TopologicalSubset(std::vector<std::string>(names.begin(), names.end()));
  if (!ordered.ok()) return ordered.error();
  std::vector<Target> out;
  out.reserve(ordered->size());
  for (const PackagePtr& pkg : *ordered) out.push_back(targetFromPackage(*pkg));
  return out;
}

}  // namespace

Target TargetFromManifest(std::string dir, std::string path, manifest::ManifestPtr m) {
  // A manifest without a name takes the directory's last element, so an unnamed root in /tmp/x
  // becomes x.
  std::string name = m->Name.empty() ? platform::Base(dir) : m->Name;
  return Target{std::move(name), std::move(path), std::move(dir), std::move(m)};
}

Result<Scope> LoadScope(std::string_view start) {
  auto absolute = platform::Abs(start);
  // Relative starts are resolved first so that Locate walks absolute paths.
  if (!absolute.ok()) return Errorf("resolve working directory %s: %w", start, absolute.error());
  const std::string& a = *absolute;
  auto info = platform::Stat(a);
  if (!info.ok()) return Errorf("read working directory %s: %w", a, info.error());
  if (!info->IsDir()) return Errorf("working directory %s is not a directory", a);

  Scope p;
  Result<Location> where = Locate(a);
  if (!where.ok()) {
    // Named by their manifests, as the run reports them.
    if (const auto* outside = As<NotMemberError>(where.error())) {
      return MakeError<NotMemberError>(platform::Join(outside->Package, "package.json"),
                                       platform::Join(outside->Root, "package.json"));
    }
    return where.error();
  }
  p.Root = where->Root;
  p.Workspace = where->Workspace;
  // A start that lies in no member, such as the root itself or a plain directory under it, becomes
  // the root target with path ".".
  p.Current = where->Member ? targetFromPackage(*where->Member) : TargetFromManifest(p.Root, ".", where->RootManifest);
  return p;
}

Result<std::vector<Target>> SelectTargets(const Scope& p, const Selection& o) {
  // With no filters and no Recursive, only the current package is selected, expanded when it is a
  // workspace member.
  if (o.Filters.empty() && !o.Recursive) {
    if (p.Workspace && p.Current.Path != ".") return expandAndOrder(p, {p.Current}, o);
    // The root of a workspace, or a plain project, has no member to expand from.
    if (anyExpansion(o)) return NewError("dependency expansion requires a selected workspace package");
    return std::vector<Target>{p.Current};
  }
  if (!p.Workspace) return NewError("recursive or filtered execution requires a workspace root");
  std::map<std::string, Target> selected;
  // Filters take precedence; Recursive adds nothing when any filter is given.
  if (!o.Filters.empty()) {
    for (const std::string& filter : o.Filters) {
      if (Status st = applyFilter(*p.Workspace, filter, selected); !st.ok()) return st.error();
    }
  } else {
    for (const PackagePtr& pkg : p.Workspace->Packages) {
      selected.try_emplace(pkg->Manifest->Name, targetFromPackage(*pkg));
    }
  }
  std::vector<Target> initial;
  initial.reserve(selected.size());
  // initial follows the map's ascending name order.
  for (auto& [name, t] : selected) initial.push_back(std::move(t));
  return expandAndOrder(p, initial, o);
}

Result<std::vector<PackagePtr>> FilterPackages(const Project& ws, const std::string& filter) {
  std::vector<PackagePtr> out;
  // The exact name is tried as typed: a scoped name such as @scope/{x}
  // would otherwise be taken apart by the brace expansion.
  if (auto found = ws.PackagesByName.find(filter); found != ws.PackagesByName.end()) {
    out.push_back(found->second);
  }
  auto patterns = ExpandBraces(filter);
  if (!patterns.ok()) return Errorf("invalid filter %q: %w", filter, patterns.error());
  // Every pattern is tried against every package so that a malformed
  // pattern is reported even when an earlier one already matched.
  for (const std::string& pattern : *patterns) {
    for (const PackagePtr& pkg : ws.Packages) {
      auto hit = MatchPath(pattern, pkg->Path);
      if (!hit.ok()) return Errorf("invalid filter %q: %w", filter, hit.error());
      // A package can be added both by name and by a path match, and once per matching pattern.
      if (*hit) out.push_back(pkg);
    }
  }
  // Each selector must pick something; through applyFilter, one empty selector fails the whole
  // selection.
  if (out.empty()) return Errorf("filter %q matched no workspace packages", filter);
  return out;
}

Result<std::vector<std::string>> ExpandBraces(std::string_view selector) {
  std::vector<std::string> out;
  if (Status st = expandBracesInto(selector, out); !st.ok()) return st.error();
  return out;
}

}  // namespace zelk::workspace
