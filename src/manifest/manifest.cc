/*
 * Parses package.json bytes into a Manifest. parseDocument skips one leading byte order mark,
 * parses the JSON and requires an object. It copies every top-level member's text into Raw, then
 * hands the root to the parser class, either strictly (run) or leniently for installed packages
 * (runInstalled). The parser fills the Manifest it holds by reference and checks members in a
 * fixed order. It stops at the first failure, which it reports as a FieldError;
 * FieldError::Message uses shownValue to print the offending value on one line. SplitApprovalKey,
 * IsSourceApproval and approvalCovers decide which allowScripts keys match a package, and
 * ScriptsAllowed and ScriptsConfined build on them for trust and confinement.
 */
#include "manifest/manifest.h"

#include "base/duration.h"
#include "base/format.h"
#include "json/decode.h"
#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "semver/range.h"

namespace zelk::manifest {
namespace {

using json::Value;

// The entries of an object by name in ascending byte order; a repeated
// name keeps its last value.
std::map<std::string_view, const Value*> sortedMembers(const Value& object) {
  // The keys and pointers refer into object, so the map must not outlive it. Assigning through
  // operator[] is what keeps the last of repeated names: {"a": "x", "a": "^1"} yields only a →
  // "^1", so the first value is never looked at.
  std::map<std::string_view, const Value*> out;
  for (const json::Member& m : object.Members()) out[m.name] = &m.value;
  return out;
}

// The offending text of a value of the right type, as the JSON string
// that messages show.
std::string jsonText(std::string_view text) { return json::QuoteString(text, true); }

// Fills the manifest in place through m_. Every check returns at its first failure, so a failed
// parse leaves a partly filled manifest, which parseDocument then drops. path_ is a view, so the
// caller's path must outlive the parser.
class parser {
 public:
  parser(std::string_view path, Manifest& m) : path_(path), m_(m) {}

  // Every rejection goes through here, so each error carries the manifest path and a member path
  // such as "dependencies.lodash" or "workspaces[1]", and wraps cause.
  Error fieldError(std::string field, std::string value, Error cause) const {
    return MakeError<FieldError>(std::string(path_), std::move(field), std::move(value), std::move(cause));
  }
  // A value of the wrong JSON type: the value is shown as written.
  Error typeError(std::string field, const Value& v, std::string_view expected) const {
    // Raw() is the value's text as written, so {"name": [ 1,2 ]} reports "[ 1,2 ]" with its
    // spaces. Rule failures show jsonText of the string instead.
    return fieldError(std::move(field), std::string(v.Raw()), NewError(std::string(expected)));
  }

  Result<std::string> stringValue(const std::string& field, const Value& v) const {
    // Only the JSON type is checked; an empty string passes and callers judge its content.
    if (!v.IsString()) return typeError(field, v, "expected a string");
    return std::string(v.String());
  }

  Status parseName(const Value& v) {
    // The name is stored before it is checked; a rule failure fails the whole parse, so the stored
    // value is never seen. "" skips the workspace-name rule and stays empty.
    m_.Name = ZELK_TRY(stringValue("name", v));
    if (m_.Name.empty()) return Ok();
    if (Error err = specifier::ValidateWorkspaceName(m_.Name).error(); !err.ok()) return fieldError("name", jsonText(m_.Name), err);
    return Ok();
  }

  Status parseVersion(const Value& v) {
    std::string text = ZELK_TRY(stringValue("version", v));
    Result<semver::Version> version = semver::ParseVersion(text);
    if (!version.ok()) return fieldError("version", jsonText(text), version.error());
    m_.Version = std::move(*version);
    return Ok();
  }

  // out is written only on success; a type error leaves the caller's default untouched.
  Status parseBool(const std::string& field, const Value& v, bool& out) const {
    if (!v.IsBool()) return typeError(field, v, "expected a boolean");
    out = v.Bool();
    return Ok();
  }

