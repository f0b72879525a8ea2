#pragma once

#include <string_view>

#include "base/result.h"

namespace zelk::registry {

// Checks bytes against a published integrity text: a 40-digit hexadecimal
// SHA-1 shasum, or a list of "algorithm-base64digest[?options]" entries of
// which the strongest supported algorithm present decides alone (sha512,
// then sha1). Succeeds when the bytes match; fails with an IntegrityError when
// they do not; a plain error when the text cannot be checked at all.
Status VerifyIntegrity(std::string_view bytes, std::string_view expected);

// Whether VerifyIntegrity decides by SHA-512: then bytes that pass are the
// bytes the integrity was made from, and no other archive can stand in.
bool DecidedBySHA512(std::string_view expected);

}  // namespace zelk::registry
