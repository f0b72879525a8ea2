/*
 * Keeps one importer's node_modules tree staged, swapped and recovered, and records what an
 * install put in it in a JSON marker (version 1, the created paths, an optional plan). The usual
 * order is: prepareStage copies the live tree into the stage and removes the paths the old marker
 * lists, the caller fills the stage and calls writeMarker, then activateDirectory swaps it in, and
 * commitDirectory or rollbackDirectories finishes. All steps share the backup beside the target
 * (target plus kBackupSuffix) and the staging bases whose names start with kBasePrefix, which
 * removeStaleBases clears later.
 */
#include "install/managed.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/format.h"
#include "json/decode.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "platform/tree.h"
#include "platform/walk.h"
#include "store/paths.h"

namespace zelk::install {
namespace {

// Whether path exists without following a link; other failures of the
// examination are returned.
Result<bool> present(const std::string& path) {
  // Lstat, so a link at path counts as present whether or not its target exists.
  Result<platform::FileInfo> info = platform::Lstat(path);
  if (info.ok()) return true;
  if (platform::IsNotExist(info.error())) return false;
  return std::move(info).error();
}

// The paths a readable version-1 marker of the tree lists; nothing for any
// other marker.
std::vector<std::string> managedPaths(const std::string& tree) {
  std::optional<std::vector<std::string>> paths = readMarker(tree);
  return paths ? std::move(*paths) : std::vector<std::string>();
}

// O_EXCL makes an existing destination an error rather than overwriting it, and the mode is cut to
// 0777. Both files are closed even after a failed copy; the first failure in the order copy, close
// input, close output is returned.
Status copyFile(const std::string& source, const std::string& destination, uint32_t perm) {
  platform::File in = ZELK_TRY(platform::OpenFile(source, O_RDONLY, 0));
  platform::File out = ZELK_TRY(platform::OpenFile(destination, O_WRONLY | O_CREAT | O_EXCL, perm & 0777));
  Status copied = platform::CopyFileData(in.FD(), out.FD(), source);
  Status closedIn = in.Close();
  Status closedOut = out.Close();
  if (!copied.ok()) return copied;
  if (!closedIn.ok()) return closedIn;
  return closedOut;
}

// The paths, relative to the stage, that removing the listed paths from a
// full copy would remove whole: copying them can be left out. Nothing is
// left out when a listed path is the stage itself.
std::set<std::string> skippedPaths(const std::string& stage, const std::vector<std::string>& listed) {
  // Entries that would land outside the stage are ignored. An entry that joins to the stage
  // itself, such as ".", returns an empty set, so the whole tree is copied.
  std::set<std::string> skip;
  for (const std::string& entry : listed) {
    std::string path = platform::Join(stage, entry);
    if (!store::withinPath(stage, path)) continue;
    if (path.size() <= stage.size()) return {};
    // The key is relative to the stage, matching the rel that copyTree builds: stage
    // "/p/b/node_modules" and entry "x/y" give "x/y".
    skip.insert(path.substr(stage.size() + 1));
  }
  return skip;
}

}  // namespace

// Unknown members are rejected, and a missing version stays 0 and is refused. paths and plan may
// be absent, leaving them empty.
Result<markerContent> decodeMarkerContent(std::string text) {
  json::Document doc = ZELK_TRY(json::ParseStrict(std::move(text)));
  json::Path root;
  ZELK_TRY(json::ExpectObject(doc.Root(), root));
  constexpr std::string_view kFields[] = {"version", "paths", "plan"};
  int64_t version = 0;
  markerContent out;
  for (const json::Member& m : doc.Root().Members()) {
    json::Path at = root.Field(m.name);
    switch (json::MatchFieldExact(kFields, m.name)) {
      case 0:
        ZELK_TRY(json::DecodeInt(m.value, version, at));
        break;
      case 1:
        ZELK_TRY(json::DecodeStringArray(m.value, out.paths, at));
        break;
      case 2:
        ZELK_TRY(json::DecodeString(m.value, out.plan, at));
        break;
      default:
        return json::UnknownFieldError(m.name);
    }
  }
  if (version != 1) return Errorf("unsupported managed marker version %d", version);
  return out;
}

Result<std::vector<std::string>> decodeMarker(std::string text) {
  markerContent content = ZELK_TRY(decodeMarkerContent(std::move(text)));
  return std::move(content.paths);
}

std::optional<markerContent> readMarkerContent(const std::string& tree) {
  // Any failure to read or decode yields nothing, so an unreadable marker is treated like no
  // marker.
  Result<std::string> text = platform::ReadFile(platform::Join(tree, kMarkerName), {.NoFollow = true});
  if (!text.ok()) return std::nullopt;
  Result<markerContent> content = decodeMarkerContent(std::move(*text));
  if (!content.ok()) return std::nullopt;
  return std::move(*content);
}

std::optional<std::vector<std::string>> readMarker(const std::string& tree) {
  std::optional<markerContent> content = readMarkerContent(tree);
  if (!content) return std::nullopt;
  return std::move(content->paths);
}

std::string backupPath(std::string_view target) { return std::string(target) + std::string(kBackupSuffix); }

// No backup means nothing to finish. A backup without a live tree means the old tree was moved
// aside and never replaced, so it goes back. With both present the live tree is the new one and
// the backup is dropped.
Status recoverDirectory(const std::string& target) {
  std::string backup = backupPath(target);
  bool hasTarget = ZELK_TRY(present(target));
  bool hasBackup = ZELK_TRY(present(backup));
  if (!hasBackup) return Ok();
  if (!hasTarget) {
    if (Status moved = platform::Rename(backup, target); !moved.ok()) {
      return Errorf("recover previous %s: %w", target, moved.error());
    }
    return Ok();
  }
  return platform::RemoveAll(backup);
}

Status copyTree(const std::string& source, const std::string& destination, const std::set<std::string>& skip) {
  // A trailing slash walks a tree whose root is reached through a link.
  std::string root = source.ends_with('/') ? source : source + "/";
  struct directoryMode {
    std::string path;
    uint32_t mode;
  };
  std::vector<directoryMode> directories;
  // Parents are visited before children, so the directory list is in pre-order; the reverse loop
  // below therefore sets each child's mode before its parent's.
  Status walked = platform::WalkDir(
      root, [&](const std::string& path, const platform::DirEntry* entry, const Error& err) -> Status {
        if (!err.ok()) return err;
        // The source root itself is not copied; the destination already exists.
        if (path.size() <= root.size()) return Ok();
        std::string rel = path.substr(root.size());
        // A skipped directory is pruned whole with SkipDir; a skipped file is just not copied.
        if (!skip.empty() && skip.contains(rel)) {
          return entry->Type == platform::FileType::Directory ? platform::SkipDir() : Ok();
        }
        std::string to = platform::Join(destination, rel);
        switch (entry->Type) {
          case platform::FileType::Symlink: {
            // The link text is copied unchanged and never resolved, so relative links keep
            // pointing where they did.
            std::string text = ZELK_TRY(platform::Readlink(path));
            ZELK_TRY(platform::MkdirAll(platform::Dir(to), 0755));
            return platform::Symlink(text, to);
          }
          case platform::FileType::Directory: {
            platform::FileInfo info = ZELK_TRY(platform::Lstat(path));
            // Created writable; the source's bits are applied once the
            // children are in, so a read-only directory can be copied.
            ZELK_TRY(platform::MkdirAll(to, 0755));
            directories.push_back({to, info.Mode & 0777});
            return Ok();
          }
          case platform::FileType::Regular: {
            platform::FileInfo info = ZELK_TRY(platform::Lstat(path));
            ZELK_TRY(platform::MkdirAll(platform::Dir(to), 0755));
            return copyFile(path, to, info.Mode);
          }
          default:
            return Errorf("unsupported existing node_modules entry %s", path);
        }
      });
  if (!walked.ok()) return walked;
  // Children before parents: a parent without write or search permission
  // must not stop its children's modes from being set.
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) ZELK_TRY(platform::Chmod(it->path, it->mode));
  return Ok();
}

