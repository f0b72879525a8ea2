/*
 * Tests the replacement of node_modules trees: recovery of a half-done swap, staging a copy of the
 * live tree minus what the last marker listed, marker writing and decoding, directory creation
 * inside a root, and, through transaction and recoverProject, the swap of several importers with
 * its rollback, journal recovery and journal refusal, plus the project lock. ManagedTest gives
 * each test a fresh temporary directory and helpers that take paths relative to it.
 * TransactionTest adds three importers and an install helper that stages, fills and activates all
 * of them, so a test chains installs and then inspects the disk. Checks use Lstat and ReadDir, so
 * links are never followed while inspecting.
 */
#include "install/managed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

#include "install/journal.h"
#include "install/lock.h"
#include "install/internal/transaction.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "platform/walk.h"
#include "store/test_support.h"

namespace zelk::install {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ManagedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own temporary directory, held in dir_ for the whole test; root caches its
    // path for the helpers.
    dir_.emplace(*platform::TempDir::Make("", "zelk-managed-test-*"));
    root = dir_->Path();
  }

  std::string path(const std::string& rel) const { return platform::Join(root, rel); }
  void write(const std::string& rel, const std::string& content) const {
    // Parent directories are made first, so a file can be written at any depth;
    // "a/node_modules.zelk-backup/x" creates a and a/node_modules.zelk-backup.
    ASSERT_TRUE(platform::MkdirAll(platform::Dir(path(rel)), 0755).ok());
    ASSERT_TRUE(platform::WriteFile(path(rel), content, 0644).ok());
  }
  std::string read(const std::string& rel) const {
    Result<std::string> text = platform::ReadFile(path(rel));
    // A missing or unreadable file reads as "<missing>", so EXPECT_EQ reports a plain mismatch
    // instead of the test aborting.
    return text.ok() ? *text : "<missing>";
  }
  // Lstat does not follow links: a dangling link counts as existing, and a link to a directory is
  // seen as the link.
  bool exists(const std::string& rel) const { return platform::Lstat(path(rel)).ok(); }

  // The names directly inside dir.
  std::vector<std::string> names(const std::string& rel) const {
    std::vector<std::string> out;
    // A directory that cannot be read gives an empty list, so IsEmpty also matches a missing
    // directory. The ElementsAre checks rely on the order ReadDir gives, written below in byte
    // order such as ".bin", "@scope", "README.txt", "link".
    if (auto entries = platform::ReadDir(path(rel)); entries.ok()) {
      for (const platform::DirEntry& e : *entries) out.push_back(e.Name);
    }
    return out;
  }

  std::optional<platform::TempDir> dir_;
  std::string root;
};

// Walks the four cases of recoverDirectory: backup only, both trees, live tree only, and neither.
TEST_F(ManagedTest, RecoverDirectoryFollowsTheTable) {
  // absent target, present backup: moved back.
  write("a/node_modules.zelk-backup/x", "old");
  // Only the live path is passed; the backup is the live path with kBackupSuffix appended.
  ASSERT_TRUE(recoverDirectory(path("a/node_modules")).ok());
  EXPECT_EQ(read("a/node_modules/x"), "old");
  EXPECT_FALSE(exists("a/node_modules.zelk-backup"));
  // both present: the backup goes.
  write("b/node_modules/x", "new");
  write("b/node_modules.zelk-backup/x", "old");
  // With both present the live tree is kept and the backup removed.
  ASSERT_TRUE(recoverDirectory(path("b/node_modules")).ok());
  EXPECT_EQ(read("b/node_modules/x"), "new");
  EXPECT_FALSE(exists("b/node_modules.zelk-backup"));
  // only the target, or nothing: untouched.
  ASSERT_TRUE(recoverDirectory(path("b/node_modules")).ok());
  // A target with neither tree must not be created, which exists("c") checks below.
  ASSERT_TRUE(recoverDirectory(path("c/node_modules")).ok());
  EXPECT_EQ(read("b/node_modules/x"), "new");
  EXPECT_FALSE(exists("c"));
}

