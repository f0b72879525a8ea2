#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::platform {

// Raw digests of data: 20 bytes for SHA-1, 32 for SHA-256, 64 for SHA-512.
std::string SHA1(std::string_view data);
std::string SHA256(std::string_view data);
std::string SHA512(std::string_view data);
// The SHA-256 of what remains to be read from the open file fd, read to
// its end; nothing when a read fails, with errno telling why.
std::optional<std::string> SHA256Read(int fd);

// Standard base64 with padding (RFC 4648 section 4), as integrity texts
// write digests.
std::string EncodeBase64(std::string_view data);
// Decodes standard base64 with padding; nothing when the text is not
// exactly that (wrong length, a character outside the alphabet, misplaced
// padding).
std::optional<std::string> DecodeBase64(std::string_view text);

// Compares two texts of equal length by examining every byte, so the time
// taken does not tell how much of a digest matched. Texts of different
// lengths are unequal.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace zelk::platform
