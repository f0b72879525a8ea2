/*
 * Provides type names, case-insensitive member-name matching, the growth and release of arena
 * blocks, object member lookup and Document construction. Full-size arena blocks go into a
 * process-wide pool when an arena is destroyed and are taken back by later grow calls under the
 * pool's mutex, so successive parses reuse memory. Get and Find both scan members from the end, so
 * a repeated name resolves to its last occurrence. A default Document points at a static Storage
 * whose root is a default Value, which is null.
 */
#include "json/value.h"

#include <mutex>
#include <vector>

#include "base/unicode.h"
#include "json/internal/storage.h"

namespace zelk::json {

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  // Reached only for a value outside the six enumerators, such as one cast from an out-of-range
  // integer.
  return "unknown";
}

namespace {

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

namespace detail {

// Case-insensitive equality as member names are matched to fields. Pure
// ASCII names (nearly all of them) take a fast path; anything else goes
// through simple Unicode folding, where for example the Kelvin sign
// matches "k".
bool foldEqual(std::string_view a, std::string_view b) {
  // ASCII folding maps each byte to one byte, so unequal lengths cannot match. Non-ASCII names go
  // to EqualFold because folding can pair sequences of different lengths: the Kelvin sign is three
  // UTF-8 bytes but matches the one-byte "k".
  if (isASCII(a) && isASCII(b)) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
    }
    return true;
  }
  return unicode::EqualFold(a, b);
}

namespace {

// Full-size arena blocks kept for reuse; a few megabytes at most.
struct blockPool {
  std::mutex mu;
  std::vector<std::unique_ptr<std::byte[]>> free;
  static constexpr size_t kMaxBlocks = 16;
};

blockPool& pool() {
  // The pool is allocated once and never deleted, so it stays usable by arenas destroyed during
  // static destruction.
  static auto* p = new blockPool();
  return *p;
}

}  // namespace

void Arena::grow(size_t need) {
  std::unique_ptr<std::byte[]> data;
  // Only kBlock-sized blocks are taken from the pool, because the destructor pools only blocks of
  // that size. A need larger than the chosen size gets a block of exactly that need.
  size_t size = blocks_.empty() && need <= kFirstBlock ? kFirstBlock : kBlock;
  if (need > size) {
    size = need;
  } else if (size == kBlock) {
    blockPool& p = pool();
    std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      data = std::move(p.free.back());
      p.free.pop_back();
    }
  }
  // The new block's bytes are not zeroed.
  if (!data) data = std::make_unique_for_overwrite<std::byte[]>(size);
  cur_ = data.get();
  left_ = size;
  blocks_.push_back(Block{std::move(data), size});
}

Arena::~Arena() {
  blockPool& p = pool();
  std::lock_guard lock(p.mu);
  // Blocks of any other size, and any beyond kMaxBlocks, are freed with blocks_.
  for (Block& b : blocks_) {
    if (b.size == kBlock && p.free.size() < blockPool::kMaxBlocks) p.free.push_back(std::move(b.data));
  }
}

}  // namespace detail

const Value* Value::Get(std::string_view name) const {
  std::span<const Member> members = Members();
  // Scanning backwards makes the last duplicate win: in {"a":1,"a":2}, Get("a") returns the 2. A
  // non-object has an empty span, so the result is nullptr.
  for (size_t i = members.size(); i-- > 0;) {
    if (members[i].name == name) return &members[i].value;
  }
  return nullptr;
}

const Value* Value::Find(std::string_view name) const {
  std::span<const Member> members = Members();
  for (size_t i = members.size(); i-- > 0;) {
    // The first member from the end that matches either way wins. In {"Name":1,"name":2},
    // Find("Name") returns 2, because "name" folds equal and comes last.
    if (members[i].name == name || detail::foldEqual(members[i].name, name)) return &members[i].value;
  }
  return nullptr;
}

namespace {

const detail::Storage& nullStorage() {
  static const auto* storage = new detail::Storage();
  return *storage;
}

}  // namespace

Document::Document() : root_(&nullStorage().root) {}

Document::Document(std::shared_ptr<const detail::Storage> storage, const Value* root)
    : storage_(std::move(storage)), root_(root) {}

// A default Document has no storage, so its text is reported as "null".
std::string_view Document::Text() const { return storage_ ? std::string_view(storage_->text) : "null"; }

}  // namespace zelk::json