TEST_F(ManagedTest, PrepareStageKeepsUserEntriesAndDropsManagedOnes) {
  write("node_modules/README.txt", "mine");
  write("node_modules/gone/package.json", "{}");
  write("node_modules/@scope/pkg/index.js", "");
  write("node_modules/@scope/other/index.js", "kept");
  write("node_modules/.bin/tool", "");
  ASSERT_TRUE(platform::Symlink("README.txt", path("node_modules/link")).ok());
  // The last two entries name nothing in the tree: "../outside" climbs out and must not reach
  // root/outside, and "missing" must not make the copy fail.
  write("node_modules/.zelk-managed.json",
        R"({"version": 1, "paths": ["gone", "@scope/pkg", ".bin/tool", "../outside", "missing"]})");
  write("outside", "must stay");
  std::string stage = path("base/node_modules");
  ASSERT_TRUE(prepareStage(path("node_modules"), stage).ok());
  // The marker itself is never copied, and parents of removed entries (.bin, @scope) stay even
  // when left empty.
  EXPECT_THAT(names("base/node_modules"), ElementsAre(".bin", "@scope", "README.txt", "link"));
  EXPECT_THAT(names("base/node_modules/@scope"), ElementsAre("other"));
  EXPECT_THAT(names("base/node_modules/.bin"), IsEmpty());
  // The link is recreated with its text rather than resolved to a copy of README.txt.
  EXPECT_EQ(*platform::Readlink(path("base/node_modules/link")), "README.txt");
  EXPECT_EQ(read("outside"), "must stay");
  // The live tree is untouched.
  EXPECT_TRUE(exists("node_modules/gone/package.json"));
  EXPECT_TRUE(exists("node_modules/.zelk-managed.json"));
}

TEST_F(ManagedTest, PrepareStageIgnoresForeignMarkers) {
  for (const char* marker : {R"({"version": 2, "paths": ["a"]})", "not json", R"({"paths": ["a"]})"}) {
    SCOPED_TRACE(marker);
    // Both trees are removed each round so no round sees what an earlier one produced.
    ASSERT_TRUE(platform::RemoveAll(root + "/node_modules").ok());
    ASSERT_TRUE(platform::RemoveAll(root + "/base").ok());
    write("node_modules/a/index.js", "");
    write("node_modules/.zelk-managed.json", marker);
    ASSERT_TRUE(prepareStage(path("node_modules"), path("base/node_modules")).ok());
    // A refused marker removes nothing, so "a" survives; the marker file is still left out of the
    // stage.
    EXPECT_THAT(names("base/node_modules"), ElementsAre("a"));
  }
}

TEST_F(ManagedTest, PrepareStageNeverRemovesThroughALink) {
  write("elsewhere/pkg/index.js", "precious");
  write("node_modules/README", "");
  ASSERT_TRUE(platform::Symlink(path("elsewhere"), path("node_modules/@scope")).ok());
  write("node_modules/.zelk-managed.json", R"({"version": 1, "paths": ["@scope/pkg"]})");
  ASSERT_TRUE(prepareStage(path("node_modules"), path("base/node_modules")).ok());
  EXPECT_EQ(read("elsewhere/pkg/index.js"), "precious");
  // @scope is a link to elsewhere and the marker lists a path through it: elsewhere keeps its file
  // and the stage ends with a real directory at @scope.
  EXPECT_TRUE(platform::Lstat(path("base/node_modules/@scope"))->IsDir());
}

