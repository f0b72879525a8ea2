#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace zelk::workspace {

// The error of a malformed glob segment: an unclosed or empty character
// class, or a trailing backslash.
Error SyntaxError();

// Checks that one segment is a well-formed glob.
Status ValidateSegment(std::string_view pattern);

// Matches one path segment against one glob segment: "*" any run of
// characters, "?" one character, "[...]" one character of a class (ranges
// a-z, a leading "^" negates) and "\" quoting the next character; all
// other characters match themselves, by code point and case-sensitively.
// A malformed pattern is an error whether or not the name would match.
Result<bool> MatchSegment(std::string_view pattern, std::string_view name);

// Matches "/"-separated segments, where a whole segment "**" stands for any
// number of path segments, itself included zero times. Every segment
// other than "**" must already have passed ValidateSegment.
bool matchGlob(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path);

// Splits text at every "/"; an empty text gives one empty segment.
std::vector<std::string_view> splitSegments(std::string_view text);

}  // namespace zelk::workspace
