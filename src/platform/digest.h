#pragma once

#include <string>
#include <string_view>

namespace zelk::platform {

// The raw 32-byte SHA-256 digest of data.
std::string SHA256(std::string_view data);

}  // namespace zelk::platform
