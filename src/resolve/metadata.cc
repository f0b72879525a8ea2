/*
 * Turns a registry's package document into a packument and picks versions from it. decodePackument
 * parses the JSON once and keeps the dist-tags, the publish-time object and every versions key
 * that parses as a version, sorted newest first. A version's own fields are decoded only when a
 * selection reaches it, and the outcome, failure included, is cached in Examined, so each key is
 * examined at most once per document. The select functions walk Candidates in that order, skipping
 * versions out of range or too young for the cutoff, while examineKey looks up one exact key.
 */
#include "resolve/metadata.h"

#include <algorithm>
#include <utility>

#include "base/duration.h"
#include "base/format.h"
#include "base/unicode.h"
#include "json/decode.h"
#include "json/parse.h"
#include "resolve/internal/extensions.h"
#include "platform/url.h"

namespace zelk::resolve {

namespace {

using json::Member;
using json::Path;
using json::Value;

// Every decoding fault of a document or a version passes through here, so messages name the
// package first.
Error decodeError(std::string_view name, const Error& cause) {
  return Errorf("decode registry metadata for %s: %w", name, cause);
}

// os, cpu and libc are written either as an array of strings or as one
// string; null leaves the list as it is.
Status decodeStringList(const Value& v, std::vector<std::string>& out, const Path& path) {
  if (v.IsNull()) return Ok();
  // An array whose items fail to decode is not a string either, so it ends in the generic error
  // below rather than the array's own fault.
  if (v.IsArray() && json::DecodeStringArray(v, out, path).ok()) return Ok();
  if (v.IsString()) {
    // A single string replaces the list with one element: "linux" gives {"linux"}.
    out.assign(1, std::string(v.String()));
    return Ok();
  }
  return NewError("expected a string or array of strings");
}

Status decodePeerMeta(const Value& v, std::map<std::string, lockfile::PeerMeta>& out, const Path& path) {
  // Null clears the whole map here, unlike the string lists, where null keeps what was there.
  if (v.IsNull()) {
    out.clear();
    return Ok();
  }
  ZELK_TRY(json::ExpectObject(v, path));
  static constexpr std::string_view kFields[] = {"optional"};
  for (const Member& entry : v.Members()) {
    Path at = path.Field(entry.name);
    lockfile::PeerMeta meta;
    // A peer whose entry is null is still recorded, with a default-constructed PeerMeta.
    if (!entry.value.IsNull()) {
      ZELK_TRY(json::ExpectObject(entry.value, at));
      for (const Member& m : entry.value.Members()) {
        if (json::MatchField(kFields, m.name) == 0) ZELK_TRY(json::DecodeBool(m.value, meta.Optional, at.Field(m.name)));
      }
    }
    // Assignment rather than insertion: a repeated peer name keeps its last entry.
    out[std::string(entry.name)] = meta;
  }
  return Ok();
}

Status decodeDist(const Value& v, distMetadata& out, const Path& path) {
  if (v.IsNull()) return Ok();
  ZELK_TRY(json::ExpectObject(v, path));
  static constexpr std::string_view kFields[] = {"tarball", "integrity", "shasum"};
  // targets is indexed by the position MatchField returns in kFields, so the two arrays must stay
  // in the same order.
  std::string* targets[] = {&out.Tarball, &out.Integrity, &out.Shasum};
  for (const Member& m : v.Members()) {
    int index = json::MatchField(kFields, m.name);
    // Unknown members are ignored, and a repeated member overwrites the earlier value.
    if (index >= 0) ZELK_TRY(json::DecodeString(m.value, *targets[index], path.Field(m.name)));
  }
  return Ok();
}

// A list of names, or true for every dependency. Other values bundle
// nothing: the list only ever spares the resolver work.
void decodeBundled(const Value& v, versionMetadata& out) {
  // false sets BundleAll back to false but leaves any names already in Bundled.
  if (v.IsBool()) {
    out.BundleAll = v.Bool();
    return;
  }
  if (!v.IsArray()) return;
  for (const Value& item : v.Items()) {
    // Items that are not strings are dropped rather than failing the version.
    if (item.IsString()) out.Bundled.emplace_back(item.String());
  }
}

Status decodeVersionFields(const Value& v, versionMetadata& out, const Path& path) {
  if (v.IsNull()) return Ok();
  ZELK_TRY(json::ExpectObject(v, path));
  // The case labels of the switch below are indexes into this array, so inserting a field shifts
  // every later case.
  static constexpr std::string_view kFields[] = {
      "name", "version", "dependencies", "optionalDependencies", "peerDependencies",
      "peerDependenciesMeta", "os", "cpu", "libc", "dist", "bundleDependencies", "bundledDependencies"};
  for (const Member& m : v.Members()) {
    Path at = path.Field(m.name);
    switch (json::MatchField(kFields, m.name)) {
      case 0: ZELK_TRY(json::DecodeString(m.value, out.Name, at)); break;
      case 1: ZELK_TRY(json::DecodeString(m.value, out.Version, at)); break;
      case 2: ZELK_TRY(json::DecodeStringMap(m.value, out.Dependencies, at)); break;
      case 3: ZELK_TRY(json::DecodeStringMap(m.value, out.OptionalDependencies, at)); break;
      case 4: ZELK_TRY(json::DecodeStringMap(m.value, out.PeerDependencies, at)); break;
      case 5: ZELK_TRY(decodePeerMeta(m.value, out.PeerDependenciesMeta, at)); break;
      case 6: ZELK_TRY(decodeStringList(m.value, out.OS, at)); break;
      case 7: ZELK_TRY(decodeStringList(m.value, out.CPU, at)); break;
      case 8: ZELK_TRY(decodeStringList(m.value, out.Libc, at)); break;
      case 9: ZELK_TRY(decodeDist(m.value, out.Dist, at)); break;
      // Both spellings feed the same fields; since names are appended, a version that writes both
      // bundles the names of each.
      case 10:
      case 11: decodeBundled(m.value, out); break;
      default: break;  // deprecated, engines, bin...: never read, never judged
    }
  }
  return Ok();
}

// The examination of the version chosen under key, with the project's
// extensions of it.
Result<metadataPtr> examine(std::string_view name, const candidate& chosen, const packument& doc) {
  // A decoding fault returns before any check, and the caller caches it like any other failure.
  auto decoded = decodeVersion(name, chosen.text, *chosen.value);
  if (!decoded.ok()) return std::move(decoded).error();
  versionMetadata meta = std::move(*decoded);
  std::string_view key = chosen.text;
  // An absent name defaults to the package name; a present one must equal it exactly.
  if (meta.Name.empty()) {
    meta.Name = name;
  } else if (meta.Name != name) {
    return Errorf("registry version %s@%s declares name %q", name, key, meta.Name);
  }
  // A declared version must parse, compare equal to the key's version and be the same text:
  // "1.0.0" under key "1.0.0" passes, any other text fails even when it parses to an equal
  // version.
  if (meta.Version.empty()) {
    meta.Version = key;
  } else {
    auto declared = semver::ParseVersion(meta.Version);
    if (!declared.ok() || declared->Compare(chosen.version) != 0 || meta.Version != key) {
      return Errorf("registry version %s@%s has inconsistent manifest version %q", name, key, meta.Version);
    }
  }
  if (meta.Dist.Tarball.empty()) return Errorf("registry version %s@%s has no tarball URL", name, key);
  // The shasum stands in as the integrity when no integrity string is given, so a version fails
  // below only when it has neither.
  if (meta.Dist.Integrity.empty()) meta.Dist.Integrity = meta.Dist.Shasum;
  if (meta.Dist.Integrity.empty()) return Errorf("registry version %s@%s has no integrity", name, key);
  // The tarball URL must be http or https with a host and no credentials; its sanitized form
  // replaces the one written.
  auto url = sanitizeTarballURL(meta.Dist.Tarball);
  if (!url.ok()) return Errorf("registry version %s@%s: %w", name, key, url.error());
  meta.Dist.Tarball = std::move(*url);
  // The project's extensions apply only after every check passed, to the normalized metadata, by
  // the parsed version.
  extendVersion(meta, chosen.version, doc.Extensions);
  return metadataPtr(std::make_shared<const versionMetadata>(std::move(meta)));
}

}  // namespace

// Candidates hold the key text and a pointer to the value inside doc->Document, so they are valid
// only while this packument lives.
Result<packumentPtr> decodePackument(std::string_view name, std::string bytes) {
  auto parsed = json::Parse(std::move(bytes));
  if (!parsed.ok()) return decodeError(name, parsed.error());
  auto doc = std::make_shared<packument>();
  doc->Document = std::move(*parsed);
  const Value& root = doc->Document.Root();
  if (!root.IsNull() && !root.IsObject()) return decodeError(name, json::TypeError(root, "object", Path()));
  // MatchField returns the index into this array; "name" (0) is matched but never used.
  static constexpr std::string_view kFields[] = {"name", "dist-tags", "versions", "time"};
  const Value* versions = nullptr;
  for (const Member& m : root.Members()) {
    // A later member replaces an earlier one; null removes it.
    int field = json::MatchField(kFields, m.name);
    if (field == 2) versions = m.value.IsNull() ? nullptr : &m.value;
    // Time keeps a pointer only to an object; any other value, null included, drops an earlier
    // one.
    if (field == 3) doc->Time = m.value.IsObject() ? &m.value : nullptr;
    if (field == 1 && m.value.IsObject()) {
      // Tags only matter to a dependency written as one; a tag that names
      // no version text is of no use and spoils nothing.
      doc->DistTags.clear();
      for (const Member& tag : m.value.Members()) {
        if (tag.value.IsString()) doc->DistTags[std::string(tag.name)] = std::string(tag.value.String());
      }
    }
  }
  // A versions member that is missing, or whose last occurrence is null, gets this error rather
  // than a type error.
  if (versions == nullptr) return Errorf("registry metadata for %s has no versions object", name);
  if (!versions->IsObject()) {
    return decodeError(name, json::TypeError(*versions, "object", Path().Field("versions")));
  }
  // A repeated key keeps its last object: walk backwards and keep the first
  // sighting of each key.
  std::map<std::string_view, const Value*> seen;
  auto members = versions->Members();
  doc->Candidates.reserve(members.size());
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (!seen.emplace(it->name, &it->value).second) continue;
    auto version = semver::ParseVersion(it->name);
    if (!version.ok()) continue;  // "latest", "v1.0.0", "1.0.0beta": not versions
    // Keys that do not parse are dropped after being marked seen, so an earlier duplicate of such
    // a key cannot take its place.
    doc->Candidates.push_back(candidate{std::move(*version), it->name, &it->value});
  }
  // Newest first by precedence; ties are broken by ascending key text, so the order does not
  // depend on the order of the document's members.
  std::sort(doc->Candidates.begin(), doc->Candidates.end(), [](const candidate& a, const candidate& b) {
    int order = a.version.Compare(b.version);
    return order != 0 ? order > 0 : a.text < b.text;
  });
  return doc;
}

