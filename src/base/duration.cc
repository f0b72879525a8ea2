/*
 * Parses and formats two kinds of time text: release ages such as "7d", "36h", "90m" or bare
 * minutes, and UTC publish times of the form YYYY-MM-DDTHH:MM:SS[.fff]Z. Both parsers consume the
 * text from the front with takeNumber and take, which shrink the view only on success. Both refuse
 * any text left over. The formatters write forms that the parsers read back.
 */
#include "base/duration.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

namespace zelk {

namespace {

// The digits at the front of text, consumed; nothing when there are none
// or they overflow.
std::optional<int64_t> takeNumber(std::string_view& text, size_t maxDigits = 12) {
  size_t n = 0;
  while (n < text.size() && n < maxDigits && text[n] >= '0' && text[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + n, value);
  if (ec != std::errc()) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

bool take(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<std::chrono::minutes> ParseReleaseAge(std::string_view text) {
  // Nine digits keep the product with a day's 1440 minutes well inside int64_t; a sign such as
  // "-1d" gives no digits and is refused.
  auto number = takeNumber(text, 9);
  if (!number) return std::nullopt;
  int64_t unit = 1;
  if (text == "d") {
    unit = 24 * 60;
  } else if (text == "h") {
    unit = 60;
  } else if (text != "m" && !text.empty()) {
    return std::nullopt;
  }
  return std::chrono::minutes(*number * unit);
}

std::string FormatReleaseAge(std::chrono::minutes age) {
  int64_t m = age.count();
  // The largest unit that divides exactly is tried first: 2880 minutes divides by 1440 into "2d",
  // while 2160 divides only by 60 into "36h". Zero is excluded from both tests so it prints as
  // "0m".
  if (m != 0 && m % (24 * 60) == 0) return std::to_string(m / (24 * 60)) + "d";
  if (m != 0 && m % 60 == 0) return std::to_string(m / 60) + "h";
  return std::to_string(m) + "m";
}

std::optional<std::chrono::system_clock::time_point> ParsePublishTime(std::string_view text) {
  using namespace std::chrono;
  auto y = takeNumber(text, 4);
  if (!y || !take(text, '-')) return std::nullopt;
  auto mo = takeNumber(text, 2);
  if (!mo || !take(text, '-')) return std::nullopt;
  auto d = takeNumber(text, 2);
  if (!d || !take(text, 'T')) return std::nullopt;
  auto h = takeNumber(text, 2);
  if (!h || !take(text, ':')) return std::nullopt;
  auto mi = takeNumber(text, 2);
  if (!mi || !take(text, ':')) return std::nullopt;
  auto s = takeNumber(text, 2);
  if (!s) return std::nullopt;
  int64_t millis = 0;
  if (take(text, '.')) {
    size_t before = text.size();
    auto fraction = takeNumber(text, 9);
    if (!fraction) return std::nullopt;
    millis = *fraction;
    // Scales the fraction to milliseconds by its digit count: ".5" (one digit) becomes 500, and
    // ".789123" becomes 789 after three divisions.
    for (size_t digits = before - text.size(); digits > 3; --digits) millis /= 10;
    for (size_t digits = before - text.size(); digits < 3; ++digits) millis *= 10;
  }
  // Only the Z suffix is accepted, so offsets such as "+02:00" are refused.
  if (text != "Z") return std::nullopt;
  year_month_day date{year(static_cast<int>(*y)), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // date.ok() rejects days past the month's end such as February 30, and allowing seconds up to 60
  // admits a leap second.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  return sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) + milliseconds(millis);
}

std::string FormatPublishTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Flooring rather than truncating keeps times before the epoch split into a day and a
  // nonnegative time of day.
  auto millis = floor<milliseconds>(when);
  auto days = floor<std::chrono::days>(millis);
  year_month_day date{days};
  hh_mm_ss clock{millis - days};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return text;
}

}  // namespace zelk
