// Consistency rules of the lockfile. Every check reports the first
// violation found; dictionaries are walked in key order so that the error a
// user sees never depends on how the record was built.

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/duration.h"
#include "base/format.h"
#include "base/text.h"
#include "lockfile/graph.h"
#include "lockfile/internal/schema.h"
#include "lockfile/types.h"
#include "platform/path.h"
#include "platform/url.h"
#include "semver/range.h"
#include "semver/version.h"
#include "specifier/git_source.h"
#include "specifier/specifier.h"

namespace zelk::lockfile {

namespace {

using detail::resolutionDescriptor;

// Resolutions are looked up once per dependency entry and again at every
// place a snapshot is reached, through the graph's hash index.
class resolutionIndex {
 public:
  explicit resolutionIndex(const File& file) : file_(file), graph_(file) {}

  const File& file() const { return file_; }

  const Package* package(std::string_view key) const { return graph_.package(key); }

  // The workspace a "workspace:" resolution names.
  const Workspace* workspace(std::string_view resolution) const {
    auto it = file_.Workspaces.find(resolution.substr(kWorkspaceResolutionPrefix.size()));
    return it == file_.Workspaces.end() ? nullptr : &it->second;
  }

  // A "link:" resolution names a clean relative path; one inside the
  // project root names an importer, whose dependencies are installed there.
  bool exists(std::string_view resolution) const {
    if (resolution.starts_with(kWorkspaceResolutionPrefix)) return workspace(resolution) != nullptr;
    if (resolution.starts_with(kLinkResolutionPrefix)) {
      std::string_view path = resolution.substr(kLinkResolutionPrefix.size());
      if (!isRelativeClean(path)) return false;
      return isOutside(path) || file_.Importers.contains(path);
    }
    return package(resolution) != nullptr;
  }

  // A "/"-separated, lexically clean path relative to the project root,
  // possibly leading out of it.
  static bool isRelativeClean(std::string_view path) {
    return !path.empty() && !path.starts_with('/') && path.find('\\') == std::string_view::npos &&
           platform::Clean(path) == path;
  }
  static bool isOutside(std::string_view path) { return path == ".." || path.starts_with("../"); }

