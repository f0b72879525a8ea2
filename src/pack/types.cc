/*
 * Renders artifacts as the JSON pack report: ArtifactsJSON opens one array and WriteArtifactJSON
 * adds an object per artifact, with keys in a fixed order.
 */
#include "pack/types.h"

#include "json/write.h"

namespace zelk::pack {

Status WriteArtifactJSON(json::Writer& w, const Artifact& r) {
  w.BeginObject();
  w.Key("name").String(r.Name);
  w.Key("version").String(r.Version);
  w.Key("filename").String(r.Filename);
  // The "path" key is present only when an artifact was written, never on a dry run.
  if (!r.Path.empty()) {
    w.Key("path").String(r.Path);
  }
  w.Key("size").Int(r.Size);
  w.Key("unpackedSize").Int(r.UnpackedSize);
  w.Key("shasum").String(r.Shasum);
  w.Key("integrity").String(r.Integrity);
  w.Key("files").BeginArray();
  for (const File& f : r.Files) {
    w.BeginObject();
    w.Key("path").String(f.Path);
    w.Key("size").Int(f.Size);
    w.Key("mode").Int(f.Mode);
    w.EndObject();
  }
  w.EndArray();
  w.Key("manifest");
  // The manifest is inserted as raw JSON text; if Raw fails, ZELK_TRY returns that error and the
  // report is abandoned.
  ZELK_TRY(w.Raw(r.Manifest));
  w.EndObject();
  return Ok();
}

Result<std::string> ArtifactsJSON(const std::vector<Artifact>& results) {
  json::Writer w({.indent = true, .escape_html = true});
  w.BeginArray();
  for (const Artifact& r : results) ZELK_TRY(WriteArtifactJSON(w, r));
  w.EndArray();
  std::string out = w.Take();
  // The writer's text has no final line feed; the report adds one.
  out += '\n';
  return out;
}

}  // namespace zelk::pack