TEST_F(ManagedTest, PrepareStageCopiesReadOnlyDirectoriesAndRefusesFifos) {
  write("node_modules/locked/file.js", "x");
  ASSERT_TRUE(platform::Chmod(path("node_modules/locked"), 0555).ok());
  ASSERT_TRUE(prepareStage(path("node_modules"), path("base/node_modules")).ok());
  EXPECT_EQ(read("base/node_modules/locked/file.js"), "x");
  // The copy gives the directory its mode 0555 only after its content is in place, otherwise
  // file.js could not be written into it.
  EXPECT_EQ(platform::Stat(path("base/node_modules/locked"))->Mode, 0555u);
  // Both trees are made writable again so later removal can reach their content.
  ASSERT_TRUE(platform::Chmod(path("node_modules/locked"), 0755).ok());
  ASSERT_TRUE(platform::Chmod(path("base/node_modules/locked"), 0755).ok());

  // A FIFO is neither file, directory nor link; prepareStage must stop and name the entry, under
  // the "preserve existing node_modules" prefix.
  ASSERT_EQ(::mkfifo(path("node_modules/pipe").c_str(), 0644), 0);
  // A fresh stage under base2, so the stage from the first call does not interfere.
  Status st = prepareStage(path("node_modules"), path("base2/node_modules"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "preserve existing node_modules: unsupported existing node_modules entry " + path("node_modules/pipe"));
}

// Leaving the listed paths out of the copy gives the stage a full copy
// and the removals give, whatever the marker lists.
TEST_F(ManagedTest, PrepareStageCopiesOnlyWhatSurvives) {
  // Markers covering plain removals with missing and climbing paths, nested entries in either
  // order, paths through a link, through a file, with dot segments and into a read-only directory,
  // the tree itself, an empty list, a foreign version and text that is not JSON.
  const char* markers[] = {
      R"({"version": 1, "paths": ["pkg", "@scope/pkg", ".bin/tool", "missing/deep", "../outside"]})",
      R"({"version": 1, "paths": ["pkg/node_modules", "pkg", "pkg/sub"]})",  // nested, parent first or last
      R"({"version": 1, "paths": ["link/pkg", "file/pkg", "./pkg/../@scope", "ro"]})",
      R"({"version": 1, "paths": ["pkg", "."]})",
      R"({"version": 1, "paths": []})",
      R"({"version": 2, "paths": ["pkg"]})",
      "not json",
  };
  for (const char* marker : markers) {
    SCOPED_TRACE(marker);
    // Directories are made writable before removal so the read-only ro left by the previous round
    // can be emptied; the Chmod results are ignored because on the first round nothing exists.
    for (const char* dir : {"node_modules", "full", "survivors"}) {
      (void)platform::Chmod(path(std::string(dir) + "/ro"), 0755);
      (void)platform::Chmod(path(std::string(dir) + "/node_modules/ro"), 0755);
      ASSERT_TRUE(platform::RemoveAll(path(dir)).ok());
    }
    write("node_modules/README.txt", "mine");
    write("node_modules/pkg/index.js", "");
    write("node_modules/pkg/node_modules/dep/index.js", "");
    write("node_modules/@scope/pkg/index.js", "");
    write("node_modules/@scope/other/index.js", "kept");
    write("node_modules/.bin/tool", "");
    write("node_modules/file", "a file where a directory is listed");
    write("node_modules/ro/x", "");
    ASSERT_TRUE(platform::Chmod(path("node_modules/ro"), 0555).ok());
    // link points at root, so "link/pkg" would reach outside the tree if a path were followed
    // through it.
    ASSERT_TRUE(platform::Symlink(root, path("node_modules/link")).ok());
    write("node_modules/.zelk-managed.json", marker);
    // A marker listing the tree itself fails either way.
    bool full = prepareStage(path("node_modules"), path("full/node_modules"), false).ok();
    bool survivors = prepareStage(path("node_modules"), path("survivors/node_modules"), true).ok();
    // Both ways must agree on success and on the resulting tree, and the skipping copy must still
    // give ro its 0555 mode after filling it.
    EXPECT_EQ(full, survivors);
    EXPECT_EQ(store::testing::listTree(path("survivors")), store::testing::listTree(path("full")));
    // An absent entry reads as mode 0, so two absent entries compare equal.
    auto mode = [&](const std::string& rel) {
      auto info = platform::Lstat(path(rel));
      return info.ok() ? info->Mode : 0u;
    };
    EXPECT_EQ(mode("survivors/node_modules/ro"), mode("full/node_modules/ro"));
  }
}

TEST_F(ManagedTest, WriteMarkerListsSortedPaths) {
  ASSERT_TRUE(platform::Mkdir(path("stage"), 0755).ok());
  // A std::set orders its strings bytewise, so the output lists ".bin/b" ('.' is 0x2E), then
  // "@s/a" ('@' is 0x40), then "b" (0x62), with two-space indents and a final newline.
  ASSERT_TRUE(writeMarker(path("stage"), {"b", "@s/a", ".bin/b"}).ok());
  EXPECT_EQ(read("stage/.zelk-managed.json"),
            "{\n  \"version\": 1,\n  \"paths\": [\n    \".bin/b\",\n    \"@s/a\",\n    \"b\"\n  ]\n}\n");
  // With no plan argument no "plan" member is written, and an empty set gives an empty array.
  ASSERT_TRUE(writeMarker(path("stage"), {}).ok());
  EXPECT_EQ(read("stage/.zelk-managed.json"), "{\n  \"version\": 1,\n  \"paths\": []\n}\n");
}

TEST_F(ManagedTest, SafeMkdirAllReplacesWhatIsInTheWay) {
  // root/a is a file where a directory is needed; safeMkdirAll must replace it.
  write("root/a", "a file");
  write("outside/keep", "x");
  // root/l is a link to outside; after safeMkdirAll it is a directory, and outside gains no b.
  ASSERT_TRUE(platform::Symlink(path("outside"), path("root/l")).ok());
  ASSERT_TRUE(safeMkdirAll(path("root"), path("root/a/b")).ok());
  ASSERT_TRUE(safeMkdirAll(path("root"), path("root/l/b")).ok());
  EXPECT_TRUE(platform::Lstat(path("root/a/b"))->IsDir());
  EXPECT_TRUE(platform::Lstat(path("root/l"))->IsDir());
  EXPECT_THAT(names("outside"), ElementsAre("keep"));
  // "root/../x" climbs out of root; the message names the cleaned path x.
  Status st = safeMkdirAll(path("root"), path("root/../x"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "directory " + path("x") + " escapes staging root " + path("root"));
}

// Three importers: the root and two workspace packages.
class TransactionTest : public ManagedTest {
 protected:
  // "." is the project root itself; the other two are workspace packages.
  const std::vector<std::string> importers = {".", "packages/a", "packages/b"};

  void SetUp() override {
    ManagedTest::SetUp();
    // Each workspace package has a package.json, which the names checks below expect to find.
    write("packages/a/package.json", "{}");
    write("packages/b/package.json", "{}");
  }

  // Stages every importer and fills its stage with one package of version.
  Status install(const std::string& version, bool failLast = false) {
    transaction tx(root);
    Context ctx;
    std::vector<std::string> stages;
    for (const std::string& importer : importers) {
      std::string stage = ZELK_TRY(tx.Stage(ctx, platform::Join(root, importer)));
      ZELK_TRY(platform::MkdirAll(stage + "/pkg-" + version, 0755));
      ZELK_TRY(platform::WriteFile(stage + "/pkg-" + version + "/index.js", version, 0644));
      ZELK_TRY(writeMarker(stage, {"pkg-" + version}));
      stages.push_back(stage);
    }
    // A stage that vanished makes its activation fail.
    if (failLast) ZELK_TRY(platform::RemoveAll(stages.back()));
    Status st = tx.Activate(ctx);
    if (!st.ok() && failLast) {
      // Before the transaction ends, every new tree still exists in its base.
      for (size_t i = 0; i + 1 < tx.Importers().size(); ++i) {
        EXPECT_TRUE(platform::Lstat(tx.Importers()[i].base + "/node_modules/pkg-" + version).ok());
      }
    }
    return st;
  }

  // The importer directories as absolute paths, the form recoverProject takes.
  std::vector<std::string> importerDirs() const {
    std::vector<std::string> dirs;
    for (const std::string& importer : importers) dirs.push_back(platform::Join(root, importer));
    return dirs;
  }

  // A completed install leaves the package of version, the user's README, no backup, no staging
  // base and no journal or lock file at the root.
  void expectVersion(const std::string& version) {
    for (const std::string& importer : importers) {
      std::string nm = platform::Join(importer, "node_modules");
      SCOPED_TRACE(nm);
      EXPECT_EQ(read(nm + "/pkg-" + version + "/index.js"), version);
      EXPECT_EQ(read(nm + "/README.txt"), "user file in " + importer);
      EXPECT_FALSE(exists(nm + ".zelk-backup"));
      for (const std::string& name : names(importer)) EXPECT_FALSE(name.starts_with(".zelk-install-")) << name;
    }
    EXPECT_FALSE(exists(".zelk-install.journal"));
    EXPECT_FALSE(exists(".zelk-install.lock"));
  }

  // User files are added after the first install, so no marker lists them and the next install's
  // copy must keep them.
  void addUserFiles() {
    for (const std::string& importer : importers) {
      write(platform::Join(importer, "node_modules/README.txt"), "user file in " + importer);
    }
  }
};

// The marker written by install 1 lists pkg-1, so install 2 drops it while the README survives.
TEST_F(TransactionTest, SwapsEveryImporterAndKeepsUserFiles) {
  ASSERT_TRUE(install("1").ok());
  addUserFiles();
  ASSERT_TRUE(install("2").ok());
  expectVersion("2");
  EXPECT_FALSE(exists("node_modules/pkg-1"));
}

// The error is prefixed with the live path of packages/b, the last importer, and every importer is
// back on version 1.
TEST_F(TransactionTest, AFailedActivationRestoresEveryImporter) {
  ASSERT_TRUE(install("1").ok());
  addUserFiles();
  Status st = install("2", true);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("activate " + path("packages/b/node_modules") + ": "));
  expectVersion("1");
  EXPECT_FALSE(exists("node_modules/pkg-2"));
}

// With no previous tree, the rollback leaves no node_modules anywhere and no journal.
TEST_F(TransactionTest, AFailedFirstInstallLeavesNoTree) {
  ASSERT_FALSE(install("1", true).ok());
  for (const std::string& importer : importers) EXPECT_FALSE(exists(platform::Join(importer, "node_modules")));
  EXPECT_FALSE(exists(".zelk-install.journal"));
}

// Activating with a cancelled context must fail before any swap; the block ends tx before
// expectVersion checks that no staging base is left.
TEST_F(TransactionTest, ACancelledContextChangesNothing) {
  ASSERT_TRUE(install("1").ok());
  addUserFiles();
  {
    transaction tx(root);
    Context ctx;
    for (const std::string& importer : importers) ASSERT_TRUE(tx.Stage(ctx, platform::Join(root, importer)).ok());
    ctx.Cancel();
    Status st = tx.Activate(ctx);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "context canceled");
  }
  expectVersion("1");
}