 private:
  const File& file_;
  Graph graph_;
};

// The lexically cleaned path, or nothing when it leaves the project root.
std::string pathpkgClean(std::string_view path) {
  std::string cleaned = platform::Clean(path);
  if (cleaned == ".." || cleaned.starts_with("../") || cleaned.starts_with("/")) return "";
  return cleaned;
}

Status validateResolvedURL(std::string_view text) {
  auto parts = platform::ParseURL(text);
  if (!parts.ok() || parts->Hostname.empty() || (parts->Scheme != "https" && parts->Scheme != "http")) {
    return NewError("resolved tarball URL is invalid");
  }
  if (parts->HasUserInfo || !parts->Query.empty() || !parts->Fragment.empty()) {
    return NewError("resolved tarball URL contains credentials, query, or fragment");
  }
  return Ok();
}

// A registry package's archive: a path on the registry of its own name,
// or a full URL.
Status validateRegistryArchive(const Package& pkg) {
  if (!IsRegistryPath(pkg.Resolved)) return validateResolvedURL(pkg.Resolved);
  if (RegistryPathName(pkg.Resolved) != pkg.Name) {
    return Errorf("archive path %q is not one of %s's", pkg.Resolved, pkg.Name);
  }
  return Ok();
}

// The project-relative path a relative local path declared by the
// importer at from names; empty when the path is absolute or from the
// home directory, which the record cannot check.
std::string localPath(std::string_view from, std::string_view path) {
  if (path.starts_with('/') || path.starts_with('~')) return "";
  if (from == kRootImporter) return platform::Clean(path);
  return platform::Clean(std::string(from) + "/" + std::string(path));
}

// A dependency on a source: a local directory resolves to a link to it,
// or, for a file: directory outside the root, to its packed files; any
// other source to a package recorded from that source.
Status validateSourceResolution(const resolutionIndex& index, std::string_view from, std::string_view resolution,
                                const specifier::Specifier& wanted) {
  bool directory = wanted.Kind == specifier::KindDirectory || wanted.Kind == specifier::KindLink;
  if (resolution.starts_with(kLinkResolutionPrefix)) {
    if (!directory) return Errorf("specifier %q resolves to a local directory", wanted.Raw);
    std::string expected = localPath(from, wanted.Path);
    if (!expected.empty() && expected != resolution.substr(kLinkResolutionPrefix.size())) {
      return Errorf("local directory %q resolves to %q", wanted.Raw, resolution);
    }
    return Ok();
  }
  if (wanted.Kind == specifier::KindLink || (directory && !index.package(resolution))) {
    return Errorf("local directory %q resolves to %q", wanted.Raw, resolution);
  }
  if (resolution.starts_with(kWorkspaceResolutionPrefix)) return Errorf("specifier %q resolves to a workspace", wanted.Raw);
  const Package& pkg = *index.package(resolution);
  std::string_view source = wanted.Kind == specifier::KindTarballURL     ? kSourceTarball
                            : wanted.Kind == specifier::KindLocalTarball ? kSourceFile
                            : directory                                  ? kSourceDirectory
                                                                         : kSourceGit;
  if (pkg.Source != source) return Errorf("specifier %q resolves to a package of source %q", wanted.Raw, pkg.Source);
  std::string expected;
  if (wanted.Kind == specifier::KindTarballURL) {
    expected = wanted.Raw;
  } else if (wanted.Kind == specifier::KindLocalTarball || directory) {
    expected = localPath(from, wanted.Path);
  } else {
    // A git package comes from the repository its specifier names, and
    // from no other, whatever commit and integrity the entry carries.
    auto git = specifier::ParseGitSource(wanted.Raw);
    if (!git.ok()) return git.error();
    if (git->URL != pkg.Resolved) {
      return Errorf("specifier %q resolves to a package from %q, not from %q", platform::RedactUserInfo(wanted.Raw),
                    platform::RedactUserInfo(pkg.Resolved), platform::RedactUserInfo(git->URL));
    }
    return Ok();
  }
  if (!expected.empty() && expected != pkg.Resolved) {
    std::string shown = wanted.Kind == specifier::KindTarballURL ? platform::ShownURL(wanted.Raw) : wanted.Raw;
    return Errorf("specifier %q resolves to a package from %q", shown, pkg.Resolved);
  }
  return Ok();
}

bool isLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The members of a package from a source: a known source, where it comes
// from in a form that source can have, the commit of a git package alone,
// and the sha512 integrity that zelk computed itself.
Status validateSource(const Package& pkg) {
  if (pkg.Source == kSourceTarball) {
    ZELK_TRY(validateResolvedURL(pkg.Resolved));
  } else if (pkg.Source == kSourceFile) {
    if (!resolutionIndex::isRelativeClean(pkg.Resolved) || pkg.Resolved == "." || pkg.Resolved == "..") {
      return Errorf("archive path %q is not a clean relative path", pkg.Resolved);
    }
  } else if (pkg.Source == kSourceDirectory) {
    // Only a directory outside the root is packed; one inside is an importer.
    if (!resolutionIndex::isRelativeClean(pkg.Resolved) || !resolutionIndex::isOutside(pkg.Resolved)) {
      return Errorf("directory path %q is not a clean path out of the project root", pkg.Resolved);
    }
  } else if (pkg.Source == kSourceGit) {
    for (char c : pkg.Resolved) {
      if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return Errorf("repository %q is invalid", pkg.Resolved);
    }
    if (pkg.Commit.size() != 40 || !isLowerHex(pkg.Commit)) return Errorf("commit %q is not 40 hexadecimal digits", pkg.Commit);
  } else {
    return Errorf("unknown source %q", pkg.Source);
  }
  if (pkg.Source != kSourceGit && !pkg.Commit.empty()) return Errorf("source %q has a commit", pkg.Source);
  if (!pkg.Integrity.starts_with("sha512-") || pkg.Integrity.find_first_of(" ?") != std::string::npos) {
    return Errorf("integrity %q is not one sha512 digest", pkg.Integrity);
  }
  return Ok();
}

// Checks that an existing resolution is what the specifier asks for.
// A project's own plain range may resolve to the workspace package of that
// name when its version satisfies the range.
Status validateResolutionSemantics(const resolutionIndex& index, std::string_view name, std::string_view from,
                                   std::string_view resolution, const specifier::Specifier& wanted,
                                   bool siblingRanges) {
  if (specifier::IsSource(wanted.Kind)) return validateSourceResolution(index, from, resolution, wanted);
  if (resolution.starts_with(kLinkResolutionPrefix)) {
    return Errorf("specifier %q resolves to a local directory", wanted.Raw);
  }
  if (resolution.starts_with(kWorkspaceResolutionPrefix)) {
    bool sibling = siblingRanges && wanted.Kind == specifier::KindRegistry;
    if (wanted.Kind != specifier::KindWorkspace && !sibling) {
      return NewError("registry specifier resolves to a workspace");
    }
    const Workspace& ws = *index.workspace(resolution);
    if (ws.Name != name) {
      return Errorf("workspace resolution names %q instead of %q", ws.Name, name);
    }
    if (sibling || wanted.WorkspaceMode == specifier::WorkspaceRange) {
      auto version = semver::ParseVersion(ws.Version);
      if (!version.ok() || !wanted.Range.Satisfies(*version)) {
        return Errorf("workspace version %q does not satisfy %s", ws.Version, wanted.Raw);
      }
    }
    return Ok();
  }
  if (wanted.Kind == specifier::KindWorkspace) {
    return NewError("workspace specifier resolves to a registry package");
  }
  const Package& pkg = *index.package(resolution);
  if (!pkg.Source.empty()) return Errorf("registry specifier resolves to a package of source %q", pkg.Source);
  if (wanted.Kind == specifier::KindTag) {
    // A tag named some version when the lockfile was made; any is right.
    if (pkg.Name != name) return Errorf("resolution names %q instead of %q", pkg.Name, name);
    return Ok();
  }
  std::string_view expected = wanted.Kind == specifier::KindAlias ? std::string_view(wanted.AliasName) : name;
  if (pkg.Name != expected) {
    return Errorf("resolution names %q instead of %q", pkg.Name, expected);
  }
  auto version = semver::ParseVersion(pkg.Version);
  if (!version.ok() || !wanted.Range.Satisfies(*version)) {
    return Errorf("version %q does not satisfy %s", pkg.Version, wanted.Raw);
  }
  return Ok();
}

bool knownSkippedReason(std::string_view reason) {
  return reason == kSkippedPlatform || reason == kSkippedUnavailable || reason == kSkippedShadowed;
}

// How the specifiers of a dependency table were written: by the user in a
// manifest, or by a publisher in registry metadata, which is read the way
// the resolver reads it.
enum class written { manifest, published };

// The dependencies of one owner, declared as its node was written. Peers
// installed because nothing provides them are written as published, and
// an importer's peer dependencies may stay unresolved.
Status validateDependencies(const resolutionIndex& index, std::string_view owner, const EdgeRange& edges,
                            written declared) {
  for (const Edge& edge : edges) {
    std::string_view name = edge.name;
    const Dependency& dep = *edge.dep;
    written by = edge.kind == kAutoInstalledPeerEdge ? written::published : declared;
    bool peerAllowance = edge.kind == kPeerEdge;
    if (name.empty() || dep.Specifier.empty()) {
      return Errorf("zelk.lock dependency %q of %q is incomplete", name, owner);
    }
    if (!dep.Resolution.empty() && !index.exists(dep.Resolution)) {
      return Errorf("zelk.lock dependency %q of %q refers to missing resolution %q", name, owner,
                    dep.Resolution);
    }
    if (!dep.Resolution.empty() && !dep.Skipped.empty()) {
      return Errorf("zelk.lock dependency %q of %q is both resolved and skipped", name, owner);
    }
    if (!dep.Skipped.empty() && !knownSkippedReason(dep.Skipped)) {
      return Errorf("zelk.lock dependency %q of %q has unknown skipped reason %q", name, owner,
                    dep.Skipped);
    }
    // A declared value is recorded as read: trimmed, a tag as a tag.
    auto wanted = by == written::published ? specifier::ParsePublished(dep.Specifier)
                  : TrimSpace(dep.Specifier).size() == dep.Specifier.size()
                      ? specifier::ParseDeclared(dep.Specifier)
                      : specifier::Parse(dep.Specifier);
    if (!wanted.ok()) {
      // An optional dependency may be recorded precisely because its
      // specifier could not be read; there is nothing to compare it with.
      if (dep.Skipped != kSkippedUnavailable) {
        return Errorf("zelk.lock dependency %q of %q has invalid specifier: %w", name, owner,
                      wanted.error());
      }
    } else {
      std::string_view wantAlias =
          wanted->Kind == specifier::KindAlias ? std::string_view(wanted->AliasName) : std::string_view();
      if (dep.Alias != wantAlias) {
        return Errorf("zelk.lock dependency %q of %q has inconsistent alias %q", name, owner, dep.Alias);
      }
      bool local = wanted->Kind == specifier::KindDirectory || wanted->Kind == specifier::KindLink ||
                   wanted->Kind == specifier::KindLocalTarball;
      if (by == written::published && local && !dep.Resolution.empty()) {
        return Errorf("zelk.lock dependency %q of %q: a package's dependency names local path %q", name, owner,
                      dep.Specifier);
      }
      if (!dep.Resolution.empty()) {
        if (Status st = validateResolutionSemantics(index, name, owner, dep.Resolution, *wanted,
                                                    by == written::manifest);
            !st.ok()) {
          return Errorf("zelk.lock dependency %q of %q: %w", name, owner, st.error());
        }
      }
    }
    if (dep.Resolution.empty() && dep.Skipped.empty() && !peerAllowance) {
      return Errorf("zelk.lock dependency %q of %q has no resolution", name, owner);
    }
  }
  return Ok();
}

// Every dependency of a node, then its peers installed because nothing
// declared provides them: each resolved, never skipped, and under a name
// that no declaration of the node has.
template <class Node>
Status validateEdges(const resolutionIndex& index, std::string_view owner, const Node& node, written declared) {
  ZELK_TRY(validateDependencies(index, owner, Graph::edges(node, kAllEdges), declared));
  EdgeRange declarations = Graph::edges(node, kDeclaredEdges);
  for (const Edge& peer : Graph::edges(node, kAutoInstalledPeerEdge)) {
    if (peer.dep->Resolution.empty()) {
      return Errorf("zelk.lock auto-installed peer %q of %q has no resolution", peer.name, owner);
    }
    if (declarations.find(peer.name) != nullptr) {
      return Errorf("zelk.lock auto-installed peer %q of %q is also declared", peer.name, owner);
    }
  }
  return Ok();
}

Status validateImporter(const resolutionIndex& index, const std::string& key, const Importer& imp) {
  if (key.empty() || detail::missingTable(imp)) return Errorf("zelk.lock importer %q is incomplete", key);
  return validateEdges(index, key, imp, written::manifest);
}

Status validateWorkspace(const File& file, const std::string& key, const Workspace& ws) {
  bool invalidKey = key.empty() || key == "." || key.starts_with("./") ||
                    key != pathpkgClean(key) || key != ws.Path;
  if (invalidKey || ws.Name.empty()) {
    return Errorf("zelk.lock workspace %q is invalid", key);
  }
  if (!file.Importers.contains(key)) {
    return Errorf("zelk.lock workspace %q has no importer", key);
  }
  return Ok();
}

Status validatePackage(const resolutionIndex& index, const std::string& key, const Package& pkg) {
  if (key.empty() || pkg.Name.empty() || pkg.Version.empty() || pkg.Resolved.empty() ||
      pkg.Integrity.empty()) {
    return Errorf("zelk.lock package %q is incomplete", key);
  }
  if (key != detail::expectedPackageID(pkg)) {
    return Errorf("zelk.lock package %q identity does not match its metadata and resolution context", key);
  }
  if (Status st = pkg.Source.empty() ? validateRegistryArchive(pkg) : validateSource(pkg); !st.ok()) {
    return Errorf("zelk.lock package %q: %w", key, st.error());
  }
  if (detail::missingTable(pkg)) return Errorf("zelk.lock package %q has missing dependency maps", key);
  ZELK_TRY(validateEdges(index, key, pkg, written::published));
  for (const auto& [name, version] : pkg.PeerContext) {
    if (name.empty() || version.empty()) {
      return Errorf("zelk.lock package %q has invalid peer context %q=%q", key, name, version);
    }
    if (!pkg.PeerDependencies.contains(name)) {
      return Errorf("zelk.lock package %q has undeclared peer context %q", key, name);
    }
  }
  for (const auto& [name, rangeText] : pkg.PeerDependencies) {
    auto wanted = specifier::ParsePublished(rangeText);
    if (!wanted.ok() || wanted->Kind == specifier::KindWorkspace || specifier::IsSource(wanted->Kind)) {
      return Errorf("zelk.lock package %q has invalid peer dependency %s@%s", key, name, rangeText);
    }
    auto provided = pkg.PeerContext.find(name);
    if (provided != pkg.PeerContext.end()) {
      // A provider outside the range is kept (with a warning when it was
      // resolved); it must still be a version.
      if (!semver::ParseVersion(provided->second).ok()) {
        return Errorf("zelk.lock package %q has incompatible peer context %s=%s", key, name,
                      provided->second);
      }
      continue;
    }
    auto meta = pkg.PeerDependenciesMeta.find(name);
    if (meta == pkg.PeerDependenciesMeta.end() || !meta->second.Optional) {
      return Errorf("zelk.lock package %q is missing required peer context %q", key, name);
    }
  }
  for (const auto& [name, descriptor] : pkg.ResolutionContext) {
    if (name.empty() || descriptor.empty()) {
      return Errorf("zelk.lock package %q has invalid resolution context %q=%q", key, name, descriptor);
    }
  }
  return Ok();
}

// Walks the resolved tree of every importer the way a nested node_modules
// lookup sees it, and checks that each snapshot's recorded contexts match
// the providers visible where it is placed.
//
// The walk keeps one stack of descriptors per name instead of copying the
// visible providers at every level, and descends iteratively so that a long
// dependency chain cannot exhaust the call stack.
class graphWalker {
 public:
  explicit graphWalker(const resolutionIndex& index) : index_(index) {}

