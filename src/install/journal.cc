#include "install/journal.h"

#include "base/format.h"
#include "install/managed.h"
#include "install/paths.h"
#include "json/decode.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "platform/temp.h"

namespace zelk::install {
namespace {

std::string journalPath(const std::string& root) { return platform::Join(root, kJournalName); }

Result<journal> decodeJournal(std::string text) {
  json::Document doc = ZELK_TRY(json::ParseStrict(std::move(text)));
  json::Path root;
  ZELK_TRY(json::ExpectObject(doc.Root(), root));
  journal j;
  const json::Value* state = doc.Root().Get("state");
  const json::Value* importers = doc.Root().Get("importers");
  if (state == nullptr || importers == nullptr || !importers->IsArray()) {
    return NewError("journal lacks its state or importers");
  }
  ZELK_TRY(json::DecodeString(*state, j.state, root.Field("state")));
  for (const json::Value& item : importers->Items()) {
    journalEntry e;
    const json::Value* target = item.Get("target");
    const json::Value* hadOld = item.Get("hadOld");
    if (target == nullptr || hadOld == nullptr) return NewError("journal importer lacks its target or hadOld");
    ZELK_TRY(json::DecodeString(*target, e.target, root.Field("target")));
    ZELK_TRY(json::DecodeBool(*hadOld, e.hadOld, root.Field("hadOld")));
    j.importers.push_back(std::move(e));
  }
  return j;
}

// Moves a tree out of the way into a fresh staging base beside it, which
// the stale-base sweep removes afterwards.
Status moveAside(const std::string& target) {
  std::string base = ZELK_TRY(platform::MkdirTemp(platform::Dir(target), kBasePattern));
  return platform::Rename(target, platform::Join(base, kModulesDir));
}

Result<bool> exists(const std::string& path) {
  Result<platform::FileInfo> info = platform::Lstat(path);
  if (info) return true;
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

}  // namespace

Status writeJournal(const std::string& root, const journal& j) {
  json::Writer w(json::WriteOptions{.indent = true});
  w.BeginObject();
  w.Key("state");
  w.String(j.state);
  w.Key("importers");
  w.BeginArray();
  for (const journalEntry& e : j.importers) {
    w.BeginObject();
    w.Key("target");
    w.String(e.target);
    w.Key("hadOld");
    w.Bool(e.hadOld);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  std::string text = w.Take();
  text.push_back('\n');
  if (Status written = platform::WriteFileDurable(journalPath(root), text, 0644, kJournalPattern); !written) {
    return Errorf("write install journal: %w", written.error());
  }
  return Ok();
}

Result<std::optional<journal>> readJournal(const std::string& root) {
  std::string path = journalPath(root);
  Result<std::string> text = platform::ReadFile(path);
  if (!text) {
    if (platform::IsNotExist(text.error())) return std::optional<journal>();
    return Errorf("read install journal: %w", text.error());
  }
  Result<journal> j = decodeJournal(std::move(*text));
  if (!j) return Errorf("read install journal %s: %w", path, j.error());
  return std::optional<journal>(std::move(*j));
}

Status removeJournal(const std::string& root) {
  if (Status removed = removeFileIfPresent(journalPath(root)); !removed) {
    return Errorf("remove install journal: %w", removed.error());
  }
  (void)platform::SyncDir(root);
  return Ok();
}

Status recoverProject(const std::string& root) {
  // A journal that was being written when the install was killed.
  if (Result<std::vector<platform::DirEntry>> entries = platform::ReadDir(root)) {
    std::string_view prefix = kJournalPattern.substr(0, kJournalPattern.size() - 1);
    for (const platform::DirEntry& e : *entries) {
      if (e.Name.starts_with(prefix)) (void)platform::Remove(platform::Join(root, e.Name));
    }
  }
  std::optional<journal> j = ZELK_TRY(readJournal(root));
  if (!j) return Ok();
  bool activating = j->state == kJournalActivating;
  if (!activating && j->state != kJournalCommitting) {
    return Errorf("read install journal %s: unknown state %q", journalPath(root), j->state);
  }
  for (const journalEntry& entry : j->importers) {
    std::string target = platform::Join(root, entry.target);
    // The journal is this program's own file, but a path leading out of
    // the project is never acted on.
    if (!withinPath(root, target) || target == root) continue;
    Status done = activating ? restore(entry, target) : finish(target);
    if (!done) return Errorf("recover previous %s: %w", target, done.error());
    (void)platform::SyncDir(platform::Dir(target));
  }
  for (const journalEntry& entry : j->importers) {
    std::string target = platform::Join(root, entry.target);
    if (withinPath(root, target) && target != root) removeStaleBases(platform::Dir(target));
  }
  return removeJournal(root);
}

}  // namespace zelk::install
