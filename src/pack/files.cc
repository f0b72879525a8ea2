/*
 * Chooses which files of a package directory go into its archive and returns each file's relative
 * path, contents and mode, sorted by path. collectFiles reads the manifest's files allow-list and
 * the paths that main and bin name, then walks the source tree. For each path, hard exclusions are
 * checked first, then forced names, then the allow-list, then ignoreRules, which layers outer
 * workspace ignore files, the root's ignore file and each subdirectory's ignore file, with the
 * last match winning. After the walk it checks that every mandatory path was found, and if no
 * top-level licence was packed it copies one from the package or workspace root directory.
 */
#include "pack/internal/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "base/unicode.h"
#include "json/parse.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/walk.h"
#include "workspace/glob.h"
#include "workspace/workspace.h"

namespace zelk::pack {
namespace {

// Every packed file gets one of these two modes; the shown code never copies a mode from disk.
constexpr int64_t kMode = 0644;
constexpr int64_t kExecutableMode = 0755;
// The largest file the size field of a tar header can describe.
constexpr int64_t kMaxFileSize = (int64_t{1} << 33) - 1;

// Segments that exclude a path wherever they appear, whether as a directory or as a file name.
constexpr std::array<std::string_view, 5> kExcludedSegments = {".git", ".svn", ".hg", "CVS", "node_modules"};
// Names that exclude a path only as the last segment of a file, never as a directory.
constexpr std::array<std::string_view, 7> kExcludedFiles = {
    ".npmrc", "zelk.lock", ".gitignore", ".npmignore", "config.gypi", ".lock-wscript", "package-lock.json"};

// Upper-cases ASCII only; other bytes are kept, so a non-ASCII name can never equal one of the
// words.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A name that is one of the words alone, or the word, "." and an
// extension, in any letter case.
bool namedFile(std::string_view name, std::initializer_list<std::string_view> words) {
  std::string u = upper(name);
  for (std::string_view w : words) {
    if (u == w) return true;
    // At least one character must follow the dot: README.md passes, while README. and LICENSE_KEY
    // do not.
    if (u.size() > w.size() + 1 && u.starts_with(w) && u[w.size()] == '.') return true;
  }
  return false;
}

bool licenseName(std::string_view name) { return namedFile(name, {"LICENSE", "LICENCE", "COPYING"}); }

bool hasLicense(const std::vector<archiveFile>& files) {
  return std::any_of(files.begin(), files.end(), [](const archiveFile& f) {
    // Only a top-level file counts; a licence in a subdirectory does not stop inheritance.
    return f.path.find('/') == std::string::npos && licenseName(f.path);
  });
}

// Makes a manifest path comparable with walk paths: ./lib/../../x.js becomes ../x.js, which
// collectFiles then rejects as outside the package, and a leading / is dropped.
std::string cleanManifestPath(std::string_view text) {
  if (text.starts_with("./")) text.remove_prefix(2);
  std::string cleaned = platform::Clean(text);
  if (cleaned.starts_with('/')) cleaned.erase(0, 1);
  return cleaned;
}

// The patterns of a file: trimmed lines, blanks and comments dropped. A
// missing file gives nullopt.
Result<std::optional<std::vector<std::string>>> readPatternFile(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text.ok()) {
    // A missing file gives an empty optional rather than an empty list, so an empty .npmignore
    // still blocks the .gitignore fallback.
    if (platform::IsNotExist(text.error())) return std::optional<std::vector<std::string>>();
    return text.error();
  }
  std::vector<std::string> patterns;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // Lines are trimmed before the comment test, so an indented # line is dropped too.
    std::string_view line = TrimASCIISpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line[0] != '#') patterns.emplace_back(line);
  }
  return std::optional<std::vector<std::string>>(std::move(patterns));
}

// A directory's .npmignore, or else (when gitFallback) its .gitignore.
Result<std::vector<std::string>> readIgnorePatterns(const std::string& dir, bool gitFallback) {
  auto npm = ZELK_TRY(readPatternFile(platform::Join(dir, ".npmignore")));
  // Any .npmignore, even an empty one, replaces .gitignore.
  if (npm) return std::move(*npm);
  // Under a files allow-list, only .npmignore files count.
  if (!gitFallback) return std::vector<std::string>();
  auto git = ZELK_TRY(readPatternFile(platform::Join(dir, ".gitignore")));
  return git ? std::move(*git) : std::vector<std::string>();
}