  Status importer(const std::string& key, const Importer& imp) {
    providers_.clear();
    visited_.clear();
    EdgeRange edges = Graph::edges(imp, kInstalledEdges);
    for (const Edge& edge : edges) {
      if (edge.dep->Resolution.empty()) continue;
      auto& stack = providers_[edge.name];
      if (stack.empty()) {
        stack.push_back(descriptor(edge.dep->Resolution));
      } else {
        stack.back() = descriptor(edge.dep->Resolution);
      }
    }
    for (const Edge& edge : edges) {
      if (!Graph::namesPackage(edge.dep->Resolution)) continue;
      if (Status st = descend(edge.dep->Resolution); !st.ok()) {
        return Errorf("zelk.lock importer %q dependency %q: %w", key, edge.name, st.error());
      }
    }
    return Ok();
  }

 private:
  // One snapshot being descended, with its installed edges still to walk.
  struct frame {
    const std::string* key;
    EdgeRange::iterator next;
    std::string_view child;  // the name of the edge walked last
    size_t pushedFrom;       // where this frame's entries of pushed_ begin
  };

  using providerStack = std::vector<std::string_view>;

  std::string_view descriptor(const std::string& resolution) {
    auto it = descriptors_.find(resolution);
    if (it == descriptors_.end()) {
      it = descriptors_.emplace(std::string_view(resolution), resolutionDescriptor(index_.file(), resolution)).first;
    }
    return it->second;
  }

