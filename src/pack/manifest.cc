/*
 * Builds the package.json text that goes into an archive, and reads and checks publishConfig.
 * Manifest members travel as raw JSON texts in name-sorted maps, so a value that is never
 * rewritten keeps its inner text. packedManifest copies the override members up from publishConfig
 * and drops directory from the packed publishConfig. It passes each non-empty dependency field to
 * rewriteDependencies, which resolves catalog: and workspace: values. The result is joined by
 * marshalSortedObject, reparsed, scanned by findWorkspaceValue for any workspace: string left
 * over, then indented.
 */
#include "pack/manifest.h"

#include <array>
#include <map>

#include "base/format.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/path.h"

namespace zelk::pack {
namespace {

// Members of publishConfig that replace the top-level ones when packing.
constexpr std::array<std::string_view, 8> kOverrides = {"bin",     "browser", "exports", "imports",
                                                        "main",    "module",  "types",   "typings"};

// The dependency fields in which workspace: must not reach the registry
// naming a private package.
bool publishedField(std::string_view field) { return field != manifest::FieldDevDependencies; }

// The members of a JSON object as raw texts; a repeated name keeps its
// last value.
manifest::NameMap<std::string> objectMembers(const json::Value& v) {
  manifest::NameMap<std::string> out;
  for (const json::Member& m : v.Members()) out[std::string(m.name)] = std::string(m.value.Raw());
  return out;
}

Status rewriteDependencies(const std::string& field, const manifest::Manifest& m, const workspace::Project* project,
                           manifest::NameMap<std::string>& doc) {
  auto parsed = json::Parse(doc[field]);
  if (!parsed.ok()) return Errorf("decode %s: %w", field, parsed.error());
  if (!parsed->Root().IsObject()) {
    return Errorf("decode %s: %w", field,
                  Errorf("cannot unmarshal %s into an object", json::TypeName(parsed->Root().type())));
  }
  manifest::NameMap<std::string> members = objectMembers(parsed->Root());
  for (const auto& [name, wanted] : m.DependenciesOf(field)) {
    // What a catalog stands for, whether or not m's values were replaced;
    // without catalogs, "catalog:" is packed as written.
    if (auto written = members.find(name); written != members.end() && project && !project->Catalogs.empty()) {
      auto value = json::Parse(written->second);
      if (value.ok() && value->Root().IsString() && workspace::IsCatalogValue(value->Root().String())) {
        std::string range =
            ZELK_TRY(workspace::CatalogValue(project->Catalogs, m.Path, field, name, value->Root().String()));
        members[name] = json::QuoteString(range, true);
        continue;
      }
    }
    if (wanted.Kind != specifier::KindWorkspace) continue;
    const workspace::Package* target = nullptr;
    if (project) {
      if (auto it = project->PackagesByName.find(name); it != project->PackagesByName.end()) target = it->second.get();
    }
    if (target == nullptr) return Errorf("%s.%s references missing workspace package %q", field, name, name);
    // A private target is refused in every dependency field except devDependencies.
    if (target->Manifest->Private && publishedField(field)) {
      return Errorf("%s.%s references private workspace package %q", field, name, name);
    }
    if (!target->Manifest->Version) return Errorf("workspace package %q has no version", name);
    const semver::Version& version = *target->Manifest->Version;
    // Only a specifier with an explicit range is checked against the local version; ^2.0.0 fails
    // against 1.4.0.
    if (wanted.WorkspaceMode == specifier::WorkspaceRange && !wanted.Range.Satisfies(version)) {
      return Errorf("%s.%s range %q does not include local version %s", field, name, wanted.Raw, version.String());
    }
    std::string published = ZELK_TRY(wanted.Published(version));
    members[name] = json::QuoteString(published, true);
  }
  doc[field] = ZELK_TRY(marshalSortedObject(members));
  return Ok();
}

}  // namespace

// An absent publishConfig gives an empty result, and a present one must be an object whose members
// all go into Raw. A directory member must be a non-empty relative string whose cleaned form stays
// inside the package. So a/../../x cleans to ../x and is refused, ./dist becomes dist, and . is
// kept as it is.
Result<publishConfig> readPublishConfig(const manifest::Manifest& m) {
  publishConfig out;
  auto raw = m.Raw.find("publishConfig");
  if (raw == m.Raw.end()) return out;
  auto doc = json::Parse(raw->second);
  if (!doc.ok() || !doc->Root().IsObject()) return Errorf("%s: field %q must be an object", m.Path, "publishConfig");
  out.Raw = objectMembers(doc->Root());
  const json::Value* dir = doc->Root().Get("directory");
  if (dir == nullptr) return out;
  const std::string field = "publishConfig.directory";
  if (!dir->IsString() || dir->String().empty()) return Errorf("%s: field %q must be a non-empty string", m.Path, field);
  if (dir->String().starts_with('/')) return Errorf("%s: field %q must be relative", m.Path, field);
  std::string cleaned = platform::Clean(dir->String());
  if (cleaned == ".." || cleaned.starts_with("../")) {
    return Errorf("%s: field %q escapes the package directory", m.Path, field);
  }
  out.Directory = std::move(cleaned);
  return out;
}

Result<std::string> marshalSortedObject(const manifest::NameMap<std::string>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, raw] : members) {
    size_t begin = raw.find_first_not_of(" \t\r\n");
    size_t end = raw.find_last_not_of(" \t\r\n");
    std::string_view value = begin == std::string::npos ? std::string_view() : std::string_view(raw).substr(begin, end - begin + 1);
    if (!json::Valid(value)) return Errorf("field %q contains invalid JSON", name);
    if (!first) out += ',';
    first = false;
    json::AppendString(out, name, true);
    out += ':';
    out.append(value);
  }
  out += '}';
  return out;
}

