/*
 * Tests how a lockfile record becomes text, how text becomes a record again, and how the file is
 * stored on disk. Marshal is checked against exact canonical text and against changes in the order
 * dictionary entries were inserted. Parse is checked for round trips, strict member names, which
 * error wins when extra text follows the document, and the reading of first-version records. Write
 * and Read run in a fresh temporary directory per test, covering file mode, replacement, leftover
 * temporary files and error prefixes. Each test copies the valid record from the shared fixture
 * and alters it.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lockfile/internal/test_fixture.h"
#include "lockfile/types.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"

namespace zelk::lockfile {
namespace {

using testing::resolved;
using testing::snapshot;
using testing::validFixture;

// A Marshal failure is recorded as a non-fatal expectation and gives an empty string, so a byte
// comparison that follows still runs and reports the mismatch instead of dereferencing an error
// result.
std::string marshal(const File& f) {
  auto bytes = Marshal(f);
  EXPECT_TRUE(bytes.ok()) << bytes.error().Message();
  return bytes.ok() ? *bytes : std::string();
}

// Success is folded into the marker "<ok>", so case tables compare one string whether parsing is
// expected to pass or fail.
std::string parseError(std::string_view text) {
  auto f = Parse(text);
  return f.ok() ? std::string("<ok>") : f.error().Message();
}

// Pins the whole layout: two-space indentation, members in declaration order, empty tables written
// as {}, empty settings as {}, and exactly one final newline, which Marshal appends after the
// writer's output.
TEST(MarshalTest, CanonicalText) {
  File f = New(Settings{});
  Importer root = NewImporter();
  root.Dependencies["q&a"] = resolved("^1.0.0", "q&a@1.0.0");
  // Only the specifier is set here, and the expected text shows only "specifier" for this entry,
  // so empty fields of a Dependency are left out.
  root.PeerDependencies["typescript"] = Dependency{"^5.0.0", "", "", ""};
  root.PeerDependenciesMeta["typescript"].Optional = true;
  f.Importers["."] = root;
  Package p = snapshot("q&a", "1.0.0");
  // The ordinary literal holds the real U+2028 and U+2029 characters, while the raw literal below
  // holds their six-character escapes. The writer escapes those two characters even though Marshal
  // turns escape_html off, yet "<&>" passes through unchanged.
  p.Integrity = "sha512-<&>\u2028\u2029";
  p.OS = {"linux", "darwin"};
  f.Packages["q&a@1.0.0"] = p;

  EXPECT_EQ(marshal(f), R"({
  "lockfileVersion": 2,
  "settings": {},
  "importers": {
    ".": {
      "dependencies": {
        "q&a": {
          "specifier": "^1.0.0",
          "resolution": "q&a@1.0.0"
        }
      },
      "devDependencies": {},
      "optionalDependencies": {},
      "peerDependencies": {
        "typescript": {
          "specifier": "^5.0.0"
        }
      },
      "peerDependenciesMeta": {
        "typescript": {
          "optional": true
        }
      }
    }
  },
  "workspaces": {},
  "packages": {
    "q&a@1.0.0": {
      "name": "q&a",
      "version": "1.0.0",
      "resolved": "https://r.example/q&a/-/q&a-1.0.0.tgz",
      "integrity": "sha512-<&>\u2028\u2029",
      "dependencies": {},
      "optionalDependencies": {},
      "peerDependencies": {},
      "peerDependenciesMeta": {},
      "peerContext": {},
      "resolutionContext": {},
      "os": [
        "linux",
        "darwin"
      ]
    }
  }
}
)");
}

// Copies every dictionary of the record in reverse key order.
template <class V>
Dict<V> reversed(const Dict<V>& d) {
  // Entries are inserted from the last key back to the first, so the copy is built in the opposite
  // order; SameRecordSameBytes relies on this to show that the output does not depend on insertion
  // order.
  Dict<V> out;
  for (auto it = d.rbegin(); it != d.rend(); ++it) out.emplace(it->first, it->second);
  return out;
}

// g holds the same content as f, but built in reverse order at each level: the packages, two
// tables of each package, the importers and their dependencies. Equal bytes show that only the
// content decides the output.
TEST(MarshalTest, SameRecordSameBytes) {
  File f = validFixture().file;
  File g = f;
  g.Packages.clear();
  for (auto it = f.Packages.rbegin(); it != f.Packages.rend(); ++it) {
    Package p = it->second;
    p.Dependencies = reversed(p.Dependencies);
    p.ResolutionContext = reversed(p.ResolutionContext);
    g.Packages.emplace(it->first, p);
  }
  g.Importers = reversed(f.Importers);
  for (auto& [key, imp] : g.Importers) imp.Dependencies = reversed(imp.Dependencies);
  std::string bytes = marshal(f);
  EXPECT_EQ(marshal(g), bytes);
  // Marshalling f a second time shows that repeated calls give the same bytes.
  EXPECT_EQ(marshal(f), bytes);
  ASSERT_FALSE(bytes.empty());
  // The last byte is a newline and the one before it is not, so the text ends in exactly one
  // newline.
  EXPECT_EQ(bytes.back(), '\n');
  EXPECT_NE(bytes[bytes.size() - 2], '\n');
}

// Setting CPU without OS fails Validate. Marshal returns that error through ZELK_TRY, so the
// message has no "encode zelk.lock:" prefix.
TEST(MarshalTest, RefusesInvalidRecords) {
  File f = validFixture().file;
  f.Settings.CPU = "x64";
  EXPECT_EQ(Marshal(f).error().Message(), "zelk.lock settings require os and cpu");

  // Two keys that differ only in invalid bytes would be written alike.
  File g = validFixture().file;
  g.Packages["react@18.2.0"].PeerDependencies["\xff"] = "*";
  g.Packages["react@18.2.0"].PeerDependenciesMeta["\xff"].Optional = true;
  // This error does carry the encode prefix because it comes from checkKeys, which Marshal runs
  // after Validate has passed.
  EXPECT_EQ(Marshal(g).error().Message(), R"(encode zelk.lock: key "\xff" is not valid UTF-8)");
}

TEST(ParseTest, RoundTrip) {
  std::string bytes = marshal(validFixture().file);
  auto f = Parse(bytes);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(marshal(*f), bytes);
  // After the document there is only white space, which the strict parse accepts.
  EXPECT_EQ(parseError(bytes + "\n\n  \n"), "<ok>");
  EXPECT_EQ(bytes.find("autoInstalledPeers"), std::string::npos);  // omitted when empty

  // Peers installed because nothing provides them survive the round trip.
  testing::Fixture fx = validFixture();
  // Auto-installed peers are added to both an importer and a package. The search below checks that
  // the table is written right after peerDependenciesMeta, at the six-space member level.
  fx.file.Importers["."].AutoInstalledPeers["scheduler"] = resolved("^0.23.0", "scheduler@0.23.0");
  fx.file.Packages["left-pad@1.3.0"].AutoInstalledPeers["scheduler"] = resolved("^0.23.0", "scheduler@0.23.0");
  std::string withPeers = marshal(fx.file);
  EXPECT_NE(withPeers.find("\"peerDependenciesMeta\": {},\n      \"autoInstalledPeers\": {\n        \"scheduler\": {"),
            std::string::npos)
      << withPeers;
  auto g = Parse(withPeers);
  ASSERT_TRUE(g.ok()) << g.error().Message();
  EXPECT_EQ(marshal(*g), withPeers);

  // A package from git keeps its source and commit, written after the
  // integrity; registry packages write neither.
  EXPECT_EQ(bytes.find("\"source\""), std::string::npos);
  testing::Fixture withGit = validFixture();
  Package git = testing::snapshot("tool", "1.0.0");
  git.Source = "git";
  git.Resolved = "https://github.com/u/tool.git";
  git.Commit = std::string(40, 'c');
  git.Integrity = "sha512-AAAA";
  // store adds the package to the record and its result is used as the resolution, so the
  // importer's edge reaches the git package.
  withGit.file.Importers["."].Dependencies["tool"] = resolved("github:u/tool", testing::store(withGit.file, git));
  std::string gitBytes = marshal(withGit.file);
  // The order integrity, source, commit is pinned by searching for the three lines together,
  // including their separators.
  EXPECT_NE(gitBytes.find("\"integrity\": \"sha512-AAAA\",\n      \"source\": \"git\",\n      \"commit\": \"" +
                          std::string(40, 'c') + "\",\n"),
            std::string::npos)
      << gitBytes;
  auto h = Parse(gitBytes);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(marshal(*h), gitBytes);
}

// Replaces the first occurrence of from in text.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // The expectation makes a search text that is not found fail the test. Otherwise the text would
  // stay unchanged and the case would quietly test the valid document.
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Where want ends in ": ", got must start with it and go on further. Errors raised by Validate
// come back without the "decode zelk.lock:" prefix because Parse returns them through ZELK_TRY.
// For "null", the decoded record keeps version 0, which Validate refuses. With two documents, the
// first one decodes, so the strict parser's own error is reported. Where the first document has a
// bad member, checkFirstValue reports that member instead. Member names are matched exactly,
// letter case included, at every level.
TEST(ParseTest, StrictDecoding) {
  const std::string bytes = marshal(validFixture().file);
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // exact, or a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"empty input", "", "decode zelk.lock: "},
      {"null document", "null", "unsupported zelk.lock version 0 (expected 2)"},
      {"two documents", bytes + bytes, "decode zelk.lock: multiple JSON values"},
      {"trailing text", bytes + "x", "decode zelk.lock: "},
      {"bad member before a second document",
       replaced(bytes, "lockfileVersion", "lockfileVersoin") + bytes,
       R"(decode zelk.lock: json: unknown field "lockfileVersoin")"},
      {"bad member before trailing text", replaced(bytes, "lockfileVersion", "lockfileVersoin") + "x",
       R"(decode zelk.lock: json: unknown field "lockfileVersoin")"},
      {"unknown snapshot member",
       replaced(bytes, R"("name": "left-pad",)", R"("name": "left-pad", "bogus": 1,)"),
       R"(decode zelk.lock: json: unknown field "bogus")"},
      {"misspelled top-level member", replaced(bytes, "lockfileVersion", "lockfileVersoin"),
       R"(decode zelk.lock: json: unknown field "lockfileVersoin")"},
      {"member in another letter case", replaced(bytes, "lockfileVersion", "LockFileVERSION"),
       R"(decode zelk.lock: json: unknown field "LockFileVERSION")"},
      {"nested member in another letter case", replaced(bytes, "\"specifier\"", "\"Specifier\""),
       R"(decode zelk.lock: json: unknown field "Specifier")"},
      // A case-variant member after the reviewed one would override it.
      {"package member in another letter case",
       replaced(bytes, R"("name": "left-pad",)", R"("name": "left-pad", "Resolved": "http://127.0.0.1:1/evil.tgz",)"),
       R"(decode zelk.lock: json: unknown field "Resolved")"},
      {"wrong type", replaced(bytes, R"("lockfileVersion": 2)", R"("lockfileVersion": "2")"), "decode zelk.lock: "},
      {"fractional version", replaced(bytes, R"("lockfileVersion": 2)", R"("lockfileVersion": 2.0)"),
       "decode zelk.lock: "},
      {"absent table", R"({"lockfileVersion": 2, "settings": {},
                           "importers": {".": {}}, "workspaces": {}})",
       "zelk.lock requires importers, workspaces, and packages objects"},
      {"null importer table",
       R"({"lockfileVersion": 2, "settings": {}, "workspaces": {}, "packages": {},
           "importers": {".": {"dependencies": null, "devDependencies": {}, "optionalDependencies": {},
                               "peerDependencies": {}, "peerDependenciesMeta": {}}}})",
       R"(zelk.lock importer "." is incomplete)"},
  };
  for (const Case& c : cases) {
    std::string got = parseError(c.text);
    if (c.want.ends_with(": ")) {
      // The length check makes a bare prefix, such as an error message with nothing after "decode
      // zelk.lock: ", count as a failure, and "<ok>" never matches.
      EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// A lockfile of the first version reads as the current one: it keeps the
// one platform it was resolved for, and its archives in the standard
// layout of any registry are paths on the registry; one without that
// platform is refused.
TEST(ParseTest, FirstVersionReadsAsTheCurrent) {
  File pinned = validFixture().file;
  // OS and CPU are set because upgradeFirstVersion refuses a first-version record that names no
  // platform.
  pinned.Settings = Settings{"darwin", "arm64", "", {}, {}};
  Package odd = snapshot("odd", "1.0.0");
  // This archive URL is not in the standard layout, so StandardRegistryPath gives an empty string
  // and the upgrade leaves Resolved as it is.
  odd.Resolved = "https://r.example/download/odd/1.0.0.tgz";
  testing::store(pinned, odd);
  pinned.Importers["."].Dependencies["odd"] = resolved("^1.0.0", "odd@1.0.0");
  const std::string full = marshal(pinned);
  // Only the version number changes, so every other part of the text is in the current format.
  const std::string first = replaced(full, R"("lockfileVersion": 2)", R"("lockfileVersion": 1)");
  auto read = Parse(first);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->LockfileVersion, kLockfileVersion);
  EXPECT_EQ(read->Settings.OS, "darwin");
  EXPECT_EQ(read->Settings.CPU, "arm64");
  // left-pad's archive is in the standard layout, so the upgrade replaces its full URL with the
  // path on the registry.
  EXPECT_EQ(read->Packages.at("left-pad@1.3.0").Resolved, "left-pad/-/left-pad-1.3.0.tgz");
  EXPECT_EQ(read->Packages.at("odd@1.0.0").Resolved, odd.Resolved);
  // Of the current version, a full URL is taken as it is.
  auto current = Parse(full);
  ASSERT_TRUE(current.ok()) << current.error().Message();
  EXPECT_EQ(current->Packages.at("left-pad@1.3.0").Resolved, "https://r.example/left-pad/-/left-pad-1.3.0.tgz");

  const std::string unpinned = replaced(marshal(validFixture().file), R"("lockfileVersion": 2)", R"("lockfileVersion": 1)");
  // The fixture's settings lack an OS and CPU, so upgradeFirstVersion fails. Its message is
  // returned through ZELK_TRY without a prefix.
  EXPECT_EQ(parseError(unpinned), "zelk.lock settings require os and cpu");
}

class StorageTest : public ::testing::Test {
 protected:
  // The directory is made in SetUp, where an ASSERT can stop the test if creation fails. dir_ is
  // an optional, so it holds nothing until then.
  void SetUp() override {
    auto dir = platform::TempDir::Make("", "lockfile-test-*");
    ASSERT_TRUE(dir.ok()) << dir.error().Message();
    dir_.emplace(std::move(*dir));
  }

  std::string path(std::string_view rel) const { return platform::Join(dir_->Path(), rel); }

  // Lists entry names of a directory given relative to the temporary root, where an empty rel
  // means the root itself. Tests use it to show that no temporary file is left behind.
  std::vector<std::string> names(std::string_view rel) const {
    std::vector<std::string> out;
    auto entries = platform::ReadDir(path(rel));
    EXPECT_TRUE(entries.ok()) << entries.error().Message();
    if (entries.ok()) {
      for (const auto& e : *entries) out.push_back(e.Name);
    }
    return out;
  }

  std::optional<platform::TempDir> dir_;
};

TEST_F(StorageTest, WriteReplacesAtomicallyWithMode0644) {
  const std::string target = path("deep/er/zelk.lock");
  const File f = validFixture().file;
  // The mode is set exactly, whatever the umask.
  mode_t old = umask(077);
  Status st = Write(target, f);
  umask(old);
  ASSERT_TRUE(st.ok()) << st.error().Message();

  auto info = platform::Stat(target);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Mode, 0644u);
  // Neither "deep" nor "er" existed, so MkdirAll created both. The only entry is the renamed
  // target, so the temporary file was not left behind.
  EXPECT_EQ(names("deep/er"), std::vector<std::string>{"zelk.lock"});
  auto back = Read(target);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(marshal(*back), marshal(f));

  // Writing again replaces the file.
  File g = f;
  // Changing the minimum release age makes the replacement visible in the bytes.
  g.Settings.MinimumReleaseAge = "7d";
  ASSERT_TRUE(Write(target, g).ok());
  EXPECT_EQ(platform::ReadFile(target).value(), marshal(g));
  EXPECT_EQ(names("deep/er"), std::vector<std::string>{"zelk.lock"});
}

TEST_F(StorageTest, FailedWriteKeepsThePreviousFile) {
  const std::string target = path("zelk.lock");
  ASSERT_TRUE(platform::WriteFile(target, "previous", 0644).ok());
  File bad = validFixture().file;
  bad.LockfileVersion = 3;
  // Version 3 fails Validate inside Marshal, before Write creates any directory or file, so the
  // previous content stays.
  EXPECT_EQ(Write(target, bad).error().Message(), "unsupported zelk.lock version 3 (expected 2)");
  EXPECT_EQ(platform::ReadFile(target).value(), "previous");

  // A directory in the way makes the final rename fail after the temporary
  // file was written: it must not stay behind.
  const std::string blocked = path("blocked");
  ASSERT_TRUE(platform::MkdirAll(platform::Join(blocked, "inside"), 0755).ok());
  // The target is a directory that is not empty, so Rename fails. RemoveOnExit, never dismissed,
  // then deletes the temporary file.
  Status st = Write(blocked, validFixture().file);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with("replace " + blocked + ": ")) << st.error().Message();
  EXPECT_EQ(names(""), (std::vector<std::string>{"blocked", "zelk.lock"}));

  // A directory that cannot be created.
  st = Write(path("zelk.lock/sub/zelk.lock"), validFixture().file);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with("create lockfile directory: ")) << st.error().Message();
}

TEST_F(StorageTest, ReadNamesThePath) {
  const std::string target = path("zelk.lock");
  auto missing = Read(target);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Message().starts_with("read " + target + ": ")) << missing.error().Message();
  // The error keeps its not-exist kind through the %w wrapping added by Read.
  EXPECT_TRUE(platform::IsNotExist(missing.error()));

  ASSERT_TRUE(platform::WriteFile(target, "null", 0644).ok());
  // Read puts the path in front of Parse's message. That message, from Validate, has no decode
  // prefix.
  EXPECT_EQ(Read(target).error().Message(), target + ": unsupported zelk.lock version 0 (expected 2)");
}

}  // namespace
}  // namespace zelk::lockfile
