// zelk ls and zelk why: the dependency tree that zelk.lock records, read
// from the lockfile alone.

#include <climits>
#include <functional>
#include <map>
#include <set>

#include "cli/app.h"
#include "cli/internal/commands.h"
#include "json/write.h"
#include "lockfile/graph.h"
#include "lockfile/types.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "resolve/platform.h"
#include "semver/range.h"
#include "specifier/specifier.h"
#include "workspace/select.h"

namespace zelk::cli {
namespace {

using lockfile::Edge;

// How a dependency's kind is shown: "dev", "optional", "peer"; nothing for
// a plain dependency.
std::string_view kindLabel(lockfile::EdgeKind kind) {
  switch (kind) {
    case lockfile::kDevEdge: return "dev";
    case lockfile::kOptionalEdge: return "optional";
    case lockfile::kPeerEdge:
    case lockfile::kAutoInstalledPeerEdge: return "peer";
    default: return "";
  }
}

// The importer node of the importer at path.
std::string importerNode(std::string_view path) { return std::string(lockfile::kWorkspaceResolutionPrefix) + std::string(path); }

class lockedTree {
 public:
  explicit lockedTree(lockfile::File file) : file_(std::move(file)), graph_(file_) { resolve::normalizePlatform(here_); }
  lockedTree(const lockedTree&) = delete;  // the graph refers to file_
  lockedTree& operator=(const lockedTree&) = delete;

  const lockfile::File& file() const { return file_; }

  // The dependencies of a node: an importer ("workspace:" + its path) or
  // a package key, in a stable order: the tables in turn, names sorted.
  std::vector<Edge> children(const std::string& node) const {
    std::vector<Edge> out;
    auto add = [&](const lockfile::EdgeRange& edges) {
      for (const Edge& e : edges) out.push_back(e);
    };
    if (node.starts_with(lockfile::kWorkspaceResolutionPrefix)) {
      auto it = file_.Importers.find(node.substr(lockfile::kWorkspaceResolutionPrefix.size()));
      if (it != file_.Importers.end()) add(lockfile::Graph::edges(it->second, lockfile::kAllEdges));
    } else if (const lockfile::Package* pkg = graph_.package(node)) {
      add(lockfile::Graph::edges(*pkg, lockfile::kAllEdges));
    }
    return out;
  }

  // Why a dependency is not installed: the reason the lockfile records, or
  // "platform" for an optional package that this machine does not run.
  std::string skipped(const Edge& e) const {
    if (!e.dep->Skipped.empty() || e.kind != lockfile::kOptionalEdge) return e.dep->Skipped;
    const lockfile::Package* pkg = graph_.package(e.dep->Resolution);
    bool runs = pkg == nullptr || resolve::PlatformSupports(*pkg, here_).Compatible;
    return runs ? std::string() : std::string(lockfile::kSkippedPlatform);
  }

  // What a dependency shows: "name@version", the registry name after
  // "npm:" for an alias, "(workspace)" for a workspace link, "(link:path)"
  // for a local directory and the reason
  // for one that was skipped.
  std::string label(const Edge& e) const {
    const lockfile::Dependency& d = *e.dep;
    std::string text(e.name);
    if (std::string reason = skipped(e); !reason.empty()) {
      text += " (skipped: " + reason + ")";
    } else if (d.Resolution.starts_with(lockfile::kWorkspaceResolutionPrefix)) {
      auto ws = file_.Workspaces.find(d.Resolution.substr(lockfile::kWorkspaceResolutionPrefix.size()));
      if (ws != file_.Workspaces.end() && !ws->second.Version.empty()) text += "@" + ws->second.Version;
      text += " (workspace)";
    } else if (d.Resolution.starts_with(lockfile::kLinkResolutionPrefix)) {
      text += " (" + d.Resolution + ")";
    } else if (const lockfile::Package* pkg = graph_.package(d.Resolution)) {
      text += "@";
      if (pkg->Name != e.name) text += "npm:" + pkg->Name + "@";
      text += pkg->Version;
    }
    if (std::string_view kind = kindLabel(e.kind); !kind.empty()) text += " (" + std::string(kind) + ")";
    return text;
  }

