#pragma once

// How a lockfile record and each of its members are read from JSON and
// written back, driven by the table of fields that schema.h gives for
// every record.
//
// Members are matched to fields by their exact names: a member that
// differs from a field only in letter case is unknown, so that what a
// reader of the JSON sees is what is installed. A repeated member decodes
// again into the same field, and null leaves a field as it is, except that
// a null dictionary becomes a missing one. Unknown members are errors at
// every depth. Fields are written in the order of their table.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "base/result.h"
#include "base/unicode.h"
#include "json/decode.h"
#include "json/value.h"
#include "json/write.h"
#include "lockfile/graph.h"
#include "lockfile/types.h"

namespace zelk::lockfile::detail {

// Whether a member is written when it is empty. A dictionary that is
// always written is a table the record must have: decoding starts with it
// missing, and a file that leaves it out or null is rejected by validation.
enum class presence : uint8_t { always, omittedWhenEmpty };
inline constexpr presence omittedWhenEmpty = presence::omittedWhenEmpty;

template <class M>
struct memberOf;
template <class R, class T>
struct memberOf<T R::*> {
  using record = R;
  using type = T;
};

// One member of a record: its JSON name, the field that holds it, whether
// it is written when empty, and for a table of dependencies the kind of
// edge its entries are (graph.h).
template <auto Member>
struct field {
  using record = typename memberOf<decltype(Member)>::record;
  using type = typename memberOf<decltype(Member)>::type;

  std::string_view name;
  presence when = presence::always;
  EdgeKind edge{};

  static type& of(record& r) { return r.*Member; }
  static const type& of(const record& r) { return r.*Member; }
};

// schema<R>::fields is the table of the record R: a tuple of its fields in
// the order they are written.
template <class R>
struct schema;

template <class R>
concept record = requires { schema<R>::fields; };

template <class T>
inline constexpr bool isDict = false;
template <class V>
inline constexpr bool isDict<Dict<V>> = true;

template <class F>
using typeOf = typename std::remove_cvref_t<F>::type;

// Calls fn(f) for each field f of R, in the table's order.
template <class R, class Fn>
constexpr void forEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, schema<R>::fields);
}

// The same, stopping at the first failure, which it returns.
template <class R, class Fn>
Status eachFieldUntilError(Fn&& fn) {
  Status st = Ok();
  std::apply([&](const auto&... f) { (void)(((st = fn(f)).ok() && ...)); }, schema<R>::fields);
  return st;
}

// Calls fn(f) for the field named name; false when R has none.
template <class R, class Fn>
bool withField(std::string_view name, Fn&& fn) {
  return std::apply([&](const auto&... f) { return ((f.name == name && (fn(f), true)) || ...); },
                    schema<R>::fields);
}

// Marks every table that R must have as missing, as a record that is about
// to be decoded is: a member that never appears leaves it so.
template <class T>
void markMissing(T& value) {
  if constexpr (record<T>) {
    forEachField<T>([&](const auto& f) {
      if constexpr (isDict<typeOf<decltype(f)>>) {
        if (f.when == presence::always) f.of(value).Missing = true;
      }
    });
  }
}

// Whether a table that R must have is missing.
template <record R>
bool missingTable(const R& value) {
  bool missing = false;
  forEachField<R>([&](const auto& f) {
    if constexpr (isDict<typeOf<decltype(f)>>) missing = missing || (f.when == presence::always && f.of(value).Missing);
  });
  return missing;
}

// ---- codecs: decode and encode one value of a type ------------------------

template <class T>
struct codec;

template <>
struct codec<std::string> {
  static Status decode(const json::Value& v, std::string& out, const json::Path& at) {
    return json::DecodeString(v, out, at);
  }
  static void encode(json::Writer& w, const std::string& s) { w.String(s); }
};

template <>
struct codec<int64_t> {
  static Status decode(const json::Value& v, int64_t& out, const json::Path& at) { return json::DecodeInt(v, out, at); }
  static void encode(json::Writer& w, int64_t n) { w.Int(n); }
};

template <>
struct codec<bool> {
  static Status decode(const json::Value& v, bool& out, const json::Path& at) { return json::DecodeBool(v, out, at); }
  static void encode(json::Writer& w, bool b) { w.Bool(b); }
};

