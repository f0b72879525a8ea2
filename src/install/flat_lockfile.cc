/*
 * Writes and reads the hidden lockfile of a flat install, a JSON file in the layout of npm
 * lockfile version 3. hiddenLockfile walks the flat tree, keys each entry by the path flatPath
 * gives, and fills it from the lock data and from the package.json on disk, copying chosen
 * manifest members in a fixed order. Its dev, optional and peer flags come from flatReach.
 * recordedPackages reads such a file back into a set of name@version strings.
 */
#include <map>
#include <set>

#include "base/format.h"
#include "install/internal/flat.h"
#include "install/internal/state.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace zelk::install {
namespace {

// A JSON file of dir as written (a package's manifest by default); null
// when it cannot be read.
json::Document readManifest(const std::string& dir, std::string_view file = "package.json") {
  // A file that cannot be read or does not parse yields a default Document rather than an error.
  Result<std::string> text = platform::ReadFile(platform::Join(dir, file));
  if (!text.ok()) return json::Document();
  Result<json::Document> doc = json::Parse(std::move(*text));
  return doc.ok() ? std::move(*doc) : json::Document();
}

// The members npm copies from a package's manifest, in its order.
constexpr std::string_view kCopied[] = {"license",  "dependencies", "optionalDependencies", "peerDependencies",
                                        "peerDependenciesMeta"};
constexpr std::string_view kCopiedAfterBin[] = {"engines", "os", "cpu", "funding"};

void copyMember(json::Writer& w, const json::Value& m, std::string_view member) {
  const json::Value* v = m.Get(member);
  // A member that is absent or null is left out.
  if (v == nullptr || v->IsNull()) return;
  w.Key(member);
  w.Write(*v);
}

// "bin" as npm records it: a string names one executable after the
// package's name without its scope.
void writeBin(json::Writer& w, const json::Value& m, std::string_view name) {
  const json::Value* bin = m.Get("bin");
  if (bin == nullptr) return;
  if (bin->IsString()) {
    // A string bin is written in object form under the name without its scope: "@s/tool" with
    // "cli.js" becomes {"tool": "cli.js"}.
    std::string_view plain = name.substr(name.find('/') == std::string_view::npos ? 0 : name.find('/') + 1);
    w.Key("bin").BeginObject();
    w.Key(plain).String(bin->String());
    w.EndObject();
  } else if (bin->IsObject()) {
    w.Key("bin");
    w.Write(*bin);
  }
}

bool hasInstallScript(const json::Value& m) {
  const json::Value* scripts = m.Get("scripts");
  if (scripts == nullptr || !scripts->IsObject()) return false;
  // Having any one of the three install events is enough.
  for (std::string_view event : {"preinstall", "install", "postinstall"}) {
    if (scripts->Get(event) != nullptr) return true;
  }
  return false;
}

// Where npm finds a package: its archive URL, or the source as written.
std::string resolvedOf(const lockfile::Package& pkg, const Options& options) {
  // A registry package with a known registry gets its archive URL; a file source gets a "file:"
  // prefix, and a git source gets "#" plus the commit when one is known.
  if (pkg.Source.empty() && lockfile::IsRegistryPath(pkg.Resolved) && options.RegistryFor) {
    return lockfile::RegistryPathURL(options.RegistryFor(lockfile::RegistryPathName(pkg.Resolved)), pkg.Resolved);
  }
  if (pkg.Source == lockfile::kSourceFile) return "file:" + pkg.Resolved;
  if (pkg.Source == lockfile::kSourceGit) return pkg.Resolved + (pkg.Commit.empty() ? "" : "#" + pkg.Commit);
  return pkg.Resolved;
}

void writeFlags(json::Writer& w, const flatFlags& f) {
  if (f.dev) w.Key("dev").Bool(true);
  if (f.optional) w.Key("optional").Bool(true);
  if (f.devOptional) w.Key("devOptional").Bool(true);
  if (f.peer) w.Key("peer").Bool(true);
}

}  // namespace