Result<versionMetadata> decodeVersion(std::string_view name, std::string_view key, const Value& value) {
  versionMetadata meta;
  // The path points at versions.<key>, so a fault locates the member in the document.
  if (Status st = decodeVersionFields(value, meta, Path().Field("versions").Field(key)); !st.ok()) {
    return decodeError(name, st.error());
  }
  return meta;
}

namespace {

// The cache is keyed by key text and also holds failures, so a version that failed once fails
// again without being decoded again, and repeated selections share one metadataPtr.
Result<selected> examined(std::string_view name, const candidate* chosen, packument& doc) {
  auto hit = doc.Examined.find(chosen->text);
  if (hit == doc.Examined.end()) {
    hit = doc.Examined.emplace(std::string(chosen->text), examine(name, *chosen, doc)).first;
  }
  if (!hit->second.ok()) return hit->second.error();
  return selected{chosen->version, *hit->second};
}

}  // namespace

// An empty view means no time object, no entry for key, or an entry that is not a string.
std::string_view packument::published(std::string_view key) const {
  const Value* at = Time == nullptr ? nullptr : Time->Get(key);
  return at != nullptr && at->IsString() ? at->String() : std::string_view();
}

// Without a Cutoff every version is eligible, and versions in Exempt skip the age check; otherwise
// a version with no publish time, or one that does not parse, is never eligible.
bool packument::eligible(const candidate& c) const {
  if (!Cutoff || Exempt.contains(c.text)) return true;
  auto when = ParsePublishTime(published(c.text));
  return when && *when <= *Cutoff;
}

