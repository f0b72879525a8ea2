#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "json/value.h"

namespace zelk::json {

// Containers nested deeper than this are rejected with "exceeded max
// depth", so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 10000;

// A malformed document. Messages follow the conventional wording:
// "unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value", "invalid character 'x' after top-level value", ...
class SyntaxError : public ErrorNode {
 public:
  SyntaxError(std::string message, size_t offset) : message_(std::move(message)), offset_(offset) {}
  std::string Message() const override { return message_; }
  // The byte offset at which the problem was found.
  size_t Offset() const { return offset_; }

 private:
  std::string message_;
  size_t offset_;
};

// The error of ParseStrict when a second complete value follows the first
// one: "multiple JSON values". Compare with Is().
const Error& ErrMultipleValues();

// Parses a whole document: exactly one value, surrounded by optional
// white space. Repeated object members are all kept (lookups take the
// last). The text is moved into the document.
Result<Document> Parse(std::string text);
Result<Document> Parse(std::string_view text);
inline Result<Document> Parse(const char* text) { return Parse(std::string_view(text)); }

// Parses the first value of a stream of values, as a strict reader does:
// white space only after it is fine; when the rest of the text begins
// another complete value, the result is ErrMultipleValues(); when it is
// anything else, its syntax error.
Result<Document> ParseStrict(std::string text);
inline Result<Document> ParseStrict(std::string_view text) { return ParseStrict(std::string(text)); }
inline Result<Document> ParseStrict(const char* text) { return ParseStrict(std::string(text)); }

// Reports whether text is exactly one valid JSON value.
bool Valid(std::string_view text);

}  // namespace zelk::json
