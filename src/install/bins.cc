/*
 * Creates and removes the executables that a package's manifest lists under bin, each as an entry
 * in the .bin directory of the node_modules that holds the package. createBins reads the manifest,
 * turns bin into a name-to-path map with declared, and checks each name and target. It then writes
 * a symbolic link or a shell script, plus a .cmd script, all reaching the target by a path
 * relative to .bin. removeBins computes the same relative text again and deletes an entry only
 * when its link text or file content equals what createBins would write, so entries another
 * package wrote stay.
 */
#include "install/internal/bins.h"

#include <map>
#include <optional>
#include <vector>

#include "base/format.h"
#include "install/managed.h"
#include "json/parse.h"
#include "manifest/manifest.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "store/paths.h"

namespace zelk::install {
namespace {

using executables = std::map<std::string, std::string>;  // name -> target path

// Builds the result in one left-to-right pass, so replacements never overlap and text already
// replaced is never matched again: replaceAll("it's", "'", "'\\''") gives it'\''s.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, from.size(), from) == 0) {
      out += to;
      i += from.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

Result<manifest::ManifestPtr> readManifest(const std::string& packageDir, manifestRules rules) {
  std::string path = platform::Join(packageDir, "package.json");
  // Project rules use manifest::Read; every other value uses manifest::ReadInstalled.
  return rules == manifestRules::project ? manifest::Read(path) : manifest::ReadInstalled(path);
}

// The executables of the manifest's bin member; nothing when it has none.
// A workspace package's must all be strings; an installed package's values
// that are not are skipped, each described in skipped.
Result<std::optional<executables>> declared(const manifest::Manifest& m, std::string_view installedName,
                                            manifestRules rules, std::vector<std::string>* skipped = nullptr) {
  auto raw = m.Raw.find("bin");
  if (raw == m.Raw.end()) return std::optional<executables>();
  // The member's raw text is parsed on its own, so text that does not parse is handled like a
  // value of the wrong shape.
  Result<json::Document> doc = json::Parse(raw->second);
  const bool strict = rules == manifestRules::project;
  // A bin of the wrong shape is an error under project rules; otherwise one warning is recorded
  // and the whole member counts as declaring nothing.
  auto shape = [&]() -> Result<std::optional<executables>> {
    if (strict) return Errorf("%s: field bin must be a string or string object", m.Path);
    if (skipped != nullptr) skipped->push_back("field bin is not a string or an object of strings");
    return std::optional<executables>();
  };
  if (!doc.ok()) return shape();
  const json::Value& bin = doc->Root();
  executables out;
  if (bin.IsNull() || bin.IsString()) {
    // A single string names one executable after the installed name without its scope:
    // "@scope/tool" gives "tool", and "tool" stays "tool".
    size_t slash = installedName.rfind('/');
    std::string_view name = slash == std::string_view::npos ? installedName : installedName.substr(slash + 1);
    out.emplace(std::string(name), std::string(bin.String()));
    return std::optional<executables>(std::move(out));
  }
  if (!bin.IsObject()) return shape();
  for (const json::Member& member : bin.Members()) {
    if (!member.value.IsString()) {
      // Under project rules one non-string value rejects the whole member; installed packages lose
      // only that entry.
      if (strict) return shape();
      if (skipped != nullptr) skipped->push_back(Sprintf("field %q is not a string", "bin." + std::string(member.name)));
      continue;
    }
    // If a name repeats, the later value replaces the earlier one.
    out.insert_or_assign(std::string(member.name), std::string(member.value.String()));
  }
  return std::optional<executables>(std::move(out));
}

// The longest bin name whose ".cmd" shim still fits in a directory entry.
constexpr size_t kMaxBinName = 255 - 4;

// Rejects every name that would not be a plain entry inside .bin: empty, "." or "..", or any name
// that holds a slash.
bool safeName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The link text of an executable: its target seen from M/.bin through the
// package's place M/<installedName>, so it moves with the tree.
Result<std::string> relativeTarget(const std::string& nodeModules, std::string_view installedName,
                                   std::string_view within) {
  // With nodeModules /p/node_modules, installedName @s/t and within bin/cli.js, through is
  // /p/node_modules/@s/t/bin/cli.js, and the result seen from /p/node_modules/.bin is
  // ../@s/t/bin/cli.js.
  std::string through = platform::Join({nodeModules, installedName, within});
  return platform::Rel(platform::Join(nodeModules, ".bin"), through);
}

}  // namespace

std::string shellShim(std::string_view r) {
  // The script finds its own directory with CDPATH cleared, so cd prints nothing into the captured
  // path, and runs node on the target relative to that directory. The target sits inside single
  // quotes, where each quote becomes '\'' to close, escape and reopen the quoting.
  return "#!/bin/sh\nscript_dir=$(CDPATH= cd -- \"$(dirname -- \"$0\")\" && pwd) || exit 1\nexec node "
         "\"$script_dir\"/'" +
         replaceAll(r, "'", "'\\''") + "' \"$@\"\n";
}

std::string commandShim(std::string_view r) {
  // %~dp0 expands to the script's directory with a trailing backslash. Slashes become backslashes,
  // and each % is doubled so cmd does not read it as a variable.
  return "@ECHO OFF\r\nnode \"%~dp0\\" + replaceAll(replaceAll(r, "/", "\\"), "%", "%%") + "\" %*\r\n";
}

Status writeShellShim(const std::string& path, std::string_view r) {
  ZELK_TRY(platform::WriteFile(path, shellShim(r), 0755));
  // Setting the mode again keeps the result from depending on the umask applied when the file was
  // created.
  return platform::Chmod(path, 0755);
}

Status createBins(const std::string& packageDir, const std::string& nodeModules, std::string_view installedName,
                  std::set<std::string>* created, manifestRules rules, std::set<std::string>* warnings) {
  manifest::ManifestPtr m = ZELK_TRY(readManifest(packageDir, rules));
  std::vector<std::string> skipped;
  std::optional<executables> bins = ZELK_TRY(declared(*m, installedName, rules, &skipped));
  // Warnings go into a set, so the same message from several copies of a package is kept once.
  if (warnings != nullptr) {
    for (const std::string& why : skipped) {
      warnings->insert(Sprintf("package %s@%s %s; skipped", m->Name, m->Version ? m->Version->String() : std::string(), why));
    }
  }
  // A manifest with no bin creates nothing, not even the .bin directory.
  if (!bins) return Ok();
  const std::string binDir = platform::Join(nodeModules, ".bin");
  ZELK_TRY(safeMkdirAll(nodeModules, binDir));
  for (const auto& [name, path] : *bins) {
    // An overlong name is skipped with a warning that shows its first 32 bytes, but an unsafe name
    // fails the whole call.
    if (name.size() > kMaxBinName) {
      // No file system holds the name with ".cmd" after it.
      if (warnings != nullptr) {
        warnings->insert(Sprintf("package %s@%s bin name %q... of %d bytes is too long; skipped", m->Name,
                                 m->Version ? m->Version->String() : std::string(), name.substr(0, 32), name.size()));
      }
      continue;
    }
    if (!safeName(name)) return Errorf("package %s has unsafe bin name %q", installedName, name);
    std::string target = platform::Join(packageDir, path);
    // A path such as ../other/x resolves outside packageDir and is refused.
    if (!store::withinPath(packageDir, target)) {
      return Errorf("package %s bin %q escapes the package", installedName, name);
    }
    Result<platform::FileInfo> info = platform::Stat(target);
    // A workspace's executable may be built only after the install.
    bool unbuilt = !info.ok() && rules == manifestRules::project && platform::IsNotExist(info.error());
    // An installed package's target, and any target that exists, must be a regular file.
    if (!unbuilt && (!info.ok() || !info->IsRegular())) {
      return Errorf("package %s bin %q target is missing", installedName, name);
    }
    std::string link = platform::Join(binDir, name);
    // Clearing the entry first lets Symlink create it, and replaces a link or script another
    // package left under the same name.
    ZELK_TRY(removeFileIfPresent(link));
    std::string within = ZELK_TRY(platform::Rel(packageDir, target));
    std::string r = ZELK_TRY(relativeTarget(nodeModules, installedName, within));
    bool linked = false;
    // A link is used only when the target is executable or not yet built. When Symlink fails, the
    // shell script takes its place, so that failure is not an error.
    if (unbuilt || (info->Mode & 0111) != 0) linked = platform::Symlink(r, link).ok();
    if (!linked) ZELK_TRY(writeShellShim(link, r));
    // The .cmd script is written for every executable, whether or not a link was made.
    std::string cmd = link + ".cmd";
    ZELK_TRY(removeFileIfPresent(cmd));
    ZELK_TRY(platform::WriteFile(cmd, commandShim(r), 0755));
    ZELK_TRY(platform::Chmod(cmd, 0755));
    // Names are recorded relative to nodeModules, two for each executable.
    if (created != nullptr) {
      created->insert(".bin/" + name);
      created->insert(".bin/" + name + ".cmd");
    }
  }
  return Ok();
}

Status removeBins(const std::string& packageDir, const std::string& nodeModules, std::string_view installedName) {
  manifest::ManifestPtr m = ZELK_TRY(readManifest(packageDir, manifestRules::installed));
  std::optional<executables> bins = ZELK_TRY(declared(*m, installedName, manifestRules::installed));
  if (!bins) return Ok();
  const std::string binDir = platform::Join(nodeModules, ".bin");
  ZELK_TRY(safeMkdirAll(nodeModules, binDir));
  for (const auto& [name, path] : *bins) {
    // Names that createBins would skip or refuse are skipped, and a target path that cannot be
    // computed skips its name instead of failing.
    if (!safeName(name) || name.size() > kMaxBinName) continue;
    std::string target = platform::Join(packageDir, path);
    Result<std::string> within = platform::Rel(packageDir, target);
    if (!within.ok()) continue;
    Result<std::string> r = relativeTarget(nodeModules, installedName, *within);
    if (!r.ok()) continue;
    // Only entries that lead into this copy are its own.
    std::string link = platform::Join(binDir, name);
    Result<std::string> text = platform::Readlink(link);
    // A shell script is not a link, so when Readlink fails the entry's content is compared
    // instead.
    if (!text.ok()) text = platform::ReadFile(link);
    if (text.ok() && (*text == *r || *text == shellShim(*r))) (void)platform::Remove(link);
    std::string cmd = link + ".cmd";
    // The .cmd script is removed only when its content is exactly the one this package would
    // produce.
    if (Result<std::string> shim = platform::ReadFile(cmd); shim.ok() && *shim == commandShim(*r)) {
      (void)platform::Remove(cmd);
    }
  }
  return Ok();
}

}  // namespace zelk::install
