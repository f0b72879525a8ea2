// Feeds arbitrary bytes to the lockfile reader. Nothing may crash, and any
// document that is accepted must encode to bytes that read back and encode
// to exactly the same bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lockfile/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto file = zelk::lockfile::Parse(input);
  if (!file.ok()) return 0;
  auto bytes = zelk::lockfile::Marshal(*file);
  if (!bytes.ok()) {
    std::fprintf(stderr, "accepted record does not encode: %s\n", bytes.error().Message().c_str());
    std::abort();
  }
  auto again = zelk::lockfile::Parse(*bytes);
  if (!again.ok()) {
    std::fprintf(stderr, "encoded record does not read back: %s\n", again.error().Message().c_str());
    std::abort();
  }
  auto bytesAgain = zelk::lockfile::Marshal(*again);
  if (!bytesAgain.ok() || *bytesAgain != *bytes) {
    std::fprintf(stderr, "encoding is not stable\n");
    std::abort();
  }
  return 0;
}
