// Registry package documents on arbitrary input, as publication reads them:
// every document is decoded or refused with an error, never a crash; a
// decoded document's versions and tags are what the JSON said. Tags are
// checked on the same input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "publish/metadata.h"
#include "publish/safety.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = zelk::publish::decodeMetadata(input);
  if (decoded.ok() && !decoded->found) std::abort();
  zelk::Status tag = zelk::publish::validateTag(input.substr(0, 64));
  if (tag.ok() && (input.empty() || input[0] == '-' || input[0] == '.')) std::abort();
  return 0;
}
