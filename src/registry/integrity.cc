#include "registry/integrity.h"

#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "platform/digest.h"
#include "registry/errors.h"

namespace zelk::registry {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Status verifyShasum(std::string_view bytes, std::string_view hex) {
  std::string want;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return NewError("invalid sha1 shasum");
    want += char(hi << 4 | lo);
  }
  if (!platform::ConstantTimeEqual(platform::SHA1(bytes), want)) return MakeError<IntegrityError>("sha1");
  return Ok();
}

struct algorithm {
  std::string_view name;
  std::string (*digest)(std::string_view);
};

constexpr algorithm kAlgorithms[] = {{"sha512", platform::SHA512}, {"sha1", platform::SHA1}};

// The digest texts (before any "?") of the entries written for name.
std::vector<std::string_view> entriesFor(std::string_view list, std::string_view name) {
  std::vector<std::string_view> found;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && IsASCIISpace(list[i])) ++i;
    size_t start = i;
    while (i < list.size() && !IsASCIISpace(list[i])) ++i;
    std::string_view entry = list.substr(start, i - start);
    size_t dash = entry.find('-');
    if (entry.empty() || dash == std::string_view::npos || entry.substr(0, dash) != name) continue;
    std::string_view digest = entry.substr(dash + 1);
    found.push_back(digest.substr(0, digest.find('?')));
  }
  return found;
}

Status verifyList(std::string_view bytes, std::string_view list) {
  for (const algorithm& algo : kAlgorithms) {
    std::vector<std::string_view> entries = entriesFor(list, algo.name);
    if (entries.empty()) continue;
    std::string actual = algo.digest(bytes);
    bool decoded = false;
    for (std::string_view text : entries) {
      std::optional<std::string> want = platform::DecodeBase64(text);
      if (!want) continue;
      decoded = true;
      // Every entry is compared in full, whatever an earlier one gave.
      if (want->size() == actual.size() && platform::ConstantTimeEqual(*want, actual)) return Ok();
    }
    if (decoded) return MakeError<IntegrityError>(std::string(algo.name));
    return Errorf("invalid %s integrity value", algo.name);
  }
  return NewError("package integrity uses no supported algorithm");
}

}  // namespace

bool DecidedBySHA512(std::string_view expected) {
  for (std::string_view text : entriesFor(expected, "sha512")) {
    if (platform::DecodeBase64(text)) return true;
  }
  return false;
}

Status VerifyIntegrity(std::string_view bytes, std::string_view expected) {
  expected = TrimASCIISpace(expected);
  if (expected.empty()) return NewError("package integrity is missing");
  if (expected.size() == 40 && expected.find('-') == std::string_view::npos) return verifyShasum(bytes, expected);
  return verifyList(bytes, expected);
}

}  // namespace zelk::registry
