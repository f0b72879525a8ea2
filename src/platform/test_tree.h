#pragma once

// A helper shared by the tests of several modules: real projects in
// temporary directories.

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"

namespace zelk::platform::testing {

// A temporary directory that files are written into by relative path;
// removed with everything in it at the end of the test.
class Tree {
 public:
  Tree() {
    auto dir = platform::TempDir::Make("", "zelk-test-*");
    EXPECT_TRUE(dir.ok()) << dir.error().Message();
    dir_.emplace(std::move(*dir));
  }

  const std::string& root() const { return dir_->Path(); }
  std::string path(std::string_view rel) const { return rel.empty() ? root() : platform::Join(root(), rel); }

  // Writes a file, creating its directories.
  void write(std::string_view rel, std::string_view content) const {
    std::string file = path(rel);
    Status mk = platform::MkdirAll(platform::Dir(file), 0755);
    ASSERT_TRUE(mk.ok()) << mk.error().Message();
    Status st = platform::WriteFile(file, content, 0644);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  void mkdir(std::string_view rel) const {
    Status st = platform::MkdirAll(path(rel), 0755);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  std::string read(std::string_view rel) const {
    auto data = platform::ReadFile(path(rel));
    return data.ok() ? *data : std::string();
  }

 private:
  std::optional<platform::TempDir> dir_;
};

}  // namespace zelk::platform::testing
