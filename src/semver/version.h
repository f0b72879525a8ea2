#pragma once

#include <cstdint>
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

// s without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// One major, minor or patch component.
Result<uint64_t> parseCoreNumber(std::string_view text);
// A dot-separated identifier list; prerelease selects the leading-zero rule
// (build identifiers may have leading zeros).
Result<std::vector<Identifier>> parseIdentifiers(std::string_view text, bool prerelease);

}  // namespace detail

}  // namespace zelk::semver