  // An array whose elements are all strings; false for anything else.
  static bool stringArray(const Value& v, std::vector<std::string>& out) {
    // The result is built apart and assigned only after every element is a string, so a failed
    // attempt leaves out as it was. parseWorkspaces relies on this to try a second shape into the
    // same vector.
    if (!v.IsArray()) return false;
    std::vector<std::string> items;
    items.reserve(v.Size());
    for (const Value& item : v.Items()) {
      if (!item.IsString()) return false;
      items.emplace_back(item.String());
    }
    out = std::move(items);
    return true;
  }

  Status parseWorkspaces(const Value& v) {
    // The array form comes first, then an object whose "packages" member is looked up with Find.
    // The tests show Find accepting "Packages", while run's Get matches exact names only. Any
    // other shape reports the whole value.
    bool ok = stringArray(v, m_.Workspaces);
    if (!ok && v.IsObject()) {
      const Value* packages = v.Find("packages");
      ok = packages != nullptr && stringArray(*packages, m_.Workspaces);
    }
    if (!ok) return typeError("workspaces", v, "expected an array or an object with a packages array");
    return validateWorkspaceValues();
  }

  Status validateWorkspaceValues() const {
    for (size_t i = 0; i < m_.Workspaces.size(); i++) {
      // Indices count from 0 in written order, so ["a", ""] fails as workspaces[1] and ["", "b",
      // ""] as workspaces[0].
      if (m_.Workspaces[i].empty()) {
        return fieldError(Sprintf("workspaces[%d]", i), jsonText(""), NewError("pattern is empty"));
      }
    }
    return Ok();
  }

  // A package-name rule applied to the key of an entry of member.
  Status checkName(const std::string& field, std::string_view name) const {
    if (Error err = specifier::ValidatePackageName(name).error(); !err.ok()) return fieldError(field, jsonText(name), err);
    return Ok();
  }

  Status parseDependencies(const DependencyField& member, const Value& v, NameMap<specifier::Specifier>& out) const {
    if (!v.IsObject()) return typeError(member, v, "expected an object of dependency specifiers");
    for (const auto& [name, value] : sortedMembers(v)) {
      std::string field = member + "." + std::string(name);
      // The name is checked before its value, so {"a/b": 1} fails on the slash rather than on the
      // number.
      ZELK_TRY(checkName(field, name));
      std::string text = ZELK_TRY(stringValue(field, *value));
      // A value naming a source zelk does not install is kept as written:
      // the manifest still runs scripts, packs and publishes, and only an
      // install refuses it.
      Result<specifier::Specifier> parsed = specifier::ParseDeclared(text);
      // A source ParseDeclared rejects, e.g. "catalog:" or "", is kept as an Unsupported specifier
      // holding the text, so the manifest still reads.
      out.insert_or_assign(std::string(name), parsed.ok() ? std::move(*parsed) : specifier::Unsupported(text));
    }
    return Ok();
  }

  Status parsePeerDependenciesMeta(const std::string& member, const Value& v, NameMap<PeerDependencyMeta>& out) const {
    if (!v.IsObject()) return typeError(member, v, "expected an object");
    for (const auto& [name, value] : sortedMembers(v)) {
      std::string field = member + "." + std::string(name);
      ZELK_TRY(checkName(field, name));
      if (!value->IsObject()) return typeError(field, *value, "expected an object");
      PeerDependencyMeta meta;
      // A null "optional" reads as false; other members of the entry are
      // not ours to judge.
      const Value* optional = value->Find("optional");
      // parseBool writes straight into meta.Optional. An absent or null member keeps false, and
      // any other non-boolean fails under field.optional.
      if (optional != nullptr && !optional->IsNull()) ZELK_TRY(parseBool(field + ".optional", *optional, meta.Optional));
      out.insert_or_assign(std::string(name), meta);
    }
    return Ok();
  }