Status prepareStage(const std::string& target, const std::string& stage, bool survivorsOnly) {
  ZELK_TRY(platform::MkdirAll(stage, 0755));
  // Stat follows a link, so a live node_modules that is a link to a directory is copied through
  // it; a missing or non-directory target leaves the stage empty.
  if (Result<platform::FileInfo> info = platform::Stat(target); info.ok() && info->IsDir()) {
    // Read before the copy, as the copy would carry the marker over.
    std::vector<std::string> managed = managedPaths(target);
    // What the removals below would delete whole need not be copied: the
    // removals then meet nothing there, and create and replace the same
    // parent directories as after a full copy.
    std::set<std::string> skip = survivorsOnly ? skippedPaths(stage, managed) : std::set<std::string>();
    if (Status copied = copyTree(target, stage, skip); !copied.ok()) {
      return Errorf("preserve existing node_modules: %w", copied.error());
    }
    // Entries of the old marker that escape the stage are ignored here as well.
    for (const std::string& listed : managed) {
      std::string path = platform::Join(stage, listed);
      if (!store::withinPath(stage, path)) continue;
      // Every parent component is turned into a real directory first, so RemoveAll below works
      // inside the stage and not through a link or over a file in the path.
      if (Status made = safeMkdirAll(stage, platform::Dir(path)); !made.ok()) {
        return Errorf("prepare managed path %q: %w", listed, made.error());
      }
      if (Status removed = platform::RemoveAll(path); !removed.ok()) {
        return Errorf("remove stale managed path %q: %w", listed, removed.error());
      }
    }
  }
  // Done even without a live tree, so a new marker is written only by writeMarker after filling.
  if (Status removed = removeFileIfPresent(platform::Join(stage, kMarkerName)); !removed.ok()) {
    return Errorf("remove previous managed marker: %w", removed.error());
  }
  return Ok();
}

