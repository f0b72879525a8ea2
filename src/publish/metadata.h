#pragma once

// The registry's view of one package, as publication needs it.

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "publish/safety.h"

namespace zelk::publish {

struct packageMetadata {
  bool found = false;
  std::map<std::string, distRecord> versions;
  std::map<std::string, std::string> distTags;
};

// Reads the versions' dist records and the dist-tags of a package
// document; other members are ignored.
Result<packageMetadata> decodeMetadata(std::string_view bytes);

}  // namespace zelk::publish