  // The declarations of one extension: dependency values as a published
  // package writes them.
  Status parseExtensionDependencies(const std::string& member, const Value& v, NameMap<std::string>& out) const {
    if (!v.IsObject()) return typeError(member, v, "expected an object of dependency specifiers");
    for (const auto& [name, value] : sortedMembers(v)) {
      std::string field = member + "." + std::string(name);
      ZELK_TRY(checkName(field, name));
      std::string text = ZELK_TRY(stringValue(field, *value));
      // Unlike parseDependencies, a value ParsePublished rejects fails the parse; the stored value
      // is the original text, not the parsed form.
      if (auto parsed = specifier::ParsePublished(text); !parsed.ok()) return fieldError(field, jsonText(text), parsed.error());
      out.insert_or_assign(std::string(name), std::move(text));
    }
    return Ok();
  }

  // packageExtensions: each key a package name or name@range, each value
  // an object of the declarations it adds.
  Status parseExtensions(const std::string& member, const Value& v) {
    if (!v.IsObject()) return typeError(member, v, "expected an object");
    for (const auto& [key, value] : sortedMembers(v)) {
      std::string field = member + "." + std::string(key);
      // The key must be a name or name@range: "a@^^1" fails with the selector's range error and
      // "a/b" with the slash rule.
      if (auto selector = specifier::ParseOverrideSelector(key); !selector.ok()) {
        return fieldError(field, jsonText(key), selector.error());
      }
      if (!value->IsObject()) return typeError(field, *value, "expected an object");
      PackageExtension ext;
      // Options are read in sorted order. An unknown option fails under the extension's field,
      // with the option name as the shown value.
      for (const auto& [option, setting] : sortedMembers(*value)) {
        std::string at = field + "." + std::string(option);
        if (option == "dependencies") {
          ZELK_TRY(parseExtensionDependencies(at, *setting, ext.Dependencies));
        } else if (option == "optionalDependencies") {
          ZELK_TRY(parseExtensionDependencies(at, *setting, ext.OptionalDependencies));
        } else if (option == "peerDependencies") {
          ZELK_TRY(parseExtensionDependencies(at, *setting, ext.PeerDependencies));
        } else if (option == "peerDependenciesMeta") {
          ZELK_TRY(parsePeerDependenciesMeta(at, *setting, ext.PeerDependenciesMeta));
        } else {
          return fieldError(field, jsonText(option),
                            NewError("unknown member; expected dependencies, optionalDependencies, peerDependencies "
                                     "or peerDependenciesMeta"));
        }
      }
      // insert_or_assign replaces the whole extension. This is how the zelk member's entry for a
      // key replaces the pnpm entry read earlier, rather than merging with it.
      m_.PackageExtensions.insert_or_assign(std::string(key), std::move(ext));
    }
    return Ok();
  }

  Status parseStringMap(const std::string& member, const Value& v, NameMap<std::string>& out) const {
    if (!v.IsObject()) return typeError(member, v, "expected an object of strings");
    for (const auto& [name, value] : sortedMembers(v)) {
      // Script names are not validated; only values must be strings.
      std::string text = ZELK_TRY(stringValue(member + "." + std::string(name), *value));
      out.insert_or_assign(std::string(name), std::move(text));
    }
    return Ok();
  }

  // The key of an allowScripts entry: a package name, optionally followed
  // by "@" and the range of versions the approval covers.
  Status checkApprovalKey(const std::string& field, std::string_view key) const {
    // The name part must be a valid package name. The range part is parsed only when it is not a
    // source, so "esbuild@>=>1" fails while "tool@file:vendor/tool.tgz" passes unparsed.
    ApprovalKey parsed = SplitApprovalKey(key);
    if (Error err = specifier::ValidatePackageName(parsed.Name).error(); !err.ok()) return fieldError(field, jsonText(key), err);
    if (parsed.HasRange && !IsSourceApproval(parsed.Range)) {
      Result<semver::Range> range = semver::ParseRange(parsed.Range);
      if (!range.ok()) return fieldError(field, jsonText(key), range.error());
    }
    return Ok();
  }

