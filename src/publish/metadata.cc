/*
 * Turns a registry package document into per-version dist records and string dist-tags. An absent
 * or null versions or dist-tags member counts as empty, while any other non-object is an error;
 * all other members are skipped.
 */
#include "publish/metadata.h"

#include "base/format.h"
#include "json/parse.h"

namespace zelk::publish {
namespace {

Error typeError(std::string_view what) { return Errorf("%s is not an object", what); }

std::string stringMember(const json::Value& v, std::string_view name) {
  const json::Value* m = v.Get(name);
  // Absent or non-string gives empty, so a dist without integrity or shasum still yields a record
  // with empty fields.
  return m && m->IsString() ? std::string(m->String()) : std::string();
}

}  // namespace

Result<packageMetadata> decodeMetadata(std::string_view bytes) {
  json::Document doc = ZELK_TRY(json::Parse(bytes));
  const json::Value& root = doc.Root();
  if (!root.IsObject()) return typeError("package document");
  packageMetadata out;
  // found is set for every decoded document, which is how it differs from a default-constructed
  // value.
  out.found = true;
  if (const json::Value* versions = root.Get("versions"); versions && !versions->IsNull()) {
    if (!versions->IsObject()) return typeError("versions");
    for (const json::Member& m : versions->Members()) {
      distRecord dist;
      if (const json::Value* d = m.value.Get("dist"); d && d->IsObject()) {
        dist.integrity = stringMember(*d, "integrity");
        dist.shasum = stringMember(*d, "shasum");
      }
      out.versions[std::string(m.name)] = std::move(dist);
    }
  }
  if (const json::Value* tags = root.Get("dist-tags"); tags && !tags->IsNull()) {
    if (!tags->IsObject()) return typeError("dist-tags");
    for (const json::Member& m : tags->Members()) {
      // A tag whose value is not a string is dropped without error.
      if (m.value.IsString()) out.distTags[std::string(m.name)] = std::string(m.value.String());
    }
  }
  return out;
}

}  // namespace zelk::publish