// Reads path whole when it is a regular file, without following a link.
Result<std::string> readRegular(const std::string& path) {
  // NoFollow makes a symbolic link fail with ELOOP instead of reading its target; Limit is the tar
  // size field's ceiling, 2^33-1, eleven octal sevens.
  auto data = platform::ReadFile(path, {.Limit = kMaxFileSize, .NoFollow = true});
  if (data.ok()) return data;
  // Each known failure gets its own message; any other error passes through unchanged.
  if (platform::ErrnoOf(data.error()) == ELOOP) return Errorf("cannot pack symbolic link %s", path);
  if (platform::IsNotRegularFile(data.error())) return Errorf("cannot pack special file %s", path);
  if (platform::IsFileTooLarge(data.error())) return Errorf("file %s is too large to pack", path);
  return data.error();
}

// The licence file of a directory that a package without one inherits:
// the first real licence name in byte order, which must be a regular file.
Result<std::string> rootLicense(const std::string& dir) {
  std::vector<platform::DirEntry> entries = ZELK_TRY(platform::ReadDir(dir));
  std::vector<std::string> found;
  for (const platform::DirEntry& e : entries) {
    // Directories are skipped, but every other licence-named entry must be a regular file, so one
    // bad candidate fails the lookup even when another would sort first.
    if (e.IsDir() || !licenseName(e.Name)) continue;
    std::string path = platform::Join(dir, e.Name);
    auto info = platform::Lstat(path);
    if (!info.ok()) return Errorf("inspect inherited license %s: %w", path, info.error());
    if (info->IsSymlink()) return Errorf("inherited license %s must not be a symbolic link", path);
    if (!info->IsRegular()) return Errorf("inherited license %s is not a regular file", path);
    found.push_back(std::move(path));
  }
  // Sorting makes the choice independent of ReadDir order; LICENSE sorts before LICENSE.txt.
  std::sort(found.begin(), found.end());
  // An empty string means the directory has no licence.
  return found.empty() ? std::string() : found.front();
}

bool sameDirectory(const std::string& a, const std::string& b) {
  auto x = platform::Abs(a);
  auto y = platform::Abs(b);
  // Compares the absolute path strings; if either cannot be made absolute, the two count as
  // different.
  return x.ok() && y.ok() && *x == *y;
}

// The file that node loads for main: the path itself, with .js, .json or
// .node appended, or index.js, index.json or index.node inside it.
std::string resolveMain(const std::string& sourceDir, const std::string& main) {
  // Paths that leave the package are returned as given, so the check after the walk reports them
  // as outside.
  if (main == ".." || main.starts_with("../")) return main;
  const std::string candidates[] = {main,
                                    main + ".js",
                                    main + ".json",
                                    main + ".node",
                                    platform::Join(main, "index.js"),
                                    platform::Join(main, "index.json"),
                                    platform::Join(main, "index.node")};
  for (const std::string& c : candidates) {
    auto info = platform::Lstat(platform::Join(sourceDir, c));
    // The first candidate that exists and is not a directory wins: main lib with only
    // lib/index.json gives lib/index.json. If nothing is found, main is returned unchanged and
    // later fails as missing.
    if (info.ok() && !info->IsDir()) return c;
  }
  return main;
}

// Decides which walked files are ignored, reading each directory's ignore
// file once.
class ignoreRules {
 public:
  // With allowList, subdirectories are searched for .npmignore only, without the .gitignore
  // fallback.
  ignoreRules(std::string sourceDir, bool allowList) : sourceDir_(std::move(sourceDir)), allowList_(allowList) {}

  // Directories above the source directory whose ignore files apply too,
  // outermost first, each with the source directory's path relative to it.
  void addOuter(std::string dir, std::string prefix, std::vector<std::string> patterns) {
    outer_.push_back({std::move(dir), std::move(prefix), std::move(patterns)});
  }
  void setRoot(std::vector<std::string> patterns) { root_ = std::move(patterns); }

