#pragma once

// The document a registry receives for one publication.

#include <string>

#include "base/result.h"
#include "publish/types.h"

namespace zelk::publish {

// Reads the staged artifact of entry and checks that it is still the
// artifact that was planned: the same size and integrity.
Result<std::string> readPlannedArtifact(const PlanEntry& entry);

// The publication document of entry with its artifact bytes attached and
// the tarball served from tarballURL: compact, keys sorted, HTML-safe.
Result<std::string> publicationDocument(const std::string& tarballURL, const PlanEntry& entry,
                                        std::string_view artifact);

}  // namespace zelk::publish