  // The node a dependency leads to whose own dependencies a tree shows:
  // a package; workspace links and skipped ones lead nowhere.
  std::string target(const Edge& e) const {
    if (!skipped(e).empty() || graph_.package(e.dep->Resolution) == nullptr) return {};
    return e.dep->Resolution;
  }

  // The importer's heading: its package's name and version, and its path.
  std::string heading(const std::string& path) const {
    std::string name, version;
    if (auto ws = file_.Workspaces.find(path); ws != file_.Workspaces.end()) {
      name = ws->second.Name;
      version = ws->second.Version;
    } else {
      name = rootName;
      version = rootVersion;
    }
    std::string text = name.empty() ? path : name;
    if (!version.empty()) text += "@" + version;
    return text + " " + path;
  }

  std::string rootName, rootVersion;

 private:
  lockfile::File file_;
  lockfile::Graph graph_;
  resolve::Options here_;  // this machine's platform
};

struct treeScope {
  workspace::Scope project;
  std::unique_ptr<lockedTree> tree;
  std::vector<std::string> importers;  // the selected importers' paths
};

// The project around the working directory, its zelk.lock, and the
// importers selected: the package holding the working directory, every
// one with recursive, or those the filters name.
Result<treeScope> loadTree(App& app, const std::vector<std::string>& filters, bool recursive) {
  const std::string wd = ZELK_TRY(app.workingDirectory());
  treeScope scope;
  scope.project = ZELK_TRY(workspace::LoadScope(wd));
  const workspace::Scope& p = scope.project;
  std::string path = platform::Join(p.Root, "zelk.lock");
  auto lock = lockfile::Read(path);
  if (!lock.ok()) {
    if (platform::IsNotExist(lock.error())) return Errorf("no zelk.lock in %s: run zelk install first", p.Root);
    return lock.error();
  }
  scope.tree = std::make_unique<lockedTree>(std::move(*lock));
  const manifest::Manifest& root = p.Workspace ? *p.Workspace->Manifest : *p.Current.Manifest;
  scope.tree->rootName = root.Name;
  scope.tree->rootVersion = root.Version ? root.Version->String() : "";
  if (recursive) {
    for (const auto& [importer, _] : scope.tree->file().Importers) scope.importers.push_back(importer);
  } else if (!filters.empty()) {
    if (!p.Workspace) return NewError("--filter requires a workspace root");
    workspace::Selection s;
    s.Filters = filters;
    for (const workspace::Target& t : ZELK_TRY(workspace::SelectTargets(p, s))) scope.importers.push_back(t.Path);
  } else {
    scope.importers.push_back(p.Current.Path);
  }
  for (const std::string& importer : scope.importers) {
    if (!scope.tree->file().Importers.contains(importer)) {
      return Errorf("zelk.lock has no importer %s: run zelk install", importer);
    }
  }
  return scope;
}

// The options of ls and why.
struct treeArguments {
  std::vector<std::string> filters;
  bool recursive = false;
  bool json = false;
  int64_t depth = 0;
  bool depthGiven = false;
  std::vector<std::string> operands;
};

// --depth Infinity: deeper than any tree, which never shows a package
// twice on one path.
constexpr int64_t kUnlimitedDepth = INT64_MAX;

Status parseTreeArguments(std::string_view command, const std::vector<std::string>& args, treeArguments& out,
                          bool withDepth) {
  std::vector<option> table = {
      {{"-r", "--recursive"}, [&out]() -> Status { out.recursive = true; return Ok(); }, {}},
      {{"--filter"}, {}, [&out](std::string v) -> Status { out.filters.push_back(std::move(v)); return Ok(); }},
      {{"--json"}, [&out]() -> Status { out.json = true; return Ok(); }, {}},
  };
  if (withDepth) {
    table.push_back({{"--depth"}, {}, [&out](std::string v) -> Status {
                       out.depthGiven = true;
                       if (v == "Infinity" || v == "infinity") {
                         out.depth = kUnlimitedDepth;
                         return Ok();
                       }
                       int64_t n = 0;
                       for (char c : v) {
                         if (c < '0' || c > '9' || n > 1000000) return UsageErrorf("--depth takes a number: %q", v);
                         n = n * 10 + (c - '0');
                       }
                       out.depth = n;
                       return Ok();
                     }});
  }
  return parseOptions(command, args, table, [&out](const std::vector<std::string>& all, size_t& i) -> Status {
    out.operands.push_back(all[i]);
    return Ok();
  });
}

// ---- ls ---------------------------------------------------------------------

// What ls shows: every dependency, or with names only those on a path to
// a package of those names (by the name it is installed under or its
// registry name).
class lsFilter {
 public:
  lsFilter(const lockedTree& tree, std::set<std::string> names) : tree_(tree), names_(std::move(names)) {}

