#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelk::semver {

// The largest integer a JavaScript number holds exactly; no core number of
// a version may exceed it, so that every version we accept means the same
// thing to node.
inline constexpr uint64_t kMaxSafeInteger = 9007199254740991ULL;

// One prerelease identifier, kept as written. Numeric identifiers are never
// converted to numbers: they have no size limit and compare as text.
struct Identifier {
  std::string Value;
  bool Numeric = false;

  // Structural equality (same text).
  friend bool operator==(const Identifier&, const Identifier&) = default;
};

// An exact semantic version. A plain value: releases (no identifiers) copy
// without allocating.
struct Version {
  uint64_t Major = 0;
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  std::vector<Identifier> Prerelease;
  std::vector<std::string> Build;

  // Precedence against other: -1, 0 or +1. Build metadata takes no part.
  int Compare(const Version& other) const;
  // The canonical text; for a parsed version, exactly the parsed text.
  std::string String() const;
  bool IsPrerelease() const { return !Prerelease.empty(); }

  // Structural equality: build metadata included, unlike Compare.
  friend bool operator==(const Version&, const Version&) = default;
};

// Parses one exact version in canonical form: no "v", no "=", no
// surrounding white space.
Result<Version> ParseVersion(std::string_view text);

// The number and identifier rules, shared with the range parser so that a
// range endpoint and an exact version read the same way.
namespace detail {

// The index of the first c in s at or after from, or npos. Version texts are
// short, and a plain loop beats a library call on them.
inline size_t indexByte(std::string_view s, char c, size_t from = 0) {
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == c) return i;
  }
  return std::string_view::npos;
}

// A version text split at its first "+" (build metadata after it) and the
// part before at its first "-" (prerelease after it). Absent parts are
// nullopt; present ones may be empty.
struct versionParts {
  std::string_view core;
  std::optional<std::string_view> prerelease;
  std::optional<std::string_view> build;
};
versionParts splitVersion(std::string_view text);

// Splits a version core at every "." into out and returns the number of
// pieces, or 4 when there are more than three.
inline size_t splitCore(std::string_view core, std::string_view (&out)[3]) {
  size_t count = 0;
  size_t begin = 0;
  for (size_t i = 0; i <= core.size(); ++i) {
    if (i == core.size() || core[i] == '.') {
      if (count == 3) return 4;
      out[count++] = core.substr(begin, i - begin);
      begin = i + 1;
    }
  }
  return count;
}

// The fast path of both parsers: reads up to three dot-separated numbers
// that are all valid core numbers and make up the whole text, into out and
// count. Returns false for any other shape, which the full parser then
// reads and reports on.
bool parsePlainNumbers(std::string_view text, uint64_t (&out)[3], size_t& count);

// -1, 0 or +1 from the major, minor and patch numbers alone.
inline int compareCore(const Version& a, const Version& b) {
  if (a.Major != b.Major) return a.Major < b.Major ? -1 : 1;
  if (a.Minor != b.Minor) return a.Minor < b.Minor ? -1 : 1;
  if (a.Patch != b.Patch) return a.Patch < b.Patch ? -1 : 1;
  return 0;
}

// One major, minor or patch component.
Result<uint64_t> parseCoreNumber(std::string_view text);
// A dot-separated identifier list; prerelease selects the leading-zero rule
// (build identifiers may have leading zeros).
Result<std::vector<Identifier>> parseIdentifiers(std::string_view text, bool prerelease);

}  // namespace detail

}  // namespace zelk::semver
