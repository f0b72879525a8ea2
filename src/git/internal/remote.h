#pragma once

// Which commit of a remote repository a git source names.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "specifier/git_source.h"

namespace zelk::git {

// One line of git ls-remote: a ref and the object it points at.
struct RemoteRef {
  std::string Name;  // "HEAD", "refs/heads/main", "refs/tags/v1.0.0^{}"
  std::string Object;
};

// The refs of the repository at url.
Result<std::vector<RemoteRef>> ListRemote(const Context& ctx, const std::string& url);

// Reads the output of git ls-remote; lines that are no "<object>\t<ref>"
// pair are skipped.
std::vector<RemoteRef> ParseRemoteRefs(std::string_view text);

// Whether text is a full commit name: 40 lower-case hexadecimal digits.
bool IsCommit(std::string_view text);

// Whether a ref could be an abbreviated commit name, which only a fetch of
// the whole history can resolve.
bool MaybeAbbreviated(std::string_view ref);

// The commit source wants among the refs: the remote's HEAD without a ref;
// for a ref, the tag (peeled), branch or full ref of that name, or the
// commit it names in full; for semver:, the highest version tag ("v1.2.3"
// or "1.2.3") that the range accepts. An empty result with no error: the
// ref may be an abbreviated commit (MaybeAbbreviated).
Result<std::string> PickCommit(const specifier::GitSource& source, const std::vector<RemoteRef>& refs);

}  // namespace zelk::git
