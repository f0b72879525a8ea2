/*
 * Checks the digests against known answers printed in hex through Sprintf's "%x", base64 round
 * trips, and rejection of malformed base64 text.
 */
#include "platform/digest.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace zelk::platform {
namespace {

TEST(Digest, SHA256KnownAnswers) {
  EXPECT_EQ(Sprintf("%x", SHA256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sprintf("%x", SHA256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, SHA1AndSHA512KnownAnswers) {
  EXPECT_EQ(Sprintf("%x", SHA1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sprintf("%x", SHA512("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(Digest, Base64RoundTripsAndRejectsMalformedText) {
  // The lengths 0 to 6 cover each remainder modulo 3, so every padding case is encoded and
  // decoded.
  for (std::string_view data : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\x00\xfe"}) {
    std::string encoded = EncodeBase64(data);
    EXPECT_EQ(encoded.size() % 4, 0u);
    EXPECT_EQ(DecodeBase64(encoded), std::string(data)) << encoded;
  }
  EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
  // Refused inputs: lengths not a multiple of four, padding in the wrong place, "=" inside a
  // group, whitespace, the URL-safe alphabet, and padding before the last group.
  for (std::string_view bad : {"Zm9", "Zm8", "Z===", "=m8=", "Zm=v", "Zm9v YmFy", "Zm9v\n", "Zm-_", "Zm8=Zm8="}) {
    EXPECT_EQ(DecodeBase64(bad), std::nullopt) << bad;
  }
}

TEST(Digest, ConstantTimeEqualComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // A prefix is not equal, and two empty texts are equal.
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

}  // namespace
}  // namespace zelk::platform
