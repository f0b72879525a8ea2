// The lockfile's bytes and its place on disk. Both directions validate, so
// an inconsistent record is never written and never accepted.

#include <string>
#include <string_view>

#include "base/format.h"
#include "json/parse.h"
#include "json/write.h"
#include "lockfile/internal/schema.h"
#include "lockfile/types.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"

namespace zelk::lockfile {

Result<std::string> Marshal(const File& file) {
  ZELK_TRY(Validate(file));
  if (Status st = detail::checkKeys(file); !st.ok()) return Errorf("encode zelk.lock: %w", st.error());
  // The lockfile is read by people in diffs: "<", ">" and "&" stay as they are.
  json::Writer w(json::WriteOptions{.indent = true, .escape_html = false});
  detail::codec<File>::encode(w, file);
  std::string out = w.Take();
  out += '\n';
  return out;
}

namespace {

constexpr std::string_view kTempPattern = ".zelk-lock-*";

// Decodes the first JSON value of bytes into file; trailing text is judged
// by the caller.
Status decodeFirstValue(const json::Document& doc, File& file) {
  detail::markMissing(file);
  return detail::codec<File>::decode(doc.Root(), file, json::Path());
}

// When something follows the first value, that value is still decoded
// first, so a bad member inside it is the error reported, as a reader that
// takes one value at a time would report it; a first value that decodes,
// or none to decode, passes.
Status checkFirstValue(std::string_view bytes) {
  auto whole = json::Parse(bytes);
  if (whole.ok()) return Ok();
  auto* syntax = As<json::SyntaxError>(whole.error());
  if (syntax == nullptr || !syntax->Message().ends_with("after top-level value")) return Ok();
  auto first = json::Parse(bytes.substr(0, syntax->Offset()));
  if (!first.ok()) return Ok();
  File scratch;
  return decodeFirstValue(*first, scratch);
}

// A record of the first version as the current version says the same: its
// settings name the one platform it holds, which it must name, and its
// registry archives in the standard layout are read as paths on the
// registry that serves each name, whichever one it was.
Status upgradeFirstVersion(File& file) {
  if (file.Settings.OS.empty() || file.Settings.CPU.empty()) return NewError("zelk.lock settings require os and cpu");
  file.LockfileVersion = kLockfileVersion;
  for (auto& [key, pkg] : file.Packages) {
    if (!pkg.Source.empty()) continue;
    if (std::string path = StandardRegistryPath(pkg.Resolved, pkg.Name); !path.empty()) pkg.Resolved = std::move(path);
  }
  return Ok();
}

}  // namespace

Result<File> Parse(std::string_view bytes) {
  auto doc = json::ParseStrict(std::string(bytes));
  if (!doc.ok()) {
    if (Status first = checkFirstValue(bytes); !first.ok()) return Errorf("decode zelk.lock: %w", first.error());
    return Errorf("decode zelk.lock: %w", doc.error());
  }
  File file;
  if (Status st = decodeFirstValue(*doc, file); !st.ok()) return Errorf("decode zelk.lock: %w", st.error());
  if (file.LockfileVersion == kFirstLockfileVersion) ZELK_TRY(upgradeFirstVersion(file));
  ZELK_TRY(Validate(file));
  return file;
}

Result<File> Read(const std::string& path) {
  auto bytes = platform::ReadFile(path);
  if (!bytes.ok()) return Errorf("read %s: %w", path, bytes.error());
  auto file = Parse(*bytes);
  if (!file.ok()) return Errorf("%s: %w", path, file.error());
  return file;
}

Status Write(const std::string& path, const File& file) {
  std::string bytes = ZELK_TRY(Marshal(file));
  std::string dir = platform::Dir(path);
  if (Status st = platform::MkdirAll(dir, 0755); !st.ok()) {
    return Errorf("create lockfile directory: %w", st.error());
  }
  auto temp = platform::CreateTemp(dir, kTempPattern);
  if (!temp.ok()) return Errorf("create lockfile: %w", temp.error());
  platform::RemoveOnExit cleanup(temp->Name());
  if (Status st = temp->Chmod(0644); !st.ok()) {
    (void)temp->Close();
    return Errorf("set lockfile permissions: %w", st.error());
  }
  if (Status st = temp->Write(bytes); !st.ok()) {
    (void)temp->Close();
    return Errorf("write lockfile: %w", st.error());
  }
  if (Status st = temp->Close(); !st.ok()) return Errorf("close lockfile: %w", st.error());
  if (Status st = platform::Rename(temp->Name(), path); !st.ok()) {
    return Errorf("replace %s: %w", path, st.error());
  }
  cleanup.Dismiss();
  return Ok();
}

}  // namespace zelk::lockfile
