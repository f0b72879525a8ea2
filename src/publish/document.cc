/*
 * Builds the JSON document that publishes one planned package. readPlannedArtifact reads the
 * tarball back and checks it against the plan; publicationDocument then writes the artifact
 * base64-encoded under _attachments, points the entry's tag at its version, and nests the packed
 * manifest under that version. Callers pass the bytes from readPlannedArtifact as artifact.
 */
#include "publish/internal/document.h"

#include <map>

#include "base/format.h"
#include "json/parse.h"
#include "json/write.h"
#include "pack/archive.h"
#include "platform/digest.h"
#include "platform/errors.h"
#include "platform/fs.h"

namespace zelk::publish {

Result<std::string> readPlannedArtifact(const PlanEntry& entry) {
  const pack::Artifact& a = entry.Artifact;
  // The read is capped at the planned size, so a file that grew past it fails as too large instead
  // of being read in full.
  auto bytes = platform::ReadFile(a.Path, {.Limit = a.Size});
  // Too large is not a read failure here; it falls through and is reported as a change.
  if (!bytes.ok() && !platform::IsFileTooLarge(bytes.error())) {
    return Errorf("read publication artifact %s: %w", a.Path, bytes.error());
  }
  // A failed read, a shorter file or a differing integrity checksum all mean the artifact no
  // longer matches the plan.
  if (!bytes.ok() || static_cast<int64_t>(bytes->size()) != a.Size || pack::checksums(*bytes).integrity != a.Integrity) {
    return Errorf("publication artifact for %s@%s changed after planning", entry.Name, entry.Version);
  }
  return bytes;
}

Result<std::string> publicationDocument(const std::string& tarballURL, const PlanEntry& entry,
                                        std::string_view artifact) {
  auto manifest = json::Parse(entry.Manifest);
  if (!manifest.ok()) return Errorf("decode packed manifest for %s: %w", entry.Name, manifest.error());
  if (!manifest->Root().IsObject()) {
    return Errorf("decode packed manifest for %s: %w", entry.Name, NewError("packed manifest is not an object"));
  }
  const pack::Artifact& a = entry.Artifact;
  json::Writer w({.indent = false, .escape_html = true});
  w.BeginObject();
  w.Key("_attachments").BeginObject();
  w.Key(a.Filename).BeginObject();
  w.Key("content_type").String("application/octet-stream");
  w.Key("data").String(platform::EncodeBase64(artifact));
  w.Key("length").Int(static_cast<int64_t>(artifact.size()));
  w.EndObject();
  w.EndObject();
  w.Key("_id").String(entry.Name);
  w.Key("dist-tags").BeginObject();
  w.Key(entry.Tag).String(entry.Version);
  w.EndObject();
  w.Key("name").String(entry.Name);
  w.Key("versions").BeginObject();
  w.Key(entry.Version);
  // The packed manifest with _id and dist replaced, keys in byte order.
  std::map<std::string_view, const json::Value*> members;
  // If the manifest repeats a member name, the later value overwrites the earlier one.
  for (const json::Member& m : manifest->Root().Members()) members[m.name] = &m.value;
  members.erase("_id");
  members.erase("dist");
  std::string id = entry.Name + "@" + entry.Version;
  members.emplace("_id", nullptr);
  members.emplace("dist", nullptr);
  w.BeginObject();
  for (const auto& [name, value] : members) {
    w.Key(name);
    if (name == "_id") {
      w.String(id);
    } else if (name == "dist") {
      w.BeginObject();
      w.Key("integrity").String(a.Integrity);
      w.Key("shasum").String(a.Shasum);
      w.Key("tarball").String(tarballURL);
      w.EndObject();
    } else {
      w.WriteSorted(*value);
    }
  }
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace zelk::publish
