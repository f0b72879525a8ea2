#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// The journal, or nothing when there is none.
Result<std::optional<journal>> readJournal(const std::string& root);
Status removeJournal(const std::string& root);

// Finishes or undoes the swap that a killed install left, as its journal
// says, removes the staging bases it left beside those trees, and then the
// journal. Without a journal nothing is done. Run under the project lock,
// before anything else of an install.
Status recoverProject(const std::string& root);

}  // namespace zelk::install
