#pragma once

// The rules that keep a publication from doing what cannot be undone by
// mistake: which dist-tag a version goes under, and which moves of the
// registry's latest tag are allowed.

#include <string>
#include <string_view>

#include "base/result.h"
#include "pack/types.h"
#include "semver/version.h"

namespace zelk::publish {

// The dist-tag for version: tag when explicit, else latest; a prerelease
// needs an explicit tag other than latest.
Result<std::string> effectiveTag(const semver::Version& version, const std::string& tag, bool explicitTag);

// A dist-tag a user may set: letters, digits, "-", "." and "_", not
// starting with "-" or ".", and not itself a version.
Status validateTag(std::string_view tag);

// Moving latest from current to version must go strictly forward; the
// same version passes only when it is already published.
Status validateLatest(const semver::Version& version, const std::string& current, bool alreadyPublished);

// The registry's record of a version's artifact.
struct distRecord {
  std::string integrity;
  std::string shasum;
};

// Whether the registry's record describes the artifact: by integrity when
// the registry has one, else by SHA-1; with neither, they differ.
bool sameArtifact(const distRecord& dist, const pack::Artifact& artifact);

}  // namespace zelk::publish
