#include "manifest/edit.h"

#include "base/format.h"
#include "json/parse.h"
#include "json/write.h"

namespace zelk::manifest {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Where the parts of one document lie in its text.
struct layout {
  json::Document doc;
  std::string_view text;
  std::string newline;  // "\r\n" when the document uses it, else "\n"

  size_t begin(const json::Value& v) const { return static_cast<size_t>(v.Raw().data() - text.data()); }
  size_t end(const json::Value& v) const { return begin(v) + v.Raw().size(); }
  size_t nameBegin(const json::Member& m) const { return static_cast<size_t>(m.raw_name.data() - text.data()); }
  size_t nameEnd(const json::Member& m) const { return nameBegin(m) + m.raw_name.size(); }

  // The white space before a member's name, after the "{" or "," before it.
  std::string_view leading(const json::Member& m) const {
    size_t at = nameBegin(m);
    size_t from = at;
    while (from > 0 && text[from - 1] != '{' && text[from - 1] != ',') --from;
    return text.substr(from, at - from);
  }
  // Between a member's name and its value: the colon and its white space.
  std::string_view colon(const json::Member& m) const {
    return text.substr(nameEnd(m), begin(m.value) - nameEnd(m));
  }
};

Result<layout> read(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc.ok()) return Errorf("parse package.json: %w", doc.error());
  layout l{*doc, doc->Text(), text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n"};
  if (!l.doc.Root().IsObject()) return NewError("package.json is not a JSON object");
  return l;
}

// The indentation of a line: what follows the last line break of ws; empty
// when ws has none (a document on one line).
std::string_view indentOf(std::string_view ws) {
  size_t nl = ws.rfind('\n');
  return nl == std::string_view::npos ? std::string_view() : ws.substr(nl + 1);
}

bool multiline(std::string_view ws) { return ws.find('\n') != std::string_view::npos; }

// The last member named name, or nullptr.
const json::Member* member(const json::Value& object, std::string_view name) {
  const json::Member* found = nullptr;
  for (const json::Member& m : object.Members()) {
    if (m.name == name) found = &m;
  }
  return found;
}

// A new object holding one member, its lines indented by outer plus one
// level (unit); on one line when the document is.
std::string objectText(const layout& l, bool lines, std::string_view outer, std::string_view unit,
                       std::string_view body) {
  if (!lines) return "{" + std::string(body) + "}";
  return "{" + l.newline + std::string(outer) + std::string(unit) + std::string(body) + l.newline +
         std::string(outer) + "}";
}

std::string replaced(std::string_view text, size_t from, size_t to, std::string_view with) {
  return std::string(text.substr(0, from)) + std::string(with) + std::string(text.substr(to));
}

// text without members[k], and the separator and white space that went
// with it; an object left empty keeps only its braces.
std::string withoutMember(const layout& l, std::string_view text, std::span<const json::Member> members, size_t k) {
  if (members.size() == 1) {
    size_t open = l.nameBegin(members[0]);
    while (open > 0 && text[open - 1] != '{') --open;
    size_t close = l.end(members[0].value);
    while (close < text.size() && text[close] != '}') ++close;
    return replaced(text, open, close, "");
  }
  if (k + 1 < members.size()) return replaced(text, l.nameBegin(members[k]), l.nameBegin(members[k + 1]), "");
  return replaced(text, l.end(members[k - 1].value), l.end(members[k].value), "");
}

}  // namespace

Result<std::string> SetDependency(std::string_view text, std::string_view field, std::string_view name,
                                  std::string_view value) {
  // A byte order mark stays where it is; the edit is made after it.
  if (text.starts_with(kByteOrderMark)) {
    return std::string(kByteOrderMark) + ZELK_TRY(SetDependency(text.substr(kByteOrderMark.size()), field, name, value));
  }
  layout l = ZELK_TRY(read(text));
  const json::Value& root = l.doc.Root();
  std::span<const json::Member> top = root.Members();
  // One level of indentation, from the first member of the document.
  std::string_view firstLeading = top.empty() ? std::string_view() : l.leading(top.front());
  bool lines = top.empty() ? true : multiline(firstLeading);
  std::string unit = top.empty() ? "  " : std::string(indentOf(firstLeading));
  std::string colon = top.empty() ? ": " : std::string(l.colon(top.front()));
  std::string quotedName = json::QuoteString(name, false);
  std::string quotedValue = json::QuoteString(value, false);

  const json::Member* table = member(root, field);
  if (table == nullptr) {
    std::string tableName = json::QuoteString(field, false);
    if (top.empty()) {
      std::string inner = objectText(l, lines, unit, unit, quotedName + colon + quotedValue);
      std::string whole = objectText(l, lines, "", unit, tableName + colon + inner);
      return replaced(text, l.begin(root), l.end(root), whole);
    }
    const json::Member& last = top.back();
    std::string_view ws = l.leading(last);
    std::string inner = objectText(l, lines, indentOf(ws), unit, quotedName + colon + quotedValue);
    std::string insert = "," + std::string(ws) + tableName + colon + inner;
    size_t at = l.end(last.value);
    return replaced(text, at, at, insert);
  }

  const json::Value& deps = table->value;
  if (!deps.IsObject()) return Errorf("%s is not an object", field);
  if (const json::Member* existing = member(deps, name)) {
    return replaced(text, l.begin(existing->value), l.end(existing->value), quotedValue);
  }
  std::span<const json::Member> members = deps.Members();
  if (members.empty()) {
    std::string inner = objectText(l, lines, indentOf(l.leading(*table)), unit, quotedName + colon + quotedValue);
    return replaced(text, l.begin(deps), l.end(deps), inner);
  }
  std::string entry = quotedName + std::string(l.colon(members.front())) + quotedValue;
  bool sorted = true;
  for (size_t i = 1; i < members.size(); ++i) {
    if (members[i - 1].name > members[i].name) sorted = false;
  }
  size_t k = members.size();
  if (sorted) {
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i].name > name) {
        k = i;
        break;
      }
    }
  }
  // The white space between members, from the second one; a table of one
  // member on one line gets a space when its colon has one.
  std::string between(l.leading(members[members.size() > 1 ? 1 : 0]));
  if (members.size() == 1 && !multiline(between)) {
    between = l.colon(members.front()).find(' ') != std::string_view::npos ? " " : "";
  }
  if (k < members.size()) {
    size_t at = l.nameBegin(members[k]);
    return replaced(text, at, at, entry + "," + between);
  }
  size_t at = l.end(members.back().value);
  return replaced(text, at, at, "," + between + entry);
}

Result<std::string> RemoveDependency(std::string_view text, std::string_view field, std::string_view name,
                                     EmptyTable empty) {
  if (text.starts_with(kByteOrderMark)) {
    return std::string(kByteOrderMark) +
           ZELK_TRY(RemoveDependency(text.substr(kByteOrderMark.size()), field, name, empty));
  }
  std::string out(text);
  for (;;) {
    layout l = ZELK_TRY(read(out));
    const json::Member* table = member(l.doc.Root(), field);
    if (table == nullptr || !table->value.IsObject()) return out;
    std::span<const json::Member> members = table->value.Members();
    size_t k = members.size();
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i].name == name) k = i;
    }
    if (k == members.size()) return out;
    if (members.size() == 1 && empty == EmptyTable::Remove) {
      std::span<const json::Member> fields = l.doc.Root().Members();
      out = withoutMember(l, out, fields, static_cast<size_t>(table - fields.data()));
    } else {
      out = withoutMember(l, out, members, k);
    }
  }
}

}  // namespace zelk::manifest
