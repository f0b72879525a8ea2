#pragma once

// Inspection of tarball URLs recorded in the lockfile. Private to the module.

#include <optional>
#include <string>
#include <string_view>

namespace zelk::lockfile::detail {

struct urlParts {
  std::string Scheme;  // lower-case
  std::string Host;
  std::string Query;
  std::string Fragment;
  bool HasUserInfo = false;  // a user name or password, even an empty one
};

// Parses an absolute URL of the generic syntax scheme://authority/path...;
// nothing when the text is not one.
std::optional<urlParts> parseURL(std::string_view text);

}  // namespace zelk::lockfile::detail