namespace {

// The highest version in range that selection may choose; a failure
// names what was asked for as wanted.
Result<selected> selectNewest(std::string_view name, const semver::Range& range, std::string_view wanted,
                              packument& doc) {
  // Since Candidates run newest first, the first eligible version in range is the answer; newest
  // keeps the first in-range version that was too young, only for the message.
  const candidate* newest = nullptr;
  for (const candidate& c : doc.Candidates) {
    if (!range.Satisfies(c.version)) continue;
    // A failed examination of this version is returned as it is; older versions in range are not
    // tried.
    if (doc.eligible(c)) return examined(name, &c, doc);
    if (newest == nullptr) newest = &c;
  }
  // For example, ^1.0.0 with only 1.2.0 in range and that too young reports 1.2.0 and its publish
  // time.
  if (newest != nullptr) {
    std::string_view when = doc.published(newest->text);
    return Errorf("no version of %s satisfies %s older than %s (newest: %s published %s)", name, wanted, doc.Age,
                  newest->text, when.empty() ? std::string_view("at an unknown time") : when);
  }
  return Errorf("no version of %s satisfies %s", name, wanted);
}

}  // namespace

Result<selected> selectVersion(std::string_view name, const semver::Range& range, packument& doc) {
  return selectNewest(name, range, range.String(), doc);
}

