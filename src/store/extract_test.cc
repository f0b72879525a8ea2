#include "store/extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "platform/walk.h"
#include "store/paths.h"
#include "store/test_support.h"

namespace zelk::store {
namespace {

using testing::packageArchive;
using testing::tarEntry;

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

using testing::listTree;

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    outer_.emplace(*platform::TempDir::Make("", "zelk-extract-test-*"));
    dest = outer_->Path() + "/dest";
    ASSERT_TRUE(platform::Mkdir(dest, 0755).ok());
  }

  // Extracts and checks that nothing but dest exists beside it, and that no
  // link inside leads out of it.
  Status extract(const std::vector<tarEntry>& entries) {
    Status st = extractPackage(packageArchive(entries), dest);
    EXPECT_THAT(listTree(outer_->Path()), ::testing::Contains(::testing::Key("dest")));
    for (const auto& [rel, what] : listTree(outer_->Path())) {
      EXPECT_TRUE(rel == "dest" || rel.starts_with("dest/")) << rel;
      if (what.starts_with("l:")) {
        std::string path = outer_->Path() + "/" + rel;
        if (Result<std::string> resolved = platform::EvalSymlinks(path); resolved.ok()) {
          EXPECT_TRUE(withinPath(*platform::EvalSymlinks(dest), *resolved)) << rel << " -> " << *resolved;
        }
      }
    }
    return st;
  }

  std::optional<platform::TempDir> outer_;
  std::string dest;
};

tarEntry entry(std::string name, char type, std::string body = "", std::string linkname = "", unsigned mode = 0644) {
  tarEntry e;
  e.name = std::move(name);
  e.type = type;
  e.body = std::move(body);
  e.linkname = std::move(linkname);
  e.mode = mode;
  return e;
}
tarEntry file(std::string name, std::string body = "x", unsigned mode = 0644) {
  return entry(std::move(name), '0', std::move(body), "", mode);
}
tarEntry symlink(std::string name, std::string target) { return entry(std::move(name), '2', "", std::move(target)); }
tarEntry hardlink(std::string name, std::string target) { return entry(std::move(name), '1', "", std::move(target)); }
tarEntry withPax(tarEntry e, std::string key, std::string value) {
  e.pax[std::move(key)] = std::move(value);
  return e;
}
tarEntry gnuLong(tarEntry e) {
  e.gnuLongName = true;
  return e;
}

TEST_F(ExtractTest, RefusesHostileArchives) {
  const std::string longName = "package/" + std::string(120, 'n') + "/../../../../outside.js";
  struct row {
    const char* what;
    std::vector<tarEntry> entries;
    std::string message;  // $D stands for the destination
  };
  const std::vector<row> rows = {
      {"absolute path", {file("/etc/cron.d/x")}, R"(package archive entry "/etc/cron.d/x" is unsafe)"},
      {"dot-dot after cleaning", {file("package/../x.js")}, R"(package archive entry "package/../x.js" is unsafe)"},
      {"dot-dot climbing out", {file("package/a/../../../x.js")},
       R"(package archive entry "package/a/../../../x.js" is unsafe)"},
      {"backslash", {file("package\\lib\\a.js")}, R"(package archive entry "package\\lib\\a.js" contains a backslash)"},
      {"dot-dot as the top directory", {file("../index.js")}, R"(package archive entry "../index.js" is unsafe)"},
      {"climbing out below another top directory", {file("node v20.19/../../x.js")},
       R"(package archive entry "node v20.19/../../x.js" is unsafe)"},
      {"symlink climbing out", {symlink("package/lib/x", "../../etc")}, R"(package symlink "lib/x" escapes destination)"},
      {"symlink to an absolute path", {symlink("package/passwd", "/etc/passwd")},
       R"(package symlink "passwd" has unsafe target)"},
      {"symlink with a backslash", {symlink("package/x", "..\\..\\etc")}, R"(package symlink "x" has unsafe target)"},
      {"symlink chain through a later link",
       {symlink("package/a", "b/.."), symlink("package/b", ".")},
       R"(package symlink "a" escapes destination)"},
      {"symlink placed below an earlier link",
       {symlink("package/d", "."), symlink("package/d/d/e", "../x")},
       R"(package symlink "d/d/e" escapes destination)"},
      {"hard link outside", {hardlink("package/h", "../etc/passwd")}, R"(invalid package hardlink target "../etc/passwd")"},
      {"hard link to the package root", {hardlink("package/h", "package")}, R"(invalid package hardlink target "package")"},
      {"hard link through a link", {file("package/f"), symlink("package/up", "."), hardlink("package/h", "package/up/f")},
       "package hardlink escapes destination"},
      {"hard link to a link", {symlink("package/deep/l", "../f"), hardlink("package/h", "package/deep/l")},
       R"(package hardlink "h" points to a symbolic link)"},
      {"character device", {entry("package/tty", '3')}, R"(package archive contains unsupported entry "package/tty")"},
      {"block device", {entry("package/sda", '4')}, R"(package archive contains unsupported entry "package/sda")"},
      {"fifo", {entry("package/pipe", '6')}, R"(package archive contains unsupported entry "package/pipe")"},
      {"PAX path climbing out",
       {withPax(file("package/ok.js"), "path", "package/../../evil.js")},
       R"(package archive entry "package/../../evil.js" is unsafe)"},
      {"GNU long name climbing out", {gnuLong(file(longName))},
       R"(package archive entry ")" + longName + R"(" is unsafe)"},
      {"a file where a directory is", {entry("package/lib/", '5'), file("package/lib/a.js"), file("package/lib")},
       "package archive has both a directory and a file at lib"},
      {"a directory where a file is", {file("package/lib"), entry("package/lib/", '5')}, "mkdir lib: not a directory"},
      {"a link where a directory is", {entry("package/lib/", '5'), symlink("package/lib", "x")},
       "package archive has both a directory and a file at lib"},
      {"a file below an earlier file", {file("package/lib"), file("package/lib/a.js")}, "mkdir lib: not a directory"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(platform::RemoveAll(dest).ok());
    ASSERT_TRUE(platform::Mkdir(dest, 0755).ok());
    Status st = extract(r.entries);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), replaceAll(r.message, "$D", dest));
  }
}

