/*
 * Reads the dependency choices a previous install made, either from this tool's own lockfile or
 * from a version 2 or 3 package-lock.json, so that resolution can keep them. Each importer, and
 * each package by its name@version descriptor, gets a keptTable that maps a dependency name to the
 * choices recorded for it, with package tables ordered highest version first. pick and pickPeer
 * search those lists through first, which returns the first choice that is not unlocked and
 * matches the registry name, the importer's specifier and the ranges. That choice must also still
 * be published and platform-compatible. A recorded integrity that contradicts the registry is an
 * error rather than a reason to choose afresh, and UnlockAll yields tables that are all empty.
 */
#include "resolve/internal/starting.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "json/parse.h"
#include "lockfile/graph.h"
#include "platform/digest.h"
#include "resolve/platform.h"
#include "semver/version.h"

namespace zelk::resolve {

namespace {

// Duplicates are judged by registry name, version and specifier only, so a second record that
// differs just in integrity is dropped and the first one's integrity is kept.
void addChoice(keptTable& table, const std::string& name, keptChoice choice) {
  auto& list = table.choices[name];
  for (const keptChoice& have : list) {
    if (have.registryName == choice.registryName && have.version == choice.version &&
        have.specifier == choice.specifier) {
      return;
    }
  }
  list.push_back(std::move(choice));
}

// The "algorithm-digest" entries of an integrity text, options dropped; a
// bare 40-digit shasum counts as sha1.
std::map<std::string, std::set<std::string>> integrityDigests(std::string_view text) {
  // Tokens are split on blanks, cut at '?', and split at the first '-'. Empty tokens and tokens
  // with no dash or a leading dash are ignored. Example: "sha512-abc?x sha1-def" gives {sha1:
  // {def}, sha512: {abc}}.
  std::map<std::string, std::set<std::string>> out;
  while (!text.empty()) {
    size_t space = text.find_first_of(" \t\n");
    std::string_view token = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    token = token.substr(0, token.find('?'));
    size_t dash = token.find('-');
    if (dash != std::string_view::npos && dash > 0) {
      out[std::string(token.substr(0, dash))].insert(std::string(token.substr(dash + 1)));
    }
  }
  return out;
}

// Only exactly 40 hex digits, in either case, are accepted. Any other length or character gives
// nothing, so an absent shasum adds no sha1 entry. The 20 bytes are base64-encoded so they compare
// directly with a recorded "sha1-..." digest.
std::optional<std::string> hexToBase64(std::string_view hex) {
  if (hex.size() != 40) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return platform::EncodeBase64(bytes);
}

// Whether a recorded integrity agrees with what the registry publishes:
// every algorithm both name must have a digest in common. Texts that share
// no algorithm (an old sha1 record, a registry that now gives sha512) say
// nothing against each other; the archive is verified against the
// registry's value when it is fetched.
bool integrityAgrees(std::string_view recorded, const distMetadata& dist) {
  // Algorithms that only the record names are skipped at the find below. Within a shared algorithm
  // one common digest is enough: a record of sha512-A and sha512-B agrees with a registry giving
  // sha512-B.
  auto mine = integrityDigests(recorded);
  auto theirs = integrityDigests(dist.Integrity);
  if (auto sha1 = hexToBase64(dist.Shasum)) theirs["sha1"].insert(*sha1);
  for (const auto& [algorithm, digests] : mine) {
    auto other = theirs.find(algorithm);
    if (other == theirs.end()) continue;
    bool common = std::any_of(digests.begin(), digests.end(),
                              [&](const std::string& d) { return other->second.contains(d); });
    if (!common) return false;
  }
  return true;
}

// ---- package-lock.json ----------------------------------------------------------

using json::Value;

// An absent member and one that is not a string both read as empty, so callers treat them the same
// as an empty string.
std::string_view stringMember(const Value& entry, std::string_view name) {
  const Value* v = entry.Get(name);
  return v != nullptr && v->IsString() ? v->String() : std::string_view();
}

// Only a JSON true counts; a string "true", false, or absence give false.
bool flagMember(const Value& entry, std::string_view name) {
  const Value* v = entry.Get(name);
  return v != nullptr && v->IsBool() && v->Bool();
}

// The entries of "packages" by their keys, the last of a repeated key
// winning as Value::Get has it; looked up once per dependency of every
// entry, so a scan of the members each time would be quadratic.
class packageIndex {
 public:
  // The keys are views into the parsed document's member names, so the index must not outlive the
  // Value it was built from.
  explicit packageIndex(const Value& packages) {
    entries_.reserve(packages.Members().size());
    for (const json::Member& m : packages.Members()) entries_.insert_or_assign(m.name, &m.value);
  }
  const Value* Get(std::string_view key) const {
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : found->second;
  }

