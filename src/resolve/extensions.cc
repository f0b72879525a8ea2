/*
 * Handles the packageExtensions table. It copies the root manifest's table into lockfile records,
 * collects the records whose selector names a given package, merges the dependency tables of
 * matching records into one version's metadata, and renders records as text lines. The rules
 * extensionsFor returns point into the dictionary they came from, so extendVersion depends on that
 * dictionary outliving them.
 */
#include "resolve/internal/extensions.h"

#include "specifier/specifier.h"

namespace zelk::resolve {

lockfile::Dict<lockfile::PackageExtension> recordExtensions(const manifest::Manifest& root) {
  lockfile::Dict<lockfile::PackageExtension> out;
  for (const auto& [key, ext] : root.PackageExtensions) {
    // Each key gets a fresh record, so the inserts below copy every entry of the manifest's
    // tables.
    lockfile::PackageExtension& rec = out[key];
    rec.Dependencies.insert(ext.Dependencies.begin(), ext.Dependencies.end());
    rec.OptionalDependencies.insert(ext.OptionalDependencies.begin(), ext.OptionalDependencies.end());
    rec.PeerDependencies.insert(ext.PeerDependencies.begin(), ext.PeerDependencies.end());
    // Only the optional flag of each peer's metadata is carried into the record.
    for (const auto& [name, meta] : ext.PeerDependenciesMeta) rec.PeerDependenciesMeta[name] = {meta.Optional};
  }
  return out;
}

std::vector<packageExtensionRule> extensionsFor(const lockfile::Dict<lockfile::PackageExtension>& extensions,
                                                std::string_view name) {
  std::vector<packageExtensionRule> out;
  for (const auto& [key, ext] : extensions) {
    // Keys were checked when the manifest or the lockfile was read.
    auto selector = specifier::ParseOverrideSelector(key);
    // A selector that fails to parse, or names another package, contributes nothing. The rule
    // holds a pointer to the stored extension, not a copy.
    if (selector.ok() && selector->Name == name) out.push_back({std::move(selector->Range), &ext});
  }
  return out;
}

void extendVersion(versionMetadata& meta, const semver::Version& version,
                   const std::vector<packageExtensionRule>& rules) {
  for (const packageExtensionRule& rule : rules) {
    // A rule with no range applies to every version. A rule with a range applies only to versions
    // it satisfies.
    if (rule.range && !rule.range->Satisfies(version)) continue;
    // insert never replaces an existing key. A dependency the version already declares keeps its
    // own specifier, and when two rules add the same name, the earlier rule's value stays.
    meta.Dependencies.insert(rule.extension->Dependencies.begin(), rule.extension->Dependencies.end());
    meta.OptionalDependencies.insert(rule.extension->OptionalDependencies.begin(),
                                     rule.extension->OptionalDependencies.end());
    meta.PeerDependencies.insert(rule.extension->PeerDependencies.begin(), rule.extension->PeerDependencies.end());
    meta.PeerDependenciesMeta.insert(rule.extension->PeerDependenciesMeta.begin(),
                                     rule.extension->PeerDependenciesMeta.end());
  }
}

std::vector<std::string> extensionsText(const lockfile::Dict<lockfile::PackageExtension>& extensions) {
  std::vector<std::string> out;
  for (const auto& [key, ext] : extensions) {
    for (auto [field, table] : {std::pair{"dependencies", &ext.Dependencies},
                                std::pair{"optionalDependencies", &ext.OptionalDependencies},
                                std::pair{"peerDependencies", &ext.PeerDependencies}}) {
      // One line per entry. For example, key "foo" with dependencies {"bar": "^1"} gives "foo
      // dependencies.bar ^1".
      for (const auto& [name, value] : *table) out.push_back(key + " " + field + "." + name + " " + value);
    }
    for (const auto& [name, meta] : ext.PeerDependenciesMeta) {
      // For example, "foo peerDependenciesMeta.bar optional". A peer without the flag is written
      // as required.
      out.push_back(key + " peerDependenciesMeta." + name + (meta.Optional ? " optional" : " required"));
    }
  }
  return out;
}

}  // namespace zelk::resolve
