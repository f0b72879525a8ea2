// Integrity texts on arbitrary input: every text gives success or one of
// the known errors, never a crash. The fuzzer's bytes are split into the
// integrity text and the data checked against it; a text built from the
// data's own digest must always match.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/digest.h"
#include "registry/errors.h"
#include "registry/integrity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string_view expected = input.substr(0, split);
  std::string_view bytes = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  zelk::Error err = zelk::registry::VerifyIntegrity(bytes, expected).error();
  if (!err.ok() && !zelk::As<zelk::registry::IntegrityError>(err)) {
    std::string m = err.Message();
    if (m != "package integrity is missing" && m != "invalid sha1 shasum" && m != "invalid sha512 integrity value" &&
        m != "invalid sha1 integrity value" && m != "package integrity uses no supported algorithm") {
      std::abort();
    }
  }
  std::string own = "sha512-" + zelk::platform::EncodeBase64(zelk::platform::SHA512(bytes));
  if (!zelk::registry::VerifyIntegrity(bytes, own).ok()) std::abort();
  // Extra sha1 entries of any kind never change a sha512 verdict.
  if (!zelk::registry::VerifyIntegrity(bytes, own + " sha1-" + std::string(expected.substr(0, 64)) + " ").ok()) {
    if (expected.substr(0, 64).find_first_of(" \t\n\r\v\f") == std::string_view::npos) std::abort();
  }
  return 0;
}
