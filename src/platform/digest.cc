#include "platform/digest.h"

#include <openssl/evp.h>

namespace zelk::platform {
namespace {

std::string digest(std::string_view data, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A one-shot digest of memory only fails when the library is unusable.
  if (EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1) {
    size = 0;
  }
  return std::string(reinterpret_cast<const char*>(out), size);
}

}  // namespace

std::string SHA1(std::string_view data) { return digest(data, EVP_sha1()); }
std::string SHA256(std::string_view data) { return digest(data, EVP_sha256()); }
std::string SHA512(std::string_view data) { return digest(data, EVP_sha512()); }

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace zelk::platform