// Recurses depth first and stops at the first hit, extending location with .name for members and
// [i] for items. A string at the root reports <root>.
bool findWorkspaceValue(const json::Value& v, const std::string& location, std::string& found) {
  switch (v.type()) {
    case json::Type::String:
      if (v.String().starts_with("workspace:")) {
        found = location.empty() ? "<root>" : location;
        return true;
      }
      return false;
    case json::Type::Array: {
      size_t i = 0;
      for (const json::Value& item : v.Items()) {
        if (findWorkspaceValue(item, Sprintf("%s[%d]", location, i++), found)) return true;
      }
      return false;
    }
    case json::Type::Object: {
      // A repeated name keeps its last value, as a generic decoder keeps it.
      std::map<std::string_view, const json::Value*> members;
      for (const json::Member& m : v.Members()) members[m.name] = &m.value;
      for (const auto& [name, value] : members) {
        std::string at = location.empty() ? std::string(name) : location + "." + std::string(name);
        if (findWorkspaceValue(*value, at, found)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

Result<std::string> packedManifest(const manifest::Manifest& m, const workspace::Project* project,
                                         const manifest::NameMap<std::string>& publishRaw) {
  // The checks run in this order, so a private package is refused before its name or version is
  // examined.
  if (m.Private) return Errorf("package %q is private and cannot be packed", m.Name);
  if (Error err = specifier::ValidatePackageName(m.Name).error(); !err.ok()) return Errorf("package name %q is not publishable: %w", m.Name, err);
  if (!m.Version) return Errorf("package %q has no version", m.Name);

  // Only the kOverrides members are copied up; others, such as access, stay inside publishConfig.
  manifest::NameMap<std::string> doc = m.Raw;
  for (std::string_view name : kOverrides) {
    if (auto it = publishRaw.find(name); it != publishRaw.end()) doc[std::string(name)] = it->second;
  }
  if (auto it = doc.find("publishConfig"); it != doc.end()) {
    json::Document config = ZELK_TRY(json::Parse(it->second));
    if (!config.Root().IsObject()) {
      return Errorf("decode %s: %w", "publishConfig",
                    Errorf("cannot unmarshal %s into an object", json::TypeName(config.Root().type())));
    }
    manifest::NameMap<std::string> members = objectMembers(config.Root());
    // directory only steers which files are packed; a publishConfig holding nothing else is packed
    // as {}.
    members.erase("directory");
    it->second = ZELK_TRY(marshalSortedObject(members));
  }
  for (const manifest::DependencyField& field : manifest::DependencyFields) {
    if (m.DependenciesOf(field).empty()) continue;
    ZELK_TRY(rewriteDependencies(field, m, project, doc));
  }
  // Reparsing the joined text lets the final scan cover members that no dependency rewrite
  // touched, such as overrides.
  std::string compact = ZELK_TRY(marshalSortedObject(doc));
  json::Document packed = ZELK_TRY(json::Parse(compact));
  std::string location;
  if (findWorkspaceValue(packed.Root(), "", location)) {
    return Errorf("packed manifest still contains workspace protocol at %s", location);
  }
  std::string out = ZELK_TRY(json::Indent(compact, false));
  out += '\n';
  return out;
}

}  // namespace zelk::pack