// The leftover base matches kBasePattern; staging removes it, and expectVersion finds no
// .zelk-install- entry.
TEST_F(TransactionTest, StagingRemovesBasesOfAKilledInstall) {
  ASSERT_TRUE(install("1").ok());
  addUserFiles();
  write("packages/a/.zelk-install-123/node_modules/copy/file", "left by a killed install");
  ASSERT_TRUE(install("2").ok());
  expectVersion("2");
}

// The journal states of an install killed while swapping, as the next
// install finds them.
TEST_F(TransactionTest, RecoveryFinishesOrUndoesAsTheJournalSays) {
  // Killed while activating: the root was swapped (old tree in the
  // backup), packages/a had no tree and got its new one, packages/b was
  // not reached yet. New trees carry the marker their stage was given.
  const std::string marker = "{\"version\": 1, \"paths\": [\"new\"]}\n";
  write("node_modules/new", "");
  write("node_modules/.zelk-managed.json", marker);
  write("node_modules.zelk-backup/old", "");
  write("packages/a/node_modules/new", "");
  write("packages/a/node_modules/.zelk-managed.json", marker);
  write("packages/a/.zelk-install-1/x", "");
  write("packages/b/node_modules/old", "");
  ASSERT_TRUE(writeJournal(root, {std::string(kJournalActivating),
                                  {{"node_modules", true}, {"packages/a/node_modules", false},
                                   {"packages/b/node_modules", true}}}).ok());
  // An activating journal means undo: each listed importer goes back to its state before the
  // install.
  ASSERT_TRUE(recoverProject(root, importerDirs()).ok());
  // The root's backup is moved back and the new tree, marker included, is gone.
  EXPECT_THAT(names("node_modules"), ElementsAre("old"));
  // packages/a had no old tree, so its new tree is removed, and its stale base .zelk-install-1
  // goes too.
  EXPECT_FALSE(exists("packages/a/node_modules"));
  EXPECT_THAT(names("packages/a"), ElementsAre("package.json"));
  // packages/b has no backup, so its live tree, the old one, is kept even though its entry says
  // hadOld.
  EXPECT_THAT(names("packages/b/node_modules"), ElementsAre("old"));
  // No backup and no journal remain at the root.
  EXPECT_THAT(names(""), ElementsAre("node_modules", "packages"));

  // Killed while committing: every new tree is live; backups go.
  write("node_modules/.zelk-managed.json", marker);
  write("node_modules.zelk-backup/older", "");
  write("packages/b/node_modules/.zelk-managed.json", marker);
  write("packages/b/node_modules.zelk-backup/older", "");
  // A committing journal means finish: the live trees stay and only the backups are removed.
  ASSERT_TRUE(writeJournal(root, {std::string(kJournalCommitting),
                                  {{"node_modules", true}, {"packages/b/node_modules", true}}}).ok());
  ASSERT_TRUE(recoverProject(root, importerDirs()).ok());
  // The root keeps its live content, marker included.
  EXPECT_THAT(names("node_modules"), ElementsAre(".zelk-managed.json", "old"));
  EXPECT_THAT(names(""), ElementsAre("node_modules", "packages"));
  EXPECT_THAT(names("packages/b"), ElementsAre("node_modules", "package.json"));
}

