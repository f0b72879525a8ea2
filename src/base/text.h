#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelk {

// The ASCII white space: space, \t, \n, \v, \f and \r.
inline bool IsASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The byte length of the Unicode white-space character that s begins with,
// or 0 when s is empty or begins with anything else.
size_t LeadingSpace(std::string_view s);

// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// s without leading and trailing ASCII white space.
std::string_view TrimASCIISpace(std::string_view s);

// A count of bytes for people: "512 B", "1.5 KiB", "48.1 MiB".
std::string FormatBytes(uint64_t bytes);

}  // namespace zelk
