/*
 * Exercises the file system adapters against a fresh temporary directory for each test. Each test
 * builds a small tree through the fixture helpers, calls the adapters, and checks results, exact
 * error texts and error kinds (IsNotExist, IsExist, PathError fields). The message checks pin the
 * "op path: reason" format. The other tests pin behaviour around symbolic links, special files,
 * byte-ordered listing and recursive removal.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/format.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "platform/temp.h"

namespace zelk::platform {
namespace {

// Every name a test uses goes through P, so tests touch only their own temporary tree.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Make("", "zelk-fs-test-*");
    ASSERT_TRUE(dir.ok()) << dir.error().Message();
    // An ASSERT that fails in SetUp returns before this line, leaving tmp_ empty; that is why it
    // is an optional rather than a plain member.
    tmp_.emplace(std::move(*dir));
  }
  std::string P(std::string_view rel) const { return Join(tmp_->Path(), rel); }
  void Write(std::string_view rel, std::string_view data) {
    // Parents are created first so nested names like "tree/a/b/c" work; for a top-level name the
    // parent is the temporary directory itself, which MkdirAll accepts. A failed ASSERT here ends
    // only this helper, not the calling test.
    ASSERT_TRUE(MkdirAll(Dir(P(rel)), 0755).ok());
    ASSERT_TRUE(WriteFile(P(rel), data, 0644).ok());
  }

  std::optional<TempDir> tmp_;
};

TEST_F(FsTest, ErrorsNameOperationPathAndReason) {
  auto missing = Stat(P("nope"));
  ASSERT_FALSE(missing.ok());
  // The reason is the lower-case system text for the errno, after the operation and the path.
  EXPECT_EQ(missing.error().Message(), "stat " + P("nope") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_FALSE(IsExist(missing.error()));
  auto* pe = As<PathError>(missing.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Op, "stat");
  EXPECT_EQ(pe->Errno, ENOENT);

  // The kind stays visible through wrapping and joining.
  Error wrapped = Errorf("read manifest: %w", missing.error());
  EXPECT_TRUE(IsNotExist(Join(NewError("other"), wrapped).error()));
  // The kind comes from the errno, not the text, so a plain error that merely reads the same is
  // not NotExist.
  EXPECT_FALSE(IsNotExist(NewError("no such file or directory")));

  ASSERT_TRUE(Mkdir(P("d"), 0755).ok());
  Status again = Mkdir(P("d"), 0755);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "mkdir " + P("d") + ": file exists");
  EXPECT_TRUE(IsExist(again.error()));

  Status renamed = Rename(P("nope"), P("there"));
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().Message(), "rename " + P("nope") + " " + P("there") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(renamed.error()));

  Write("file", "x");
  // A regular file used as a directory component gives ENOTDIR, and it is reported by the open
  // inside ReadFile.
  auto through = ReadFile(P("file/inner"));
  ASSERT_FALSE(through.ok());
  EXPECT_EQ(through.error().Message(), "open " + P("file/inner") + ": not a directory");
}

TEST_F(FsTest, ReadAndWriteWholeFiles) {
  std::string big(300000, '\0');
  // Multiplying by 7, which is odd, walks through all 256 byte values, zero included, so embedded
  // NULs must survive the round trip.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  Write("big.bin", big);
  EXPECT_EQ(*ReadFile(P("big.bin")), big);
  Write("empty", "");
  EXPECT_EQ(*ReadFile(P("empty")), "");
  // WriteFile truncates an existing file.
  Write("big.bin", "short");
  EXPECT_EQ(*ReadFile(P("big.bin")), "short");
}

// Only regular files are read, never past the limit: a FIFO must not hang
// the open, a device must not fill memory.
TEST_F(FsTest, ReadFileRefusesSpecialAndOversizedFiles) {
  // With a blocking open, this FIFO would wait for a writer forever.
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  // ReadFile follows this link by default and meets a character device, which would yield zeros
  // without end.
  ASSERT_TRUE(Symlink("/dev/zero", P("zero")).ok());
  Write("ten", "0123456789");
  ASSERT_TRUE(Symlink("ten", P("link")).ok());
  struct row {
    std::string path;
    ReadOptions options;
    std::string message;
  };
  // Rows: the temporary directory itself, the FIFO, a linked device, a device, a 10-byte file
  // against a 9-byte limit, and a link refused by NoFollow with ELOOP.
  for (const row& r : std::vector<row>{
           {tmp_->Path(), {}, tmp_->Path() + " is not a regular file"},
           {P("fifo"), {}, P("fifo") + " is not a regular file"},
           {P("zero"), {}, P("zero") + " is not a regular file"},
           {"/dev/null", {}, "/dev/null is not a regular file"},
           {P("ten"), {.Limit = 9}, P("ten") + " is larger than 9 bytes"},
           {P("link"), {.NoFollow = true}, "open " + P("link") + ": too many levels of symbolic links"},
       }) {
    auto got = ReadFile(r.path, r.options);
    ASSERT_FALSE(got.ok()) << r.path;
    EXPECT_EQ(got.error().Message(), r.message);
  }
  // A size equal to the limit is still read.
  EXPECT_EQ(*ReadFile(P("ten"), {.Limit = 10}), "0123456789");
  EXPECT_EQ(*ReadFile(P("link")), "0123456789");
  // A regular file whose size is not reported up front is read to its end.
  EXPECT_EQ(ReadFile("/proc/self/status", {.Limit = 1 << 20})->substr(0, 5), "Name:");
}

TEST_F(FsTest, ExclusiveCreationAndFileErrors) {
  // The umask may narrow 0755, so the exact Chmod below makes the Stat check independent of it.
  auto f = OpenFile(P("x"), O_WRONLY | O_CREAT | O_EXCL, 0755);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->Chmod(0751).ok());
  ASSERT_TRUE(f->Write("abc").ok());
  ASSERT_TRUE(f->Close().ok());
  // The first Close leaves the descriptor at -1, so a second Close reports the file as already
  // closed.
  Status closed = f->Close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(), "close " + P("x") + ": file already closed");
  EXPECT_EQ(Stat(P("x"))->Mode, 0751u);
  EXPECT_EQ(Stat(P("x"))->Size, 3);
  auto second = OpenFile(P("x"), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(IsExist(second.error()));
}

TEST_F(FsTest, MkdirAllCreatesParentsAndRejectsFilesInTheWay) {
  ASSERT_TRUE(MkdirAll(P("a/b/c/"), 0755).ok());
  EXPECT_TRUE(Stat(P("a/b/c"))->IsDir());
  ASSERT_TRUE(MkdirAll(P("a/b"), 0755).ok());
  Write("a/file", "");
  // The error names the component that is a file (a/file), not the requested leaf.
  Status st = MkdirAll(P("a/file/sub"), 0755);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "mkdir " + P("a/file") + ": not a directory");
  Status self = MkdirAll(P("a/file"), 0755);
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error().Message(), "mkdir " + P("a/file") + ": not a directory");
}

TEST_F(FsTest, StatFollowsLinksAndLstatDoesNot) {
  Write("target/f", "hello");
  ASSERT_TRUE(Symlink("target", P("link")).ok());
  ASSERT_TRUE(Symlink("missing", P("dangling")).ok());
  EXPECT_TRUE(Stat(P("link"))->IsDir());
  auto l = Lstat(P("link"));
  EXPECT_TRUE(l->IsSymlink());
  EXPECT_EQ(l->Name, "link");
  EXPECT_EQ(*Readlink(P("link")), "target");
  EXPECT_TRUE(Lstat(P("dangling"))->IsSymlink());
  // Stat follows the dangling link to a missing target, while Lstat above still succeeds.
  EXPECT_TRUE(IsNotExist(Stat(P("dangling")).error()));
  auto f = Stat(P("link/f"));
  EXPECT_TRUE(f->IsRegular());
  EXPECT_EQ(f->Size, 5);
  // An existing name is never replaced, even when it is a link to a directory.
  Status dup = Symlink("x", P("link"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Message(), "symlink x " + P("link") + ": file exists");
}

TEST_F(FsTest, ReadDirSortsByBytes) {
  for (const char* name : {"b", "B", "a", "_x", "\xc3\xa9", "A0"}) Write(name, "");
  ASSERT_TRUE(Mkdir(P("dir"), 0755).ok());
  ASSERT_TRUE(Symlink("dir", P("ln")).ok());
  auto entries = ReadDir(tmp_->Path());
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) names.push_back(e.Name);
  // Plain byte order puts upper case before '_' before lower case; the name with high bytes sorts
  // last.
  EXPECT_EQ(names, (std::vector<std::string>{"A0", "B", "_x", "a", "b", "dir", "ln", "\xc3\xa9"}));
  EXPECT_EQ((*entries)[5].Type, FileType::Directory);
  // ln is a link to a directory but is reported as a link, because entries are not followed.
  EXPECT_EQ((*entries)[6].Type, FileType::Symlink);
  EXPECT_EQ((*entries)[0].Type, FileType::Regular);
}

TEST_F(FsTest, RemoveAllNeverFollowsLinks) {
  Write("outside/keep", "precious");
  Write("tree/a/b/c", "x");
  Write("tree/z", "y");
  // An absolute link out of the tree; RemoveAll must unlink it rather than descend into outside.
  ASSERT_TRUE(Symlink(P("outside"), P("tree/a/out")).ok());
  ASSERT_TRUE(RemoveAll(P("tree")).ok());
  EXPECT_TRUE(IsNotExist(Lstat(P("tree")).error()));
  EXPECT_EQ(*ReadFile(P("outside/keep")), "precious");
  // A link given directly is removed itself, not its target.
  ASSERT_TRUE(Symlink(P("outside"), P("direct")).ok());
  ASSERT_TRUE(RemoveAll(P("direct")).ok());
  EXPECT_TRUE(Stat(P("outside/keep")).ok());
  EXPECT_TRUE(RemoveAll(P("never/was/here")).ok());
  EXPECT_TRUE(RemoveAll(P("outside/keep")).ok());
  // A trailing "." is refused as an invalid argument, under the operation name RemoveAll.
  Status dot = RemoveAll(tmp_->Path() + "/outside/.");
  ASSERT_FALSE(dot.ok());
  EXPECT_EQ(dot.error().Message(), "RemoveAll " + tmp_->Path() + "/outside/.: invalid argument");
}

TEST_F(FsTest, RemoveReportsTheFittingReason) {
  Write("d/f", "");
  Status st = Remove(P("d"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "remove " + P("d") + ": directory not empty");
  EXPECT_TRUE(Remove(P("d/f")).ok());
  EXPECT_TRUE(Remove(P("d")).ok());
  EXPECT_TRUE(IsNotExist(Remove(P("d")).error()));
}

TEST_F(FsTest, EvalSymlinksResolvesEveryLink) {
  ASSERT_TRUE(MkdirAll(P("real/pkgs/a"), 0755).ok());
  ASSERT_TRUE(Symlink("real", P("root")).ok());                 // relative
  ASSERT_TRUE(Symlink("../pkgs/a", P("real/pkgs/alias")).ok());  // relative, climbing
  ASSERT_TRUE(Symlink(P("real/pkgs"), P("abs")).ok());           // absolute
  ASSERT_TRUE(Symlink("loop2", P("loop1")).ok());
  ASSERT_TRUE(Symlink("loop1", P("loop2")).ok());
  // Expectations are built from the resolved real path, so they still hold when the temporary path
  // itself passes through a link.
  auto real = EvalSymlinks(P("real"));
  ASSERT_TRUE(real.ok());

  EXPECT_EQ(*EvalSymlinks(P("root/pkgs/alias")), *real + "/pkgs/a");
  // ".." after a link climbs from where the link leads.
  EXPECT_EQ(*EvalSymlinks(P("root/pkgs/alias/../a/.")), *real + "/pkgs/a");
  EXPECT_EQ(*EvalSymlinks(P("abs/alias")), *real + "/pkgs/a");
  // The leading "./", the doubled slash and the trailing slash are all cleaned away.
  EXPECT_EQ(*EvalSymlinks(P("./real//pkgs/")), *real + "/pkgs");

  // loop1 and loop2 point at each other, so resolution never ends and stops with a fixed error.
  auto loop = EvalSymlinks(P("loop1"));
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().Message(), "EvalSymlinks: too many links");
  auto missing = EvalSymlinks(P("root/missing/x"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

}  // namespace
}  // namespace zelk::platform
