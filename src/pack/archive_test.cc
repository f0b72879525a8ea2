/*
 * Tests the archive writer at three levels: exact tar bytes for small inputs, reading generated
 * archives back with libarchive and the system tar, and the naming, checksum and atomic-write
 * helpers. The golden test first checks the raw stream from tarStream, then the compressed result
 * of createArchive. The same files then go through checksums, so any change in tar layout, gzip
 * header or deflate output changes a pinned value. writeArtifact is tested against a real
 * temporary tree, including the cleanup it must do when the final rename or the temporary file
 * creation fails.
 */
#include "pack/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/format.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "platform/test_tree.h"

namespace zelk::pack {
namespace {

using platform::testing::Tree;

// Three files given out of byte order, so the tests see the sort: bin/cli.js must come first in
// the archive, and it is the only one with mode 0755.
std::vector<archiveFile> smallPackage() {
  return {
      {"package.json", "{\n  \"name\": \"golden\",\n  \"version\": \"1.0.0\"\n}\n", 0644},
      {"bin/cli.js", "#!/usr/bin/env node\nconsole.log('hi')\n", 0755},
      {"index.js", "module.exports = 42\n", 0644},
  };
}

// Lower-case hex of size bytes from offset, so header fields can be compared byte by byte; substr
// clamps at the end of data.
std::string hexBlock(std::string_view data, size_t offset, size_t size) {
  return Sprintf("%x", data.substr(offset, size));
}

TEST(Archive, GoldenBytes) {
  // With no files the stream is only the two zero blocks that end a tar, 1024 NUL bytes, and null
  // entries and unpackedSize pointers are accepted.
  auto tar = tarStream({}, nullptr, nullptr);
  ASSERT_TRUE(tar.ok());
  EXPECT_EQ(*tar, std::string(1024, '\0'));

  std::vector<archiveFile> files = smallPackage();
  std::vector<const archiveFile*> list;
  for (const archiveFile& f : files) list.push_back(&f);
  std::vector<File> entries;
  int64_t unpacked = 0;
  auto stream = tarStream(list, &entries, &unpacked);
  ASSERT_TRUE(stream.ok());
  // package/bin/cli.js comes first: name, mode, ids, size, time, checksum,
  // type, magic and version.
  EXPECT_EQ(stream->substr(0, 18), "package/bin/cli.js");
  EXPECT_EQ(hexBlock(*stream, 100, 57),
            "3030303037353500"            // mode 0000755
            "3030303030303000"            // uid
            "3030303030303000"            // gid
            "303030303030303030343600"    // size 46
            "303335363031313636303400"    // mtime 03560116604
            "3031323532300020"            // checksum 012520, NUL, space
            "30");                        // regular file
  // Offset 257 of a header holds the ustar magic and its two-character version.
  EXPECT_EQ(hexBlock(*stream, 257, 8), "7573746172003030");
  // Each file's content fits in one 512-byte data block after its header, so three files take six
  // blocks and the two end blocks make eight: 4096 bytes.
  EXPECT_EQ(stream->size(), 512u * (2 + 2 + 2 + 2));
  // unpackedSize sums content lengths only; headers and padding are not counted.
  EXPECT_EQ(unpacked, 37 + 20 + 46);

  auto a = createArchive(files);
  ASSERT_TRUE(a.ok());
  // The first ten bytes are the fixed gzip header, so any change to its fields fails here.
  EXPECT_EQ(hexBlock(a->bytes, 0, 10), "1f8b0800849dc01d02ff");
  // Pins the deflate output too: a different zlib or writer shows here.
  EXPECT_EQ(checksums(a->bytes).integrity,
            "sha512-MBMHoPylIrYQYZxnACjruMpIFvcQakya1ntuqmNTGoqJB4hwjsmLldwbWlW/Apie6Xe9/vhs2/EHnvXwgDjzzA==");
  EXPECT_EQ(a->files.size(), 3u);
  // The returned entries follow archive order and their paths carry no package/ prefix.
  EXPECT_EQ(a->files[0].Path, "bin/cli.js");
  EXPECT_EQ(a->files[0].Mode, 0755);
}

TEST(Archive, LongAndNonASCIINames) {
  std::string dir(60, 'd');
  std::string file(90, 'f');
  std::vector<archiveFile> files = {
      {dir + "/" + file, "x", 0644},            // split into prefix and name
      {std::string(120, 's'), "y", 0644},       // one segment too long: PAX
      {"caf\xc3\xa9.js", "z", 0644},            // non-ASCII: PAX
  };
  std::vector<const archiveFile*> list;
  for (const archiveFile& f : files) list.push_back(&f);
  auto tar = tarStream(list, nullptr, nullptr);
  ASSERT_TRUE(tar.ok());
  // Sorted: the café file (an extended header, its record, an ASCII
  // stand-in header), the split name, the long segment.
  EXPECT_EQ(std::string(tar->data(), 18), std::string("package/PaxHeader\0", 18));
  // Byte 156 of a header is the type flag; 'x' marks a PAX extended header that applies to the
  // next entry.
  EXPECT_EQ((*tar)[156], 'x');
  // The record length 25 counts the whole record: "25 " 3, "path=" 5, "package/" 8, "caf" 3, the
  // two bytes of é, ".js" 3 and the newline.
  EXPECT_EQ(std::string(tar->data() + 512, 25), "25 path=package/caf\xc3\xa9.js\n");
  // The ordinary header after the record has a plain ASCII name, each of the two non-ASCII bytes
  // written as '_', and type '0'.
  EXPECT_EQ(std::string(tar->data() + 1024, 17), std::string("package/caf__.js\0", 17));
  EXPECT_EQ((*tar)[1024 + 156], '0');
  // The full path is 8 + 60 + 1 + 90 = 159 bytes, over the 100-byte name field, so the 90-byte
  // file name goes in the name field and package/ plus the directory go in the prefix field at
  // offset 345.
  EXPECT_EQ(std::string(tar->data() + 2048, 91), file + '\0');
  EXPECT_EQ(std::string(tar->data() + 2048 + 345, 8 + 60 + 1), "package/" + dir + '\0');
  // The 120-byte segment fits neither field on its own, so this entry also gets a PAX header.
  EXPECT_EQ(std::string(tar->data() + 3072, 17), "package/PaxHeader");
  // Four blocks for each PAX entry (extended header, record, header, data), two for the split name
  // and two closing zero blocks.
  EXPECT_EQ(tar->size(), 512u * (4 + 2 + 4 + 2));
}

// Reads a .tgz with libarchive: path to (mode, content).
std::map<std::string, std::pair<int, std::string>> readBack(const std::string& bytes) {
  std::map<std::string, std::pair<int, std::string>> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  // A UTF-8 name that the C locale cannot show comes with a warning.
  for (int rc; (rc = archive_read_next_header(a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN;) {
    // The entry size sizes the buffer; an empty file skips the data read.
    std::string content(static_cast<size_t>(archive_entry_size(e)), '\0');
    if (!content.empty()) archive_read_data(a, content.data(), content.size());
    EXPECT_EQ(archive_entry_uid(e), 0);
    EXPECT_EQ(archive_entry_mtime(e), kArchiveTime);
    EXPECT_EQ(archive_entry_filetype(e), AE_IFREG);
    const char* name = archive_entry_pathname_utf8(e);
    // The UTF-8 name is preferred and the plain name used only when libarchive gives none, so
    // non-ASCII paths compare equal to the input.
    out[name ? name : archive_entry_pathname(e)] = {static_cast<int>(archive_entry_perm(e)), content};
  }
  archive_read_free(a);
  return out;
}

// Edge cases varied by seed: an empty file, a large binary, names at and beyond the 100-byte
// field, a long directory and non-ASCII names.
std::vector<archiveFile> generatedSet(unsigned seed) {
  std::vector<archiveFile> files = {{"package.json", "{}\n", 0644}, {"empty", "", 0644}};
  std::string large(300000, '\0');
  // Bytes cycle through 251 values shifted by seed, so each seed gives different content.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919 + seed) % 251);
  files.push_back({"large.bin", large, 0755});
  // 92 bytes plus package/ is exactly 100, filling the name field with no NUL after it.
  files.push_back({std::string(92, 'n'), "exactly 100 with package/", 0644});
  files.push_back({std::string(100, 'h'), "a 100-byte segment", 0644});
  files.push_back({"a/" + std::string(120, 'b') + "/c.js", "long dir", 0644});
  files.push_back({"\xe6\x97\xa5\xe6\x9c\xac/\xc3\xbc" + std::string(seed % 50, 'x') + ".txt", "non-ascii", 0644});
  for (unsigned i = 0; i < 20; ++i) {
    // Directory lengths i*7%130+1 run from 1 to 127 bytes, some past the name field, and contents
    // run from 0 to 19*97 = 1843 bytes.
    files.push_back({Sprintf("d%d/%s/f%d.js", i % 3, std::string(i * 7 % 130 + 1, 'p'), i), std::string(i * 97, 'c'),
                     0644});
  }
  return files;
}

TEST(Archive, ReadBackByLibarchiveAndTar) {
  for (unsigned seed : {1u, 17u, 33u}) {
    std::vector<archiveFile> files = generatedSet(seed);
    auto a = createArchive(files);
    ASSERT_TRUE(a.ok());
    auto got = readBack(a->bytes);
    // Equal counts show that no entry was dropped or added, for example a PAX record read as a
    // file.
    ASSERT_EQ(got.size(), files.size());
    for (const archiveFile& f : files) {
      auto it = got.find("package/" + f.path);
      ASSERT_NE(it, got.end()) << f.path;
      EXPECT_EQ(it->second.first, f.mode) << f.path;
      EXPECT_EQ(it->second.second, f.data) << f.path;
    }

    Tree t;
    t.write("a.tgz", a->bytes);
    t.mkdir("out");
    // The system tar checks that the archive also extracts with a reader other than libarchive.
    std::string cmd = "tar -xzf '" + t.path("a.tgz") + "' -C '" + t.path("out") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const archiveFile& f : files) {
      EXPECT_EQ(t.read("out/package/" + f.path), f.data) << f.path;
      auto info = platform::Lstat(t.path("out/package/" + f.path));
      ASSERT_TRUE(info.ok()) << f.path;
      // Only the owner execute bit is compared, because extraction can narrow the other bits
      // through the umask.
      EXPECT_EQ(info->Mode & 0100, static_cast<uint32_t>(f.mode & 0100)) << f.path;
    }
  }
}

TEST(Archive, NamesAndChecksums) {
  EXPECT_EQ(artifactFilename("@scope/pkg", "1.2.3"), "scope-pkg-1.2.3.tgz");
  EXPECT_EQ(artifactFilename("pkg", "1.0.0-rc.1"), "pkg-1.0.0-rc.1.tgz");
  checksumPair sums = checksums("abc");
  EXPECT_EQ(sums.shasum, "a9993e364706816aba3e25717850c26c9cd0d89d");
  // SHA-512 gives 64 bytes, which base64 writes as 88 characters with padding, after the
  // 7-character "sha512-" prefix.
  EXPECT_EQ(sums.integrity.size(), 7u + 88u);
  EXPECT_TRUE(sums.integrity.starts_with("sha512-3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/"));
}

TEST(WriteArtifact, ReplacesInOneStepAndLeavesNoTemporary) {
  Tree t;
  std::string dest = t.path("p-1.0.0.tgz");
  t.write("p-1.0.0.tgz", "old");
  ASSERT_TRUE(writeArtifact(dest, "new bytes").ok());
  EXPECT_EQ(t.read("p-1.0.0.tgz"), "new bytes");
  auto info = platform::Stat(dest);
  ASSERT_TRUE(info.ok());
  // The replaced file has mode 0644, whatever the old file had.
  EXPECT_EQ(info->Mode, 0644u);
  auto entries = platform::ReadDir(t.root());
  ASSERT_TRUE(entries.ok());
  // A single entry shows that the temporary file was renamed and none was left behind.
  EXPECT_EQ(entries->size(), 1u);

  // A destination that is a non-empty directory cannot be replaced: the
  // temporary file goes and the directory stays.
  t.write("busy.tgz/x", "");
  Status st = writeArtifact(t.path("busy.tgz"), "bytes");
  ASSERT_FALSE(st.ok());
  // A failed rename is reported as "commit artifact" followed by the destination.
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("commit artifact " + t.path("busy.tgz") + ": "));
  entries = platform::ReadDir(t.root());
  ASSERT_TRUE(entries.ok());
  // Only the first artifact and the busy directory remain, so the temporary file was removed after
  // the failure.
  EXPECT_EQ(entries->size(), 2u);

  Status missing = writeArtifact(t.path("no/such/dir/p.tgz"), "bytes");
  ASSERT_FALSE(missing.ok());
  // When the temporary file cannot be created, the error starts with "create artifact" instead.
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("create artifact " + t.path("no/such/dir/p.tgz")));
}

}  // namespace
}  // namespace zelk::pack
