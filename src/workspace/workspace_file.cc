/*
 * Reads the pnpm-workspace.yaml beside a project root into its package patterns and named
 * catalogs, and applies those catalogs to manifests. ReadWorkspaceFile parses the YAML with
 * yaml-cpp and checks the shape of each part, reporting failures at a path:line:column position.
 * WorkspacePatterns reconciles the file's "packages" with package.json's "workspaces".
 * CatalogValue resolves one "catalog:" value, and WithCatalogs rewrites a manifest's dependencies
 * through it, copying the manifest only once a value actually changes.
 */
#include "workspace/workspace_file.h"

#include <algorithm>
#include <set>

#include <yaml-cpp/yaml.h>

#include "base/format.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace zelk::workspace {
namespace {

// The largest workspace file read: far above any real one.
constexpr int64_t kMaxWorkspaceFileSize = 16 << 20;

std::string position(const std::string& path, const YAML::Mark& mark) {
  if (mark.is_null()) return path;
  return Sprintf("%s:%d:%d", path, mark.line + 1, mark.column + 1);
}

}  // namespace

Result<std::optional<WorkspaceFile>> ReadWorkspaceFile(const std::string& dir) {
  WorkspaceFile out;
  out.Path = platform::Join(dir, kWorkspaceFileName);
  Result<platform::FileInfo> info = platform::Stat(out.Path);
  if (!info.ok()) {
    // A missing file is not an error but an empty optional, so callers fall back to package.json's
    // "workspaces" and use no catalogs.
    if (platform::IsNotExist(info.error())) return std::optional<WorkspaceFile>();
    return Errorf("inspect %s: %w", out.Path, info.error());
  }
  // The limit is 16 << 20 bytes, that is 16 MiB, checked against the stat size before anything is
  // read.
  if (info->Size > kMaxWorkspaceFileSize) return Errorf("%s: file is larger than 16 MiB", out.Path);
  std::string text = ZELK_TRY(platform::ReadFile(out.Path));
  YAML::Node root;
  // yaml-cpp reports syntax errors by throwing; each becomes an error carrying the position where
  // parsing failed.
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Errorf("%s: %s", position(out.Path, e.mark), e.msg);
  }
  // An empty file, or one holding only comments, loads as a null node and gives a file with no
  // patterns and no catalogs.
  if (root.IsNull()) return std::optional<WorkspaceFile>(std::move(out));
  if (!root.IsMap()) return Errorf("%s: the file is not a mapping", position(out.Path, root.Mark()));
  YAML::Node packages = root["packages"];
  // A "packages:" key with no value counts as absent rather than as an error.
  if (packages && !packages.IsNull()) {
    if (!packages.IsSequence()) return Errorf("%s: packages is not a list", position(out.Path, packages.Mark()));
    for (const YAML::Node& item : packages) {
      // Patterns are kept exactly as written, including any leading "!" or "./"; cleaning and
      // validation happen later, during discovery.
      if (!item.IsScalar() || item.Scalar().empty()) {
        return Errorf("%s: packages holds an entry that is not a pattern", position(out.Path, item.Mark()));
      }
      out.Packages.push_back(item.Scalar());
    }
  }
  // One catalog: a mapping of package names to dependency values.
  auto readCatalog = [&](const YAML::Node& node, const std::string& where) -> Status {
    if (!node.IsMap()) return Errorf("%s: %s is not a mapping", position(out.Path, node.Mark()), where);
    // "catalog" becomes "default", and "catalogs.legacy" loses its "catalogs." prefix to become
    // "legacy".
    std::string name = where == "catalog" ? "default" : where.substr(std::string_view("catalogs.").size());
    // operator[] creates the catalog before any entry is read, so even an empty mapping counts as
    // a present catalog.
    auto& entries = out.Catalogs[name];
    for (const auto& entry : node) {
      if (!entry.first.IsScalar() || !entry.second.IsScalar() || entry.second.Scalar().empty()) {
        return Errorf("%s: %s holds an entry that is not a package name and a value",
                      position(out.Path, entry.first.Mark()), where);
      }
      // Assignment means that a later entry with the same package name replaces an earlier one.
      entries[entry.first.Scalar()] = entry.second.Scalar();
    }
    return Ok();
  };
  // The top-level "catalog" is read before "catalogs", so the clash check below already sees
  // whether a default exists.
  if (YAML::Node catalog = root["catalog"]; catalog && !catalog.IsNull()) ZELK_TRY(readCatalog(catalog, "catalog"));
  if (YAML::Node catalogs = root["catalogs"]; catalogs && !catalogs.IsNull()) {
    if (!catalogs.IsMap()) return Errorf("%s: catalogs is not a mapping", position(out.Path, catalogs.Mark()));
    for (const auto& named : catalogs) {
      if (!named.first.IsScalar() || named.first.Scalar().empty()) {
        return Errorf("%s: catalogs holds a catalog without a name", position(out.Path, named.first.Mark()));
      }
      // A "catalogs.default" on its own is accepted and becomes the default catalog; only its
      // combination with "catalog" fails.
      if (named.first.Scalar() == "default" && out.Catalogs.contains("default")) {
        return Errorf("%s: the default catalog is given twice, as catalog and as catalogs.default",
                      position(out.Path, named.first.Mark()));
      }
      ZELK_TRY(readCatalog(named.second, "catalogs." + named.first.Scalar()));
    }
  }
  return std::optional<WorkspaceFile>(std::move(out));
}

