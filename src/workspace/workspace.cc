#include "workspace/workspace.h"

#include <algorithm>

#include "base/format.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/walk.h"
#include "workspace/glob.h"
#include "workspace/workspace_file.h"

namespace zelk::workspace {
namespace {

constexpr std::string_view kManifestName = "package.json";

// One directory selected by the patterns, before its manifest is read.
struct candidate {
  std::string relative;
  std::string directory;
  std::string canonical;
  std::vector<std::string> patterns;
};

// A cleaned pattern with its segments split once for all directories.
struct compiledPattern {
  std::string text;
  std::vector<std::string_view> segments;
};

// The offending text of a workspace field error, quoted as typed (unlike
// the JSON text of a manifest's own field errors): a range such as
// "workspace:>=2.0.0" reads back exactly as the user wrote it.
std::string fieldValue(std::string_view text) { return Quote(text); }

Error patternError(std::string_view manifestPath, size_t index, std::string_view pattern, Error cause) {
  return MakeError<manifest::FieldError>(std::string(manifestPath), Sprintf("workspaces[%d]", index),
                                         fieldValue(pattern), std::move(cause));
}

std::string_view withoutDotSlash(std::string_view text) {
  if (text.starts_with("./")) text.remove_prefix(2);
  return text;
}

// The patterns that select workspace packages, and those written with a
// leading "!" that take directories out again.
struct patternSet {
  std::vector<std::string> included;
  std::vector<std::string> excluded;
};

Result<patternSet> validatePatterns(std::string_view manifestPath, const std::vector<std::string>& patterns) {
  patternSet out;
  for (size_t i = 0; i < patterns.size(); i++) {
    const std::string& written = patterns[i];
    std::string_view text = written;
    const bool excluding = text.starts_with('!');
    if (excluding) text.remove_prefix(1);
    std::vector<std::string>& cleaned = excluding ? out.excluded : out.included;
    std::string_view trimmed = withoutDotSlash(text);
    std::string clean = platform::Clean(trimmed);
    if (clean == "." || clean == ".." || clean.starts_with("../") || trimmed.starts_with("/")) {
      return patternError(manifestPath, i, written, NewError("workspace pattern escapes or selects the root"));
    }
    for (std::string_view segment : splitSegments(clean)) {
      if (segment == "**") continue;
      if (Status valid = ValidateSegment(segment); !valid.ok()) return patternError(manifestPath, i, written, valid.error());
    }
    if (std::find(cleaned.begin(), cleaned.end(), clean) != cleaned.end()) {
      return Errorf("%s: duplicate workspace pattern %q", manifestPath, written);
    }
    cleaned.push_back(std::move(clean));
  }
  return out;
}

// The path of resolved relative to root does not leave root.
bool withinRoot(std::string_view root, std::string_view resolved) {
  Result<std::string> rel = platform::Rel(root, resolved);
  if (!rel.ok()) return false;
  return *rel != ".." && !rel->starts_with("../") && !rel->starts_with("/");
}

std::vector<std::string> matchingPatterns(const std::vector<compiledPattern>& patterns, std::string_view relative) {
  std::vector<std::string> out;
  std::vector<std::string_view> segments = splitSegments(relative);
  for (const compiledPattern& p : patterns) {
    if (matchGlob(p.segments, segments)) out.push_back(p.text);
  }
  return out;
}

bool exists(const std::string& path) { return platform::Lstat(path).ok(); }

class discovery {
 public:
  discovery(std::string root, std::string resolvedRoot, const patternSet& patterns)
      : root_(std::move(root)), resolvedRoot_(std::move(resolvedRoot)) {
    for (const std::string& p : patterns.included) patterns_.push_back({p, {}});
    for (const std::string& p : patterns.excluded) excluded_.push_back({p, {}});
    // Split after the vectors are complete, so the views point into stable strings.
    for (compiledPattern& p : patterns_) p.segments = splitSegments(p.text);
    for (compiledPattern& p : excluded_) p.segments = splitSegments(p.text);
  }