  // Layers apply in order: outer directories, the root's patterns, then each subdirectory from
  // shallow to deep, each starting from the decision so far. For sub/x.js the root's patterns see
  // sub/x.js and sub's patterns see x.js.
  Result<bool> ignored(const std::string& path) {
    bool decision = false;
    // Outer patterns see the path from their own directory: for a member at packages/a, the
    // workspace root sees packages/a/build/x.js, so an anchored /build there does not match.
    for (const outerDir& o : outer_) decision = applyPatterns(o.patterns, o.prefix + "/" + path, decision);
    decision = applyPatterns(root_, path, decision);
    // Only proper parent directories are visited, because the last segment is the file itself.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      std::string dir = path.substr(0, slash);
      auto cached = cache_.find(dir);
      if (cached == cache_.end()) {
        // Each directory's ignore file is read once and cached by its relative path, as an empty
        // list when it has none.
        auto patterns = readIgnorePatterns(platform::Join(sourceDir_, dir), !allowList_);
        if (!patterns.ok()) return patterns.error();
        cached = cache_.emplace(dir, std::move(*patterns)).first;
      }
      decision = applyPatterns(cached->second, std::string_view(path).substr(slash + 1), decision);
    }
    return decision;
  }

 private:
  struct outerDir {
    std::string dir;
    std::string prefix;
    std::vector<std::string> patterns;
  };
  std::string sourceDir_;
  bool allowList_;
  std::vector<outerDir> outer_;
  std::vector<std::string> root_;
  // The patterns of each subdirectory read so far, keyed by path relative to the source.
  std::map<std::string, std::vector<std::string>> cache_;
};

}  // namespace

// An absent field gives present false. A present but empty field, such as files: [], still turns
// on the allow-list, which then matches nothing except forced files.
Result<stringArray> stringArrayField(const manifest::Manifest& m, std::string_view name) {
  stringArray out;
  auto raw = m.Raw.find(name);
  if (raw == m.Raw.end()) return out;
  out.present = true;
  auto doc = json::Parse(raw->second);
  bool ok = doc.ok() && doc->Root().IsArray();
  if (ok) {
    // Every item is type-checked before any is used, so one non-string fails the whole field.
    for (const json::Value& item : doc->Root().Items()) ok = ok && item.IsString();
  }
  if (!ok) return Errorf("%s: field %q must be an array of strings", m.Path, name);
  size_t i = 0;
  for (const json::Value& item : doc->Root().Items()) {
    // The index is zero-based: ["a",""] fails at index 1.
    if (item.String().empty()) return Errorf("%s: field %q contains an empty pattern at index %d", m.Path, name, i);
    out.items.emplace_back(item.String());
    ++i;
  }
  return out;
}

Result<mandatorySet> mandatoryPaths(const manifest::Manifest& m, std::string_view packedManifest) {
  json::Document doc = ZELK_TRY(json::Parse(packedManifest));
  mandatorySet out;
  // main and bin come from the manifest text that will be packed, not from m.
  if (const json::Value* main = doc.Root().Get("main")) {
    // Published packages say "main": false for "no main"; node ignores it.
    bool none = main->IsNull() || (main->IsBool() && !main->Bool());
    if (!main->IsString() && !none) return Errorf("%s: packed field %q must be a string", m.Path, "main");
    // A non-empty string main is cleaned so it can be compared with walk paths.
    if (!main->String().empty()) out.main = cleanManifestPath(main->String());
  }
  if (const json::Value* bin = doc.Root().Get("bin")) {
    if (bin->IsString()) {
      if (!bin->String().empty()) out.bins.insert(cleanManifestPath(bin->String()));
    } else if (bin->IsObject()) {
      for (const json::Member& target : bin->Members()) {
        // Null targets pass the type check; any other non-string fails the field.
        if (!target.value.IsString() && !target.value.IsNull()) {
          return Errorf("%s: packed field %q must be a string or object of strings", m.Path, "bin");
        }
        if (!target.value.String().empty()) out.bins.insert(cleanManifestPath(target.value.String()));
      }
    } else if (!bin->IsNull()) {
      return Errorf("%s: packed field %q must be a string or object of strings", m.Path, "bin");
    }
  }
  return out;
}

