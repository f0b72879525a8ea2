#pragma once

#include <string_view>

#include "base/error.h"

namespace zelk::registry {

// Checks bytes against a published integrity text: a 40-digit hexadecimal
// SHA-1 shasum, or a list of "algorithm-base64digest[?options]" entries of
// which the strongest supported algorithm present decides alone (sha512,
// then sha1). Returns no error when the bytes match; an IntegrityError when
// they do not; a plain error when the text cannot be checked at all.
Error VerifyIntegrity(std::string_view bytes, std::string_view expected);

}  // namespace zelk::registry
