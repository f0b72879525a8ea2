/*
 * Implements the graph queries by walking the schema's field descriptions of Importer and Package.
 * At compile time only fields of type Dict<Dependency> are kept, so edge tables come in the
 * record's declaration order. Graph indexes packages by string_views into the file's own keys, so
 * those keys must stay in place while the graph is used.
 */
#include "lockfile/graph.h"

#include <type_traits>

#include "lockfile/internal/schema.h"

namespace zelk::lockfile {

namespace {

template <class R>
EdgeRange edgesOf(const R& node, EdgeKinds kinds) {
  EdgeRange out;
  detail::forEachField<R>([&](const auto& f) {
    if constexpr (std::is_same_v<detail::typeOf<decltype(f)>, Dict<Dependency>>) {
      // Each table carries one edge bit, and the table is taken when that bit is in kinds. add
      // writes through array::at, so a sixth table would throw.
      if ((f.edge & kinds) != 0) out.add(f.edge, f.of(node));
    }
  });
  return out;
}

template <class Node>
auto* tableOf(Node& node, std::string_view member) {
  using table = std::conditional_t<std::is_const_v<Node>, const Dict<Dependency>, Dict<Dependency>>;
  table* out = nullptr;
  detail::withField<std::remove_const_t<Node>>(member, [&](const auto& f) {
    if constexpr (std::is_same_v<detail::typeOf<decltype(f)>, Dict<Dependency>>) out = &f.of(node);
  });
  return out;
}

}  // namespace

const Dependency* EdgeRange::find(std::string_view name) const {
  // Tables are searched in the order they were added, so the first table that holds the name wins.
  for (size_t i = 0; i < count_; ++i) {
    if (auto it = tables_[i].dict->find(name); it != tables_[i].dict->end()) return &it->second;
  }
  return nullptr;
}

void EdgeRange::add(EdgeKind kind, const Dict<Dependency>& dict) { tables_.at(count_++) = {kind, &dict}; }

Graph::Graph(const File& file) : file_(&file) {
  packages_.reserve(file.Packages.size());
  // The keys are views into file.Packages, so lookups allocate nothing.
  for (const auto& [key, pkg] : file.Packages) packages_.emplace(key, &pkg);
}

EdgeRange Graph::edges(const Importer& node, EdgeKinds kinds) { return edgesOf(node, kinds); }
EdgeRange Graph::edges(const Package& node, EdgeKinds kinds) { return edgesOf(node, kinds); }

const Dict<Dependency>* Graph::table(const Importer& node, std::string_view member) { return tableOf(node, member); }
Dict<Dependency>* Graph::table(Importer& node, std::string_view member) { return tableOf(node, member); }

bool Graph::namesPackage(std::string_view resolution) {
  return !resolution.empty() && !resolution.starts_with(kWorkspaceResolutionPrefix) &&
         !resolution.starts_with(kLinkResolutionPrefix);
}

const Package* Graph::package(std::string_view resolution) const {
  // Workspace and link resolutions never reach the map, even if some package key happened to match
  // them.
  if (!namesPackage(resolution)) return nullptr;
  auto it = packages_.find(resolution);
  return it == packages_.end() ? nullptr : it->second;
}

}  // namespace zelk::lockfile