  Result<std::vector<candidate>> run() {
    size_t prefix = root_.ends_with('/') ? root_.size() : root_.size() + 1;
    // The walk never follows links, not even its starting point; a trailing
    // slash makes a root reached through a symbolic link (a project
    // directory that is itself a link) still be walked.
    std::string start = root_.ends_with('/') ? root_ : root_ + "/";
    Status walked = platform::WalkDir(
        start, [&](const std::string& path, const platform::DirEntry* entry, const Error& err) -> Status {
          if (!err.ok()) return err;
          if (path.size() <= start.size()) return Ok();  // the root itself
          std::string_view relative = std::string_view(path).substr(prefix);
          // What an interrupted install leaves beside a node_modules tree
          // (its backup, its staging bases) is never project content.
          if (entry->Name == "node_modules.zelk-backup" || entry->Name.starts_with(".zelk-install-")) {
            return entry->Type == platform::FileType::Directory ? platform::SkipDir() : Ok();
          }
          if (entry->Type == platform::FileType::Directory) {
            if (entry->Name == ".git" || entry->Name == ".zk" || entry->Name == "node_modules") {
              return platform::SkipDir();
            }
            if (entry->Name == kManifestName) return Ok();
            // Matching first is cheaper than asking the file system, and a
            // directory no pattern selects is never a candidate anyway.
            std::vector<std::string> matched = selectedBy(relative);
            if (matched.empty() || !exists(platform::Join(path, kManifestName))) return Ok();
            // The walk reached this directory through real directories
            // only, so its resolved path needs no further look-ups.
            std::string canonical = platform::Join(resolvedRoot_, relative);
            return addCandidate(path, relative, std::move(matched), std::move(canonical));
          }
          if (entry->Type == platform::FileType::Symlink) {
            // A link is a package only when it leads to a directory with a
            // manifest; what lies behind it is never walked.
            std::vector<std::string> matched = selectedBy(relative);
            if (matched.empty()) return Ok();
            Result<platform::FileInfo> target = platform::Stat(path);
            if (!target.ok() || !target->IsDir() || !exists(platform::Join(path, kManifestName))) return Ok();
            std::string canonical = ZELK_TRY(platform::EvalSymlinks(path));
            return addCandidate(path, relative, std::move(matched), std::move(canonical));
          }
          return Ok();
        });
    if (!walked.ok()) return Errorf("walk workspace root %s: %w", root_, walked.error());
    std::sort(candidates_.begin(), candidates_.end(),
              [](const candidate& a, const candidate& b) { return a.relative < b.relative; });
    return std::move(candidates_);
  }

 private:
  // The patterns that select relative, none when an exclusion takes it out.
  std::vector<std::string> selectedBy(std::string_view relative) const {
    std::vector<std::string> matched = matchingPatterns(patterns_, relative);
    if (!matched.empty() && !excluded_.empty() && !matchingPatterns(excluded_, relative).empty()) matched.clear();
    return matched;
  }

  Status addCandidate(const std::string& path, std::string_view relative, std::vector<std::string> matched,
                      std::string canonical) {
    if (!withinRoot(resolvedRoot_, canonical)) {
      return Errorf("workspace path %q resolves outside root %s", relative, root_);
    }
    candidates_.push_back({std::string(relative), path, std::move(canonical), std::move(matched)});
    return Ok();
  }

