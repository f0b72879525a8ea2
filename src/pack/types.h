#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "json/write.h"

namespace zelk::pack {

// The request of one packing run.
struct Options {
  // Where the package (and its workspace) is located from; empty means ".".
  std::string Dir;
  // Where the user invoked the command; empty means Dir made absolute.
  // Scripts see it as INIT_CWD; a relative Destination is taken from it.
  std::string InvocationDir;
  // Directory for the artifacts; empty means InvocationDir.
  std::string Destination;
  // Pack every workspace package.
  bool Recursive = false;
  // Selectors of workspace packages (names or path globs with {a,b}).
  std::vector<std::string> Filters;
  // Build, measure and digest the artifacts without writing them.
  bool DryRun = false;
};

// One entry of an archive, in archive order.
struct File {
  // The entry's path without the "package/" prefix.
  std::string Path;
  int64_t Size = 0;
  // 420 (0644) or 493 (0755).
  int64_t Mode = 0;
};

// One packed package.
struct Artifact {
  std::string Name;
  std::string Version;
  std::string Filename;
  // The written artifact; empty on a dry run.
  std::string Path;
  int64_t Size = 0;
  int64_t UnpackedSize = 0;
  std::string Shasum;
  std::string Integrity;
  std::vector<File> Files;
  // The packed package.json as JSON text.
  std::string Manifest;
};

// One file selected for an archive.
struct archiveFile {
  // Relative to the source directory, "/"-separated.
  std::string path;
  std::string data;
  int64_t mode = 0;
};

// Runs the declared ones among events in the package located from dir.
class LifecycleRunner {
 public:
  virtual ~LifecycleRunner() = default;
  virtual Status RunLifecycleEvents(const Context& ctx, const std::string& dir, const std::string& invocationDir,
                                    const std::string& operation, const std::vector<std::string>& events) const = 0;
};

// The artifacts as the JSON array of the pack report: two-space indentation,
// HTML-safe string escapes, a final line feed.
Result<std::string> ArtifactsJSON(const std::vector<Artifact>& results);

// One artifact as a JSON object of that report, written into w.
Status WriteArtifactJSON(json::Writer& w, const Artifact& r);

}  // namespace zelk::pack