// A journal is local state, but one that came with the project's files
// must not remove anything it names: every such journal is refused whole,
// with a message that names it, and nothing is touched.
TEST_F(TransactionTest, RecoveryRefusesAJournalItWouldNotHaveWritten) {
  // outside holds data and a node_modules with a marker, so a target escaping there would pass a
  // marker check.
  platform::TempDir outside = *platform::TempDir::Make("", "zelk-outside-*");
  ASSERT_TRUE(platform::WriteFile(outside.Path() + "/data", "precious", 0644).ok());
  ASSERT_TRUE(platform::MkdirAll(outside.Path() + "/node_modules", 0755).ok());
  ASSERT_TRUE(platform::WriteFile(outside.Path() + "/node_modules/.zelk-managed.json",
                                  "{\"version\": 1, \"paths\": []}", 0644).ok());
  write("src/index.js", "mine");
  write("node_modules/user", "installed by another tool");
  // A marked tree in packages/a, which the "tree without the marker" case lists first: the journal
  // must be refused whole, so this tree stays.
  write("packages/a/node_modules/.zelk-managed.json", "{\"version\": 1, \"paths\": []}");
  // r -> / and packages/b/link -> outside: a journal path through a link
  // reaches anything on the disk.
  ASSERT_TRUE(platform::Symlink("/", path("r")).ok());
  ASSERT_TRUE(platform::Symlink(outside.Path(), path("packages/b/link")).ok());
  // packages/c is itself a link, and it is passed below as an importer directory, so only the walk
  // through real directories can refuse it.
  ASSERT_TRUE(platform::Symlink(outside.Path(), path("packages/c")).ok());
  const std::string journalPath = path(".zelk-install.journal");
  struct Case {
    const char* name;
    std::string text;
    std::string cause;
  };
  // substr(1) drops the leading slash so "r/" plus it resolves through r -> / to the data file; an
  // outside path "/t/o" gives "r/t/o/data".
  const std::string outsideData = outside.Path().substr(1) + "/data";
  const Case cases[] = {
      {"a path out of the project through a link",
       R"({"state": "activating", "importers": [{"target": "r/)" + outsideData + R"(", "hadOld": false}]})",
       "target \"r/" + outsideData + "\" is not the node_modules of the project or of one of its workspace packages"},
      {"a directory of the project", R"({"state": "activating", "importers": [{"target": "src", "hadOld": false}]})",
       "target \"src\" is not the node_modules of the project or of one of its workspace packages"},
      {"a climbing path",
       R"({"state": "committing", "importers": [{"target": "packages/a/../../x/node_modules", "hadOld": true}]})",
       "target \"packages/a/../../x/node_modules\" is not the node_modules of the project or of one of its workspace packages"},
      {"a link below a workspace package",
       R"({"state": "activating", "importers": [{"target": "packages/b/link/node_modules", "hadOld": false}]})",
       "target \"packages/b/link/node_modules\" is not the node_modules of the project or of one of its workspace packages"},
      {"a workspace package reached through a link",
       R"({"state": "activating", "importers": [{"target": "packages/c/node_modules", "hadOld": false}]})",
       "target \"packages/c/node_modules\" is not reached through directories alone: open " + path("packages/c") +
           ": not a directory"},
      {"a tree without the marker",
       R"({"state": "activating", "importers": [{"target": "packages/a/node_modules", "hadOld": false},
                                               {"target": "node_modules", "hadOld": false}]})",
       path("node_modules") + " carries no zelk managed marker"},
      {"a member in another letter case",
       R"({"state": "committing", "importers": [], "State": "activating"})", "json: unknown field \"State\""},
      {"an unknown state", R"({"state": "swapping", "importers": []})", "unknown state \"swapping\""},
  };
  std::vector<std::string> dirs = importerDirs();
  dirs.push_back(path("packages/c"));
  // Every case must be refused with the full message, leaving every file, the marker outside and
  // the journal itself in place.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(".zelk-install.journal", c.text);
    Status st = recoverProject(root, dirs);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "refusing install journal " + journalPath + ": " + c.cause +
                                        "; delete it if no zelk install was interrupted");
    EXPECT_EQ(read("src/index.js"), "mine");
    EXPECT_EQ(read("node_modules/user"), "installed by another tool");
    EXPECT_TRUE(exists("packages/a/node_modules/.zelk-managed.json"));
    EXPECT_TRUE(exists(".zelk-install.journal"));
    Result<std::string> data = platform::ReadFile(outside.Path() + "/data");
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(*data, "precious");
    EXPECT_TRUE(platform::Lstat(outside.Path() + "/node_modules/.zelk-managed.json").ok());
  }
}

