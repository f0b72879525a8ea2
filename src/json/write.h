#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace zelk::json {

struct WriteOptions {
  // Two spaces per nesting level, one member or element per line, a space
  // after each colon, no line prefix. Empty containers stay {} and [].
  bool indent = false;
  // "<", ">" and "&" inside strings written as \u003c, \u003e, \u0026.
  // U+2028 and U+2029 are always escaped.
  bool escape_html = false;
};

// Appends s as a JSON string literal: \" \\ \n \r \t \b \f by name, other
// control characters as \u00XX, U+2028/U+2029 as \u2028/\u2029, invalid
// UTF-8 as \ufffd, "<>&" escaped when escape_html is set.
void AppendString(std::string& out, std::string_view s, bool escape_html);
std::string QuoteString(std::string_view s, bool escape_html);

// Streaming writer. Separators, line breaks and indentation are placed
// automatically; the caller gives keys and values in the order they are
// to be written (record fields in declaration order, dictionary keys
// sorted by the caller, e.g. from a std::map). No final newline is added.
class Writer {
 public:
  explicit Writer(WriteOptions options = {});

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next object member; gives the writer back, so that the
  // value follows: w.Key("name").String(name).
  Writer& Key(std::string_view name);

  void String(std::string_view s);
  // A number given as JSON number text, written as is.
  void Number(std::string_view text);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Null();
  // Pre-encoded JSON text: validated, compacted, then laid out at the
  // current level (re-indented when indenting). Strings and numbers keep
  // their text; "<>&" and U+2028/U+2029 inside strings are escaped when
  // escape_html is set. Invalid text gives its SyntaxError and writes
  // nothing.
  Status Raw(std::string_view json);
  // A parsed value, token texts kept as written, members in document
  // order (the same layout as Raw).
  void Write(const Value& v);
  // A parsed value read as generic data and encoded again: objects become
  // dictionaries (a repeated name keeps its last value, keys in ascending
  // byte order), strings are re-encoded from their decoded text, number
  // texts are kept as written.
  void WriteSorted(const Value& v);

  const std::string& Output() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  void open(char bracket);
  void close(char bracket);
  void writeVerbatim(const Value& v);
  void writeRawString(std::string_view literal);

  struct Level {
    bool object;
    bool empty;
  };
  WriteOptions options_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Compact text of a valid JSON document: insignificant white space
// removed, token texts kept; "<>&" and U+2028/U+2029 in strings escaped
// when escape_html is set.
Result<std::string> Compact(std::string_view json, bool escape_html);
// The same document laid out with two-space indentation (no final newline).
Result<std::string> Indent(std::string_view json, bool escape_html = false);

}  // namespace zelk::json
