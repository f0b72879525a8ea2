#pragma once

// The dependency graph that a lockfile records. Importers and packages are
// its nodes; every entry of a dependency table is an edge, of the kind of
// the table that holds it. Whoever walks the lockfile (the install plan,
// ls and why, validation, the resolver's starting point) asks for the
// kinds of edges it follows instead of naming the tables.

#include <array>
#include <cstddef>
#include <string_view>
#include <unordered_map>

#include "lockfile/types.h"

namespace zelk::lockfile {

// The kind of an edge: the table it is recorded in.
enum EdgeKind : unsigned {
  kRegularEdge = 1u << 0,            // dependencies
  kDevEdge = 1u << 1,                // devDependencies (importers only)
  kOptionalEdge = 1u << 2,           // optionalDependencies
  kPeerEdge = 1u << 3,               // peerDependencies of an importer; a package's peers are ranges
  kAutoInstalledPeerEdge = 1u << 4,  // autoInstalledPeers
};
// A set of kinds, or-ed together.
using EdgeKinds = unsigned;

// What a manifest or registry metadata declares and zelk resolves.
inline constexpr EdgeKinds kDeclaredEdges = kRegularEdge | kDevEdge | kOptionalEdge;
// What is placed in a node_modules: the declared edges and the peers
// installed because nothing declared provides them.
inline constexpr EdgeKinds kInstalledEdges = kDeclaredEdges | kAutoInstalledPeerEdge;
inline constexpr EdgeKinds kAllEdges = kInstalledEdges | kPeerEdge;

// One dependency of a node, as recorded.
struct Edge {
  EdgeKind kind;
  std::string_view name;  // the name it is installed under
  const Dependency* dep;
};

// The edges of one node of some kinds: table by table in the order the
// record declares them, names ascending within a table. An iterator holds
// all it walks, so it may outlive the range it came from (not the node).
class EdgeRange {
  struct table {
    EdgeKind kind;
    const Dict<Dependency>* dict;
  };
  using tables = std::array<table, 5>;

 public:
  struct sentinel {};

  class iterator {
   public:
    using value_type = Edge;
    using difference_type = std::ptrdiff_t;

    Edge operator*() const { return {tables_[at_].kind, entry_->first, &entry_->second}; }
    iterator& operator++() {
      ++entry_;
      settle();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(sentinel) const { return at_ == count_; }

   private:
    friend class EdgeRange;
    iterator(const tables& t, size_t count) : tables_(t), count_(count) {
      if (count_ > 0) entry_ = tables_[0].dict->begin();
      settle();
    }
    // Moves past the ends of tables to the next entry, if any.
    void settle() {
      while (at_ < count_ && entry_ == tables_[at_].dict->end()) {
        if (++at_ < count_) entry_ = tables_[at_].dict->begin();
      }
    }
    tables tables_;
    size_t count_;
    size_t at_ = 0;
    Dict<Dependency>::const_iterator entry_{};
  };

  iterator begin() const { return iterator(tables_, count_); }
  sentinel end() const { return {}; }
  bool empty() const { return begin() == end(); }

  // The entry named name in the first table of the range that holds one;
  // null when none does.
  const Dependency* find(std::string_view name) const;

  // Adds a table whose entries are edges of the given kind.
  void add(EdgeKind kind, const Dict<Dependency>& dict);

 private:
  tables tables_{};
  size_t count_ = 0;
};

// A lockfile seen as a graph. It refers to the file, which must outlive it.
class Graph {
 public:
  explicit Graph(const File& file);

  const File& file() const { return *file_; }

  // The edges of the given kinds leaving an importer or a package.
  static EdgeRange edges(const Importer& node, EdgeKinds kinds);
  static EdgeRange edges(const Package& node, EdgeKinds kinds);
  // An importer's table of dependencies by its member name, which is the
  // name of the manifest field it mirrors ("devDependencies"); null for a
  // name of no such table.
  static const Dict<Dependency>* table(const Importer& node, std::string_view member);
  static Dict<Dependency>* table(Importer& node, std::string_view member);

  // Whether a resolution names a package: it is not empty, and not a
  // workspace or a local directory.
  static bool namesPackage(std::string_view resolution);
  // The package a resolution names; null for any other resolution and for
  // a key the file does not hold.
  const Package* package(std::string_view resolution) const;

 private:
  const File* file_;
  // Looked up at every place a package is reached: one hash probe each.
  std::unordered_map<std::string_view, const Package*> packages_;
};

}  // namespace zelk::lockfile
