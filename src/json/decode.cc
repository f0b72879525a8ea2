/*
 * Implements the decoding helpers declared in json/decode.h. A Path renders itself by walking its
 * parent links, and field matching tries exact names before case-folded ones. Each leaf decoder
 * does one of three things: it fills its destination, leaves it alone on null, or returns an
 * UnmarshalTypeError. TypeError builds that error from the value's JSON type name and the rendered
 * path. Integers are parsed from the number's text as written in the document.
 */
#include "json/decode.h"

#include <charconv>
#include <limits>

#include "base/format.h"
#include "json/internal/storage.h"

namespace zelk::json {

// Recurses to the root first, so the text is built from the outermost name inward. For example,
// root.Field("settings").Field("cpu").Index(1) gives "settings", then "settings.cpu", then
// "settings.cpu[1]". An index takes no dot, and neither does a field directly below the root.
std::string Path::String() const {
  if (parent_ == nullptr) return {};
  std::string prefix = parent_->String();
  if (is_index_) return Sprintf("%s[%d]", prefix, index_);
  if (prefix.empty()) return std::string(name_);
  prefix += '.';
  prefix += name_;
  return prefix;
}

int MatchFieldExact(std::span<const std::string_view> fields, std::string_view name) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == name) return static_cast<int>(i);
  }
  return -1;
}

int MatchField(std::span<const std::string_view> fields, std::string_view name) {
  // Folded matching runs only after a full exact pass fails. With fields {"Name","name"}, the
  // member "name" gets 1, while "NAME" falls through to the loop and gets 0, the first field that
  // folds equal.
  if (int exact = MatchFieldExact(fields, name); exact >= 0) return exact;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (detail::foldEqual(fields[i], name)) return static_cast<int>(i);
  }
  return -1;
}

Error UnknownFieldError(std::string_view name) { return Errorf("json: unknown field %q", name); }

std::string UnmarshalTypeError::Message() const {
  if (field_.empty()) return Sprintf("json: cannot unmarshal %s into value of type %s", value_, type_);
  return Sprintf("json: cannot unmarshal %s into field %s of type %s", value_, field_, type_);
}

// The path is rendered when the error is built. The root renders as an empty string, which makes
// Message use the "into value of type" wording.
Error TypeError(const Value& v, std::string_view type, const Path& path) {
  return MakeError<UnmarshalTypeError>(std::string(TypeName(v.type())), std::string(type), path.String());
}

Status DecodeString(const Value& v, std::string& out, const Path& path) {
  if (v.IsString()) {
    out.assign(v.String());
    return Ok();
  }
  if (v.IsNull()) return Ok();
  return TypeError(v, "string", path);
}

Status DecodeBool(const Value& v, bool& out, const Path& path) {
  if (v.IsBool()) {
    out = v.Bool();
    return Ok();
  }
  if (v.IsNull()) return Ok();
  return TypeError(v, "bool", path);
}

namespace {

// Integers are read from the number's text: a fraction, an exponent or a
// value outside the type's range is a type error that shows the number.
template <class T>
Status decodeInteger(const Value& v, T& out, std::string_view type, const Path& path) {
  if (v.IsNull()) return Ok();
  if (!v.IsNumber()) return TypeError(v, type, path);
  std::string_view text = v.Number();
  T parsed{};
  // std::from_chars reads only digits, plus a leading minus for signed types. So "1.5" and "1e2"
  // stop before the end of the text, and 99999999999999999999 overflows int64 with
  // result_out_of_range; all of these take the error branch. out is assigned only after a full
  // parse, so a failure leaves it unchanged.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return MakeError<UnmarshalTypeError>("number " + std::string(text), std::string(type), path.String());
  }
  out = parsed;
  return Ok();
}

}  // namespace

Status DecodeInt(const Value& v, int64_t& out, const Path& path) { return decodeInteger(v, out, "int64", path); }
Status DecodeInt(const Value& v, int& out, const Path& path) { return decodeInteger(v, out, "int", path); }
Status DecodeUint(const Value& v, uint64_t& out, const Path& path) {
  return decodeInteger(v, out, "uint64", path);
}

Status DecodeStringMap(const Value& v, std::map<std::string, std::string>& out, const Path& path) {
  if (v.IsNull()) {
    out.clear();
    return Ok();
  }
  if (!v.IsObject()) return TypeError(v, "object", path);
  // An object adds to what out already holds: entries under other names are kept, and a repeated
  // member name overwrites the earlier value.
  for (const Member& m : v.Members()) {
    if (m.value.IsNull()) {
      // Go-style: null leaves the entry's string at its zero value.
      out[std::string(m.name)];
      continue;
    }
    if (!m.value.IsString()) return TypeError(m.value, "string", path.Field(m.name));
    out[std::string(m.name)] = std::string(m.value.String());
  }
  return Ok();
}

Status DecodeStringArray(const Value& v, std::vector<std::string>& out, const Path& path) {
  if (v.IsNull()) {
    out.clear();
    return Ok();
  }
  if (!v.IsArray()) return TypeError(v, "array", path);
  // Because the list is cleared before the loop, a type error partway through leaves out holding
  // only the elements before the bad one.
  out.clear();
  out.reserve(v.Size());
  size_t i = 0;
  for (const Value& item : v.Items()) {
    // Null elements are accepted alongside strings. The error path counts every element, so
    // ["x64",3] reports cpu[1].
    if (!item.IsString() && !item.IsNull()) return TypeError(item, "string", path.Index(i));
    out.emplace_back(item.String());
    ++i;
  }
  return Ok();
}

Status ExpectObject(const Value& v, const Path& path) {
  if (v.IsObject()) return Ok();
  return TypeError(v, "object", path);
}

}  // namespace zelk::json
