// The install journal is local state, but a repository may carry one: any
// bytes in its place must give an error or a journal that reads back the
// same once written, and recovery from it must never touch anything but
// the importers' managed trees. The project used has a managed tree, a
// file of the user's, and a link to a directory outside with a tree that
// carries the managed marker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "install/journal.h"
#include "install/managed.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"

namespace {

using namespace zelk;

struct scratchProject {
  scratchProject() : base(*platform::MkdirTemp("", "zelk-journal-fuzz-*")) {
    root = base + "/p";
    outside = base + "/outside";
    (void)platform::MkdirAll(root + "/src", 0755);
    (void)platform::MkdirAll(root + "/w", 0755);
    (void)platform::WriteFile(root + "/src/keep", "user file", 0644);
    (void)platform::MkdirAll(outside + "/node_modules", 0755);
    (void)platform::WriteFile(outside + "/node_modules/.zelk-managed.json", "{\"version\": 1, \"paths\": []}", 0644);
    (void)platform::WriteFile(outside + "/sentinel", "untouched", 0644);
    (void)platform::Symlink(outside, root + "/r");
    (void)platform::Symlink("../outside", root + "/w/link");
  }
  ~scratchProject() { (void)platform::RemoveAll(base); }
  std::string base, root, outside;
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

bool holds(const std::string& path, const std::string& text) {
  Result<std::string> got = platform::ReadFile(path);
  return got.ok() && *got == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const scratchProject project;
  std::string text(reinterpret_cast<const char*>(data), size);

  Result<install::journal> decoded = install::decodeJournal(text);
  if (decoded.ok()) {
    check(decoded->state == install::kJournalActivating || decoded->state == install::kJournalCommitting,
          "accepted journal has an unknown state");
    check(install::writeJournal(project.base, *decoded).ok(), "accepted journal does not write");
    Result<std::optional<install::journal>> again = install::readJournal(project.base);
    check(again.ok() && *again && (*again)->state == decoded->state &&
              (*again)->importers.size() == decoded->importers.size(),
          "written journal does not read back");
    for (size_t i = 0; i < decoded->importers.size(); ++i) {
      check((*again)->importers[i].target == decoded->importers[i].target &&
                (*again)->importers[i].hadOld == decoded->importers[i].hadOld,
            "written journal entry differs");
    }
    (void)install::removeJournal(project.base);
  }

  // A managed tree that recovery may legitimately move, made afresh.
  (void)platform::MkdirAll(project.root + "/node_modules", 0755);
  (void)platform::WriteFile(project.root + "/node_modules/.zelk-managed.json", "{\"version\": 1, \"paths\": []}",
                            0644);
  (void)platform::WriteFile(project.root + "/.zelk-install.journal", text, 0644);
  (void)install::recoverProject(project.root, {project.root, project.root + "/w"});
  (void)platform::Remove(project.root + "/.zelk-install.journal");
  check(holds(project.root + "/src/keep", "user file"), "recovery touched a file of the user's");
  check(holds(project.outside + "/sentinel", "untouched"), "recovery touched a file outside the project");
  check(holds(project.outside + "/node_modules/.zelk-managed.json", "{\"version\": 1, \"paths\": []}"),
        "recovery touched a tree outside the project");
  return 0;
}