// created is a set, so the paths are written sorted and without duplicates; an empty plan leaves
// the member out, which decodeMarkerContent accepts.
Status writeMarker(const std::string& stage, const std::set<std::string>& created, std::string_view plan) {
  json::Writer w(json::WriteOptions{.indent = true});
  w.BeginObject();
  w.Key("version").Int(1);
  w.Key("paths").BeginArray();
  for (const std::string& path : created) w.String(path);
  w.EndArray();
  if (!plan.empty()) {
    w.Key("plan").String(plan);
  }
  w.EndObject();
  std::string text = w.Take();
  text.push_back('\n');
  return platform::WriteFile(platform::Join(stage, kMarkerName), text, 0644);
}

// A leftover backup would make the rename of target fail, so it is removed first and its error
// ignored.
Result<bool> activateDirectory(const std::string& target, const std::string& stage) {
  std::string backup = backupPath(target);
  (void)platform::RemoveAll(backup);
  bool hadOld = ZELK_TRY(present(target));
  if (hadOld) {
    if (Status moved = platform::Rename(target, backup); !moved.ok()) {
      return Errorf("stage existing %s: %w", target, moved.error());
    }
  }
  // If the stage cannot be moved in, the old tree is renamed back so the target is not left empty.
  // The returned hadOld tells rollback whether a backup must be restored.
  if (Status moved = platform::Rename(stage, target); !moved.ok()) {
    if (hadOld) (void)platform::Rename(backup, target);
    return Errorf("activate %s: %w", target, moved.error());
  }
  return hadOld;
}