Result<selected> selectVersionForAll(std::string_view name, std::span<const semver::Range* const> ranges,
                                     packument& doc) {
  // All ranges are tried first, then the last one is dropped each round down to two, so ranges
  // earlier in the list weigh more: with [^1, >=1.2, <1.5] it wants a version in all three, then
  // one in ^1 and >=1.2, and at last the newest in ^1.
  for (size_t count = ranges.size(); count > 1; --count) {
    for (const candidate& c : doc.Candidates) {
      auto fits = [&](const semver::Range* r) { return r->Satisfies(c.version); };
      // Within a round, the newest eligible candidate that fits the first count ranges wins.
      if (doc.eligible(c) && std::all_of(ranges.begin(), ranges.begin() + static_cast<ptrdiff_t>(count), fits)) {
        return examined(name, &c, doc);
      }
    }
  }
  // ranges must hold at least one range, since front() is read; the first range alone decides
  // here, and a failure names only it.
  return selectVersion(name, *ranges.front(), doc);
}

Result<std::optional<selected>> selectAccepted(std::string_view name, const semver::Range& range, packument& doc,
                                               const std::function<Result<bool>(const selected&)>& accept) {
  // Unlike selectNewest, a version whose examination fails is skipped and the next older one is
  // tried; an error from accept stops the walk and is returned.
  for (const candidate& c : doc.Candidates) {
    if (!range.Satisfies(c.version) || !doc.eligible(c)) continue;
    auto version = examined(name, &c, doc);
    if (!version.ok()) continue;
    bool taken = ZELK_TRY(accept(*version));
    if (taken) return std::optional<selected>(std::move(*version));
  }
  // An empty optional means no eligible version that could be examined in range was accepted,
  // which is not an error.
  return std::optional<selected>();
}

Result<selected> selectTag(std::string_view name, std::string_view tag, packument& doc) {
  auto it = doc.DistTags.find(std::string(tag));
  if (it == doc.DistTags.end()) return Errorf("registry metadata for %s has no dist-tag %q", name, tag);
  // The candidate is matched by the tag's exact key text, not by parsed version.
  for (const candidate& c : doc.Candidates) {
    if (c.text != it->second) continue;
    if (doc.eligible(c)) return examined(name, &c, doc);
    // Too recent: the newest version old enough at or below the tagged one.
    semver::Range below = ZELK_TRY(semver::ParseRange("<=" + std::string(c.text)));
    return selectNewest(name, below, tag, doc);
  }
  // Also reached when the tagged text is a key that did not parse as a version, since those are
  // never candidates.
  return Errorf("dist-tag %q of %s names version %q, which is not published", tag, name, it->second);
}

