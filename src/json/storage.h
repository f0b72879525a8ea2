#pragma once

// Internal to the json module: the memory behind a Document.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace zelk::json::detail {

// Bump allocator for the value tree and decoded strings: a parsed
// document makes one allocation per block instead of one per container.
// Everything stored here is trivially destructible.
class Arena {
 public:
  void* Allocate(size_t size, size_t align) {
    size_t pad = (align - reinterpret_cast<uintptr_t>(cur_) % align) % align;
    if (size + pad > left_) {
      grow(size + align);
      pad = (align - reinterpret_cast<uintptr_t>(cur_) % align) % align;
    }
    void* p = cur_ + pad;
    cur_ += pad + size;
    left_ -= pad + size;
    return p;
  }

 private:
  void grow(size_t need) {
    next_ = next_ < (size_t{4} << 20) ? next_ * 2 : next_;
    size_t size = need > next_ ? need : next_;
    blocks_.push_back(std::make_unique<std::byte[]>(size));
    cur_ = blocks_.back().get();
    left_ = size;
  }

  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* cur_ = nullptr;
  size_t left_ = 0;
  size_t next_ = 8 << 10;
};

struct Storage {
  std::string text;
  Arena arena;
  Value root;
};

bool foldEqual(std::string_view a, std::string_view b);

}  // namespace zelk::json::detail
