#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.h"

// Lexical operations on "/"-separated paths; nothing here touches the file
// system except Abs, which may ask for the working directory.
namespace zelk::platform {

// The shortest path naming the same file by lexical processing: repeated
// separators and "." elements go, "x/.." pairs go, ".." at the start of a
// rooted path goes, and the empty result becomes ".".
std::string Clean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all-empty
// input gives "".
std::string Join(std::initializer_list<std::string_view> elements);
inline std::string Join(std::string_view a, std::string_view b) { return Join({a, b}); }

bool IsAbs(std::string_view path);

// The path made absolute against the working directory, cleaned.
Result<std::string> Abs(std::string_view path);

// A relative path that names target when joined to base; fails when no
// such path exists lexically (one rooted and one not, or base climbing
// through "..").
Result<std::string> Rel(std::string_view base, std::string_view target);

// Everything but the last element, cleaned ("." for a bare name).
std::string Dir(std::string_view path);
// The last element, trailing separators removed ("." for "", "/" for "/").
std::string Base(std::string_view path);

}  // namespace zelk::platform