Result<std::string> hiddenLockfile(const installState& s) {
  const flatTree& tree = s.flat;
  const std::vector<flatFlags> flags = flatReach(tree);
  // path -> node; a workspace's own entry is its importer node.
  std::map<std::string, size_t> entries;
  for (size_t n = 0; n < tree.nodes.size(); ++n) {
    const flatNode& node = tree.nodes[n];
    // Nodes of failed packages are not recorded.
    if (node.package != kNoPackage && !s.failures[node.package].ok()) continue;
    std::string path = flatPath(tree, s.plan, n);
    // The root importer's path is empty and gets no entry; for a repeated path the first node is
    // kept.
    if (!path.empty()) entries.emplace(std::move(path), n);
  }

  json::WriteOptions options;
  options.indent = true;
  json::Writer w(options);
  w.BeginObject();
  const manifest::Manifest& root = *s.projectManifest;
  // Without a manifest name, the base name of the project directory is used.
  w.Key("name").String(root.Name.empty() ? platform::Base(s.root) : root.Name);
  if (root.Version) w.Key("version").String(root.Version->String());
  w.Key("lockfileVersion").Int(3);
  w.Key("requires").Bool(true);
  w.Key("packages").BeginObject();
  // The map yields entries sorted by path.
  for (const auto& [path, n] : entries) {
    const flatNode& node = tree.nodes[n];
    w.Key(path).BeginObject();
    if (node.importer != kNoPackage) {
      // A workspace's own directory.
      json::Document doc = readManifest(lockfile::ImporterDir(s.root, path));
      const json::Value& m = doc.Root();
      for (std::string_view member : {"name", "version"}) copyMember(w, m, member);
      writeFlags(w, flags[n]);
      for (std::string_view member : kCopied) copyMember(w, m, member);
      copyMember(w, m, "devDependencies");
      writeBin(w, m, m.Get("name") != nullptr ? m.Get("name")->String() : std::string_view());
      for (std::string_view member : kCopiedAfterBin) copyMember(w, m, member);
    } else if (node.package == kNoPackage) {
      w.Key("resolved").String(linkedDirectory(node.resolution));
      w.Key("link").Bool(true);
    } else {
      const lockfile::Package& pkg = *s.plan.packages[node.package].pkg;
      json::Document doc = readManifest(s.nodeDir(n));
      const json::Value& m = doc.Root();
      // A name is written only when the package is installed under a different name.
      if (pkg.Name != node.name) w.Key("name").String(pkg.Name);
      w.Key("version").String(pkg.Version);
      if (!pkg.Resolved.empty()) w.Key("resolved").String(resolvedOf(pkg, s.options));
      if (!pkg.Integrity.empty()) w.Key("integrity").String(pkg.Integrity);
      writeFlags(w, flags[n]);
      if (hasInstallScript(m)) w.Key("hasInstallScript").Bool(true);
      for (std::string_view member : kCopied) copyMember(w, m, member);
      writeBin(w, m, pkg.Name);
      for (std::string_view member : kCopiedAfterBin) copyMember(w, m, member);
    }
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  // The text ends with a newline after the closing brace.
  return w.Take() + "\n";
}

std::set<std::string> recordedPackages(const std::string& nodeModules) {
  std::set<std::string> out;
  json::Document doc = readManifest(nodeModules, kHiddenLockfile);
  const json::Value* packages = doc.Root().Get("packages");
  if (packages == nullptr) return out;
  for (const json::Member& entry : packages->Members()) {
    const json::Value* version = entry.value.Get("version");
    size_t at = entry.name.rfind("node_modules/");
    if (version == nullptr || !version->IsString() || at == std::string_view::npos) continue;
    const json::Value* name = entry.value.Get("name");
    std::string_view installed = entry.name.substr(at + std::string_view("node_modules/").size());
    out.insert(std::string(name != nullptr && name->IsString() ? name->String() : installed) + "@" +
               std::string(version->String()));
  }
  return out;
}

}  // namespace zelk::install
