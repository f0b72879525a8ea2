// The lockfile's bytes and its place on disk. Both directions validate, so
// an inconsistent record is never written and never accepted.

#include <string>
#include <string_view>

#include "base/format.h"
#include "base/unicode.h"
#include "json/decode.h"
#include "json/parse.h"
#include "json/write.h"
#include "lockfile/types.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"

namespace zelk::lockfile {

namespace {

using json::Path;
using json::Value;

// ---- decoding -------------------------------------------------------------
//
// Members are matched to fields by their exact names: a member that differs
// from a field only in letter case is unknown, so that what a reader of
// the JSON sees is what is installed. A repeated member decodes again into
// the same field, and null leaves a field as it is,
// except that a null dictionary becomes a missing one. Unknown members are
// errors at every depth.

// A record that is being decoded starts with every table missing: a member
// that never appears leaves it so, and validation rejects it.
void markMissing(Importer& imp) {
  imp.Dependencies.Missing = imp.DevDependencies.Missing = imp.OptionalDependencies.Missing = true;
  imp.PeerDependencies.Missing = imp.PeerDependenciesMeta.Missing = true;
}

void markMissing(Package& pkg) {
  pkg.Dependencies.Missing = pkg.OptionalDependencies.Missing = true;
  pkg.PeerDependencies.Missing = pkg.PeerDependenciesMeta.Missing = true;
  pkg.PeerContext.Missing = pkg.ResolutionContext.Missing = true;
}

void markMissing(File& file) {
  file.Importers.Missing = file.Workspaces.Missing = file.Packages.Missing = true;
}

template <class V>
void markMissing(V&) {}

// Calls field(index, member, path) for each member; index is -1 for a member
// that names no field, which is an error.
template <class F>
Status decodeRecord(const Value& v, const Path& path, std::span<const std::string_view> fields, F&& field) {
  if (v.IsNull()) return Ok();
  ZELK_TRY(json::ExpectObject(v, path));
  for (const json::Member& m : v.Members()) {
    int index = json::MatchFieldExact(fields, m.name);
    if (index < 0) return json::UnknownFieldError(m.name);
    ZELK_TRY(field(index, m.value, path.Field(m.name)));
  }
  return Ok();
}

// A repeated dictionary member adds to the entries already decoded; a
// repeated key replaces its entry whole.
template <class V, class F>
Status decodeDict(const Value& v, Dict<V>& out, const Path& path, F&& element) {
  if (v.IsNull()) {
    out.clear();
    out.Missing = true;
    return Ok();
  }
  ZELK_TRY(json::ExpectObject(v, path));
  out.Missing = false;
  for (const json::Member& m : v.Members()) {
    V value{};
    markMissing(value);
    ZELK_TRY(element(m.value, value, path.Field(m.name)));
    out.insert_or_assign(std::string(m.name), std::move(value));
  }
  return Ok();
}

Status decodeString(const Value& v, std::string& out, const Path& path) {
  return json::DecodeString(v, out, path);
}

Status decodePeerMeta(const Value& v, PeerMeta& out, const Path& path) {
  static constexpr std::string_view kFields[] = {"optional"};
  return decodeRecord(v, path, kFields, [&](int, const Value& m, const Path& at) {
    return json::DecodeBool(m, out.Optional, at);
  });
}

Status decodeDependency(const Value& v, Dependency& out, const Path& path) {
  static constexpr std::string_view kFields[] = {"specifier", "resolution", "alias", "skipped"};
  std::string* targets[] = {&out.Specifier, &out.Resolution, &out.Alias, &out.Skipped};
  return decodeRecord(v, path, kFields, [&](int index, const Value& m, const Path& at) {
    return json::DecodeString(m, *targets[index], at);
  });
}

Status decodeDependencies(const Value& v, Dict<Dependency>& out, const Path& path) {
  return decodeDict(v, out, path, decodeDependency);
}

Status decodeOverrides(const Value& v, std::vector<std::vector<std::string>>& out, const Path& path) {
  out.clear();
  if (v.IsNull()) return Ok();
  if (!v.IsArray()) return json::TypeError(v, "array", path);
  size_t i = 0;
  for (const Value& item : v.Items()) {
    ZELK_TRY(json::DecodeStringArray(item, out.emplace_back(), path.Index(i++)));
  }
  return Ok();
}

Status decodeSettings(const Value& v, Settings& out, const Path& path) {
  static constexpr std::string_view kFields[] = {"os", "cpu", "libc", "minimumReleaseAge",
                                                 "minimumReleaseAgeExclude", "overrides"};
  std::string* targets[] = {&out.OS, &out.CPU, &out.Libc, &out.MinimumReleaseAge};
  return decodeRecord(v, path, kFields, [&](int index, const Value& m, const Path& at) {
    if (index == 4) return json::DecodeStringArray(m, out.MinimumReleaseAgeExclude, at);
    if (index == 5) return decodeOverrides(m, out.Overrides, at);
    return json::DecodeString(m, *targets[index], at);
  });
}

Status decodeWorkspace(const Value& v, Workspace& out, const Path& path) {
  static constexpr std::string_view kFields[] = {"name", "version", "path"};
  std::string* targets[] = {&out.Name, &out.Version, &out.Path};
  return decodeRecord(v, path, kFields, [&](int index, const Value& m, const Path& at) {
    return json::DecodeString(m, *targets[index], at);
  });
}

Status decodeImporter(const Value& v, Importer& out, const Path& path) {
  static constexpr std::string_view kFields[] = {"dependencies", "devDependencies", "optionalDependencies",
                                                 "peerDependencies", "peerDependenciesMeta", "autoInstalledPeers"};
  Dict<Dependency>* tables[] = {&out.Dependencies, &out.DevDependencies, &out.OptionalDependencies,
                                &out.PeerDependencies, nullptr, &out.AutoInstalledPeers};
  return decodeRecord(v, path, kFields, [&](int index, const Value& m, const Path& at) -> Status {
    if (index == 4) return decodeDict(m, out.PeerDependenciesMeta, at, decodePeerMeta);
    return decodeDependencies(m, *tables[index], at);
  });
}

Status decodePackage(const Value& v, Package& out, const Path& path) {
  static constexpr std::string_view kFields[] = {
      "name",          "version",          "resolved",    "integrity",
      "dependencies",  "optionalDependencies", "peerDependencies", "peerDependenciesMeta",
      "peerContext",   "resolutionContext", "os",          "cpu",
      "libc",          "autoInstalledPeers", "source",    "commit",
      "overrideScope"};
  return decodeRecord(v, path, kFields, [&](int index, const Value& m, const Path& at) -> Status {
    switch (index) {
      case 14: return json::DecodeString(m, out.Source, at);
      case 15: return json::DecodeString(m, out.Commit, at);
      case 0: return json::DecodeString(m, out.Name, at);
      case 1: return json::DecodeString(m, out.Version, at);
      case 2: return json::DecodeString(m, out.Resolved, at);
      case 3: return json::DecodeString(m, out.Integrity, at);
      case 4: return decodeDependencies(m, out.Dependencies, at);
      case 5: return decodeDependencies(m, out.OptionalDependencies, at);
      case 6: return decodeDict(m, out.PeerDependencies, at, decodeString);
      case 7: return decodeDict(m, out.PeerDependenciesMeta, at, decodePeerMeta);
      case 8: return decodeDict(m, out.PeerContext, at, decodeString);
      case 9: return decodeDict(m, out.ResolutionContext, at, decodeString);
      case 10: return json::DecodeStringArray(m, out.OS, at);
      case 11: return json::DecodeStringArray(m, out.CPU, at);
      case 12: return json::DecodeStringArray(m, out.Libc, at);
      case 13: return decodeDependencies(m, out.AutoInstalledPeers, at);
      default: return json::DecodeStringArray(m, out.OverrideScope, at);
    }
  });
}

Status decodeFile(const Value& v, File& out) {
  static constexpr std::string_view kFields[] = {"lockfileVersion", "settings", "importers", "workspaces",
                                                 "packages"};
  return decodeRecord(v, Path(), kFields, [&](int index, const Value& m, const Path& at) -> Status {
    switch (index) {
      case 0: return json::DecodeInt(m, out.LockfileVersion, at);
      case 1: return decodeSettings(m, out.Settings, at);
      case 2: return decodeDict(m, out.Importers, at, decodeImporter);
      case 3: return decodeDict(m, out.Workspaces, at, decodeWorkspace);
      default: return decodeDict(m, out.Packages, at, decodePackage);
    }
  });
}

// ---- encoding -------------------------------------------------------------

// Distinct keys that are not valid UTF-8 could be written as the same
// replacement text and silently merge when read back; such a record cannot
// be stored faithfully.
template <class V>
Status checkKeys(const Dict<V>& dict) {
  for (const auto& [key, value] : dict) {
    if (!unicode::ValidUTF8(key)) return Errorf("key %q is not valid UTF-8", key);
  }
  return Ok();
}

Status checkAllKeys(const File& file) {
  ZELK_TRY(checkKeys(file.Importers));
  ZELK_TRY(checkKeys(file.Workspaces));
  ZELK_TRY(checkKeys(file.Packages));
  for (const auto& [key, imp] : file.Importers) {
    for (const auto* deps : {&imp.Dependencies, &imp.DevDependencies, &imp.OptionalDependencies,
                             &imp.PeerDependencies, &imp.AutoInstalledPeers}) {
      ZELK_TRY(checkKeys(*deps));
    }
    ZELK_TRY(checkKeys(imp.PeerDependenciesMeta));
  }
  for (const auto& [key, pkg] : file.Packages) {
    ZELK_TRY(checkKeys(pkg.Dependencies));
    ZELK_TRY(checkKeys(pkg.OptionalDependencies));
    ZELK_TRY(checkKeys(pkg.PeerDependencies));
    ZELK_TRY(checkKeys(pkg.PeerDependenciesMeta));
    ZELK_TRY(checkKeys(pkg.PeerContext));
    ZELK_TRY(checkKeys(pkg.ResolutionContext));
    ZELK_TRY(checkKeys(pkg.AutoInstalledPeers));
  }
  return Ok();
}

void writeOptionalString(json::Writer& w, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  w.Key(key).String(value);
}

void writeOptionalList(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key).BeginArray();
  for (const std::string& item : list) w.String(item);
  w.EndArray();
}

void writeDependencies(json::Writer& w, std::string_view key, const Dict<Dependency>& deps) {
  w.Key(key).BeginObject();
  for (const auto& [name, dep] : deps) {
    w.Key(name).BeginObject();
    w.Key("specifier").String(dep.Specifier);
    writeOptionalString(w, "resolution", dep.Resolution);
    writeOptionalString(w, "alias", dep.Alias);
    writeOptionalString(w, "skipped", dep.Skipped);
    w.EndObject();
  }
  w.EndObject();
}

void writePeerMeta(json::Writer& w, const Dict<PeerMeta>& meta) {
  w.Key("peerDependenciesMeta").BeginObject();
  for (const auto& [name, entry] : meta) {
    w.Key(name).BeginObject();
    w.Key("optional").Bool(entry.Optional);
    w.EndObject();
  }
  w.EndObject();
}

void writeStrings(json::Writer& w, std::string_view key, const Dict<std::string>& dict) {
  w.Key(key).BeginObject();
  for (const auto& [name, value] : dict) {
    w.Key(name).String(value);
  }
  w.EndObject();
}

void writeFile(json::Writer& w, const File& file) {
  w.BeginObject();
  w.Key("lockfileVersion").Int(file.LockfileVersion);
  w.Key("settings").BeginObject();
  w.Key("os").String(file.Settings.OS);
  w.Key("cpu").String(file.Settings.CPU);
  writeOptionalString(w, "libc", file.Settings.Libc);
  writeOptionalString(w, "minimumReleaseAge", file.Settings.MinimumReleaseAge);
  writeOptionalList(w, "minimumReleaseAgeExclude", file.Settings.MinimumReleaseAgeExclude);
  if (!file.Settings.Overrides.empty()) {
    w.Key("overrides").BeginArray();
    for (const auto& rule : file.Settings.Overrides) {
      w.BeginArray();
      for (const std::string& item : rule) w.String(item);
      w.EndArray();
    }
    w.EndArray();
  }
  w.EndObject();

  w.Key("importers").BeginObject();
  for (const auto& [key, imp] : file.Importers) {
    w.Key(key).BeginObject();
    writeDependencies(w, "dependencies", imp.Dependencies);
    writeDependencies(w, "devDependencies", imp.DevDependencies);
    writeDependencies(w, "optionalDependencies", imp.OptionalDependencies);
    writeDependencies(w, "peerDependencies", imp.PeerDependencies);
    writePeerMeta(w, imp.PeerDependenciesMeta);
    if (!imp.AutoInstalledPeers.empty()) writeDependencies(w, "autoInstalledPeers", imp.AutoInstalledPeers);
    w.EndObject();
  }
  w.EndObject();

  w.Key("workspaces").BeginObject();
  for (const auto& [key, ws] : file.Workspaces) {
    w.Key(key).BeginObject();
    w.Key("name").String(ws.Name);
    writeOptionalString(w, "version", ws.Version);
    w.Key("path").String(ws.Path);
    w.EndObject();
  }
  w.EndObject();

  w.Key("packages").BeginObject();
  for (const auto& [key, pkg] : file.Packages) {
    w.Key(key).BeginObject();
    w.Key("name").String(pkg.Name);
    w.Key("version").String(pkg.Version);
    w.Key("resolved").String(pkg.Resolved);
    w.Key("integrity").String(pkg.Integrity);
    if (!pkg.Source.empty()) {
      w.Key("source").String(pkg.Source);
    }
    if (!pkg.Commit.empty()) {
      w.Key("commit").String(pkg.Commit);
    }
    writeDependencies(w, "dependencies", pkg.Dependencies);
    writeDependencies(w, "optionalDependencies", pkg.OptionalDependencies);
    writeStrings(w, "peerDependencies", pkg.PeerDependencies);
    writePeerMeta(w, pkg.PeerDependenciesMeta);
    writeStrings(w, "peerContext", pkg.PeerContext);
    writeStrings(w, "resolutionContext", pkg.ResolutionContext);
    writeOptionalList(w, "os", pkg.OS);
    writeOptionalList(w, "cpu", pkg.CPU);
    writeOptionalList(w, "libc", pkg.Libc);
    if (!pkg.AutoInstalledPeers.empty()) writeDependencies(w, "autoInstalledPeers", pkg.AutoInstalledPeers);
    writeOptionalList(w, "overrideScope", pkg.OverrideScope);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

constexpr std::string_view kTempPattern = ".zelk-lock-*";

}  // namespace

Result<std::string> Marshal(const File& file) {
  ZELK_TRY(Validate(file));
  if (Status st = checkAllKeys(file); !st.ok()) return Errorf("encode zelk.lock: %w", st.error());
  // The lockfile is read by people in diffs: "<", ">" and "&" stay as they are.
  json::Writer w(json::WriteOptions{.indent = true, .escape_html = false});
  writeFile(w, file);
  std::string out = w.Take();
  out += '\n';
  return out;
}

namespace {

// Decodes the first JSON value of bytes into file; trailing text is judged
// by the caller.
Status decodeFirstValue(const json::Document& doc, File& file) {
  markMissing(file);
  return decodeFile(doc.Root(), file);
}

// When something follows the first value, that value is still decoded
// first, so a bad member inside it is the error reported, as a reader that
// takes one value at a time would report it; a first value that decodes,
// or none to decode, passes.
Status checkFirstValue(std::string_view bytes) {
  auto whole = json::Parse(bytes);
  if (whole.ok()) return Ok();
  auto* syntax = As<json::SyntaxError>(whole.error());
  if (syntax == nullptr || !syntax->Message().ends_with("after top-level value")) return Ok();
  auto first = json::Parse(bytes.substr(0, syntax->Offset()));
  if (!first.ok()) return Ok();
  File scratch;
  return decodeFirstValue(*first, scratch);
}

}  // namespace

Result<File> Parse(std::string_view bytes) {
  auto doc = json::ParseStrict(std::string(bytes));
  if (!doc.ok()) {
    if (Status first = checkFirstValue(bytes); !first.ok()) return Errorf("decode zelk.lock: %w", first.error());
    return Errorf("decode zelk.lock: %w", doc.error());
  }
  File file;
  if (Status st = decodeFirstValue(*doc, file); !st.ok()) return Errorf("decode zelk.lock: %w", st.error());
  ZELK_TRY(Validate(file));
  return file;
}

Result<File> Read(const std::string& path) {
  auto bytes = platform::ReadFile(path);
  if (!bytes.ok()) return Errorf("read %s: %w", path, bytes.error());
  auto file = Parse(*bytes);
  if (!file.ok()) return Errorf("%s: %w", path, file.error());
  return file;
}

Status Write(const std::string& path, const File& file) {
  std::string bytes = ZELK_TRY(Marshal(file));
  std::string dir = platform::Dir(path);
  if (Status st = platform::MkdirAll(dir, 0755); !st.ok()) {
    return Errorf("create lockfile directory: %w", st.error());
  }
  auto temp = platform::CreateTemp(dir, kTempPattern);
  if (!temp.ok()) return Errorf("create lockfile: %w", temp.error());
  platform::RemoveOnExit cleanup(temp->Name());
  if (Status st = temp->Chmod(0644); !st.ok()) {
    (void)temp->Close();
    return Errorf("set lockfile permissions: %w", st.error());
  }
  if (Status st = temp->Write(bytes); !st.ok()) {
    (void)temp->Close();
    return Errorf("write lockfile: %w", st.error());
  }
  if (Status st = temp->Close(); !st.ok()) return Errorf("close lockfile: %w", st.error());
  if (Status st = platform::Rename(temp->Name(), path); !st.ok()) {
    return Errorf("replace %s: %w", path, st.error());
  }
  cleanup.Dismiss();
  return Ok();
}

}  // namespace zelk::lockfile
