#pragma once

// Dependency values that name a git repository: the URL git is given, and
// which commit of it is wanted.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk::specifier {

struct GitSource {
  // The value as written.
  std::string Raw;
  // What git fetches: an https, http, ssh, git or file URL, or the
  // scp-like user@host:path form.
  std::string URL;
  // The part after "#": a branch, tag or commit; empty means the remote's
  // HEAD. Meaningless when Range is set.
  std::string Ref;
  // The range of "#semver:<range>": the highest tag it accepts is wanted.
  std::optional<std::string> Range;
};

// Reads a value written as a git source: git+<scheme>:// (https, http,
// ssh, file), git://, a hosted shorthand (github:, gitlab:, bitbucket:, gist:) or
// plain user/repo, each with an optional "#<ref>" or "#semver:<range>".
Result<GitSource> ParseGitSource(std::string_view text);

}  // namespace zelk::specifier