TEST_F(ExtractTest, PlacesFilesDirectoriesAndLinks) {
  const std::string longName = "package/" + std::string(150, 'l') + "/deep.js";
  ASSERT_TRUE(extract({
      entry("package", '5'),
      hardlink("package/lib/second.js", "package/lib/a.js"),  // before its source
      file("./package/lib/a.js", "A"),
      file("package/bin/run", "#!/bin/sh\n", 0744),
      file("package/secret", "s", 0600),
      entry("package/empty/", '5'),
      symlink("package/lib/b.js", "a.js"),
      symlink("package/lib/up/readme", "../../README"),
      file("package/README", "read me"),
      gnuLong(file(longName, "long")),
      withPax(file("package/short", "pax"), "path", "package/pax/" + std::string(130, 'p')),
      file("package/ünï.js", "u"),
  }).ok());
  std::map<std::string, std::string> tree = listTree(dest);
  EXPECT_EQ(tree["lib/a.js"], "f:A");
  EXPECT_EQ(tree["lib/second.js"], "f:A");
  EXPECT_EQ(tree["lib/b.js"], "l:a.js");
  EXPECT_EQ(tree["lib/up/readme"], "l:../../README");
  EXPECT_EQ(tree["empty"], "d");
  EXPECT_EQ(tree[longName.substr(8)], "f:long");
  EXPECT_EQ(tree["pax/" + std::string(130, 'p')], "f:pax");
  EXPECT_EQ(tree["ünï.js"], "f:u");
  EXPECT_EQ(tree.count("short"), 0u);
  EXPECT_EQ(platform::Lstat(dest + "/lib/a.js")->Inode, platform::Lstat(dest + "/lib/second.js")->Inode);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(platform::Stat(dest + "/bin/run")->Mode, 0755u & ~mask);
  EXPECT_EQ(platform::Stat(dest + "/secret")->Mode, 0644u & ~mask);
  EXPECT_EQ(platform::Stat(dest + "/lib")->Mode, 0755u & ~mask);
}

