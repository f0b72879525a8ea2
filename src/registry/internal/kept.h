#pragma once

// Registry documents kept on disk with the validators their responses
// carried, so that a later request asks only whether they changed.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk::registry {

struct keptDocument {
  std::string etag;          // the ETag header, or empty
  std::string lastModified;  // the Last-Modified header, or empty
  std::string body;
};

// The file in dir that keeps the document at url as a request accepting
// accept receives it.
std::string keptPath(std::string_view dir, std::string_view url, std::string_view accept);

// The kept document at path; nothing when there is none or it cannot be
// read as one (it is then fetched again).
std::optional<keptDocument> readKept(const std::string& path);

// Keeps doc at path, replacing what was there at once.
Status writeKept(const std::string& path, const keptDocument& doc);

}  // namespace zelk::registry
