// Feeds arbitrary bytes to the JSON parser. It must never crash; whatever
// it accepts must survive a round trip through the writer; and it must
// agree with simdjson's DOM parser on what is valid JSON, apart from the
// known, deliberate differences listed in agreesWithSimdjson.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "json/parse.h"
#include "json/write.h"

namespace {

void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

// A \u escape naming a UTF-16 surrogate. Such escapes decode to U+FFFD
// when they do not form a pair, while simdjson rejects some of them.
bool hasSurrogateEscape(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
  }
  return false;
}

void agreesWithSimdjson(std::string_view input, bool ours) {
  // Invalid UTF-8: simdjson rejects the whole document, while strings
  // holding invalid bytes are accepted here and decode to U+FFFD, as the
  // conventional decoder does.
  if (!zelk::unicode::ValidUTF8(input)) return;
  static simdjson::dom::parser parser;
  simdjson::error_code error = parser.parse(input.data(), input.size()).error();
  switch (error) {
    // Numbers outside the range of a double (or of 64-bit integers) are
    // errors to simdjson, which converts them; here they stay text.
    case simdjson::NUMBER_ERROR:
    case simdjson::NUMBER_OUT_OF_RANGE:
    // simdjson stops at 1024 levels of nesting; this parser allows 10000.
    case simdjson::DEPTH_ERROR:
      if (ours) return;
      break;
    // Unpaired surrogate escapes are replaced here, rejected there.
    case simdjson::STRING_ERROR:
      if (ours && hasSurrogateEscape(input)) return;
      break;
    default:
      break;
  }
  if (ours != (error == simdjson::SUCCESS)) {
    fail(ours ? "accepted, but simdjson rejects it" : "rejected, but simdjson accepts it", input);
  }
}

std::string write(const zelk::json::Value& v, bool indent, bool sorted) {
  zelk::json::Writer w(zelk::json::WriteOptions{.indent = indent, .escape_html = false});
  if (sorted) {
    w.WriteSorted(v);
  } else {
    w.Write(v);
  }
  return w.Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  zelk::Result<zelk::json::Document> doc = zelk::json::Parse(input);
  agreesWithSimdjson(input, doc.ok());
  if (zelk::json::Valid(input) != doc.ok()) fail("Valid disagrees with Parse", input);
  if (!doc.ok()) {
    if (doc.error().Message().empty()) fail("error without a message", input);
    return 0;
  }

  // The compact form parses again to the same compact form, and so does
  // the indented form.
  std::string compact = write(doc->Root(), false, false);
  for (bool indent : {false, true}) {
    std::string text = indent ? write(doc->Root(), true, false) : compact;
    zelk::Result<zelk::json::Document> again = zelk::json::Parse(text);
    if (!again.ok()) fail("written text does not parse again", input);
    if (write(again->Root(), false, false) != compact) fail("round trip changed the document", input);
  }

  // The generic form (sorted keys, strings encoded afresh) is valid JSON
  // and stable.
  std::string sorted = write(doc->Root(), false, true);
  zelk::Result<zelk::json::Document> reread = zelk::json::Parse(sorted);
  if (!reread.ok()) fail("sorted text does not parse again", input);
  if (write(reread->Root(), false, true) != sorted) fail("sorted text is not stable", input);

  // A strict read accepts the same single values.
  if (!zelk::json::ParseStrict(std::string(input)).ok()) fail("strict read rejects a valid document", input);
  return 0;
}
