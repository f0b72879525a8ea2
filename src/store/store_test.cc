#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"
#include "store/test_support.h"

namespace zelk::store {
namespace {

using testing::packageArchive;

constexpr std::string_view kIntegrity = "sha512-store-test";

struct StoreTest : ::testing::Test {
  platform::TempDir work = *platform::TempDir::Make("", "zelk-store-test-*");
  packageStore store{platform::Join(work.Path(), "store")};
  std::string archive = packageArchive({{"package/package.json", '0', R"({"name":"a","version":"1.0.0"})", "", 0644, {}},
                                        {"package/lib/index.js", '0', "module.exports = 1;\n", "", 0644, {}},
                                        {"package/lib/alias.js", '2', "", "index.js", 0777, {}}});

  // Places the package into a new directory name; its index.js, or "" when
  // the store had no usable entry.
  std::string place(const std::string& name, fillMode mode = fillMode::share) {
    std::string target = platform::Join(work.Path(), name);
    EXPECT_TRUE(platform::Mkdir(target, 0755).ok());
    Result<bool> placed = store.place(kIntegrity, target, mode);
    EXPECT_TRUE(placed.ok()) << placed.error().Message();
    if (!placed.ok() || !*placed) {
      EXPECT_EQ(platform::ReadDir(target)->size(), 0u);
      return "";
    }
    return *platform::ReadFile(platform::Join(target, "lib/index.js"));
  }
  std::vector<std::string> storeNames() {
    std::vector<std::string> names;
    Result<std::vector<platform::DirEntry>> entries = platform::ReadDir(store.dir);
    EXPECT_TRUE(entries.ok());
    if (entries.ok()) {
      for (const platform::DirEntry& e : *entries) names.push_back(e.Name);
    }
    return names;
  }
};

// Installs adding one archive at once all succeed; one entry stays, with
// nothing of the losers left.
TEST_F(StoreTest, ConcurrentAddsLeaveOneEntry) {
  std::vector<std::thread> threads;
  std::vector<Status> results(8);
  for (Status& result : results) {
    threads.emplace_back([&] { result = store.add(kIntegrity, archive); });
  }
  for (std::thread& t : threads) t.join();
  for (const Status& result : results) EXPECT_TRUE(result.ok()) << result.error().Message();
  ASSERT_EQ(storeNames().size(), 1u);
  EXPECT_EQ(place("one"), "module.exports = 1;\n");
}

// What a killed install left goes with the next add: entries put aside,
// and entries begun long ago.
TEST_F(StoreTest, LeftoversOfKilledInstallsGo) {
  for (const char* name : {".gone-1/entry/package", ".new-old/package", ".new-young/package"}) {
    ASSERT_TRUE(platform::MkdirAll(platform::Join(store.dir, name), 0755).ok());
  }
  ASSERT_EQ(std::system(("touch -d 2001-01-01 '" + store.dir + "/.new-old'").c_str()), 0);
  ASSERT_TRUE(store.add(kIntegrity, archive).ok());
  std::vector<std::string> names = storeNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], ".new-young");
}

// An entry that was changed or damaged is never used: the store reports
// no entry, removes it, and the next add unpacks the archive afresh. One
// whose files were only touched, or replaced by the same bytes, serves on.
TEST_F(StoreTest, AChangedEntryIsNeverUsed) {
  ASSERT_TRUE(store.add(kIntegrity, archive).ok());
  const std::vector<std::string> names = storeNames();
  ASSERT_EQ(names.size(), 1u);
  const std::string entryFiles = store.dir + "/" + names[0] + "/package";
  struct change {
    const char* label;
    std::string command;
    bool kept;
  } changes[] = {
      {"edited in place", "printf 'module.exports = 2;\\n' > lib/index.js", false},
      {"same size, times restored", "cp -p lib/index.js ../ref && printf 'module.exports = 2;\\n' > lib/index.js && "
                                    "touch -r ../ref lib/index.js && rm ../ref", false},
      {"mode", "chmod 755 lib/index.js", false},
      {"removed", "rm lib/index.js", false},
      {"file added", "echo extra > lib/extra.js", false},
      {"link added", "ln -s /etc/passwd lib/evil-link", false},
      {"directory added", "mkdir lib/extra", false},
      {"link retargeted", "ln -sfn /etc/passwd lib/alias.js", false},
      {"link made a file", "rm lib/alias.js && echo x > lib/alias.js", false},
      {"index damaged", "echo nonsense > ../index", false},
      {"index of the first format", "printf 'zelk store index 1\\n' > ../index", false},
      {"touched", "touch -d 2001-01-01 lib/index.js", true},
      {"replaced by the same bytes", "cp lib/index.js x && mv x lib/index.js", true},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(store.add(kIntegrity, archive).ok());
    ASSERT_EQ(std::system(("cd '" + entryFiles + "' && " + c.command).c_str()), 0);
    const std::string want = c.kept ? "module.exports = 1;\n" : "";
    EXPECT_EQ(place(std::string(c.label) + "-1"), want);
    EXPECT_EQ(storeNames().size(), c.kept ? 1u : 0u);
    ASSERT_TRUE(store.add(kIntegrity, archive).ok());
    EXPECT_EQ(place(std::string(c.label) + "-2"), "module.exports = 1;\n");
  }
}

// A file edited in place through a placed hard link, keeping its size and
// its modification time, is caught by its change time and bytes.
TEST_F(StoreTest, AnEditThroughAPlacedLinkIsCaught) {
  ASSERT_TRUE(store.add(kIntegrity, archive).ok());
  ASSERT_EQ(place("first"), "module.exports = 1;\n");
  ASSERT_EQ(place("second"), "module.exports = 1;\n");
  const std::string placed = platform::Join(work.Path(), "second/lib/index.js");
  struct stat st;
  ASSERT_EQ(::stat(placed.c_str(), &st), 0);
  if (st.st_nlink < 2) GTEST_SKIP() << "this file system shares blocks instead of linking";
  ASSERT_EQ(std::system(("cp -p '" + placed + "' '" + work.Path() + "/ref' && printf 'module.exports = 9;\\n' > '" +
                         placed + "' && touch -r '" + work.Path() + "/ref' '" + placed + "'")
                            .c_str()),
            0);
  EXPECT_EQ(place("third"), "");
  EXPECT_EQ(storeNames().size(), 0u);
}

}  // namespace
}  // namespace zelk::store