// A link at any component of a journal's target, the tree itself
// included, makes recovery refuse the journal: the linked tree may lie
// anywhere.
TEST_F(TransactionTest, RecoveryRefusesATargetReachedThroughALink) {
  const std::string target = "packages/a/node_modules";
  // Each of the three prefixes of the target is replaced by a link in its own project.
  for (const std::string linked : {"packages", "packages/a", "packages/a/node_modules"}) {
    SCOPED_TRACE(linked);
    platform::TempDir outside = *platform::TempDir::Make("", "zelk-outside-*");
    // Projects are told apart by the length of the linked prefix: 8, 10 and 23 for the three
    // values.
    std::string project = path("project-" + std::to_string(linked.size()));
    // rest is the part of the target below the link, such as "/node_modules" for "packages/a";
    // outside mirrors it with a marker, so the target resolves to a marked tree.
    std::string rest = target.substr(linked.size());
    ASSERT_TRUE(platform::MkdirAll(outside.Path() + rest, 0755).ok());
    ASSERT_TRUE(platform::WriteFile(outside.Path() + rest + "/.zelk-managed.json", "{\"version\": 1, \"paths\": []}",
                                    0644).ok());
    ASSERT_TRUE(platform::MkdirAll(platform::Dir(platform::Join(project, linked)), 0755).ok());
    ASSERT_TRUE(platform::Symlink(outside.Path(), platform::Join(project, linked)).ok());
    ASSERT_TRUE(writeJournal(project, {std::string(kJournalActivating), {{target, false}}}).ok());
    // packages/a is a listed importer, so only the link makes recovery refuse the journal.
    Status st = recoverProject(project, {project, platform::Join(project, "packages/a")});
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith("refusing install journal " +
                                                            platform::Join(project, ".zelk-install.journal") + ": "));
    // The marked tree reached through the link is left in place.
    EXPECT_TRUE(platform::Lstat(outside.Path() + rest + "/.zelk-managed.json").ok());
  }
}

