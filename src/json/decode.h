#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "json/value.h"

namespace zelk::json {

// Helpers for decoding a parsed document into records the way a
// conventional typed decoder does: members matched to fields exactly or
// else case-insensitively, a repeated member overwriting the earlier one,
// null leaving a scalar unchanged, wrong types reported with the path of
// the member. Strict readers reject unknown members with
// UnknownFieldError.
//
// A typical record reader:
//
//   constexpr std::string_view kFields[] = {"name", "version"};
//   for (const json::Member& m : v.Members()) {
//     json::Path at = path.Field(m.name);
//     switch (json::MatchField(kFields, m.name)) {
//       case 0: ZELK_TRY(json::DecodeString(m.value, r.Name, at)); break;
//       case 1: ZELK_TRY(json::DecodeString(m.value, r.Version, at)); break;
//       default: return json::UnknownFieldError(m.name);  // strict only
//     }
//   }

// The location of a value for messages: member names joined by ".",
// array indices as "[i]". A Path refers to its parent, so build child
// paths only as temporaries or locals that live no longer than it.
class Path {
 public:
  Path() = default;  // the document root
  Path Field(std::string_view name) const { return Path(this, name, 0, false); }
  Path Index(size_t index) const { return Path(this, {}, index, true); }
  bool IsRoot() const { return parent_ == nullptr; }
  // "settings.os", "workspaces[1]"; empty for the root.
  std::string String() const;

 private:
  Path(const Path* parent, std::string_view name, size_t index, bool is_index)
      : parent_(parent), name_(name), index_(index), is_index_(is_index) {}
  const Path* parent_ = nullptr;
  std::string_view name_;
  size_t index_ = 0;
  bool is_index_ = false;
};

// The index of the field that a member named name fills: the field named
// exactly name, else the first field (in the given order) equal to it under
// Unicode case folding; -1 when there is none.
int MatchField(std::span<const std::string_view> fields, std::string_view name);

// The index of the field named exactly name; -1 when there is none. For
// documents whose member names must be written exactly: a member that
// differs from a field only in letter case is an unknown member.
int MatchFieldExact(std::span<const std::string_view> fields, std::string_view name);

// json: unknown field "name"
Error UnknownFieldError(std::string_view name);

// A value of the wrong JSON type for its destination.
class UnmarshalTypeError : public ErrorNode {
 public:
  UnmarshalTypeError(std::string value, std::string type, std::string field)
      : value_(std::move(value)), type_(std::move(type)), field_(std::move(field)) {}
  // "json: cannot unmarshal string into field settings.os of type bool",
  // or "... into value of type object" at the root.
  std::string Message() const override;
  // The JSON side: a type name, or "number 1.5" for a number that does
  // not fit the destination.
  const std::string& Found() const { return value_; }
  // The destination's type name.
  const std::string& Expected() const { return type_; }
  // The member path; empty at the root.
  const std::string& Field() const { return field_; }

 private:
  std::string value_;
  std::string type_;
  std::string field_;
};

// An UnmarshalTypeError for v going into a destination of the named type.
Error TypeError(const Value& v, std::string_view type, const Path& path);

// Leaf decoders. A null leaves the destination unchanged; any other type
// but the expected one is an UnmarshalTypeError.
Status DecodeString(const Value& v, std::string& out, const Path& path);
Status DecodeBool(const Value& v, bool& out, const Path& path);
// An integer written without fraction or exponent that fits the type.
Status DecodeInt(const Value& v, int64_t& out, const Path& path);
Status DecodeInt(const Value& v, int& out, const Path& path);
Status DecodeUint(const Value& v, uint64_t& out, const Path& path);

// An object of strings into a dictionary: entries are added (a repeated
// name keeps its last value); null clears the dictionary.
Status DecodeStringMap(const Value& v, std::map<std::string, std::string>& out, const Path& path);
// An array of strings; null clears the list; elements replace the list's
// previous content.
Status DecodeStringArray(const Value& v, std::vector<std::string>& out, const Path& path);
// Anything but an object (null included) is an UnmarshalTypeError for type
// "object"; a caller that accepts null checks for it first.
Status ExpectObject(const Value& v, const Path& path);

}  // namespace zelk::json