// Runs on every walked entry before any other rule, so excluded paths are never read and mandatory
// names cannot bring them back. Segment rules apply at every level; file-name rules apply only to
// the last segment.
bool hardExcluded(std::string_view path, bool isDirectory) {
  std::string_view last;
  for (std::string_view segment : workspace::splitSegments(path)) {
    for (std::string_view x : kExcludedSegments) {
      if (segment == x) return true;
    }
    // What an interrupted install leaves beside node_modules.
    if (segment == "node_modules.zelk-backup" || segment.starts_with(".zelk-install-")) return true;
    last = segment;
  }
  // A directory named like an excluded file is still walked: dir.tgz/y.js stays and dir.tgz/x.tgz
  // goes.
  if (isDirectory) return false;
  for (std::string_view x : kExcludedFiles) {
    if (last == x) return true;
  }
  // Matching by prefix covers names such as npm-debug.log.123.
  return last.starts_with("npm-debug.log") || last.ends_with(".orig") || last.ends_with(".tgz");
}

// Top-level README and licence names are forced in past both the allow-list and the ignore rules.
bool mandatoryBase(std::string_view path) {
  return path.find('/') == std::string_view::npos && namedFile(path, {"README", "LICENSE", "LICENCE", "COPYING"});
}

bool patternMatches(std::string_view pattern, std::string_view path) {
  pattern = TrimASCIISpace(pattern);
  if (pattern.starts_with("./")) pattern.remove_prefix(2);
  // A leading "/" ties the pattern to the directory of its file.
  bool anchored = pattern.starts_with('/');
  if (anchored) pattern.remove_prefix(1);
  if (pattern.ends_with('/')) pattern.remove_suffix(1);
  if (pattern.empty()) return false;
  // An unanchored pattern without a slash is tried against each segment, so test matches
  // src/test/x.js.
  if (!anchored && pattern.find('/') == std::string_view::npos) {
    for (std::string_view segment : workspace::splitSegments(path)) {
      auto hit = workspace::MatchSegment(pattern, segment);
      if (hit.ok() && *hit) return true;
    }
  }
  // Otherwise the pattern is matched as a glob against the whole path.
  if (auto hit = workspace::MatchPath(pattern, path); hit.ok() && *hit) return true;
  // A pattern with glob characters gets no literal fallback, so a malformed one such as [ matches
  // nothing.
  if (pattern.find_first_of("*?[") != std::string_view::npos) return false;
  // A literal pattern also covers everything below it: lib/util matches lib/util/x.js but not
  // lib/utility.js.
  return path == pattern || (path.size() > pattern.size() && path.starts_with(pattern) && path[pattern.size()] == '/');
}

// The last matching pattern sets the outcome, and a ! pattern sets it to false: with *.map then
// !keep.map, a.map ends true and keep.map ends false.
bool applyPatterns(const std::vector<std::string>& patterns, std::string_view path, bool initial) {
  bool outcome = initial;
  for (std::string_view p : patterns) {
    bool negated = p.starts_with('!');
    if (negated) p.remove_prefix(1);
    if (patternMatches(p, path)) outcome = !negated;
  }
  return outcome;
}

