/*
 * Tests the quoting helpers and Sprintf. Each case pairs an input or a finished call with the
 * exact text expected, and a failure prints the input beside it.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"tab\there", R"("tab\there")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\v", R"("\a\b\f\n\r\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x98\xba", "\"\xe2\x98\xba\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"'", R"("'")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Quote, SingleCharacters) {
  EXPECT_EQ(QuoteRune('a'), "'a'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(0x263A), "'\xe2\x98\xba'");
  // A surrogate is no valid rune, so it is quoted as the replacement character U+FFFD rather than
  // escaped.
  EXPECT_EQ(QuoteRune(0xD800), "'\xef\xbf\xbd'");
  // Wrapping a value in Rune makes %q quote it as one character in single quotes, where a string
  // would get double quotes.
  EXPECT_EQ(Sprintf("%q", Rune{'~'}), "'~'");
}

TEST(Sprintf, Verbs) {
  std::vector<std::string> list = {"a/*", "b c"};
  struct Case {
    std::string got;
    std::string want;
  };
  // Width counts characters, not bytes: the two-byte é in "[%-4s]" gets three pads. A sign counts
  // toward a zero-padded width, so "%05d" of -42 is "-0042". A RuntimeFormat is checked only when
  // it runs, so a missing argument prints %!d(MISSING) and a mismatched one prints %!d(x).
  const Case cases[] = {
      {Sprintf("%s=%d", "n", 42), "n=42"},
      {Sprintf("%q", "x y"), R"("x y")"},
      {Sprintf("[%8d]", 12), "[      12]"},
      {Sprintf("[%-8d]", -12), "[-12     ]"},
      {Sprintf("  %-10s %s", "install", "x"), "  install    x"},
      {Sprintf("[%-4s]", "\xc3\xa9"), "[\xc3\xa9   ]"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%x %X", 255, 255u), "ff FF"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%v %v", true, -3), "true -3"},
      {Sprintf("%v", list), "[a/* b c]"},
      {Sprintf("%q", list), R"(["a/*" "b c"])"},
      {Sprintf("%q", std::vector<std::string>{}), "[]"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf(RuntimeFormat("%d")), "%!d(MISSING)"},
      {Sprintf(RuntimeFormat("%d %s"), "x"), "%!d(x) %!s(MISSING)"},
      {Sprintf("%v", NewError("boom")), "boom"},
      {Sprintf("%c", Rune{0x263A}), "\xe2\x98\xba"},
      {Sprintf("%s", std::string_view("view")), "view"},
      {Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  // Every Sprintf call already ran while the array was built, so each check here only compares
  // finished strings.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace zelk