  std::string root_;
  std::string resolvedRoot_;
  std::vector<compiledPattern> patterns_;
  std::vector<compiledPattern> excluded_;
  std::vector<candidate> candidates_;
};

}  // namespace

Result<bool> MatchPath(std::string_view pattern, std::string_view path) {
  pattern = withoutDotSlash(pattern);
  path = withoutDotSlash(path);
  if (pattern.empty()) return NewError("path pattern is empty");
  std::vector<std::string_view> segments = splitSegments(pattern);
  for (std::string_view segment : segments) {
    if (segment != "**") ZELK_TRY(ValidateSegment(segment));
  }
  return matchGlob(segments, splitSegments(path));
}

Status validateWorkspaceDependencies(const Project& project, const manifest::Manifest& m) {
  for (const manifest::DependencyField& field : manifest::DependencyFields) {
    for (const auto& [name, wanted] : m.DependenciesOf(field)) {
      if (wanted.Kind != specifier::KindWorkspace) continue;
      std::string at = field + "." + name;
      auto target = project.PackagesByName.find(name);
      if (target == project.PackagesByName.end()) {
        return MakeError<manifest::FieldError>(m.Path, at, fieldValue(wanted.Raw),
                                               Errorf("workspace package %q was not found", name));
      }
      const manifest::Manifest& targetManifest = *target->second->Manifest;
      if (!targetManifest.Version) {
        return Errorf("%s: workspace dependency %q targets %s, which has no version", m.Path, name,
                      targetManifest.Path);
      }
      if (wanted.WorkspaceMode == specifier::WorkspaceRange && !wanted.Range.Satisfies(*targetManifest.Version)) {
        return MakeError<manifest::FieldError>(
            m.Path, at, fieldValue(wanted.Raw),
            Errorf("local version %s does not satisfy the workspace range", targetManifest.Version->String()));
      }
    }
  }
  return Ok();
}

Result<Project> Discover(std::string_view root) { return Discover(root, nullptr); }

Result<Project> Discover(std::string_view root, manifest::ManifestPtr rootManifest, bool checkDependencies) {
  Result<std::string> absolute = platform::Abs(root);
  if (!absolute.ok()) return Errorf("resolve workspace root %s: %w", root, absolute.error());
  Result<std::string> resolved = platform::EvalSymlinks(*absolute);
  if (!resolved.ok()) return Errorf("resolve workspace root %s: %w", *absolute, resolved.error());

  Project project;
  project.Root = *absolute;
  project.Manifest = std::move(rootManifest);
  if (!project.Manifest) project.Manifest = ZELK_TRY(manifest::Read(platform::Join(project.Root, kManifestName)));
  std::optional<WorkspaceFile> file = ZELK_TRY(ReadWorkspaceFile(project.Root));
  if (file) project.Catalogs = std::move(file->Catalogs);
  project.Manifest = ZELK_TRY(WithCatalogs(project.Catalogs, project.Manifest, checkDependencies));
  // Taken once the manifest is the one the project keeps.
  const std::string& rootPath = project.Manifest->Path;
  std::vector<std::string> written = ZELK_TRY(WorkspacePatterns(*project.Manifest, file));
  patternSet patterns = ZELK_TRY(validatePatterns(rootPath, written));
  std::vector<candidate> candidates = ZELK_TRY(discovery(project.Root, *resolved, patterns).run());

  std::map<std::string_view, std::string_view> byCanonical;
  for (const candidate& c : candidates) {
    auto [earlier, fresh] = byCanonical.emplace(c.canonical, c.relative);
    if (!fresh) {
      return Errorf("%s: duplicate workspace path %q also selected as %q", rootPath, c.relative, earlier->second);
    }
    if (c.patterns.size() > 1) {
      return Errorf("%s: duplicate workspace path %q selected by patterns %q", rootPath, c.relative, c.patterns);
    }
    manifest::ManifestPtr m = ZELK_TRY(manifest::Read(platform::Join(c.directory, kManifestName)));
    m = ZELK_TRY(WithCatalogs(project.Catalogs, std::move(m), checkDependencies));
    if (m->Name.empty()) return Errorf("%s: workspace package has no name", m->Path);
    auto taken = project.PackagesByName.find(m->Name);
    if (taken != project.PackagesByName.end()) {
      return Errorf("%s: duplicate workspace package name %q also used by %s", m->Path, m->Name,
                    taken->second->Manifest->Path);
    }
    auto pkg = std::make_shared<const Package>(Package{c.relative, c.directory, m});
    project.Packages.push_back(pkg);
    project.PackagesByName.emplace(m->Name, std::move(pkg));
  }

  if (checkDependencies) {
    ZELK_TRY(validateWorkspaceDependencies(project, *project.Manifest));
    for (const PackagePtr& pkg : project.Packages) ZELK_TRY(validateWorkspaceDependencies(project, *pkg->Manifest));
  }
  project.Graph = std::make_shared<const workspace::Graph>(newGraph(project.Packages, project.PackagesByName));
  return project;
}

}  // namespace zelk::workspace
