#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/parallelism.h"
#include "base/result.h"

// The managed node_modules tree of one importer and the steps that replace
// it: a stage is built beside the live tree, swapped in by one rename with
// the old tree kept as a backup, and the backup dropped once every
// importer has been swapped.
namespace zelk::install {

// The live tree of an importer directory D is D/node_modules.
inline constexpr std::string_view kModulesDir = "node_modules";
// The previous live tree during a swap: D/node_modules.zelk-backup.
inline constexpr std::string_view kBackupSuffix = ".zelk-backup";
// Staging bases: D/.zelk-install-<random>, holding the stage node_modules.
inline constexpr std::string_view kBasePrefix = ".zelk-install-";
inline constexpr std::string_view kBasePattern = ".zelk-install-*";
// The list of what an install created at the top of a tree.
inline constexpr std::string_view kMarkerName = ".zelk-managed.json";

std::string backupPath(std::string_view target);

// A marker: the paths it lists, and the digest of what the install that
// wrote it placed (empty when it records none).
struct markerContent {
  std::vector<std::string> paths;
  std::string plan;
};

// The paths a marker lists: a version-1 document with the members
// "version" and "paths", and optionally "plan", and no others.
Result<markerContent> decodeMarkerContent(std::string text);
Result<std::vector<std::string>> decodeMarker(std::string text);
// The marker at the top of tree, read without following a link; nothing
// when there is none or it cannot be read.
std::optional<markerContent> readMarkerContent(const std::string& tree);
// The paths listed by the marker at the top of tree, read without
// following a link; nothing when there is no such marker or it cannot be
// read.
std::optional<std::vector<std::string>> readMarker(const std::string& tree);

// One importer of an install, from staging to commit.
struct stagedImporter {
  std::string target;  // the live tree
  std::string stage;   // the staged tree; cleared once moved into place
  std::string base;    // the staging base; cleared once removed
  bool activated = false;
  bool hadOld = false;  // a previous tree existed and is now the backup
};

// Repairs a swap that a killed install left half done: a lone backup is
// moved back; a backup beside a live tree is removed.
Status recoverDirectory(const std::string& target);

// Fills stage with a copy of the live tree (when there is one) minus every
// path that the previous install recorded in its marker, and minus the
// marker itself. With survivorsOnly the listed paths are not copied in the
// first place; the stage comes out the same.
Status prepareStage(const std::string& target, const std::string& stage, bool survivorsOnly = false);

// Copies a tree without following symbolic links: links are recreated with
// their text, files copied with their permission bits, directories given
// theirs once their content is in place. Entries whose relative path is in
// skip are left out, with everything below them.
Status copyTree(const std::string& source, const std::string& destination, const std::set<std::string>& skip = {});

// Writes the marker listing created (sorted) into stage, with the digest
// of what was placed when there is one.
Status writeMarker(const std::string& stage, const std::set<std::string>& created, std::string_view plan = {});

// Moves the live tree (if any) to the backup and the stage to the live
// tree; reports whether there was a live tree.
Result<bool> activateDirectory(const std::string& target, const std::string& stage);

// Drops the backup of an activated tree, with removalWorkers threads.
Status commitDirectory(const std::string& target, int removalWorkers = Parallelism{}.RemovalWorkers);

// Removes path with all its content: one plain walk for one worker, else
// the fast removal over removalWorkers threads.
Status removeTree(const std::string& path, int removalWorkers);

// Puts the previous tree back for every activated importer, last first:
// the new tree is first moved aside into the importer's staging base (so
// nothing is deleted before the old tree is back), then the backup is
// moved to the live path. Failures are passed over; the result says
// whether every activated importer was restored.
bool rollbackDirectories(std::vector<stagedImporter>& list);

// Creates directory inside root so that every component of it, root
// included, is a real directory: anything else in the way, a link
// included, is replaced by a directory.
Status safeMkdirAll(std::string_view root, std::string_view directory);

// Removes a file; a missing file is not an error.
Status removeFileIfPresent(const std::string& path);

// Removes the staging bases that a killed install left in dir. Only
// called while the project lock is held, so none of them is in use; a
// base that cannot be removed is left for a later install.
void removeStaleBases(const std::string& dir, int removalWorkers = Parallelism{}.RemovalWorkers);

}  // namespace zelk::install
