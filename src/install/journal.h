#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/parallelism.h"
#include "base/result.h"

// The install journal: a small file at the project root that exists only
// while live trees are being swapped, so that a killed install is finished
// or undone as a whole, never leaving some importers new and others old.
namespace zelk::install {

inline constexpr std::string_view kJournalName = ".zelk-install.journal";
inline constexpr std::string_view kJournalPattern = ".zelk-journal-*";
// Trees are being swapped: recovery puts every old tree back.
inline constexpr std::string_view kJournalActivating = "activating";
// Every new tree is live: recovery drops the backups.
inline constexpr std::string_view kJournalCommitting = "committing";

struct journalEntry {
  std::string target;  // the importer's live tree, relative to the project root
  bool hadOld = false;  // a live tree existed before the swap
};

struct journal {
  std::string state;
  std::vector<journalEntry> importers;
};

// Replaces the journal durably (written, flushed, renamed, directory flushed).
Status writeJournal(const std::string& root, const journal& j);
// A journal's text, strictly: exactly the members written, a known state.
Result<journal> decodeJournal(std::string text);
// The journal, or nothing when there is none; a journal that cannot be
// used is an error that tells the user to delete it.
Result<std::optional<journal>> readJournal(const std::string& root);
Status removeJournal(const std::string& root);

// Finishes or undoes the swap that a killed install left, as its journal
// says, removes the staging bases it left beside those trees, and then the
// journal. Without a journal nothing is done. The journal may only name
// the node_modules of the importer directories (absolute; the root and
// its workspace packages), reached without a link, and only trees that
// carry the managed marker are moved aside or have their backup dropped;
// any other journal is refused whole and nothing is touched. Run under
// the project lock, before anything else of an install.
Status recoverProject(const std::string& root, const std::vector<std::string>& importers,
                      int removalWorkers = Parallelism{}.RemovalWorkers);

}  // namespace zelk::install
