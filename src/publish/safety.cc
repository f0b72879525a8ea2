/*
 * Decides which dist-tag a version is published under and whether the registry's latest tag may
 * move to a version. It also checks whether a registry record matches a packed artifact.
 * effectiveTag runs validateTag on explicit tags, and the functions share no state.
 */
#include "publish/safety.h"

#include "base/format.h"
#include "base/text.h"
#include "base/unicode.h"

namespace zelk::publish {

Result<std::string> effectiveTag(const semver::Version& version, const std::string& tag, bool explicitTag) {
  // An explicit tag is validated before the prerelease rules, so a malformed tag fails even for a
  // stable version.
  if (explicitTag) ZELK_TRY(validateTag(tag));
  if (!version.IsPrerelease()) return explicitTag ? tag : std::string("latest");
  if (!explicitTag) {
    return Errorf("prerelease %s requires an explicit non-latest tag such as --tag next", version.String());
  }
  if (tag == "latest") return Errorf("prerelease %s cannot be published under latest", version.String());
  return tag;
}

Status validateTag(std::string_view tag) {
  if (tag.empty() || TrimSpace(tag) != tag) {
    return NewError("publication tag is empty or contains surrounding whitespace");
  }
  bool first = true;
  // Decodes one code point at a time, so non-ASCII letters such as those in prüfung count as
  // letters.
  for (std::string_view rest = tag; !rest.empty();) {
    unicode::Decoded d = unicode::DecodeRune(rest);
    rest.remove_prefix(static_cast<size_t>(d.size));
    char32_t r = d.rune;
    if (!unicode::IsLetter(r) && !unicode::IsDigit(r) && r != '-' && r != '.' && r != '_') {
      return Errorf("publication tag %q contains invalid character %q", tag, Rune{r});
    }
    // Only the first code point may not be a dot or hyphen; a leading underscore or digit passes.
    if (first && (r == '.' || r == '-')) return Errorf("publication tag %q has an invalid first character", tag);
    first = false;
  }
  if (semver::ParseVersion(tag).ok()) return Errorf("publication tag %q must not be a semantic version", tag);
  return Ok();
}

Status validateLatest(const semver::Version& version, const std::string& current, bool alreadyPublished) {
  // An empty current value means the registry has no latest yet, so any version may take it.
  if (current.empty()) return Ok();
  auto latest = semver::ParseVersion(current);
  if (!latest.ok()) return Errorf("registry latest tag %q is not a valid semantic version", current);
  int c = version.Compare(*latest);
  // Equal versions pass only when already published; for example, 2.0.0 over an unpublished 2.0.0
  // is reported as sideways.
  if (c > 0 || (c == 0 && alreadyPublished)) return Ok();
  return Errorf("refusing to move latest %s from %s to %s", c < 0 ? "backward" : "sideways", latest->String(),
                version.String());
}

bool sameArtifact(const distRecord& dist, const pack::Artifact& artifact) {
  // Once the registry has an integrity value, the SHA-1 is never consulted, even if it would
  // match.
  if (!dist.integrity.empty()) return dist.integrity == artifact.Integrity;
  return !dist.shasum.empty() && dist.shasum == artifact.Shasum;
}

}  // namespace zelk::publish
