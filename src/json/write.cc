/*
 * Serializes JSON. AppendString quotes arbitrary bytes as a string literal. Writer builds output
 * from a sequence of calls, tracking open containers in levels_ and a pending key in after_key_ so
 * that commas, newlines and two-space indentation come out right. Every value-writing call starts
 * with beforeValue. Key must be followed by exactly one value, and each Begin must be closed by
 * the matching End, which is asserted. Write re-emits a parsed Value keeping the raw text of
 * strings, names and numbers. WriteSorted instead re-escapes decoded strings, sorts names and
 * keeps only the last of each repeated name.
 */
#include "json/write.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>

#include "base/unicode.h"
#include "json/parse.h"

namespace zelk::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that are copied into a string literal as they are.
constexpr auto kSafe = [] {
  // Control bytes below 0x20, the quote and the backslash need escaping; DEL (0x7F) is copied
  // unchanged.
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

bool isHTMLSpecial(char c) { return c == '<' || c == '>' || c == '&'; }

// U+2028 and U+2029 encode as E2 80 A8 and E2 80 A9.
bool isLineSeparatorAt(std::string_view s, size_t i) {
  // Masking the low bit lets the third byte match both A8 and A9. The bound check ensures all
  // three bytes exist.
  return i + 2 < s.size() && static_cast<uint8_t>(s[i]) == 0xE2 &&
         static_cast<uint8_t>(s[i + 1]) == 0x80 && (static_cast<uint8_t>(s[i + 2]) & 0xFE) == 0xA8;
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < s.size();) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      // Safe bytes are only skipped here; they are copied in one batch from start when a special
      // byte or the end is reached.
      if (kSafe[c] && !(escape_html && isHTMLSpecial(static_cast<char>(c)))) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: appendUnicodeEscape(out, c); break;
      }
      start = ++i;
      continue;
    }
    unicode::Decoded d = unicode::DecodeRune(s.substr(i, 4));
    if (d.rune == unicode::kRuneError && d.size == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Here U+2028 and U+2029 are escaped whether or not escape_html is set, unlike in
    // writeRawString.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s, start, i - start);
      appendUnicodeEscape(out, d.rune);
      i += static_cast<size_t>(d.size);
      start = i;
      continue;
    }
    i += static_cast<size_t>(d.size);
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

std::string QuoteString(std::string_view s, bool escape_html) {
  std::string out;
  AppendString(out, s, escape_html);
  return out;
}

Writer::Writer(WriteOptions options) : options_(options) {}

void Writer::newline() {
  if (!options_.indent) return;
  out_ += '\n';
  // The indent is two spaces per open level. close pops the level before calling this, so the
  // closing bracket lines up with its opener.
  out_.append(2 * levels_.size(), ' ');
}

void Writer::beforeValue() {
  // A value that follows a key comes straight after the ": " with no comma or newline.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  // Every element except the first is preceded by a comma, then by a newline to its indentation.
  if (!level.empty) out_ += ',';
  level.empty = false;
  newline();
}

void Writer::open(char bracket) {
  beforeValue();
  out_ += bracket;
  // A new level starts empty, so its first child gets no comma.
  levels_.push_back(Level{bracket == '{', true});
}

void Writer::close(char bracket) {
  assert(!levels_.empty() && levels_.back().object == (bracket == '}') && !after_key_);
  bool empty = levels_.back().empty;
  levels_.pop_back();
  // An empty container prints as {} or [] with nothing between the brackets.
  if (!empty) newline();
  out_ += bracket;
}

void Writer::BeginObject() { open('{'); }
void Writer::EndObject() { close('}'); }
void Writer::BeginArray() { open('['); }
void Writer::EndArray() { close(']'); }

Writer& Writer::Key(std::string_view name) {
  assert(!levels_.empty() && levels_.back().object && !after_key_);
  beforeValue();
  AppendString(out_, name, options_.escape_html);
  out_ += options_.indent ? ": " : ":";
  after_key_ = true;
  return *this;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s, options_.escape_html);
}

void Writer::Number(std::string_view text) {
  beforeValue();
  out_ += text;
}

