#include "install/internal/transaction.h"

#include "base/format.h"
#include "install/journal.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"

namespace zelk::install {

transaction::~transaction() {
  for (stagedImporter& entry : list_) {
    if (!entry.base.empty()) (void)removeTree(entry.base, removalWorkers_);
  }
}

Result<std::string> transaction::Stage(const Context& ctx, const std::string& dir) {
  if (ctx.Done()) return ctx.Err();
  // A file in the tree's place (or a link to one) is the user's: replacing
  // the tree would delete it.
  std::string target = platform::Join(dir, kModulesDir);
  if (Result<platform::FileInfo> info = platform::Stat(target); info.ok() && !info->IsDir()) {
    return Errorf("%s is not a directory; move it away to install", target);
  }
  removeStaleBases(dir, removalWorkers_);
  std::string base = ZELK_TRY(platform::MkdirTemp(dir, kBasePattern));
  stagedImporter& entry = list_.emplace_back();
  entry.base = base;
  entry.stage = platform::Join(base, kModulesDir);
  entry.target = target;
  ZELK_TRY(recoverDirectory(entry.target));
  if (emptyStages_) {
    ZELK_TRY(platform::MkdirAll(entry.stage, 0755));
  } else {
    ZELK_TRY(prepareStage(entry.target, entry.stage, !copyWholeStage_));
  }
  return entry.stage;
}

Status transaction::fail(Error err) {
  // The journal stays when an old tree could not be put back, so that the
  // next install finishes the restore before anything else.
  if (rollbackDirectories(list_)) (void)removeJournal(root_);
  return err;
}

Status transaction::Activate(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  journal j{std::string(kJournalActivating), {}};
  for (const stagedImporter& entry : list_) {
    Result<platform::FileInfo> info = platform::Lstat(entry.target);
    if (!info.ok() && !platform::IsNotExist(info.error())) return std::move(info).error();
    std::string rel = ZELK_TRY(platform::Rel(root_, entry.target));
    j.importers.push_back({std::move(rel), info.ok()});
  }
  ZELK_TRY(writeJournal(root_, j));

  for (stagedImporter& entry : list_) {
    if (ctx.Done()) return fail(ctx.Err());
    Result<bool> hadOld = activateDirectory(entry.target, entry.stage);
    if (!hadOld.ok()) return fail(std::move(hadOld).error());
    entry.activated = true;
    entry.hadOld = *hadOld;
    entry.stage.clear();
  }
  if (ctx.Done()) return fail(ctx.Err());
  // The swaps reach the disk before the journal says they are done.
  for (const stagedImporter& entry : list_) {
    if (Status synced = platform::SyncDir(platform::Dir(entry.target)); !synced.ok()) return fail(synced.error());
  }
  j.state = kJournalCommitting;
  if (Status written = writeJournal(root_, j); !written.ok()) return fail(written.error());

  for (stagedImporter& entry : list_) {
    ZELK_TRY(commitDirectory(entry.target, removalWorkers_));
    if (Status removed = platform::Remove(entry.base); !removed.ok() && !platform::IsNotExist(removed.error())) {
      return Errorf("remove install staging directory: %w", removed.error());
    }
    entry.base.clear();
  }
  return removeJournal(root_);
}

}  // namespace zelk::install
