#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "install/managed.h"

namespace zelk::install {

// The swap of every importer's node_modules as one transaction. The
// installer stages each importer, fills the stages, and then activates:
// either every importer ends with its new tree, or every importer keeps
// its old one, also across a kill of the process (the journal at the
// project root tells the next install which way to finish). Run it under
// the project lock, after recoverProject.
class transaction {
 public:
  // removalWorkers: the threads that remove previous trees. copyWholeStage:
  // each stage starts as a copy of the whole previous tree, the way the
  // faster copy of only what survives must match. emptyStages: each stage
  // starts empty, and nothing of the previous trees is kept.
  explicit transaction(std::string root, int removalWorkers = Parallelism{}.RemovalWorkers, bool copyWholeStage = false,
                       bool emptyStages = false)
      : root_(std::move(root)),
        removalWorkers_(removalWorkers),
        copyWholeStage_(copyWholeStage),
        emptyStages_(emptyStages) {}
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;
  // Removes every staging base not yet removed, with its content: the
  // stages of a transaction that stopped before activation.
  ~transaction();

  // Stages the importer in dir (an absolute directory inside the root):
  // stale bases of dir are removed, a new base is made, a half-done swap
  // is repaired, and the stage is filled with the preserved part of the
  // live tree. Returns the stage, a node_modules directory to fill.
  Result<std::string> Stage(const Context& ctx, const std::string& dir);

  // Swaps every staged tree in and commits. A failure or cancellation
  // before the commit puts every old tree back.
  Status Activate(const Context& ctx);

  const std::vector<stagedImporter>& Importers() const { return list_; }

 private:
  Status fail(Error err);

  std::string root_;
  int removalWorkers_;
  bool copyWholeStage_;
  bool emptyStages_;
  std::vector<stagedImporter> list_;
};

}  // namespace zelk::install
