/*
 * Builds the graph of "workspace:" dependencies between the packages of one workspace and answers
 * queries on it. newGraph stores each edge twice: once under its source and once under its target.
 * Both lists are sorted so that walks and queries always give the same order. TopologicalSubset
 * walks only the selected packages depth-first with its own stack and emits each package after its
 * dependencies. If it meets a package already on the current path, it returns a CycleError holding
 * that path.
 */
#include "workspace/graph.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/format.h"
#include "workspace/workspace.h"

namespace zelk::workspace {
namespace {

// Position of a dependency field in the fixed member order, so that edges
// with the same endpoints sort by the order the members are read in.
size_t fieldRank(const manifest::DependencyField& field) {
  // A field not in DependencyFields gets the rank fields.size(), so it sorts after every known
  // field.
  const auto& fields = manifest::DependencyFields;
  return static_cast<size_t>(std::find(fields.begin(), fields.end(), field) - fields.begin());
}

// Sorts by target name, then field rank. Under stable_sort, edges with equal keys keep the order
// in which they were added.
bool lessByTarget(const Edge& a, const Edge& b) {
  return std::forward_as_tuple(a.To->Manifest->Name, fieldRank(a.Field)) <
         std::forward_as_tuple(b.To->Manifest->Name, fieldRank(b.Field));
}

bool lessBySource(const Edge& a, const Edge& b) {
  return std::forward_as_tuple(a.From->Manifest->Name, fieldRank(a.Field)) <
         std::forward_as_tuple(b.From->Manifest->Name, fieldRank(b.Field));
}

// inProgress marks a package that is on the current path. Reaching such a package again means
// there is a cycle.
enum class visitState { unvisited, inProgress, done };

}  // namespace

// With Packages {a, b, a} and Fields {f1, f2} this gives "workspace dependency cycle: a --f1--> b
// --f2--> a". The loop bounds stop at the shorter of the two lists.
std::string CycleError::Message() const {
  std::string out = "workspace dependency cycle: ";
  if (!Packages.empty()) out += Packages.front();
  for (size_t i = 0; i < Fields.size() && i + 1 < Packages.size(); i++) {
    out += Sprintf(" --%s--> %s", Fields[i], Packages[i + 1]);
  }
  return out;
}

// Skips a declaration that is not a workspace specifier or whose name byName lacks. The edge is
// copied into edges_ and then moved into reverse_.
Graph newGraph(const std::vector<PackagePtr>& packages, const std::map<std::string, PackagePtr, std::less<>>& byName) {
  Graph g;
  g.packages_ = byName;
  for (const PackagePtr& pkg : packages) {
    const manifest::Manifest& m = *pkg->Manifest;
    for (const manifest::DependencyField& field : manifest::DependencyFields) {
      for (const auto& [name, wanted] : m.DependenciesOf(field)) {
        if (wanted.Kind != specifier::KindWorkspace) continue;
        auto target = byName.find(name);
        if (target == byName.end()) continue;  // the install rejects these
        Edge edge{pkg, target->second, field};
        g.edges_[m.Name].push_back(edge);
        g.reverse_[name].push_back(std::move(edge));
      }
    }
    auto own = g.edges_.find(m.Name);
    // A package's own list is complete once all its fields are read. The reverse lists are sorted
    // only after the whole loop, because any later package may still add to them.
    if (own != g.edges_.end()) std::stable_sort(own->second.begin(), own->second.end(), lessByTarget);
  }
  for (auto& [name, list] : g.reverse_) std::stable_sort(list.begin(), list.end(), lessBySource);
  return g;
}

// Unknown names are rejected before any state is built, so an error never leaves a partial order.
Result<std::vector<PackagePtr>> Graph::TopologicalSubset(const std::vector<std::string>& names) const {
  for (const std::string& name : names) {
    if (!packages_.contains(name)) return Errorf("workspace package %q was not found", name);
  }
  // The set removes duplicate names and sorts them, so roots are visited in ascending name order.
  const std::set<std::string, std::less<>> selected(names.begin(), names.end());
  std::map<std::string_view, visitState> state;
  // Only selected names get a state. A target missing from state is outside the subset, and its
  // edge is skipped.
  for (const std::string& name : selected) state[name] = visitState::unvisited;

  std::vector<PackagePtr> order;
  order.reserve(selected.size());
  std::vector<std::string> path;
  std::vector<manifest::DependencyField> fieldPath;

  // Depth-first, following edges in their sorted order. The walk keeps its
  // own stack (one frame per package on the current path) instead of
  // recursing, so a chain of any length fits.
  struct frame {
    const std::string* name;
    const std::vector<Edge>* edges;  // null: no edges
    size_t next = 0;
  };
  std::vector<frame> stack;
  auto enter = [&](const std::string& name) {
    state[name] = visitState::inProgress;
    path.push_back(name);
    auto edges = edges_.find(name);
    stack.push_back(frame{&name, edges == edges_.end() ? nullptr : &edges->second});
  };
  for (const std::string& root : selected) {
    if (state[root] != visitState::unvisited) continue;
    enter(root);
    while (!stack.empty()) {
      frame& top = stack.back();
      // top is never touched after enter, because enter's push_back may reallocate the stack and
      // leave top dangling.
      if (top.edges != nullptr && top.next < top.edges->size()) {
        const Edge& edge = (*top.edges)[top.next++];
        const std::string& target = edge.To->Manifest->Name;
        auto it = state.find(target);
        if (it == state.end() || it->second == visitState::done) continue;
        if (it->second == visitState::inProgress) {
          // fieldPath[i] is the edge from path[i] to path[i+1], so one start index slices both
          // lists. For example, with path [a, b, c], fieldPath [f1, f2] and an edge c→b by f3, the
          // result is [b, c, b] with [f2, f3].
          size_t start = std::find(path.begin(), path.end(), target) - path.begin();
          std::vector<std::string> packages(path.begin() + start, path.end());
          packages.push_back(target);
          std::vector<manifest::DependencyField> fields(fieldPath.begin() + start, fieldPath.end());
          fields.push_back(edge.Field);
          return MakeError<CycleError>(std::move(packages), std::move(fields));
        }
        // The field is pushed before enter, so fieldPath always stays one shorter than path.
        fieldPath.push_back(edge.Field);
        enter(target);
        continue;
      }
      const std::string& name = *top.name;
      stack.pop_back();
      path.pop_back();
      // A root has no incoming field, so there is nothing to pop for it.
      if (!stack.empty()) fieldPath.pop_back();  // the field that led here
      state[name] = visitState::done;
      // The package is appended in post-order, after all the selected packages it reaches. Its
      // name is a key of packages_, because only checked selected names have a state.
      order.push_back(packages_.find(name)->second);
    }
  }
  return order;
}

// Returns a copy of the list. It is empty for a name that has no workspace dependencies or that is
// unknown.
std::vector<Edge> Graph::Dependencies(std::string_view name) const {
  auto it = edges_.find(name);
  return it == edges_.end() ? std::vector<Edge>{} : it->second;
}

std::vector<Edge> Graph::Dependents(std::string_view name) const {
  auto it = reverse_.find(name);
  return it == reverse_.end() ? std::vector<Edge>{} : it->second;
}

}  // namespace zelk::workspace