  bool any() const { return names_.empty(); }

  bool named(const Edge& e) const {
    if (names_.contains(std::string(e.name))) return true;
    const lockfile::Package* pkg = nullptr;
    if (auto it = tree_.file().Packages.find(e.dep->Resolution); it != tree_.file().Packages.end()) pkg = &it->second;
    return pkg != nullptr && names_.contains(pkg->Name);
  }

  // Whether e is shown: always without names; with them, when it is one or
  // leads to one.
  bool shows(const Edge& e) {
    if (any() || named(e)) return true;
    std::string next = tree_.target(e);
    return !next.empty() && leadsToNamed(next);
  }

  // Whether a package below node has one of the names.
  bool leadsToNamed(const std::string& node) {
    if (auto known = memo_.find(node); known != memo_.end()) return known->second;
    if (!visiting_.insert(node).second) return false;  // a cycle: judged where it began
    bool found = false;
    for (const Edge& e : tree_.children(node)) {
      if (named(e)) found = true;
      std::string next = tree_.target(e);
      if (!found && !next.empty()) found = leadsToNamed(next);
      if (found) break;
    }
    visiting_.erase(node);
    memo_[node] = found;
    return found;
  }

 private:
  const lockedTree& tree_;
  std::set<std::string> names_;
  std::map<std::string, bool> memo_;
  std::set<std::string> visiting_;
};

// Writes the dependencies of node, depth levels deep. A package whose
// dependencies were shown before in this tree is marked "(deduped)".
void listText(const lockedTree& tree, lsFilter& filter, const std::string& node, int64_t level, int64_t depth,
              std::set<std::string>& shown, std::string& out) {
  for (const Edge& e : tree.children(node)) {
    if (!filter.shows(e)) continue;
    std::string next = tree.target(e);
    bool expand = level < depth && !next.empty() && !tree.children(next).empty() &&
                  (filter.any() || filter.leadsToNamed(next));
    bool deduped = expand && shown.contains(next);
    out += std::string(2 * (level + 1), ' ') + tree.label(e) + (deduped ? " (deduped)" : "") + "\n";
    if (expand && !deduped) {
      shown.insert(next);
      listText(tree, filter, next, level + 1, depth, shown, out);
    }
  }
}

void listJSON(const lockedTree& tree, lsFilter& filter, const std::string& node, int64_t level, int64_t depth,
              std::set<std::string>& shown, json::Writer& w) {
  w.BeginArray();
  for (const Edge& e : tree.children(node)) {
    if (!filter.shows(e)) continue;
    const lockfile::Dependency& d = *e.dep;
    std::string next = tree.target(e);
    w.BeginObject();
    w.Key("name").String(e.name);
    if (std::string_view kind = kindLabel(e.kind); !kind.empty()) {
      w.Key("type").String(kind);
    }
    w.Key("specifier").String(d.Specifier);
    if (std::string reason = tree.skipped(e); !reason.empty()) {
      w.Key("skipped").String(reason);
    } else if (d.Resolution.starts_with(lockfile::kWorkspaceResolutionPrefix)) {
      w.Key("workspace").String(d.Resolution.substr(lockfile::kWorkspaceResolutionPrefix.size()));
    } else if (d.Resolution.starts_with(lockfile::kLinkResolutionPrefix)) {
      w.Key("link").String(d.Resolution.substr(lockfile::kLinkResolutionPrefix.size()));
    } else if (!next.empty()) {
      const lockfile::Package& pkg = tree.file().Packages.at(next);
      w.Key("package").String(pkg.Name);
      w.Key("version").String(pkg.Version);
      w.Key("key").String(next);
    }
    bool expand = level < depth && !next.empty() && !tree.children(next).empty() &&
                  (filter.any() || filter.leadsToNamed(next));
    if (expand && shown.contains(next)) {
      w.Key("deduped").Bool(true);
    } else if (expand) {
      shown.insert(next);
      w.Key("dependencies");
      listJSON(tree, filter, next, level + 1, depth, shown, w);
    }
    w.EndObject();
  }
  w.EndArray();
}

// ---- why --------------------------------------------------------------------

// Every path from node down to a package or workspace link in wanted
// (by resolution), none visiting a package twice; each path is the labels
// of its steps.
void findPaths(const lockedTree& tree, const std::string& node, const std::set<std::string>& wanted,
               std::vector<std::string>& steps, std::set<std::string>& onPath,
               std::map<std::string, std::vector<std::vector<std::string>>>& found) {
  for (const Edge& e : tree.children(node)) {
    if (e.dep->Skipped.empty() && wanted.contains(e.dep->Resolution)) {
      steps.push_back(tree.label(e));
      found[e.dep->Resolution].push_back(steps);
      steps.pop_back();
    }
    std::string next = tree.target(e);
    if (next.empty() || onPath.contains(next)) continue;
    steps.push_back(tree.label(e));
    onPath.insert(next);
    findPaths(tree, next, wanted, steps, onPath, found);
    onPath.erase(next);
    steps.pop_back();
  }
}

}  // namespace

Status runLs(App& app, const Context&, const std::vector<std::string>& args) {
  treeArguments a;
  ZELK_TRY(parseTreeArguments("ls", args, a, true));
  for (const std::string& name : a.operands) {
    if (Error err = specifier::ValidatePackageName(name).error(); !err.ok()) {
      return UsageErrorf("invalid package name %q: %s", name, err.Message());
    }
  }
  // Names show every path to them, however deep, unless --depth says.
  if (!a.operands.empty() && !a.depthGiven) a.depth = kUnlimitedDepth;
  treeScope scope = ZELK_TRY(loadTree(app, a.filters, a.recursive));
  const lockedTree& tree = *scope.tree;
  lsFilter filter(tree, std::set<std::string>(a.operands.begin(), a.operands.end()));
  if (!filter.any()) {
    bool found = false;
    for (const std::string& importer : scope.importers) {
      for (const Edge& e : tree.children(importerNode(importer))) found = found || filter.shows(e);
    }
    std::string names;
    for (const std::string& name : a.operands) names += (names.empty() ? "" : ", ") + name;
    if (!found) return Errorf("no dependency of the listed packages is or needs %s", names);
  }
  if (a.json) {
    json::Writer w({.indent = true});
    w.BeginArray();
    for (const std::string& importer : scope.importers) {
      std::set<std::string> shown;
      w.BeginObject();
      w.Key("path").String(importer);
      if (auto ws = tree.file().Workspaces.find(importer); ws != tree.file().Workspaces.end()) {
        w.Key("name").String(ws->second.Name);
        w.Key("version").String(ws->second.Version);
      } else {
        w.Key("name").String(tree.rootName);
        w.Key("version").String(tree.rootVersion);
      }
      w.Key("dependencies");
      listJSON(tree, filter, importerNode(importer), 0, a.depth, shown, w);
      w.EndObject();
    }
    w.EndArray();
    if (Status st = app.output->Write(w.Take() + "\n"); !st.ok()) return st.error();
    return Ok();
  }
  std::string out;
  for (const std::string& importer : scope.importers) {
    if (!out.empty()) out += "\n";
    out += tree.heading(importer) + "\n";
    std::set<std::string> shown;
    listText(tree, filter, importerNode(importer), 0, a.depth, shown, out);
  }
  (void)app.output->Write(out);
  return Ok();
}

Status runWhy(App& app, const Context&, const std::vector<std::string>& args) {
  treeArguments a;
  ZELK_TRY(parseTreeArguments("why", args, a, false));
  if (a.operands.size() != 1) return UsageErrorf("why requires one package name");
  const std::string& arg = a.operands.front();
  size_t at = arg.find('@', 1);
  std::string name = arg.substr(0, at);
  std::optional<semver::Range> range;
  if (at != std::string::npos) {
    auto parsed = semver::ParseRange(arg.substr(at + 1));
    if (!parsed.ok()) return UsageErrorf("invalid range in %q: %s", arg, parsed.error().Message());
    range = std::move(*parsed);
  }
  // why looks at every importer unless told otherwise.
  treeScope scope = ZELK_TRY(loadTree(app, a.filters, a.filters.empty() || a.recursive));
  const lockedTree& tree = *scope.tree;
  std::set<std::string> wanted;
  for (const auto& [key, pkg] : tree.file().Packages) {
    if (pkg.Name != name) continue;
    if (range) {
      auto version = semver::ParseVersion(pkg.Version);
      if (!version.ok() || !range->Satisfies(*version)) continue;
    }
    wanted.insert(key);
  }
  // Workspace packages, by the resolution that links them.
  std::map<std::string, const lockfile::Workspace*> workspaces;
  for (const auto& [path, ws] : tree.file().Workspaces) {
    if (ws.Name != name) continue;
    if (range) {
      auto version = semver::ParseVersion(ws.Version);
      if (!version.ok() || !range->Satisfies(*version)) continue;
    }
    std::string key = std::string(lockfile::kWorkspaceResolutionPrefix) + path;
    wanted.insert(key);
    workspaces[key] = &ws;
  }
  if (wanted.empty()) return Errorf("%s is not in zelk.lock", arg);
  std::vector<std::pair<std::string, std::map<std::string, std::vector<std::vector<std::string>>>>> perImporter;
  for (const std::string& importer : scope.importers) {
    std::map<std::string, std::vector<std::vector<std::string>>> paths;
    std::vector<std::string> steps;
    std::set<std::string> onPath;
    findPaths(tree, importerNode(importer), wanted, steps, onPath, paths);
    perImporter.emplace_back(importer, std::move(paths));
  }
  if (a.json) {
    json::Writer w({.indent = true});
    w.BeginArray();
    for (const std::string& key : wanted) {
      auto ws = workspaces.find(key);
      w.BeginObject();
      w.Key("key").String(key);
      w.Key("name").String(ws != workspaces.end() ? ws->second->Name : tree.file().Packages.at(key).Name);
      w.Key("version").String(ws != workspaces.end() ? ws->second->Version : tree.file().Packages.at(key).Version);
      w.Key("paths").BeginArray();
      for (const auto& [importer, paths] : perImporter) {
        auto it = paths.find(key);
        if (it == paths.end()) continue;
        for (const auto& path : it->second) {
          w.BeginArray();
          w.String(importer);
          for (const std::string& step : path) w.String(step);
          w.EndArray();
        }
      }
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    if (Status st = app.output->Write(w.Take() + "\n"); !st.ok()) return st.error();
    return Ok();
  }
  std::string out;
  for (const std::string& key : wanted) {
    out += key + "\n";
    for (const auto& [importer, paths] : perImporter) {
      auto it = paths.find(key);
      if (it == paths.end()) continue;
      for (const auto& path : it->second) {
        out += "  " + importer;
        for (const std::string& step : path) out += " > " + step;
        out += "\n";
      }
    }
  }
  (void)app.output->Write(out);
  return Ok();
}

}  // namespace zelk::cli
