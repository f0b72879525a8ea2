/*
 * Computes digests through OpenSSL's EVP interface, either in one call over memory or streamed
 * from a descriptor in 64 KiB reads. Conversion between raw bytes and padded base64 is done by
 * hand, with kAlphabet for encoding and sextet as its inverse for decoding. ConstantTimeEqual
 * leaves the byte comparison to CRYPTO_memcmp.
 */
#include "platform/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace zelk::platform {

namespace {

std::string digestOf(std::string_view data, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A one-shot digest of memory only fails when the library is unusable.
  if (EVP_Digest(data.data(), data.size(), digest, &size, md, nullptr) != 1) {
    // With size reset to 0, a failed digest comes back as an empty string rather than bytes from
    // the buffer.
    size = 0;
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string SHA1(std::string_view data) { return digestOf(data, EVP_sha1()); }
std::string SHA256(std::string_view data) { return digestOf(data, EVP_sha256()); }
std::string SHA512(std::string_view data) { return digestOf(data, EVP_sha512()); }

std::optional<std::string> SHA256Read(int fd) {
  // The unique_ptr frees the digest context on every return path.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    // OpenSSL sets no errno, so ENOMEM is stored to keep the header's promise that errno tells
    // why.
    errno = ENOMEM;
    return std::nullopt;
  }
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried; any other read error returns nothing with read's errno left
    // in place.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string EncodeBase64(std::string_view data) {
  std::string out;
  // Four characters per started group of three bytes: 2 bytes give (2+2)/3*4 = 4.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each full group packs three bytes into 24 bits, taken as four 6-bit indexes, high first;
  // "foobar" becomes "Zm9vYmFy".
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three characters and "="; "fo"
  // becomes "Zm8=".
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // Only the last group may hold padding. An "=" anywhere else reaches sextet, which returns -1
  // for it, and decoding fails.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int padding = 0;
    // Padding counts only when the fourth character is "=": "Zm==" gives 2 and "Zm8=" gives 1,
    // while in "Zm=v" the "=" is decoded and rejected.
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      // Padded positions contribute zero bits, so v still holds 24 bits and only 3 minus padding
      // bytes are emitted.
      int s = k >= 4 - padding ? 0 : sextet(text[i + k]);
      if (s < 0) return std::nullopt;
      v = (v << 6) | uint32_t(s);
    }
    out += char(v >> 16);
    if (padding < 2) out += char((v >> 8) & 0xff);
    if (padding < 1) out += char(v & 0xff);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Unequal lengths return at once; only texts of equal length reach the full byte comparison.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zelk::platform
