#pragma once

// Reads bench/data/semver_cases.txt: "p <name>" starts a package, followed
// by its versions ("v <text>") and the ranges declared on it ("r <text>").
// Every range is paired with every version of its package. The pairs view
// one copy of the file, so that a text shared by many pairs is one string
// in memory, as it is in a resolver (and in node).

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::bench {

struct SemverCase {
  std::string_view range;
  std::string_view version;
};

struct SemverCases {
  std::string data;
  std::vector<SemverCase> pairs;
};

inline void LoadSemverCases(const std::string& path, SemverCases& out) {
  std::ifstream in(path);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out.data = buffer.str();
  out.pairs.clear();

  std::vector<std::string_view> versions;
  std::vector<std::string_view> ranges;
  auto flush = [&] {
    for (std::string_view r : ranges) {
      for (std::string_view v : versions) out.pairs.push_back({r, v});
    }
    versions.clear();
    ranges.clear();
  };
  std::string_view rest = out.data;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.size() < 2) continue;
    std::string_view text = line.substr(2);
    switch (line[0]) {
      case 'p':
        flush();
        break;
      case 'v':
        versions.push_back(text);
        break;
      case 'r':
        ranges.push_back(text);
        break;
    }
  }
  flush();
}

}  // namespace zelk::bench