  // allowScripts: each value is a boolean, or {"sandbox": false} to trust
  // the scripts and run them unconfined.
  Status parseApprovals(const std::string& member, const Value& v) {
    if (!v.IsObject()) return typeError(member, v, "expected an object of booleans");
    for (const auto& [name, value] : sortedMembers(v)) {
      std::string field = member + "." + std::string(name);
      ZELK_TRY(checkApprovalKey(field, name));
      bool allowed = false;
      bool confined = true;
      // Any object trusts the scripts: {} and {"sandbox": true} both leave confined true, and only
      // a false sandbox clears it.
      if (value->IsObject()) {
        allowed = true;
        for (const auto& [option, setting] : sortedMembers(*value)) {
          // Any option other than sandbox fails, and the whole entry object is reported as the
          // value.
          if (option != "sandbox") return typeError(field, *value, "expected a boolean or {\"sandbox\": false}");
          ZELK_TRY(parseBool(field + ".sandbox", *setting, confined));
        }
      } else {
        ZELK_TRY(parseBool(field, *value, allowed));
      }
      m_.AllowScripts.insert_or_assign(std::string(name), allowed);
      // Only {"sandbox": false} adds to UnconfinedScripts. AllowScripts still records true for the
      // same key, so trust and confinement are looked up separately.
      if (!confined) m_.UnconfinedScripts.insert_or_assign(std::string(name), true);
    }
    return Ok();
  }

  // The "zelk" member: settings of this project's installs.
  Status parseSettings(const Value& v) {
    if (!v.IsObject()) return typeError("zelk", v, "expected an object");
    if (const Value* age = v.Get("minimumReleaseAge")) {
      // A number is passed as its written text and a string as its content, so 10080 and "10080"
      // reach ParseReleaseAge alike. Any other type gives an empty view.
      std::string_view text = age->IsNumber() ? age->Number() : age->IsString() ? age->String() : std::string_view();
      auto parsed = ParseReleaseAge(text);
      if (!parsed) {
        return typeError("zelk.minimumReleaseAge", *age, "expected a duration such as \"7d\", \"36h\", \"90m\" or minutes");
      }
      m_.MinimumReleaseAge = *parsed;
    }
    if (const Value* list = v.Get("minimumReleaseAgeExclude")) {
      if (!stringArray(*list, m_.MinimumReleaseAgeExclude)) {
        return typeError("zelk.minimumReleaseAgeExclude", *list, "expected an array of strings");
      }
      for (size_t i = 0; i < m_.MinimumReleaseAgeExclude.size(); ++i) {
        const std::string& entry = m_.MinimumReleaseAgeExclude[i];
        // Each entry must parse as an exemption; the first failing one is reported with its index.
        if (auto parsed = specifier::ParseExemption(entry); !parsed.ok()) {
          return fieldError(Sprintf("zelk.minimumReleaseAgeExclude[%d]", i), jsonText(entry), parsed.error());
        }
      }
    }
    if (const Value* list = v.Get("scriptEnvironment")) {
      if (!stringArray(*list, m_.ScriptEnvironment)) {
        return typeError("zelk.scriptEnvironment", *list, "expected an array of strings");
      }
      for (size_t i = 0; i < m_.ScriptEnvironment.size(); ++i) {
        const std::string& name = m_.ScriptEnvironment[i];
        // An empty entry or one holding "=" is refused, so "PATH=x" fails as not a variable name.
        if (name.empty() || name.find('=') != std::string::npos) {
          return fieldError(Sprintf("zelk.scriptEnvironment[%d]", i), jsonText(name),
                            NewError("not a variable name"));
        }
      }
    }
    if (const Value* hoist = v.Get("hoist")) {
      bool on = true;
      ZELK_TRY(parseBool("zelk.hoist", *hoist, on));
      m_.Hoist = on;
    }
    // Both pattern members share this loop. emplace engages the optional with an empty vector so
    // stringArray has a target, so a present [] yields an engaged empty list while an absent
    // member leaves the optional unset.
    for (auto [member, out] : {std::pair{"hoistPattern", &m_.HoistPattern},
                               std::pair{"publicHoistPattern", &m_.PublicHoistPattern}}) {
      const Value* list = v.Get(member);
      if (list == nullptr) continue;
      out->emplace();
      if (!stringArray(*list, **out)) return typeError(std::string("zelk.") + member, *list, "expected an array of strings");
    }
    if (const Value* linker = v.Get("nodeLinker")) {
      // The non-string test comes first so String() is only read from a string; the comparison is
      // exact, so "Hoisted" fails.
      if (!linker->IsString() || (linker->String() != "isolated" && linker->String() != "hoisted")) {
        return typeError("zelk.nodeLinker", *linker, "expected \"isolated\" or \"hoisted\"");
      }
      m_.NodeLinker = std::string(linker->String());
    }
    if (const Value* ext = v.Get("packageExtensions")) ZELK_TRY(parseExtensions("zelk.packageExtensions", *ext));
    return Ok();
  }

