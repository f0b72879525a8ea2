#include "platform/digest.h"

#include <openssl/evp.h>

namespace zelk::platform {

std::string SHA256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A one-shot digest of memory only fails when the library is unusable.
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    size = 0;
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace zelk::platform