bool IsCatalogValue(std::string_view raw) { return raw.starts_with("catalog:"); }

Result<std::string> CatalogValue(const Catalogs& catalogs, std::string_view manifestPath, std::string_view field,
                                 std::string_view name, std::string_view raw) {
  // A bare "catalog:" leaves an empty name and means the default catalog; "catalog:legacy" looks
  // up "legacy".
  std::string_view catalog = raw.substr(std::string_view("catalog:").size());
  if (catalog.empty()) catalog = "default";
  auto found = catalogs.find(catalog);
  if (found == catalogs.end()) {
    return Errorf("%s: %s.%s: there is no catalog %q", manifestPath, field, name, catalog);
  }
  auto entry = found->second.find(name);
  if (entry == found->second.end()) {
    return Errorf("%s: %s.%s: catalog %q has no entry for %s", manifestPath, field, name, catalog, name);
  }
  // An entry that is itself a catalog value is rejected rather than followed, so resolution never
  // chains from one catalog to another.
  if (IsCatalogValue(entry->second)) {
    return Errorf("%s: %s.%s: catalog %q gives %s another catalog", manifestPath, field, name, catalog, name);
  }
  return entry->second;
}

Result<manifest::ManifestPtr> WithCatalogs(const Catalogs& catalogs, manifest::ManifestPtr m, bool strict) {
  // Without catalogs, "catalog:" is a value zelk does not install, as
  // before: it stops only the install.
  if (catalogs.empty()) return m;
  // copy stays null until the first replacement, so a manifest with no catalog values comes back
  // as the same pointer, and the shared original is never modified.
  std::shared_ptr<manifest::Manifest> copy;
  for (const manifest::DependencyField& field : manifest::DependencyFields) {
    for (const auto& [name, wanted] : m->DependenciesOf(field)) {
      if (!IsCatalogValue(wanted.Raw)) continue;
      Result<std::string> found = CatalogValue(catalogs, m->Path, field, name, wanted.Raw);
      // In non-strict mode an unresolvable value is left as written; a value that resolves but
      // fails to parse is an error in both modes.
      if (!found.ok() && !strict) continue;
      std::string value = ZELK_TRY(std::move(found));
      Result<specifier::Specifier> parsed = specifier::ParseDeclared(value);
      if (!parsed.ok()) return Errorf("%s: %s.%s: catalog value %q: %w", m->Path, field, name, value, parsed.error());
      if (!copy) copy = std::make_shared<manifest::Manifest>(*m);
      copy->Dependencies[field][name] = std::move(*parsed);
    }
  }
  if (!copy) return m;
  return manifest::ManifestPtr(std::move(copy));
}

Result<std::vector<std::string>> WorkspacePatterns(const std::string& dir, const manifest::Manifest& m) {
  std::optional<WorkspaceFile> file = ZELK_TRY(ReadWorkspaceFile(dir));
  return WorkspacePatterns(m, file);
}

Result<std::vector<std::string>> WorkspacePatterns(const manifest::Manifest& m, const std::optional<WorkspaceFile>& file) {
  // The file's patterns apply only when package.json names none.
  if (!file || file->Packages.empty()) return m.Workspaces;
  if (m.Workspaces.empty()) return file->Packages;
  // Compared as sets, so order and repetition do not matter: ["a", "b"] agrees with ["b", "a",
  // "a"]. The package.json list is then returned as written.
  std::set<std::string> a(m.Workspaces.begin(), m.Workspaces.end());
  std::set<std::string> b(file->Packages.begin(), file->Packages.end());
  if (a != b) {
    return Errorf("%s: workspaces %q differ from the packages %q of %s", m.Path, m.Workspaces, file->Packages,
                  file->Path);
  }
  return m.Workspaces;
}

}  // namespace zelk::workspace