  Status run(const Value& root) {
    // Members are checked in this fixed order, not in written order, and the first failure ends
    // the parse: {"version": "x", "name": " "} reports name.
    if (const Value* v = root.Get("name")) ZELK_TRY(parseName(*v));
    if (const Value* v = root.Get("version")) ZELK_TRY(parseVersion(*v));
    if (const Value* v = root.Get("private")) ZELK_TRY(parseBool("private", *v, m_.Private));
    if (const Value* v = root.Get("workspaces")) ZELK_TRY(parseWorkspaces(*v));
    for (const DependencyField& field : DependencyFields) {
      // operator[] creates the entry even when the member is absent, which keeps every one of the
      // four DependencyFields present in Dependencies.
      NameMap<specifier::Specifier>& deps = m_.Dependencies[field];
      if (const Value* v = root.Get(field)) ZELK_TRY(parseDependencies(field, *v, deps));
    }
    if (const Value* v = root.Get("peerDependenciesMeta")) {
      ZELK_TRY(parsePeerDependenciesMeta("peerDependenciesMeta", *v, m_.PeerDependenciesMeta));
    }
    if (const Value* v = root.Get("scripts")) ZELK_TRY(parseStringMap("scripts", *v, m_.Scripts));
    if (const Value* v = root.Get("allowScripts")) ZELK_TRY(parseApprovals("allowScripts", *v));
    // pnpm's settings are not ours to judge, except the extensions read
    // from them; the zelk member's own are read after, and win.
    if (const Value* v = root.Get("pnpm"); v != nullptr && v->IsObject()) {
      if (const Value* ext = v->Get("packageExtensions")) ZELK_TRY(parseExtensions("pnpm.packageExtensions", *ext));
    }
    // Read after pnpm so its packageExtensions entries replace pnpm's for the same key.
    if (const Value* v = root.Get("zelk")) ZELK_TRY(parseSettings(*v));
    return Ok();
  }

  // An installed package's manifest as the ecosystem writes it: only name
  // and version are judged; bin is read by the code that links it. Old
  // packages publish objects among their scripts ("blanket": {...}): a
  // script that is not a string is no script, and is only noted.
  Status runInstalled(const Value& root) {
    // A non-string name still fails, but no naming rule is applied.
    if (const Value* v = root.Get("name")) m_.Name = ZELK_TRY(stringValue("name", *v));
    if (const Value* v = root.Get("version")) {
      std::string text = ZELK_TRY(stringValue("version", *v));
      // An unparsable version is dropped silently, leaving Version empty.
      if (Result<semver::Version> version = semver::ParseVersion(text); version.ok()) m_.Version = std::move(*version);
    }
    // Scripts that are not an object are ignored. Iterating sortedMembers puts IgnoredScripts in
    // ascending byte order.
    if (const Value* v = root.Get("scripts"); v != nullptr && v->IsObject()) {
      for (const auto& [name, value] : sortedMembers(*v)) {
        if (value->IsString()) {
          m_.Scripts.insert_or_assign(std::string(name), std::string(value->String()));
        } else {
          m_.IgnoredScripts.emplace_back(name);
        }
      }
    }
    return Ok();
  }

