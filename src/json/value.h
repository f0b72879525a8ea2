#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zelk::json {

enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };

// The name of a JSON type as messages print it: "null", "bool", "number",
// "string", "array", "object".
std::string_view TypeName(Type type);

struct Member;
class Document;

namespace detail {
struct Storage;
class Builder;
}  // namespace detail

// One value of a parsed document. Values are views: they point into the
// document's text and storage and stay valid while any copy of their
// Document lives. Every value keeps its exact text (Raw), containers
// included; numbers are never converted.
class Value {
 public:
  Value() = default;  // null

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::Null; }
  bool IsBool() const { return type_ == Type::Bool; }
  bool IsNumber() const { return type_ == Type::Number; }
  bool IsString() const { return type_ == Type::String; }
  bool IsArray() const { return type_ == Type::Array; }
  bool IsObject() const { return type_ == Type::Object; }

  // The value's text exactly as written in the document, without the
  // white space around it.
  std::string_view Raw() const { return raw_; }
  // The literal true gives true; everything else false.
  bool Bool() const { return type_ == Type::Bool && size_ != 0; }
  // A number's text exactly as written ("1.50e2" stays "1.50e2"); empty
  // for other types.
  std::string_view Number() const { return type_ == Type::Number ? raw_ : std::string_view(); }
  // A string's decoded text: escapes resolved, surrogate pairs joined,
  // invalid UTF-8 and lone surrogates replaced by U+FFFD. Empty for other
  // types.
  std::string_view String() const {
    return type_ == Type::String ? std::string_view(static_cast<const char*>(data_), size_)
                                 : std::string_view();
  }
  // The elements of an array; empty for other types.
  std::span<const Value> Items() const;
  // The members of an object in document order, repeated names included;
  // empty for other types.
  std::span<const Member> Members() const;
  // The number of elements or members (repeated names counted); 0 for
  // scalars.
  size_t Size() const { return type_ == Type::Array || type_ == Type::Object ? size_ : 0; }

  // Dictionary lookup: the last member named exactly name, or nullptr
  // (also for non-objects).
  const Value* Get(std::string_view name) const;
  // Record-field lookup as a typed decoder does it for a record with this
  // one field: the last member whose name equals name exactly or under
  // Unicode case folding, or nullptr. With several fields, use MatchField
  // (decode.h) so that each member goes to its exact field first.
  const Value* Find(std::string_view name) const;

 private:
  friend class detail::Builder;

  std::string_view raw_;
  const void* data_ = nullptr;  // decoded string bytes, or the first child
  size_t size_ = 0;             // string length, child count, or the boolean
  Type type_ = Type::Null;
};

// One member of an object.
struct Member {
  std::string_view name;      // decoded
  std::string_view raw_name;  // the name's string literal as written, quotes included
  Value value;
};

inline std::span<const Value> Value::Items() const {
  if (type_ != Type::Array) return {};
  return {static_cast<const Value*>(data_), size_};
}

inline std::span<const Member> Value::Members() const {
  if (type_ != Type::Object) return {};
  return {static_cast<const Member*>(data_), size_};
}

// A parsed document: owns the input text and the value tree. Copies share
// the same immutable storage, so copying is cheap and values found in one
// copy stay valid through the others.
class Document {
 public:
  Document();  // the document "null"

  const Value& Root() const { return *root_; }
  // The whole input text the document was parsed from.
  std::string_view Text() const;

 private:
  friend class detail::Builder;
  Document(std::shared_ptr<const detail::Storage> storage, const Value* root);

  std::shared_ptr<const detail::Storage> storage_;
  const Value* root_;
};

}  // namespace zelk::json