// Published archives name some paths twice ("package/./dist/x.js" and
// "package/dist/x.js"): the last entry for a path wins, whatever its kind
// among files and links, and no directory is replaced.
TEST_F(ExtractTest, LastEntryForAPathWins) {
  struct row {
    const char* what;
    std::vector<tarEntry> entries;
    std::map<std::string, std::string> want;  // path -> listTree's view
  };
  const std::vector<row> rows = {
      {"the same file twice", {file("package/./dist/a.js", "1", 0755), file("package/dist/a.js", "2")},
       {{"dist", "d"}, {"dist/a.js", "f:2"}}},
      {"a link, then a file", {symlink("package/a", "b"), file("package/b"), file("package/a", "A")},
       {{"a", "f:A"}, {"b", "f:x"}}},
      {"a file, then a link", {file("package/b"), file("package/a", "A"), symlink("package/a", "b")},
       {{"a", "l:b"}, {"b", "f:x"}}},
      {"a file, then a hard link", {file("package/b", "B"), file("package/a", "A"), hardlink("package/a", "package/b")},
       {{"a", "f:B"}, {"b", "f:B"}}},
      {"two links", {symlink("package/a", "b"), symlink("package/a", "c"), file("package/b"), file("package/c")},
       {{"a", "l:c"}, {"b", "f:x"}, {"c", "f:x"}}},
      {"a link, then a directory", {symlink("package/a", "."), entry("package/a/", '5'), file("package/a/f")},
       {{"a", "d"}, {"a/f", "f:x"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(platform::RemoveAll(dest).ok());
    ASSERT_TRUE(platform::Mkdir(dest, 0755).ok());
    Status st = extract(r.entries);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(listTree(dest), r.want);
  }
  // The mode is the last entry's too.
  ASSERT_TRUE(platform::RemoveAll(dest).ok());
  ASSERT_TRUE(platform::Mkdir(dest, 0755).ok());
  ASSERT_TRUE(extract({file("package/run", "1"), file("package/./run", "2", 0755)}).ok());
  EXPECT_NE(platform::Stat(dest + "/run")->Mode & 0111, 0u);
  // Reading one file of an archive takes the last entry as well.
  Result<std::string> read = readArchiveFile(packageArchive({file("package/./package.json", "{}"),
                                                             file("package/package.json", R"({"name":"b"})")}),
                                             "package.json", 1024);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(*read, R"({"name":"b"})");
}

TEST_F(ExtractTest, ReportsBrokenArchives) {
  Status notGzip = extractPackage(testing::tarArchive({file("package/a")}), dest);
  ASSERT_FALSE(notGzip.ok());
  EXPECT_EQ(notGzip.error().Message(), "open package archive: gzip: invalid header");

  std::string noise(200000, '\0');
  uint32_t state = 1;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
  std::string whole = packageArchive({file("package/a", noise)});
  Status truncated = extractPackage(std::string_view(whole).substr(0, whole.size() / 2), dest);
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().Message(), "package archive is truncated");

  // The gzip trailer: its CRC-32 and length are checked, and a stream cut
  // anywhere in it is truncated.
  std::string small = packageArchive({file("package/a", "a")});
  struct row {
    const char* what;
    std::string bytes;
    std::string message;
  };
  std::string badCRC = small;
  badCRC[badCRC.size() - 8] = static_cast<char>(badCRC[badCRC.size() - 8] ^ 0xff);
  std::string badLength = small;
  badLength[badLength.size() - 1] = static_cast<char>(badLength[badLength.size() - 1] ^ 0x01);
  for (const row& r : std::vector<row>{
           {"no trailer", small.substr(0, small.size() - 8), "package archive is truncated"},
           {"half a trailer", small.substr(0, small.size() - 4), "package archive is truncated"},
           {"one byte short", small.substr(0, small.size() - 1), "package archive is truncated"},
           {"wrong CRC", badCRC, "package archive is corrupt: incorrect data check"},
           {"wrong length", badLength, "package archive is corrupt: incorrect length check"},
       }) {
    platform::TempDir into = *platform::TempDir::Make("", "zelk-extract-into-*");
    Status st = extractPackage(r.bytes, into.Path());
    ASSERT_FALSE(st.ok()) << r.what;
    EXPECT_EQ(st.error().Message(), r.message) << r.what;
  }
}

// The files of a package add up against the bound: nothing past it is
// written, and the message tells the whole size.
TEST_F(ExtractTest, BoundsTheUnpackedSize) {
  const std::string archive =
      packageArchive({file("package/a", std::string(1500, 'a')), symlink("package/l", "a"),
                      file("package/b", std::string(1500, 'b')), file("package/c", std::string(100, 'c'))});
  struct row {
    uint64_t limit;
    std::string err;
  };
  for (const row& r : std::vector<row>{
           {3100, ""},
           {3099, "package unpacks to 3.0 KiB, more than the 3.0 KiB allowed (max-unpacked-size)"},
           {1000, "package unpacks to 3.0 KiB, more than the 1000 B allowed (max-unpacked-size)"},
       }) {
    platform::TempDir into = *platform::TempDir::Make("", "zelk-extract-into-*");
    Status st = extractPackage(archive, into.Path(), r.limit);
    if (r.err.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.ok()) << r.limit;
    EXPECT_EQ(st.error().Message(), r.err);
    const auto* typed = As<UnpackedSizeError>(st.error());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->Size, 3100u);
    uint64_t written = 0;
    for (const auto& [rel, what] : listTree(into.Path())) {
      if (auto info = platform::Lstat(into.Path() + "/" + rel); info.ok() && !info->IsDir()) written += info->Size;
    }
    EXPECT_LE(written, r.limit);
  }
}

TEST(ArchivePathTest, CleansAndRefuses) {
  struct row {
    std::string name, rel, err;
  };
  for (const row& r : std::vector<row>{
           {"package", "", ""},
           {"package/", "", ""},
           {"./package/lib/a.js", "lib/a.js", ""},
           {"package//lib/./b.js", "lib/b.js", ""},
           {"package/lib/../c.js", "c.js", ""},
           {"./x", "", ""},  // a file beside the top directory: skipped
           {"node v20.19/index.d.ts", "index.d.ts", ""},
           {"ejs-v3.1.10/lib/ejs.js", "lib/ejs.js", ""},
           {"node//ts5.6/", "ts5.6", ""},
           {"/x", "", R"(package archive entry "/x" is unsafe)"},
           {"lib\\a.js", "", R"(package archive entry "lib\\a.js" contains a backslash)"},
           {"packages/a.js", "a.js", ""},
       }) {
    Result<std::string> got = archivePath(r.name);
    if (r.err.empty()) {
      ASSERT_TRUE(got.ok()) << r.name << ": " << got.error().Message();
      EXPECT_EQ(*got, r.rel) << r.name;
    } else {
      ASSERT_FALSE(got.ok()) << r.name;
      EXPECT_EQ(got.error().Message(), r.err);
    }
  }
}

TEST(WithinPathTest, JudgesLexically) {
  EXPECT_TRUE(withinPath("/a/b", "/a/b"));
  EXPECT_TRUE(withinPath("/a/b", "/a/b/c/../d"));
  EXPECT_TRUE(withinPath("/a/b", "/a/b/..c"));
  EXPECT_FALSE(withinPath("/a/b", "/a/bc"));
  EXPECT_FALSE(withinPath("/a/b", "/a"));
  EXPECT_FALSE(withinPath("/a/b", "a/b"));
}

// Every archive of the offline registry snapshot unpacks to what tar makes
// of it: the same paths, kinds and bytes, and an execute bit where tar's
// has one.
TEST_F(ExtractTest, RealArchivesMatchTar) {
  std::string fixtures = std::string(ZELK_SOURCE_DIR) + "/tests/fixtures/registry/tarballs";
  std::vector<std::string> archives;
  ASSERT_TRUE(platform::WalkDir(fixtures, [&](const std::string& path, const platform::DirEntry*, const Error& err) -> Status {
    if (!err.ok()) return err;
    if (path.ends_with(".tgz")) archives.push_back(path);
    return Ok();
  }).ok());
  ASSERT_GT(archives.size(), 90u);
  for (const std::string& archive : archives) {
    SCOPED_TRACE(archive);
    std::string ours = outer_->Path() + "/ours";
    std::string theirs = outer_->Path() + "/theirs";
    ASSERT_TRUE(platform::Mkdir(ours, 0755).ok());
    ASSERT_TRUE(platform::Mkdir(theirs, 0755).ok());
    ASSERT_TRUE(extractPackage(*platform::ReadFile(archive), ours).ok());
    std::string command = "tar -xzf '" + archive + "' -C '" + theirs + "' --strip-components=1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::map<std::string, std::string> want = listTree(theirs);
    EXPECT_EQ(listTree(ours), want);
    for (const auto& [rel, what] : want) {
      if (!what.starts_with("f:")) continue;
      bool execTheirs = (platform::Stat(theirs + "/" + rel)->Mode & 0111) != 0;
      bool execOurs = (platform::Stat(ours + "/" + rel)->Mode & 0111) != 0;
      EXPECT_EQ(execOurs, execTheirs) << rel;
    }
    ASSERT_TRUE(platform::RemoveAll(ours).ok());
    ASSERT_TRUE(platform::RemoveAll(theirs).ok());
  }
}

}  // namespace
}  // namespace zelk::store