 private:
  std::string_view path_;
  Manifest& m_;
};

}  // namespace

const NameMap<specifier::Specifier>& Manifest::DependenciesOf(std::string_view field) const {
  // A function-local static gives a reference that stays valid for any unknown field name. Parse
  // always fills the four known fields, so those never reach kNone.
  static const NameMap<specifier::Specifier> kNone;
  auto it = Dependencies.find(field);
  return it == Dependencies.end() ? kNone : it->second;
}

namespace {

// A value as messages show it: on one line, and cut to a readable length.
std::string shownValue(std::string_view value) {
  constexpr size_t kLimit = 80;
  // Values of at most 80 bytes with no line break are shown unchanged.
  if (value.size() <= kLimit && value.find_first_of("\r\n") == std::string_view::npos) return std::string(value);
  // Compact re-renders valid JSON on one line: the multi-line blanket object in the tests becomes
  // {"pattern":"lib","data-cover-never":"node_modules"}.
  Result<std::string> compact = json::Compact(value, false);
  std::string text;
  if (compact.ok()) {
    text = std::move(*compact);
  } else {
    // For text Compact rejects, line breaks and tabs become spaces, so the message still fits on
    // one line.
    for (char c : value) text += c == '\n' || c == '\r' || c == '\t' ? ' ' : c;
  }
  if (text.size() <= kLimit) return text;
  size_t cut = kLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return text.substr(0, cut) + "...";
}

}  // namespace

std::string FieldError::Message() const {
  // Yields, e.g., /p/package.json: field "version" has invalid value "1.0": version core must
  // contain major, minor, and patch.
  return Sprintf("%s: field %q has invalid value %s: %v", Path, Field, shownValue(Value), Err);
}

Result<ManifestPtr> Read(const std::string& path) {
  Result<std::string> bytes = platform::ReadFile(path);
  // %w wraps the read error so callers such as platform::IsNotExist can still recognise it.
  if (!bytes.ok()) return Errorf("read %s: %w", path, bytes.error());
  return Parse(path, *bytes);
}

namespace {

Result<std::shared_ptr<Manifest>> parseDocument(std::string_view path, std::string_view bytes, bool installed) {
  // Built as a mutable Manifest so the parser can fill it; callers receive it as ManifestPtr, a
  // pointer to const.
  auto m = std::make_shared<Manifest>();
  m->Path = std::string(path);
  m->Source = std::string(bytes);
  // Editors on Windows save package.json with a byte order mark, and node
  // and npm read such files; one is skipped at the very start, nowhere else.
  std::string_view text = m->Source;
  // text views m->Source, which lives as long as m, while Source keeps the mark so it holds the
  // bytes as read.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Result<json::Document> doc = json::Parse(text);
  if (!doc.ok()) return Errorf("%s: invalid JSON: %w", path, doc.error());
  const Value& root = doc->Root();
  // A null root gets its own message; other non-objects such as [] or "name" report an
  // invalid-JSON type error.
  if (root.IsNull()) return Errorf("%s: package manifest must be a JSON object", path);
  if (!root.IsObject()) return Errorf("%s: invalid JSON: %w", path, json::TypeError(root, "object", json::Path()));

  // Raw is filled from the document before the parser runs, each member's text copied into a
  // std::string. A repeated member keeps its last text.
  for (const json::Member& member : root.Members()) m->Raw.insert_or_assign(std::string(member.name), std::string(member.value.Raw()));
  parser p(path, *m);
  // Both modes share the document checks above; only the member rules differ.
  ZELK_TRY(installed ? p.runInstalled(root) : p.run(root));
  return m;
}

}  // namespace

Result<ManifestPtr> Parse(std::string_view path, std::string_view bytes) {
  // Converts shared_ptr<Manifest> to the const ManifestPtr.
  return ManifestPtr(ZELK_TRY(parseDocument(path, bytes, false)));
}

Result<ManifestPtr> ReadInstalled(const std::string& path, std::string_view shownAs) {
  // An empty shownAs means messages show the real path.
  if (shownAs.empty()) shownAs = path;
  Result<std::string> bytes = platform::ReadFile(path);
  if (!bytes.ok()) {
    // The cause names the file by its own path; it is shown as asked.
    if (const auto* at = As<platform::PathError>(bytes.error()); at != nullptr && shownAs != path) {
      return Errorf("read %s: %w", shownAs, platform::NewPathError(at->Op, std::string(shownAs), at->Errno));
    }
    return Errorf("read %s: %w", shownAs, bytes.error());
  }
  // shownAs becomes the manifest's Path and the path in every parse message.
  return ManifestPtr(ZELK_TRY(parseDocument(shownAs, *bytes, true)));
}

ApprovalKey SplitApprovalKey(std::string_view key) {
  size_t at = key.find('@', 1);
  if (at == std::string_view::npos) return {key, {}, false};
  return {key.substr(0, at), key.substr(at + 1), true};
}

namespace {

// Whether an allowScripts key covers name at version from origin: the
// same name, and for a registry package the key's range, when it has one,
// holds the version; for another source the key names that source.
bool approvalCovers(std::string_view key, std::string_view name, const Result<semver::Version>& version,
                    std::string_view origin) {
  ApprovalKey parsed = SplitApprovalKey(key);
  if (parsed.Name != name) return false;
  const bool sourceKey = parsed.HasRange && IsSourceApproval(parsed.Range);
  if (!origin.empty()) {
    // A package from another source is matched only by a source key, never by a bare name or a
    // range.
    if (!sourceKey) return false;
    std::string_view named = parsed.Range;
    if (named.starts_with("git")) named = named.substr(0, named.find('#'));
    return named == origin;
  }
  // For a registry package, source keys never match, a bare name matches every version, and a
  // range matches only when both it and the version parse and the range holds.
  if (sourceKey) return false;
  if (!parsed.HasRange) return true;
  Result<semver::Range> range = semver::ParseRange(parsed.Range);
  return range.ok() && version.ok() && range->Satisfies(*version);
}

}  // namespace

bool IsSourceApproval(std::string_view range) {
  for (std::string_view prefix : {"git+", "git://", "file:", "http://", "https://"}) {
    if (range.starts_with(prefix)) return true;
  }
  return false;
}

bool ScriptsAllowed(const Manifest& root, std::string_view name, std::string_view version, std::string_view origin) {
  // Parsed once; an unparsable version satisfies no range, so only bare-name keys can cover it.
  Result<semver::Version> v = semver::ParseVersion(version);
  bool allowed = false;
  for (const auto& [key, value] : root.AllowScripts) {
    if (!approvalCovers(key, name, v, origin)) continue;
    if (!value) return false;
    allowed = true;
  }
  return allowed;
}

bool ScriptsConfined(const Manifest& root, std::string_view name, std::string_view version, std::string_view origin) {
  Result<semver::Version> v = semver::ParseVersion(version);
  // Only UnconfinedScripts is consulted, so a package with no matching entry there counts as
  // confined whether or not it is allowed.
  for (const auto& [key, value] : root.UnconfinedScripts) {
    if (approvalCovers(key, name, v, origin)) return false;
  }
  return true;
}

}  // namespace zelk::manifest
