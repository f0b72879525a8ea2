/*
 * Tests UTF-8 decoding and validation, the rune classes and case-insensitive comparison.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace zelk::unicode {
namespace {

TEST(Unicode, DecodeRejectsMalformedSequences) {
  EXPECT_EQ(DecodeRune("\xc3\xa9").rune, 0xE9u);
  EXPECT_EQ(DecodeRune("\xc3\xa9").size, 2);
  // These are an overlong two-byte form, an overlong three-byte form, a surrogate, a value past
  // U+10FFFF, a lone continuation byte and a cut sequence. Each one must consume exactly one byte.
  for (const char* bad : {"\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", "\xc3"}) {
    Decoded d = DecodeRune(bad);
    EXPECT_EQ(d.rune, kRuneError) << bad;
    EXPECT_EQ(d.size, 1) << bad;
  }
  EXPECT_TRUE(ValidUTF8("ascii \xe2\x98\xba"));
  EXPECT_FALSE(ValidUTF8("bad \xff"));
}

TEST(Unicode, Classes) {
  for (char32_t r : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', char32_t(0x85), char32_t(0xA0), char32_t(0x2003),
                     char32_t(0x2028), char32_t(0x3000)}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
  // U+200B lies outside the space separators even though it is invisible.
  EXPECT_FALSE(IsSpace(0x200B));
  EXPECT_TRUE(IsControl(0x7F));
  EXPECT_FALSE(IsControl(0x200B));
  EXPECT_TRUE(IsLetter(0x00E9));
  EXPECT_TRUE(IsDigit(0x0663));
  // U+00A0 is a space separator: graphic, yet not printable.
  EXPECT_FALSE(IsPrint(0x00A0));
  EXPECT_TRUE(IsGraphic(0x00A0));
}

TEST(Unicode, EqualFold) {
  EXPECT_TRUE(EqualFold("LockfileVersion", "lockfileversion"));
  // Non-ASCII letters fold too, in mixed case on both sides.
  EXPECT_TRUE(EqualFold("\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89"));
  EXPECT_FALSE(EqualFold("name", "names"));
  EXPECT_FALSE(EqualFold("a", "b"));
}

}  // namespace
}  // namespace zelk::unicode