  std::string_view visible(std::string_view name) const {
    auto it = providers_.find(name);
    if (it == providers_.end() || it->second.empty()) return {};
    return it->second.back();
  }

  bool isVisible(std::string_view name) const {
    auto it = providers_.find(name);
    return it != providers_.end() && !it->second.empty();
  }

  // Compares the snapshot's own contexts with what is visible here.
  Status checkContexts(const std::string& key, const Package& pkg) const {
    for (const auto& [name, want] : pkg.ResolutionContext) {
      if (!isVisible(name)) {
        return Errorf("package %q requires absent resolution-context provider %q", key, name);
      }
      std::string_view have = visible(name);
      if (have != want) {
        return Errorf("package %q resolution-context provider %q is %q, want %q", key, name, have, want);
      }
    }
    for (const auto& [name, version] : pkg.PeerContext) {
      std::string_view have = visible(name);
      bool consistent = isVisible(name) && have.size() > version.size() &&
                        have.ends_with(version) && have[have.size() - version.size() - 1] == '@';
      if (!consistent) {
        return Errorf("package %q peer-context provider %q is absent or inconsistent", key, name);
      }
    }
    return Ok();
  }

  // Enters a snapshot: checks it, and unless it was descended before under
  // this importer, makes its own dependencies visible and schedules its
  // children.
  Status enter(const std::string& key, std::vector<frame>& stack) {
    const Package& pkg = *index_.package(key);
    if (Status st = checkContexts(key, pkg); !st.ok()) return st;
    if (!visited_.insert(key).second) return Ok();
    EdgeRange children = Graph::edges(pkg, kInstalledEdges);
    EdgeRange regular = Graph::edges(pkg, kRegularEdge);
    frame f{&key, children.begin(), {}, pushed_.size()};
    for (const Edge& edge : children) {
      if (edge.dep->Resolution.empty()) continue;
      std::string_view desc = descriptor(edge.dep->Resolution);
      // A name listed in both tables is made visible once, the optional
      // entry winning.
      if (const Dependency* same = edge.kind == kOptionalEdge ? regular.find(edge.name) : nullptr;
          same != nullptr && !same->Resolution.empty()) {
        providers_[edge.name].back() = desc;
        continue;
      }
      providerStack& names = providers_[edge.name];
      names.push_back(desc);
      pushed_.push_back(&names);
    }
    stack.push_back(std::move(f));
    return Ok();
  }

