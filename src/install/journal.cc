#include "install/journal.h"

#include <set>

#include "base/format.h"
#include "install/managed.h"
#include "json/decode.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "store/paths.h"

namespace zelk::install {
namespace {

std::string journalPath(const std::string& root) { return platform::Join(root, kJournalName); }

// Moves a tree out of the way into a fresh staging base beside it, which
// the stale-base sweep removes afterwards.
Status moveAside(const std::string& target) {
  std::string base = ZELK_TRY(platform::MkdirTemp(platform::Dir(target), kBasePattern));
  return platform::Rename(target, platform::Join(base, kModulesDir));
}

Result<bool> exists(const std::string& path) {
  Result<platform::FileInfo> info = platform::Lstat(path);
  if (info.ok()) return true;
  if (platform::IsNotExist(info.error())) return false;
  return std::move(info).error();
}

Status restore(const journalEntry& entry, const std::string& target) {
  std::string backup = backupPath(target);
  bool hasTarget = ZELK_TRY(exists(target));
  bool hasBackup = ZELK_TRY(exists(backup));
  // A tree that was live before the swap and has no backup was never
  // swapped; any other live tree is a new one.
  if (!hasBackup && entry.hadOld) return Ok();
  if (hasTarget) ZELK_TRY(moveAside(target));
  if (hasBackup) ZELK_TRY(platform::Rename(backup, target));
  return Ok();
}

Status finish(const std::string& target) {
  std::string backup = backupPath(target);
  bool hasTarget = ZELK_TRY(exists(target));
  if (!hasTarget) return platform::Rename(backup, target);
  return platform::RemoveAll(backup);
}

// A journal this program would not have written, or one that names what
// no install of this project swaps: nothing is done, and the user is told
// what to remove.
Error refuseJournal(const std::string& root, const Error& cause) {
  return Errorf("refusing install journal %s: %w; delete it if no zelk install was interrupted", journalPath(root),
                cause);
}

// Whether path is a directory (never a link), or absent.
Result<bool> directoryOrAbsent(const std::string& path) {
  Result<platform::FileInfo> info = platform::Lstat(path);
  if (!info.ok()) {
    if (platform::IsNotExist(info.error())) return false;
    return std::move(info).error();
  }
  if (!info->IsDir()) return Errorf("%s is not a directory", path);
  return true;
}

// Checks that recovery may act on the journal entry: its target is the
// node_modules of one of the importer directories, every component below
// the root is a directory reached without a link, the tree that recovery
// would move aside or drop a backup beside carries the managed marker,
// and the backup is a directory.
Status checkEntry(const std::string& root, const std::set<std::string>& allowed, const journalEntry& entry,
                  bool activating) {
  if (!allowed.contains(entry.target)) {
    return Errorf("target %q is not the node_modules of the project or of one of its workspace packages",
                  entry.target);
  }
  std::string dir = platform::Dir(entry.target);
  if (dir != ".") {
    if (Result<store::dirHandle> opened = store::openBeneath(root, dir); !opened.ok()) {
      return Errorf("target %q is not reached through directories alone: %w", entry.target, opened.error());
    }
  }
  std::string target = platform::Join(root, entry.target);
  bool hasTarget = ZELK_TRY(directoryOrAbsent(target));
  bool hasBackup = ZELK_TRY(directoryOrAbsent(backupPath(target)));
  // Activating moves a live tree aside unless it was never swapped;
  // committing drops the backup beside a live tree. Either way the live
  // tree must be one an install made.
  bool touchesTarget = activating ? hasTarget && (hasBackup || !entry.hadOld) : hasTarget && hasBackup;
  if (touchesTarget && !readMarker(target)) return Errorf("%s carries no zelk managed marker", target);
  return Ok();
}

}  // namespace

Result<journal> decodeJournal(std::string text) {
  json::Document doc = ZELK_TRY(json::ParseStrict(std::move(text)));
  json::Path root;
  ZELK_TRY(json::ExpectObject(doc.Root(), root));
  constexpr std::string_view kFields[] = {"state", "importers"};
  constexpr std::string_view kEntryFields[] = {"target", "hadOld"};
  journal j;
  bool hasState = false;
  bool hasImporters = false;
  for (const json::Member& m : doc.Root().Members()) {
    json::Path at = root.Field(m.name);
    switch (json::MatchFieldExact(kFields, m.name)) {
      case 0:
        if (!m.value.IsString()) return json::TypeError(m.value, "string", at);
        j.state = m.value.String();
        hasState = true;
        break;
      case 1: {
        if (!m.value.IsArray()) return json::TypeError(m.value, "array", at);
        hasImporters = true;
        j.importers.clear();
        size_t index = 0;
        for (const json::Value& item : m.value.Items()) {
          json::Path itemAt = at.Index(index++);
          ZELK_TRY(json::ExpectObject(item, itemAt));
          journalEntry e;
          bool hasTarget = false;
          bool hasOld = false;
          for (const json::Member& field : item.Members()) {
            json::Path fieldAt = itemAt.Field(field.name);
            switch (json::MatchFieldExact(kEntryFields, field.name)) {
              case 0:
                if (!field.value.IsString()) return json::TypeError(field.value, "string", fieldAt);
                e.target = field.value.String();
                hasTarget = true;
                break;
              case 1:
                if (!field.value.IsBool()) return json::TypeError(field.value, "bool", fieldAt);
                e.hadOld = field.value.Bool();
                hasOld = true;
                break;
              default:
                return json::UnknownFieldError(field.name);
            }
          }
          if (!hasTarget || !hasOld) return NewError("journal importer lacks its target or hadOld");
          j.importers.push_back(std::move(e));
        }
        break;
      }
      default:
        return json::UnknownFieldError(m.name);
    }
  }
  if (!hasState || !hasImporters) return NewError("journal lacks its state or importers");
  if (j.state != kJournalActivating && j.state != kJournalCommitting) return Errorf("unknown state %q", j.state);
  return j;
}

Status writeJournal(const std::string& root, const journal& j) {
  json::Writer w(json::WriteOptions{.indent = true});
  w.BeginObject();
  w.Key("state").String(j.state);
  w.Key("importers").BeginArray();
  for (const journalEntry& e : j.importers) {
    w.BeginObject();
    w.Key("target").String(e.target);
    w.Key("hadOld").Bool(e.hadOld);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  std::string text = w.Take();
  text.push_back('\n');
  if (Status written = platform::WriteFileDurable(journalPath(root), text, 0644, kJournalPattern); !written.ok()) {
    return Errorf("write install journal: %w", written.error());
  }
  return Ok();
}

Result<std::optional<journal>> readJournal(const std::string& root) {
  std::string path = journalPath(root);
  Result<std::string> text = platform::ReadFile(path, {.NoFollow = true});
  if (!text.ok()) {
    if (platform::IsNotExist(text.error())) return std::optional<journal>();
    return refuseJournal(root, text.error());
  }
  Result<journal> j = decodeJournal(std::move(*text));
  if (!j.ok()) return refuseJournal(root, j.error());
  return std::optional<journal>(std::move(*j));
}

Status removeJournal(const std::string& root) {
  if (Status removed = removeFileIfPresent(journalPath(root)); !removed.ok()) {
    return Errorf("remove install journal: %w", removed.error());
  }
  (void)platform::SyncDir(root);
  return Ok();
}

Status recoverProject(const std::string& root, const std::vector<std::string>& importers, int removalWorkers) {
  // A journal that was being written when the install was killed.
  if (Result<std::vector<platform::DirEntry>> entries = platform::ReadDir(root); entries.ok()) {
    std::string_view prefix = kJournalPattern.substr(0, kJournalPattern.size() - 1);
    for (const platform::DirEntry& e : *entries) {
      if (e.Name.starts_with(prefix)) (void)platform::Remove(platform::Join(root, e.Name));
    }
  }
  std::optional<journal> j = ZELK_TRY(readJournal(root));
  if (!j) return Ok();
  bool activating = j->state == kJournalActivating;
  // The journal is local state that only an install writes, but it could
  // come with the project's files: every entry is checked before any is
  // acted on.
  std::set<std::string> allowed;
  for (const std::string& dir : importers) {
    Result<std::string> rel = platform::Rel(root, platform::Join(dir, kModulesDir));
    if (rel.ok() && store::withinPath(root, platform::Join(root, *rel))) allowed.insert(*rel);
  }
  for (const journalEntry& entry : j->importers) {
    if (Status checked = checkEntry(root, allowed, entry, activating); !checked.ok()) {
      return refuseJournal(root, checked.error());
    }
  }
  for (const journalEntry& entry : j->importers) {
    std::string target = platform::Join(root, entry.target);
    Status done = activating ? restore(entry, target) : finish(target);
    if (!done.ok()) return Errorf("recover previous %s: %w", target, done.error());
    (void)platform::SyncDir(platform::Dir(target));
  }
  for (const journalEntry& entry : j->importers) removeStaleBases(platform::Dir(platform::Join(root, entry.target)), removalWorkers);
  return removeJournal(root);
}

}  // namespace zelk::install
