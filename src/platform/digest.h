#pragma once

#include <string>
#include <string_view>

namespace zelk::platform {

// The raw digests of data: 20 bytes for SHA-1, 32 for SHA-256, 64 for
// SHA-512.
std::string SHA1(std::string_view data);
std::string SHA256(std::string_view data);
std::string SHA512(std::string_view data);

// Standard base64 with padding.
std::string Base64(std::string_view data);

}  // namespace zelk::platform
