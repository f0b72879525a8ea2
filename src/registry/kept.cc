#include "registry/internal/kept.h"

#include "base/format.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp.h"

namespace zelk::registry {
namespace {

// The first line of every kept document; a file without it is not one.
constexpr std::string_view kMagic = "zelk registry document 1\n";

// A header value as kept: one line, nothing that could end it early.
bool oneLine(std::string_view value) { return value.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

std::string keptPath(std::string_view dir, std::string_view url, std::string_view accept) {
  std::string key(accept);
  key += '\n';
  key += url;
  return platform::Join(std::string(dir), Sprintf("%x.doc", platform::SHA256(key)));
}

std::optional<keptDocument> readKept(const std::string& path) {
  Result<std::string> bytes = platform::ReadFile(path, {.Limit = int64_t(1) << 30});
  if (!bytes.ok() || !std::string_view(*bytes).starts_with(kMagic)) return std::nullopt;
  std::string_view rest = std::string_view(*bytes).substr(kMagic.size());
  keptDocument doc;
  for (std::string* field : {&doc.etag, &doc.lastModified}) {
    size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    *field = std::string(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  doc.body = std::string(rest);
  return doc;
}

Status writeKept(const std::string& path, const keptDocument& doc) {
  if (!oneLine(doc.etag) || !oneLine(doc.lastModified)) return Ok();  // not kept: fetched again next time
  std::string dir = platform::Dir(path);
  ZELK_TRY(platform::MkdirAll(dir, 0755));
  std::string text(kMagic);
  text += doc.etag + "\n" + doc.lastModified + "\n" + doc.body;
  return platform::WriteFileAtomic(path, text, 0644, ".doc-*");
}

}  // namespace zelk::registry
