#include "base/text.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(TrimSpace, UnicodeAndASCII) {
  struct {
    std::string_view in, unicode, ascii;
  } cases[] = {
      {"", "", ""},
      {"a b", "a b", "a b"},
      {" \t\n\v\f\ra b\r\n ", "a b", "a b"},
      {" \t ", "", ""},
      // U+00A0 and U+3000 at the ends, U+2003 inside.
      {"\xc2\xa0x\xe2\x80\x83y\xe3\x80\x80", "x\xe2\x80\x83y", "\xc2\xa0x\xe2\x80\x83y\xe3\x80\x80"},
      // U+200B is no white space; an invalid or cut sequence is kept.
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
      {" x\xe3\x80", "x\xe3\x80", "x\xe3\x80"},
      {"\xa0x ", "\xa0x", "\xa0x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.unicode) << c.in;
    EXPECT_EQ(TrimASCIISpace(c.in), c.ascii) << c.in;
  }
  EXPECT_EQ(LeadingSpace(""), 0u);
  EXPECT_EQ(LeadingSpace("\xe3\x80\x80x"), 3u);
  EXPECT_EQ(LeadingSpace("x "), 0u);
}

}  // namespace
}  // namespace zelk