  void leave(std::vector<frame>& stack) {
    for (size_t i = stack.back().pushedFrom; i < pushed_.size(); ++i) pushed_[i]->pop_back();
    pushed_.resize(stack.back().pushedFrom);
    stack.pop_back();
  }

  Status descend(const std::string& root) {
    std::vector<frame> stack;
    Status st = enter(root, stack);
    while (st.ok() && !stack.empty()) {
      frame& top = stack.back();
      if (top.next == EdgeRange::sentinel{}) {
        leave(stack);
        continue;
      }
      Edge edge = *top.next;
      ++top.next;
      top.child = edge.name;
      if (Graph::namesPackage(edge.dep->Resolution)) st = enter(edge.dep->Resolution, stack);
    }
    if (st.ok()) return Ok();
    // The failing child is the edge each frame walked last; wrap the error
    // once per level, innermost first.
    Error err = st.error();
    while (!stack.empty()) {
      frame& top = stack.back();
      err = Errorf("package %q dependency %q: %w", *top.key, top.child, err);
      leave(stack);
    }
    return err;
  }

  const resolutionIndex& index_;
  std::unordered_map<std::string_view, std::string> descriptors_;
  // The descriptors visible under each name, nearest last. The map's nodes
  // never move, so pushed_ can point at the stacks each open frame grew.
  std::unordered_map<std::string_view, providerStack> providers_;
  std::vector<providerStack*> pushed_;
  std::unordered_set<std::string_view> visited_;
};

Status validateReleaseAge(const Settings& s) {
  if (!s.MinimumReleaseAge.empty()) {
    auto age = ParseReleaseAge(s.MinimumReleaseAge);
    if (!age || age->count() <= 0 || FormatReleaseAge(*age) != s.MinimumReleaseAge) {
      return Errorf("zelk.lock settings.minimumReleaseAge %q is not a release age in its shortest form", s.MinimumReleaseAge);
    }
  } else if (!s.MinimumReleaseAgeExclude.empty()) {
    return NewError("zelk.lock settings.minimumReleaseAgeExclude requires minimumReleaseAge");
  }
  for (size_t i = 0; i < s.MinimumReleaseAgeExclude.size(); ++i) {
    const std::string& entry = s.MinimumReleaseAgeExclude[i];
    if (auto parsed = specifier::ParseExemption(entry); !parsed.ok()) {
      return Errorf("zelk.lock settings.minimumReleaseAgeExclude: %w", parsed.error());
    }
    if (i > 0 && s.MinimumReleaseAgeExclude[i - 1] >= entry) {
      return Errorf("zelk.lock settings.minimumReleaseAgeExclude is not sorted and unique at %q", entry);
    }
  }
  return Ok();
}

// Each override: selectors, then a replacement that names a version of the
// registry (a range, a tag or an alias); sorted, one per chain of selectors.
Status validateOverrides(const Settings& s) {
  for (size_t i = 0; i < s.Overrides.size(); ++i) {
    const std::vector<std::string>& rule = s.Overrides[i];
    if (rule.size() < 2) return Errorf("zelk.lock settings.overrides[%d] needs a selector and a specifier", i);
    for (size_t k = 0; k + 1 < rule.size(); ++k) {
      if (auto selector = specifier::ParseOverrideSelector(rule[k]); !selector.ok()) {
        return Errorf("zelk.lock settings.overrides[%d]: %w", i, selector.error());
      }
    }
    auto value = specifier::ParseDeclared(rule.back());
    if (!value.ok() || (value->Kind != specifier::KindRegistry && value->Kind != specifier::KindTag &&
                   value->Kind != specifier::KindAlias)) {
      return Errorf("zelk.lock settings.overrides[%d] has unsupported specifier %q", i, rule.back());
    }
    if (i == 0) continue;
    const std::vector<std::string>& before = s.Overrides[i - 1];
    bool sameSelectors = before.size() == rule.size() && std::equal(rule.begin(), rule.end() - 1, before.begin());
    if (before >= rule || sameSelectors) {
      return Errorf("zelk.lock settings.overrides is not sorted and unique at entry %d", i);
    }
  }
  return Ok();
}

// Each package extension: a selector as its key, and declarations of
// names with values that a published package may write.
Status validatePackageExtensions(const Settings& s) {
  for (const auto& [key, ext] : s.PackageExtensions) {
    if (auto selector = specifier::ParseOverrideSelector(key); !selector.ok()) {
      return Errorf("zelk.lock settings.packageExtensions: %w", selector.error());
    }
    for (const Dict<std::string>* table : {&ext.Dependencies, &ext.OptionalDependencies, &ext.PeerDependencies}) {
      for (const auto& [name, value] : *table) {
        if (!specifier::ValidatePackageName(name).ok() || !specifier::ParsePublished(value).ok()) {
          return Errorf("zelk.lock settings.packageExtensions %q has unsupported dependency %s %q", key, name, value);
        }
      }
    }
  }
  return Ok();
}

// A package's override scope leads some override to the package it replaces.
Status validateOverrideScope(const Settings& s, const std::string& key, const Package& pkg) {
  if (pkg.OverrideScope.empty()) return Ok();
  for (const std::vector<std::string>& rule : s.Overrides) {
    if (rule.size() > pkg.OverrideScope.size() + 1 &&
        std::equal(pkg.OverrideScope.begin(), pkg.OverrideScope.end(), rule.begin())) {
      return Ok();
    }
  }
  return Errorf("zelk.lock package %q has an override scope that no override has", key);
}

}  // namespace

Status Validate(const File* file) {
  if (file == nullptr) return NewError("zelk.lock is null");
  if (file->LockfileVersion != kLockfileVersion) {
    return Errorf("unsupported zelk.lock version %d (expected %d)", file->LockfileVersion, kLockfileVersion);
  }
  // A platform, when there is one (a lockfile of version 1), is whole.
  const Settings& s = file->Settings;
  if ((!s.OS.empty() || !s.CPU.empty() || !s.Libc.empty()) && (s.OS.empty() || s.CPU.empty())) {
    return NewError("zelk.lock settings require os and cpu");
  }
  ZELK_TRY(validateReleaseAge(file->Settings));
  ZELK_TRY(validateOverrides(file->Settings));
  ZELK_TRY(validatePackageExtensions(file->Settings));
  if (detail::missingTable(*file)) {
    return NewError("zelk.lock requires importers, workspaces, and packages objects");
  }
  if (!file->Importers.contains(kRootImporter)) return NewError("zelk.lock is missing root importer");
  const resolutionIndex index(*file);
  for (const auto& [key, imp] : file->Importers) {
    if (Status st = validateImporter(index, key, imp); !st.ok()) return st;
  }
  for (const auto& [key, ws] : file->Workspaces) {
    if (Status st = validateWorkspace(*file, key, ws); !st.ok()) return st;
  }
  // An importer is the root, a workspace package, or a local directory
  // inside the root that an importer links.
  std::unordered_set<std::string_view> linked;
  for (const auto& [key, imp] : file->Importers) {
    for (const Edge& edge : Graph::edges(imp, kDeclaredEdges)) {
      if (edge.dep->Resolution.starts_with(kLinkResolutionPrefix)) {
        linked.insert(std::string_view(edge.dep->Resolution).substr(kLinkResolutionPrefix.size()));
      }
    }
  }
  for (const auto& [key, imp] : file->Importers) {
    if (key == kRootImporter || file->Workspaces.contains(key)) continue;
    if (!linked.contains(key) || key != pathpkgClean(key)) return Errorf("zelk.lock importer %q has no workspace", key);
  }
  for (const auto& [key, pkg] : file->Packages) {
    if (Status st = validatePackage(index, key, pkg); !st.ok()) return st;
    ZELK_TRY(validateOverrideScope(file->Settings, key, pkg));
  }
  graphWalker walker(index);
  for (const auto& [key, imp] : file->Importers) {
    if (Status st = walker.importer(key, imp); !st.ok()) return st;
  }
  return Ok();
}

}  // namespace zelk::lockfile
