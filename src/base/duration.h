#pragma once

// Release ages: how long ago a version must have been published before it
// may be chosen.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

// "7d", "36h", "90m" or a plain number of minutes; nothing when the text
// is none of these.
std::optional<std::chrono::minutes> ParseReleaseAge(std::string_view text);
// The shortest form of minutes in days, hours or minutes: "7d", "36h", "90m".
std::string FormatReleaseAge(std::chrono::minutes age);
// An ISO 8601 time as registries publish it ("2024-05-01T12:00:00.000Z");
// nothing when it is not one.
std::optional<std::chrono::system_clock::time_point> ParsePublishTime(std::string_view text);
// A time in that form, to the millisecond.
std::string FormatPublishTime(std::chrono::system_clock::time_point when);

}  // namespace zelk
