#include "registry/integrity.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "platform/digest.h"
#include "registry/errors.h"

namespace zelk::registry {
namespace {

const std::string kBytes = "package bytes";
const std::string kOther = "other bytes";

std::string sri(std::string_view algo, std::string_view data) {
  std::string digest = algo == "sha512" ? platform::SHA512(data) : platform::SHA1(data);
  return std::string(algo) + "-" + platform::EncodeBase64(digest);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(VerifyIntegrity, Table) {
  const std::string good512 = sri("sha512", kBytes), bad512 = sri("sha512", kOther);
  const std::string good1 = sri("sha1", kBytes), bad1 = sri("sha1", kOther);
  const std::string hex = Sprintf("%x", platform::SHA1(kBytes));
  const std::string ok = "";
  const std::string mismatch512 = "downloaded package failed sha512 integrity verification";
  const std::string mismatch1 = "downloaded package failed sha1 integrity verification";
  struct {
    std::string expected;
    std::string want;  // empty: success
  } cases[] = {
      {good512, ok},
      {good1, ok},
      {"", "package integrity is missing"},
      {" \t\n", "package integrity is missing"},
      {"  " + good512 + "\n", ok},
      {bad512, mismatch512},
      {bad1, mismatch1},
      // the strongest algorithm present decides alone
      {bad512 + " " + good1, mismatch512},
      {good1 + " " + bad512, mismatch512},
      {bad512 + " " + good512, ok},
      {bad512 + "\n\t " + good512, ok},
      {"sha512-!!!notbase64", "invalid sha512 integrity value"},
      {"sha512-!!!notbase64 " + good1, "invalid sha512 integrity value"},
      {"sha512-!!!notbase64 " + good512, ok},
      {"sha512-!!!notbase64 " + bad512, mismatch512},
      // a digest of the wrong length decodes but never matches
      {"sha512-" + platform::EncodeBase64(platform::SHA1(kBytes)), mismatch512},
      {good512 + "?foo=bar", ok},
      {good512 + "?", ok},
      {bad512 + "?" + good512.substr(7), mismatch512},
      {hex, ok},
      {upper(hex), ok},
      {Sprintf("%x", platform::SHA1(kOther)), mismatch1},
      {hex.substr(0, 39) + "g", "invalid sha1 shasum"},
      {"sha1-" + std::string(35, 'A'), "invalid sha1 integrity value"},
      {hex.substr(0, 41 - 2) + "-", "package integrity uses no supported algorithm"},
      {"sha256-" + platform::EncodeBase64(platform::SHA256(kBytes)), "package integrity uses no supported algorithm"},
      {"SHA512-" + good512.substr(7), "package integrity uses no supported algorithm"},
      {"sha512", "package integrity uses no supported algorithm"},
      {"-abc", "package integrity uses no supported algorithm"},
  };
  for (const auto& c : cases) {
    Error err = VerifyIntegrity(kBytes, c.expected).error();
    EXPECT_EQ(!err.ok() ? err.Message() : "", c.want) << Quote(c.expected);
  }
}

TEST(VerifyIntegrity, MismatchIsTyped) {
  Error err = VerifyIntegrity(kBytes, sri("sha512", kOther)).error();
  const IntegrityError* typed = As<IntegrityError>(err);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Algorithm, "sha512");
  EXPECT_EQ(As<IntegrityError>(VerifyIntegrity(kBytes, "sha512-!!").error()), nullptr);
}

}  // namespace
}  // namespace zelk::registry
