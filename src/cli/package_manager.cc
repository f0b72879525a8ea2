/*
 * Checks the packageManager field of the root package.json before an install. A field that names
 * another manager only draws a warning on the error writer, while one that names zelk with a range
 * this build does not satisfy fails with an error. A manifest that cannot be read, a missing
 * field, a value that is not a quoted string, or a range or version that does not parse all pass
 * without a word.
 */
#include "cli/internal/install.h"

#include "base/format.h"
#include "manifest/manifest.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "semver/range.h"
#include "zelk/build_config.h"

namespace zelk::cli {

Status checkPackageManager(Writer& errors, const std::string& root) {
  auto manifest = manifest::Read(platform::Join(root, "package.json"));
  if (!manifest.ok()) return Ok();  // the install itself reports a missing or broken manifest
  auto raw = (*manifest)->Raw.find("packageManager");
  if (raw == (*manifest)->Raw.end()) return Ok();
  std::string_view text = raw->second;
  // Raw holds the field's JSON text; only a quoted string is looked at, and its escapes are not
  // undone.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return Ok();
  text = text.substr(1, text.size() - 2);
  // "name@version", the version perhaps followed by "+" and a digest.
  size_t at = text.find('@', 1);
  std::string_view name = text.substr(0, at);
  std::string_view version = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
  version = version.substr(0, version.find('+'));
  if (name != "zelk") {
    (void)errors.Write(Sprintf("zelk: warning: package.json names %s as its package manager; zelk installs all the same\n",
                               text.substr(0, at == std::string_view::npos ? text.size() : at + 1 + version.size())));
    return Ok();
  }
  // A name with no version accepts any running version.
  auto range = semver::ParseRange(version.empty() ? "*" : version);
  auto running = semver::ParseVersion(build::kVersion);
  if (range.ok() && running.ok() && !range->Satisfies(*running)) {
    return Errorf("package.json asks for zelk@%s; this is zelk %s", version, build::kVersion);
  }
  return Ok();
}

}  // namespace zelk::cli