bool versionMetadata::bundles(std::string_view name) const {
  // BundleAll outranks the list.
  if (BundleAll) return true;
  return std::find(Bundled.begin(), Bundled.end(), name) != Bundled.end();
}

// Ignores the cutoff, and answers a null metadataPtr rather than an error when key is not a
// candidate; that absence is not cached, while an examination, failed or not, is.
Result<metadataPtr> examineKey(std::string_view name, std::string_view key, packument& doc) {
  auto hit = doc.Examined.find(key);
  if (hit == doc.Examined.end()) {
    auto found = std::find_if(doc.Candidates.begin(), doc.Candidates.end(),
                              [&](const candidate& c) { return c.text == key; });
    if (found == doc.Candidates.end()) return metadataPtr();
    hit = doc.Examined.emplace(std::string(key), examine(name, *found, doc)).first;
  }
  return hit->second;
}

Result<std::string> sanitizeTarballURL(std::string_view url) {
  auto parsed = platform::ParseURL(url);
  // Unparsable URLs, an empty host and any scheme but http or https are refused before the
  // credential check.
  if (!parsed.ok() || parsed->Hostname.empty() || (parsed->Scheme != "http" && parsed->Scheme != "https")) {
    return NewError("invalid tarball URL");
  }
  if (parsed->HasUserInfo) return NewError("tarball URL contains credentials");
  return parsed->Sanitized();
}

Error unsupportedSpecifier(std::string_view label, std::string_view name, std::string_view text) {
  // The text is scanned rune by rune, so any Unicode white space, not only an ASCII space, earns
  // the more specific message.
  bool spaced = false;
  for (std::string_view rest = text; !rest.empty();) {
    unicode::Decoded d = unicode::DecodeRune(rest);
    spaced = spaced || unicode::IsSpace(d.rune);
    rest.remove_prefix(static_cast<size_t>(d.size));
  }
  if (spaced) return Errorf("%s dependency %s: unsupported specifier %q: it contains white space", label, name, text);
  return Errorf("%s dependency %s: unsupported specifier %q", label, name, text);
}

Result<registryDependency> parseRegistryDependency(std::string_view label, std::string_view name,
                                                   std::string_view text) {
  // The name is checked before the specifier, so a bad name is reported even when its specifier is
  // bad too.
  if (Error err = specifier::ValidatePackageName(name).error(); !err.ok()) return Errorf("%s dependency %q: %w", label, name, err);
  auto wanted = specifier::ParsePublished(text);
  if (!wanted.ok()) return unsupportedSpecifier(label, name, text);
  registryDependency dep;
  // Ranges and tags fetch the dependency's own name and an alias fetches the aliased one; source
  // kinds leave RegistryName unset, which tells callers there is no registry document; any other
  // kind is refused.
  switch (wanted->Kind) {
    case specifier::KindRegistry:
    case specifier::KindTag: dep.RegistryName = name; break;
    case specifier::KindAlias: dep.RegistryName = wanted->AliasName; break;
    case specifier::KindTarballURL:
    case specifier::KindGit:
    case specifier::KindDirectory:
    case specifier::KindLink:
    case specifier::KindLocalTarball: break;  // no registry document; the resolver judges the source
    default: return Errorf("%s registry dependency %s uses unsupported specifier %q", label, name, text);
  }
  dep.Specifier = std::move(*wanted);
  return dep;
}

std::string packageBaseID(std::string_view name, std::string_view version) {
  // Base IDs and full IDs come from the lockfile's own functions, so the resolver's keys match the
  // lockfile's.
  return lockfile::PackageDescriptor(name, version);
}

std::string packageID(std::string_view name, std::string_view version,
                      const std::map<std::string, std::string, std::less<>>& context,
                      const std::vector<std::string>& overrideScope) {
  return lockfile::PackageID(name, version, context, overrideScope);
}

}  // namespace zelk::resolve
