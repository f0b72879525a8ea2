#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "manifest/manifest.h"

namespace zelk::workspace {

struct Package;
using PackagePtr = std::shared_ptr<const Package>;

// One "workspace:" declaration: From declares To in the member Field.
struct Edge {
  PackagePtr From;
  PackagePtr To;
  manifest::DependencyField Field;
};

// A dependency cycle among workspace packages. Packages starts and ends with
// the same name; Fields[i] is the member of the edge from Packages[i] to
// Packages[i+1].
class CycleError final : public ErrorNode {
 public:
  CycleError(std::vector<std::string> packages, std::vector<manifest::DependencyField> fields)
      : Packages(std::move(packages)), Fields(std::move(fields)) {}
  std::string Message() const override;

  std::vector<std::string> Packages;
  std::vector<manifest::DependencyField> Fields;
};

// The dependency edges between the packages of one workspace. Immutable
// once built, so it may be shared and queried from any thread.
class Graph {
 public:
  Graph() = default;

  // Orders the named packages so that each comes after the selected packages
  // it depends on directly. Only edges between selected packages count; ties
  // are broken by ascending name, so the order is always the same.
  Result<std::vector<PackagePtr>> TopologicalSubset(const std::vector<std::string>& names) const;

  // The packages name depends on, by target name and then field.
  std::vector<Edge> Dependencies(std::string_view name) const;
  // The packages that depend on name, by source name and then field.
  std::vector<Edge> Dependents(std::string_view name) const;

 private:
  friend Graph newGraph(const std::vector<PackagePtr>& packages,
                        const std::map<std::string, PackagePtr, std::less<>>& byName);

  std::map<std::string, PackagePtr, std::less<>> packages_;
  std::map<std::string, std::vector<Edge>, std::less<>> edges_;
  std::map<std::string, std::vector<Edge>, std::less<>> reverse_;
};

// Builds the graph of the packages of a project from their "workspace:"
// declarations. Every declared target must be a key of byName, which
// discovery has already checked.
Graph newGraph(const std::vector<PackagePtr>& packages, const std::map<std::string, PackagePtr, std::less<>>& byName);

}  // namespace zelk::workspace