Result<std::vector<archiveFile>> collectFiles(const std::string& sourceDir, const std::string& packageDir,
                                                    const std::string& rootDir, bool workspace,
                                                    const manifest::Manifest& m, const std::string& packedManifest) {
  const std::string source = platform::Clean(sourceDir);
  stringArray allow = ZELK_TRY(stringArrayField(m, "files"));
  ignoreRules rules(source, allow.present);
  if (!allow.present) {
    // Without an allow-list the root's .npmignore or .gitignore applies; with one, setRoot is
    // never called and the root patterns stay empty.
    rules.setRoot(ZELK_TRY(readIgnorePatterns(source, true)));
    // A workspace member also obeys the ignore files of the directories
    // between it and the root, as the repository's own .gitignore does.
    if (workspace && sameDirectory(source, packageDir)) {
      // Outer ignore files apply only when the source is the package directory itself.
      auto rel = platform::Rel(rootDir, source);
      // Only a directory strictly inside the root has outer directories.
      if (rel.ok() && *rel != "." && *rel != ".." && !rel->starts_with("../")) {
        std::string dir = platform::Clean(rootDir);
        std::string prefix = *rel;
        // For rel packages/a this adds the root with prefix packages/a and packages with prefix a;
        // the member's own directory is not an outer one.
        for (std::string_view segment : workspace::splitSegments(*rel)) {
          rules.addOuter(dir, prefix, ZELK_TRY(readIgnorePatterns(dir, true)));
          dir = platform::Join(dir, segment);
          size_t slash = prefix.find('/');
          prefix = slash == std::string::npos ? std::string() : prefix.substr(slash + 1);
        }
      }
    }
  }
  mandatorySet named = ZELK_TRY(mandatoryPaths(m, packedManifest));
  std::set<std::string> mandatory = named.bins;
  // main is resolved the way node resolves it, then joins the bins as a required path.
  if (!named.main.empty()) mandatory.insert(resolveMain(source, named.main));

  std::vector<archiveFile> files;
  // package.json always holds the packed manifest text; the walk skips the copy on disk.
  files.push_back({"package.json", packedManifest, kMode});
  std::set<std::string> seen = {"package.json"};

  // The number of characters to strip from each walked path: source /tmp/p cuts 7 characters from
  // /tmp/p/a.js, leaving a.js, and a source of / cuts only the slash.
  const size_t cut = source == "/" ? 1 : source.size() + 1;
  Status walked = platform::WalkDir(source, [&](const std::string& path, const platform::DirEntry* entry,
                                                const Error& err) -> Status {
    if (!err.ok()) return err;
    if (path == source) return Ok();
    std::string rel = path.substr(cut);
    // Excluded directories are pruned, so nothing below them is visited.
    if (hardExcluded(rel, entry->IsDir())) return entry->IsDir() ? platform::SkipDir() : Ok();
    if (entry->IsDir() || rel == "package.json") return Ok();
    // Mandatory files bypass both the allow-list and the ignore rules.
    bool include = mandatory.contains(rel) || mandatoryBase(rel);
    // Under an allow-list a file must match it first and then still pass any subdirectory
    // .npmignore files.
    if (!include && (!allow.present || applyPatterns(allow.items, rel, false))) {
      include = !ZELK_TRY(rules.ignored(rel));
    }
    if (!include) return Ok();
    // Links and special files are errors only once they are selected; ignored or excluded ones
    // pass unnoticed.
    if (entry->Type == platform::FileType::Symlink) return Errorf("cannot pack symbolic link %s", path);
    if (entry->Type == platform::FileType::Other) return Errorf("cannot pack special file %s", path);
    if (!unicode::ValidUTF8(rel)) return Errorf("cannot pack file %q: name is not valid UTF-8", path);
    std::string data = ZELK_TRY(readRegular(path));
    // Only bin targets are packed as executable.
    files.push_back({rel, std::move(data), named.bins.contains(rel) ? kExecutableMode : kMode});
    seen.insert(rel);
    return Ok();
  });
  if (!walked.ok()) return Errorf("select package files from %s: %w", source, walked.error());

  // Checked after the walk, because only then is seen complete.
  for (const std::string& path : mandatory) {
    if (path == ".." || path.starts_with("../") || path.starts_with('/')) {
      return Errorf("mandatory package file %q is outside the package", path);
    }
    if (!seen.contains(path)) return Errorf("mandatory package file %q does not exist", path);
  }
  // Tries packageDir and then rootDir, skipping empty entries and the source itself; the first
  // licence found is packed at the top level under its base name.
  if (!hasLicense(files)) {
    for (const std::string& candidate : {packageDir, rootDir}) {
      if (candidate.empty() || sameDirectory(candidate, source)) continue;
      std::string license = ZELK_TRY(rootLicense(candidate));
      if (license.empty()) continue;
      std::string data = ZELK_TRY(readRegular(license));
      files.push_back({platform::Base(license), std::move(data), kMode});
      break;
    }
  }
  // Byte order of the paths, so upper case sorts before lower case and a.js before a/b.js.
  std::sort(files.begin(), files.end(), [](const archiveFile& a, const archiveFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace zelk::pack