 private:
  std::unordered_map<std::string_view, const Value*> entries_;
};

// The entry that node finds for name from the package at location: the
// nearest node_modules/name on the way up.
std::pair<std::string, const Value*> nodeLookup(const packageIndex& packages, std::string_view location,
                                                std::string_view name) {
  // Example: from "node_modules/a/node_modules/b", looking for c tries
  // "node_modules/a/node_modules/b/node_modules/c", then "node_modules/a/node_modules/c", then
  // "node_modules/c". It then gives up, and an entry that is not an object is passed over on the
  // way up.
  std::string dir(location);
  for (;;) {
    // An empty dir is the root package, whose own entry has the key "".
    std::string key = (dir.empty() ? std::string() : dir + "/") + "node_modules/" + std::string(name);
    if (const Value* found = packages.Get(key); found != nullptr && found->IsObject()) return {key, found};
    if (dir.empty()) return {{}, nullptr};
    do {
      size_t slash = dir.rfind('/');
      dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
      // A node_modules directory holds packages; node does not look inside
      // node_modules/node_modules.
    } while (dir == "node_modules" || dir.ends_with("/node_modules"));
  }
}

// The registry name a package-lock entry at key was installed as: its own
// "name" for an alias, else the last name in its path.
std::string installedName(std::string_view key, const Value& entry) {
  // 13 is the length of "node_modules/"; "node_modules/@s/x" yields "@s/x", and a key without it
  // is returned whole.
  std::string_view own = stringMember(entry, "name");
  if (!own.empty()) return std::string(own);
  size_t at = key.rfind("node_modules/");
  return std::string(at == std::string_view::npos ? key : key.substr(at + 13));
}

// The choice that the dependency name of the package at location was
// installed as; nothing for a link, a bundled copy or an entry without a
// version.
std::optional<keptChoice> lockedTarget(const packageIndex& packages, std::string_view location,
                                       std::string_view name) {
  auto [key, entry] = nodeLookup(packages, location, name);
  if (entry == nullptr || flagMember(*entry, "link") || flagMember(*entry, "inBundle")) return std::nullopt;
  std::string_view version = stringMember(*entry, "version");
  if (version.empty()) return std::nullopt;
  // The specifier stays unset here; importer callers fill it in from their declaration.
  return keptChoice{{}, installedName(key, *entry), std::string(version), std::string(stringMember(*entry, "integrity"))};
}

// Importers read devDependencies too, while installed copies below do not.
constexpr std::string_view kDependencyMembers[] = {"dependencies", "devDependencies", "optionalDependencies",
                                                   "peerDependencies"};

}  // namespace

// The names are copied into a set, so unlocked can test both a dependency name and a registry
// name.
startingPoint::startingPoint(const Options& options) : options_(&options) {
  unlock_.insert(options.Unlock.begin(), options.Unlock.end());
}

startingPoint startingPoint::fromLockfile(const lockfile::File& previous, const Options& options) {
  startingPoint out(options);
  out.source_ = "lockfile entry";
  // A lockfile that holds one platform keeps its choices too: the others'
  // packages join them.
  if (options.UnlockAll) return out;
  // A dependency whose resolution names no package in the lockfile yields no choice and is
  // resolved afresh.
  const lockfile::Graph graph(previous);
  auto target = [&](const lockfile::Dependency& dep) -> std::optional<keptChoice> {
    const lockfile::Package* pkg = graph.package(dep.Resolution);
    if (pkg == nullptr) return std::nullopt;
    return keptChoice{{}, pkg->Name, pkg->Version, pkg->Integrity};
  };
  for (const auto& [path, imp] : previous.Importers) {
    keptTable& table = out.importers_[path];
    table.importer = true;
    for (const lockfile::Edge& edge : lockfile::Graph::edges(imp, lockfile::kInstalledEdges)) {
      auto choice = target(*edge.dep);
      if (!choice) continue;
      // Only importer choices carry a specifier, because first compares specifiers only in
      // importer tables.
      choice->specifier = edge.dep->Specifier;
      addChoice(table, std::string(edge.name), std::move(*choice));
    }
  }
  for (const auto& [key, pkg] : previous.Packages) {
    // Lockfile entries with different keys but the same name and version share one table, so their
    // choices merge, with duplicates removed by addChoice.
    keptTable& table = out.packages_[lockfile::PackageDescriptor(pkg.Name, pkg.Version)];
    for (const lockfile::Edge& edge : lockfile::Graph::edges(pkg, lockfile::kInstalledEdges)) {
      if (auto choice = target(*edge.dep)) addChoice(table, std::string(edge.name), std::move(*choice));
    }
  }
  out.sortChoices();
  return out;
}

Result<std::optional<startingPoint>> startingPoint::fromPackageLock(std::string_view bytes,
                                                                    const workspace::Project& project,
                                                                    const Options& options) {
  auto doc = json::Parse(bytes);
  if (!doc.ok()) return std::move(doc).error();
  const Value& root = doc->Root();
  const Value* version = root.Get("lockfileVersion");
  const Value* packages = root.Get("packages");
  // A lockfile of another version, or one without a "packages" object, gives no starting point
  // rather than an error; only unparsable JSON is an error.
  if (version == nullptr || (version->Number() != "2" && version->Number() != "3") || packages == nullptr ||
      !packages->IsObject()) {
    return std::optional<startingPoint>();
  }
  startingPoint out(options);
  out.source_ = "package-lock.json entry";
  if (options.UnlockAll) return std::optional<startingPoint>(std::move(out));
  const packageIndex index(*packages);
  // The importers: the root at "" and each workspace package at its path.
  std::vector<std::pair<std::string, std::string>> importers{{std::string(lockfile::kRootImporter), ""}};
  // A workspace package's path serves both as its importer key and as its location in
  // package-lock.json.
  for (const auto& pkg : project.Packages) importers.emplace_back(pkg->Path, pkg->Path);
  for (const auto& [path, location] : importers) {
    const Value* entry = index.Get(location);
    // An importer missing from package-lock.json gets no table, so importer() returns null for it.
    if (entry == nullptr || !entry->IsObject()) continue;
    keptTable& table = out.importers_[path];
    table.importer = true;
    for (std::string_view member : kDependencyMembers) {
      const Value* declared = entry->Get(member);
      if (declared == nullptr) continue;
      for (const json::Member& dep : declared->Members()) {
        if (!dep.value.IsString()) continue;
        // Lookup starts at the importer's own location, so a workspace package's node_modules wins
        // over the root's.
        auto choice = lockedTarget(index, location, dep.name);
        if (!choice) continue;
        choice->specifier = std::string(dep.value.String());
        addChoice(table, std::string(dep.name), std::move(*choice));
      }
    }
  }
  // Every installed copy: its dependencies as node finds them from it.
  for (const json::Member& installed : packages->Members()) {
    std::string_view key = installed.name;
    const Value& entry = installed.value;
    // Only keys under some node_modules are installed copies. The root at "" and workspace package
    // entries are skipped; "packages/a/node_modules/x" is kept.
    if (!entry.IsObject() || !(key.starts_with("node_modules/") || key.find("/node_modules/") != std::string_view::npos)) {
      continue;
    }
    if (flagMember(entry, "link") || flagMember(entry, "inBundle")) continue;
    std::string_view own = stringMember(entry, "version");
    if (own.empty()) continue;
    // Copies of one name@version at different paths share this table. Each may have resolved a
    // dependency differently, and all their choices are kept for the sort to order.
    keptTable& table = out.packages_[lockfile::PackageDescriptor(installedName(key, entry), own)];
    for (std::string_view member : {"dependencies", "optionalDependencies", "peerDependencies"}) {
      const Value* declared = entry.Get(member);
      if (declared == nullptr) continue;
      for (const json::Member& dep : declared->Members()) {
        if (auto choice = lockedTarget(index, key, dep.name)) addChoice(table, std::string(dep.name), std::move(*choice));
      }
    }
  }
  out.sortChoices();
  return std::optional<startingPoint>(std::move(out));
}

// Only package tables are sorted, and the stable sort leaves equal entries in insertion order.
// Importer tables keep their insertion order. Example: 1.2.0, "x", 2.0.0 sort to 2.0.0, 1.2.0,
// "x".
void startingPoint::sortChoices() {
  for (auto& [base, table] : packages_) {
    for (auto& [name, list] : table.choices) {
      // The highest version first; one that does not parse last.
      std::stable_sort(list.begin(), list.end(), [](const keptChoice& a, const keptChoice& b) {
        auto va = semver::ParseVersion(a.version);
        auto vb = semver::ParseVersion(b.version);
        if (!va.ok() || !vb.ok()) return va.ok() && !vb.ok();
        int order = va->Compare(*vb);
        return order != 0 ? order > 0 : a.registryName < b.registryName;
      });
    }
  }
}

const keptTable* startingPoint::importer(std::string_view path) const {
  auto it = importers_.find(path);
  return it == importers_.end() ? nullptr : &it->second;
}

const keptTable* startingPoint::package(std::string_view baseID) const {
  auto it = packages_.find(baseID);
  return it == packages_.end() ? nullptr : &it->second;
}

// Unlocking either the dependency's own name or the registry name it resolves to drops its kept
// choices.
bool startingPoint::unlocked(std::string_view name, std::string_view registryName) const {
  return unlock_.contains(name) || unlock_.contains(registryName);
}

// Choices are tried in list order, so a package table offers its highest acceptable version first,
// and no result means resolve afresh. In an importer table the specifier must match exactly: a
// record under "^1.0.0" is skipped once the manifest says "^1.2.0", even for a version that
// satisfies both.
Result<std::optional<selected>> startingPoint::first(const keptTable* table, std::string_view name,
                                                     const std::string& registryName,
                                                     const specifier::Specifier* specified,
                                                     const std::vector<const semver::Range*>& ranges,
                                                     packument& doc) const {
  if (table == nullptr || unlocked(name, registryName)) return std::optional<selected>();
  auto list = table->choices.find(name);
  if (list == table->choices.end()) return std::optional<selected>();
  for (const keptChoice& choice : list->second) {
    if (choice.registryName != registryName) continue;
    if (table->importer && specified != nullptr && choice.specifier != specified->Raw) continue;
    auto version = semver::ParseVersion(choice.version);
    if (!version.ok()) continue;
    // An empty range list accepts any parsable version.
    if (!std::all_of(ranges.begin(), ranges.end(), [&](const semver::Range* r) { return r->Satisfies(*version); })) {
      continue;
    }
    auto meta = examineKey(registryName, choice.version, doc);
    if (!meta.ok() || !*meta) continue;  // unreadable or no longer published: chosen afresh
    if (!platformPossible(**meta).Compatible) continue;
    // An empty recorded integrity is not checked, and a conflicting one stops resolution instead
    // of trying the next choice.
    if (!choice.integrity.empty() && !integrityAgrees(choice.integrity, (*meta)->Dist)) {
      return Errorf("%s %s: integrity %s differs from the registry's %s", source_,
                    lockfile::PackageDescriptor(registryName, choice.version), choice.integrity,
                    (*meta)->Dist.Integrity);
    }
    return std::optional<selected>(selected{std::move(*version), *meta});
  }
  return std::optional<selected>();
}

Result<std::optional<selected>> startingPoint::pick(const keptTable* table, std::string_view name,
                                                    const std::string& registryName,
                                                    const specifier::Specifier& wanted, packument& doc) const {
  std::vector<const semver::Range*> ranges;
  // A dist-tag keeps what it gave when it was written down.
  if (wanted.Kind != specifier::KindTag) ranges.push_back(&wanted.Range);
  // For a tag no range applies, yet an importer's recorded specifier must still equal the tag
  // text.
  return first(table, name, registryName, &wanted, ranges, doc);
}

Result<std::optional<selected>> startingPoint::pickPeer(const keptTable* table, std::string_view name,
                                                        const std::string& registryName,
                                                        const std::vector<specifier::Specifier>& requests,
                                                        packument& doc) const {
  // Ranges come from every request aimed at registryName: plain requests count when the dependency
  // name is that name, and alias requests when their target is. Tags add none. Example: for react,
  // "^17" and "npm:preact@^10" leave only ^17. Passing no specifier skips the specifier match.
  std::vector<const semver::Range*> ranges;
  for (const specifier::Specifier& wanted : requests) {
    if (wanted.Kind == specifier::KindTag) continue;
    const std::string& target = wanted.Kind == specifier::KindAlias ? wanted.AliasName : std::string(name);
    if (target == registryName) ranges.push_back(&wanted.Range);
  }
  return first(table, name, registryName, nullptr, ranges, doc);
}

}  // namespace zelk::resolve
