/*
 * Table tests of release-age parsing and of its shortest formatting. Further tests check that
 * publish times read registry text, refuse near misses, and round-trip through FormatPublishTime
 * at millisecond precision.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zelk {
namespace {

using std::chrono::minutes;

TEST(ReleaseAge, ParsesDaysHoursMinutesAndPlainMinutes) {
  struct Case {
    const char* text;
    long long minutes;  // -1: refused
    const char* shortest;
  };
  // "48h" and "120" show that formatting picks the largest unit that divides evenly, and
  // "9999999999d" is refused because digits beyond the ninth remain.
  const Case cases[] = {
      {"7d", 7 * 24 * 60, "7d"}, {"36h", 36 * 60, "36h"},  {"90m", 90, "90m"}, {"90", 90, "90m"},
      {"48h", 48 * 60, "2d"},    {"120", 120, "2h"},       {"0", 0, "0m"},     {"", -1, ""},
      {"7 d", -1, ""},           {"7w", -1, ""},           {"-1d", -1, ""},    {"1.5d", -1, ""},
      {"d", -1, ""},             {"9999999999d", -1, ""},
  };
  for (const Case& c : cases) {
    auto age = ParseReleaseAge(c.text);
    if (c.minutes < 0) {
      EXPECT_FALSE(age) << c.text;
      continue;
    }
    ASSERT_TRUE(age) << c.text;
    EXPECT_EQ(age->count(), c.minutes) << c.text;
    EXPECT_EQ(FormatReleaseAge(*age), c.shortest) << c.text;
  }
}

TEST(PublishTime, ReadsWhatRegistriesWriteAndRoundTrips) {
  using namespace std::chrono;
  auto when = ParsePublishTime("2024-05-01T12:34:56.789Z");
  ASSERT_TRUE(when);
  EXPECT_EQ(*when, sys_days(2024y / May / 1) + 12h + 34min + 56s + 789ms);
  EXPECT_EQ(FormatPublishTime(*when), "2024-05-01T12:34:56.789Z");
  EXPECT_EQ(ParsePublishTime("2024-05-01T12:34:56Z"), sys_days(2024y / May / 1) + 12h + 34min + 56s);
  EXPECT_EQ(ParsePublishTime("2024-05-01T12:34:56.5Z"), sys_days(2024y / May / 1) + 12h + 34min + 56s + 500ms);
  // Refused in turn: a missing time, a missing Z, an impossible date, hour 24, an offset instead
  // of Z, and text with no digits.
  for (const char* bad : {"", "2024-05-01", "2024-05-01T12:34:56", "2024-02-30T00:00:00Z", "2024-05-01T24:00:00Z",
                          "2024-05-01T12:34:56+02:00", "yesterday"}) {
    EXPECT_FALSE(ParsePublishTime(bad)) << bad;
  }
  // Flooring now to milliseconds matches the formatter's precision, so the round trip compares
  // exactly.
  auto now = floor<milliseconds>(system_clock::now());
  EXPECT_EQ(ParsePublishTime(FormatPublishTime(now)), now);
}

}  // namespace
}  // namespace zelk