// Member names must match exactly; a missing version decodes as 0, so it is refused as version 0.
TEST(MarkerTest, MembersMustBeWrittenExactly) {
  EXPECT_EQ(*decodeMarker(R"({"version": 1, "paths": ["a", "@s/b"]})"), (std::vector<std::string>{"a", "@s/b"}));
  struct row {
    std::string text, message;
  };
  for (const row& r : std::vector<row>{
           {R"({"version": 1, "paths": [], "Paths": ["../x"]})", "json: unknown field \"Paths\""},
           {R"({"Version": 1, "paths": []})", "json: unknown field \"Version\""},
           {R"({"version": 2, "paths": []})", "unsupported managed marker version 2"},
           {R"({"paths": []})", "unsupported managed marker version 0"},
       }) {
    Result<std::vector<std::string>> got = decodeMarker(r.text);
    ASSERT_FALSE(got.ok()) << r.text;
    EXPECT_EQ(got.error().Message(), r.message);
  }
}

TEST_F(TransactionTest, OneInstallAtATime) {
  Context ctx;
  StringWriter waiting;
  // The first lock is held in an optional so reset can release it in the middle of the test.
  std::optional<projectLock> first(*projectLock::Acquire(ctx, root, &waiting));
  EXPECT_TRUE(exists(".zelk-install.lock"));
  std::atomic<bool> got{false};
  std::thread second([&] {
    Result<projectLock> lock = projectLock::Acquire(ctx, root, &waiting);
    EXPECT_TRUE(lock.ok());
    got = true;
  });
  // The second Acquire must still be waiting after 300 ms while the first lock is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(got);
  // Releasing the first lock lets the second thread acquire it; that lock is dropped when the
  // thread's lambda returns.
  first.reset();
  second.join();
  EXPECT_TRUE(got);
  // The waiting writer got exactly one line, and after both locks are gone no lock file remains.
  EXPECT_EQ(waiting.str(), "waiting for another zelk install in " + root + " to finish\n");
  EXPECT_FALSE(exists(".zelk-install.lock"));

  // A cancelled wait ends with the context's error.
  std::optional<projectLock> held(*projectLock::Acquire(ctx, root, nullptr));
  Context cancelled = Context::WithCancel(ctx);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelled.Cancel();
  });
  // Blocks until the canceller thread cancels after about 100 ms, then fails with the context's
  // error.
  Result<projectLock> waited = projectLock::Acquire(cancelled, root, nullptr);
  canceller.join();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().Message(), "context canceled");
}

}  // namespace
}  // namespace zelk::install