void Writer::Int(int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

Status Writer::Raw(std::string_view json) {
  // The text is parsed before anything is written, so invalid input returns its error and leaves
  // the output unchanged.
  Document doc = ZELK_TRY(Parse(json));
  Write(doc.Root());
  return Ok();
}

// A string literal copied as written; only the escaping that the writer
// adds on top of valid JSON is applied.
void Writer::writeRawString(std::string_view literal) {
  // A literal taken from a parsed document is already valid JSON, so it is copied with its
  // original escapes.
  if (!options_.escape_html) {
    out_ += literal;
    return;
  }
  size_t start = 0;
  for (size_t i = 0; i < literal.size(); ++i) {
    char c = literal[i];
    // Every escape in a valid literal is a backslash followed by ASCII letters, digits or a quote,
    // slash or backslash, none of which is <, > or &. A byte-wise scan therefore never splits an
    // escape.
    if (isHTMLSpecial(c)) {
      out_.append(literal, start, i - start);
      appendUnicodeEscape(out_, static_cast<uint8_t>(c));
      start = i + 1;
    } else if (isLineSeparatorAt(literal, i)) {
      out_.append(literal, start, i - start);
      // The low bit of the third byte selects the code point: A8 gives 0x2028 and A9 gives 0x2029.
      // Adding 2 here, plus the loop's ++i, skips all three bytes.
      appendUnicodeEscape(out_, 0x2028 | (static_cast<uint8_t>(literal[i + 2]) & 1));
      i += 2;
      start = i + 1;
    }
  }
  out_.append(literal, start, literal.size() - start);
}

void Writer::writeVerbatim(const Value& v) {
  switch (v.type()) {
    case Type::Object:
      BeginObject();
      for (const Member& m : v.Members()) {
        // The name is written by hand rather than through Key, so raw_name keeps its original
        // escapes instead of being decoded and quoted again.
        beforeValue();
        writeRawString(m.raw_name);
        out_ += options_.indent ? ": " : ":";
        after_key_ = true;
        writeVerbatim(m.value);
      }
      EndObject();
      break;
    case Type::Array:
      BeginArray();
      for (const Value& item : v.Items()) writeVerbatim(item);
      EndArray();
      break;
    case Type::String:
      beforeValue();
      writeRawString(v.Raw());
      break;
    default:
      // Numbers, booleans and null are copied as written, so 1.50e2 stays 1.50e2.
      beforeValue();
      out_ += v.Raw();
      break;
  }
}

void Writer::Write(const Value& v) { writeVerbatim(v); }

void Writer::WriteSorted(const Value& v) {
  switch (v.type()) {
    case Type::Object: {
      std::vector<const Member*> members;
      members.reserve(v.Size());
      for (const Member& m : v.Members()) members.push_back(&m);
      // The sort is stable, so equal names keep their document order. The last of each run is
      // therefore the one that came last in the document.
      std::stable_sort(members.begin(), members.end(),
                       [](const Member* a, const Member* b) { return a->name < b->name; });
      BeginObject();
      for (size_t i = 0; i < members.size(); ++i) {
        // Of a run of equal names, the last in document order wins.
        if (i + 1 < members.size() && members[i + 1]->name == members[i]->name) continue;
        Key(members[i]->name);
        WriteSorted(members[i]->value);
      }
      EndObject();
      break;
    }
    case Type::Array:
      BeginArray();
      for (const Value& item : v.Items()) WriteSorted(item);
      EndArray();
      break;
    case Type::String:
      String(v.String());
      break;
    default:
      beforeValue();
      out_ += v.Raw();
      break;
  }
}

Result<std::string> Compact(std::string_view json, bool escape_html) {
  Writer w(WriteOptions{.indent = false, .escape_html = escape_html});
  // A parse error is returned as it is, and no output is produced.
  ZELK_TRY(w.Raw(json));
  return w.Take();
}

Result<std::string> Indent(std::string_view json, bool escape_html) {
  Writer w(WriteOptions{.indent = true, .escape_html = escape_html});
  // This behaves like Compact but adds newlines, two-space indentation and ": " after names.
  ZELK_TRY(w.Raw(json));
  return w.Take();
}

}  // namespace zelk::json