// A list: null empties it, an array replaces what it held.
template <class T>
struct codec<std::vector<T>> {
  static Status decode(const json::Value& v, std::vector<T>& out, const json::Path& at) {
    if (v.IsNull()) {
      out.clear();
      return Ok();
    }
    if (!v.IsArray()) return json::TypeError(v, "array", at);
    out.clear();
    out.reserve(v.Size());
    size_t i = 0;
    for (const json::Value& item : v.Items()) ZELK_TRY(codec<T>::decode(item, out.emplace_back(), at.Index(i++)));
    return Ok();
  }
  static void encode(json::Writer& w, const std::vector<T>& list) {
    w.BeginArray();
    for (const T& item : list) codec<T>::encode(w, item);
    w.EndArray();
  }
};

// A dictionary: a repeated member adds to the entries already decoded, a
// repeated key replaces its entry whole; keys are written in byte order.
template <class V>
struct codec<Dict<V>> {
  static Status decode(const json::Value& v, Dict<V>& out, const json::Path& at) {
    if (v.IsNull()) {
      out.clear();
      out.Missing = true;
      return Ok();
    }
    ZELK_TRY(json::ExpectObject(v, at));
    out.Missing = false;
    for (const json::Member& m : v.Members()) {
      V value{};
      markMissing(value);
      ZELK_TRY(codec<V>::decode(m.value, value, at.Field(m.name)));
      out.insert_or_assign(std::string(m.name), std::move(value));
    }
    return Ok();
  }
  static void encode(json::Writer& w, const Dict<V>& dict) {
    w.BeginObject();
    for (const auto& [key, value] : dict) {
      w.Key(key);
      codec<V>::encode(w, value);
    }
    w.EndObject();
  }
};

// A record, by its table.
template <record R>
struct codec<R> {
  static Status decode(const json::Value& v, R& out, const json::Path& at) {
    if (v.IsNull()) return Ok();
    ZELK_TRY(json::ExpectObject(v, at));
    for (const json::Member& m : v.Members()) {
      Status st = Ok();
      bool known = withField<R>(m.name, [&](const auto& f) {
        st = codec<typeOf<decltype(f)>>::decode(m.value, f.of(out), at.Field(m.name));
      });
      if (!known) return json::UnknownFieldError(m.name);
      ZELK_TRY(st);
    }
    return Ok();
  }
  static void encode(json::Writer& w, const R& value) {
    w.BeginObject();
    forEachField<R>([&](const auto& f) {
      const auto& member = f.of(value);
      if constexpr (requires { member.empty(); }) {
        if (f.when == presence::omittedWhenEmpty && member.empty()) return;
      }
      w.Key(f.name);
      codec<typeOf<decltype(f)>>::encode(w, member);
    });
    w.EndObject();
  }
};

// ---- keys -----------------------------------------------------------------
//
// Distinct keys that are not valid UTF-8 could be written as the same
// replacement text and silently merge when read back; such a record cannot
// be stored faithfully. A record's own tables are checked before the
// records they hold.

template <class T>
Status checkKeys(const T& value);

// The keys of a dictionary; nothing for any other value.
template <class T>
Status ownKeys(const T& value) {
  if constexpr (isDict<T>) {
    for (const auto& [key, entry] : value) {
      if (!unicode::ValidUTF8(key)) return Errorf("key %q is not valid UTF-8", key);
    }
  }
  return Ok();
}

// What the entries of a dictionary hold, or a record holds.
template <class T>
Status nestedKeys(const T& value) {
  if constexpr (isDict<T>) {
    for (const auto& [key, entry] : value) ZELK_TRY(checkKeys(entry));
  } else if constexpr (record<T>) {
    return checkKeys(value);
  }
  return Ok();
}

template <class T>
Status checkKeys(const T& value) {
  if constexpr (record<T>) {
    ZELK_TRY(eachFieldUntilError<T>([&](const auto& f) { return ownKeys(f.of(value)); }));
    return eachFieldUntilError<T>([&](const auto& f) { return nestedKeys(f.of(value)); });
  } else {
    return Ok();
  }
}

}  // namespace zelk::lockfile::detail