Status removeTree(const std::string& path, int removalWorkers) {
  // One worker or fewer uses the plain recursive removal.
  if (removalWorkers <= 1) return platform::RemoveAll(path);
  return platform::RemoveTree(path, removalWorkers);
}

Status commitDirectory(const std::string& target, int removalWorkers) {
  if (Status removed = removeTree(backupPath(target), removalWorkers); !removed.ok()) {
    return Errorf("remove previous %s: %w", target, removed.error());
  }
  return Ok();
}

// Walks in reverse order of activation. An entry that fails is skipped, keeps activated set so a
// later call can retry it, and makes the result false; the others still go on.
bool rollbackDirectories(std::vector<stagedImporter>& list) {
  bool complete = true;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    stagedImporter& entry = *it;
    if (!entry.activated) continue;
    if (entry.base.empty()) {
      // A staging base is needed to hold the new tree, so one is made beside the target when the
      // entry has none.
      Result<std::string> base = platform::MkdirTemp(platform::Dir(entry.target), kBasePattern);
      if (!base.ok()) {
        complete = false;
        continue;
      }
      entry.base = *base;
    }
    // The new tree goes where its stage was; the base is removed later
    // with everything in it.
    Status aside = platform::Rename(entry.target, platform::Join(entry.base, kModulesDir));
    // A missing target is tolerated: the new tree was already moved out by an earlier attempt.
    if (!aside.ok() && !platform::IsNotExist(aside.error())) {
      complete = false;
      continue;
    }
    if (entry.hadOld && !platform::Rename(backupPath(entry.target), entry.target).ok()) {
      complete = false;
      continue;
    }
    entry.activated = false;
  }
  return complete;
}

// Ensures every component from root down to directory: an absent one is created, a directory is
// kept, and anything else, a file or a link, is removed and replaced by a directory. For root "/s"
// and directory "/s/a/b" it ensures "/s", "/s/a" and "/s/a/b".
Status safeMkdirAll(std::string_view root, std::string_view directory) {
  std::string absRoot = ZELK_TRY(platform::Abs(root));
  std::string absDir = ZELK_TRY(platform::Abs(directory));
  if (!store::withinPath(absRoot, absDir)) return Errorf("directory %s escapes staging root %s", absDir, absRoot);
  std::string rel = ZELK_TRY(platform::Rel(absRoot, absDir));
  std::string path = absRoot;
  auto ensure = [](const std::string& p) -> Status {
    Result<platform::FileInfo> info = platform::Lstat(p);
    if (!info.ok()) {
      if (!platform::IsNotExist(info.error())) return std::move(info).error();
      Status made = platform::Mkdir(p, 0755);
      // EEXIST is accepted when the directory appears between the Lstat and the Mkdir.
      if (!made.ok() && !platform::IsExist(made.error())) return made;
      return Ok();
    }
    if (info->IsDir()) return Ok();
    ZELK_TRY(platform::Remove(p));
    return platform::Mkdir(p, 0755);
  };
  ZELK_TRY(ensure(path));
  if (rel == ".") return Ok();
  size_t start = 0;
  // For rel "a/b" (size 3), start goes 0, 2, then 4, ending the loop after "/s/a/b".
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    path += "/" + rel.substr(start, end - start);
    start = end + 1;
    ZELK_TRY(ensure(path));
  }
  return Ok();
}

Status removeFileIfPresent(const std::string& path) {
  Status removed = platform::Remove(path);
  // A missing file counts as removed.
  if (!removed.ok() && !platform::IsNotExist(removed.error())) return removed;
  return Ok();
}

void removeStaleBases(const std::string& dir, int removalWorkers) {
  Result<std::vector<platform::DirEntry>> entries = platform::ReadDir(dir);
  // An unreadable directory is skipped, and removal errors are ignored; the next sweep retries.
  if (!entries.ok()) return;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.Name.starts_with(kBasePrefix)) (void)removeTree(platform::Join(dir, entry.Name), removalWorkers);
  }
}

}  // namespace zelk::install
