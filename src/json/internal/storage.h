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
// Everything stored here is trivially destructible. Full-size blocks go
// back to a small process-wide pool when the arena dies, so that parsing
// document after document reuses memory the kernel has already mapped
// instead of paying page faults for fresh memory each time.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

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

  // The first block is small, for the many tiny documents (manifests,
  // lockfile members); every later one has the pooled size, or more for
  // one oversized request.
  static constexpr size_t kFirstBlock = size_t{16} << 10;
  static constexpr size_t kBlock = size_t{1} << 20;

 private:
  struct Block {
    std::unique_ptr<std::byte[]> data;
    size_t size;
  };
  void grow(size_t need);

  std::vector<Block> blocks_;
  std::byte* cur_ = nullptr;
  size_t left_ = 0;
};

struct Storage {
  std::string text;
  Arena arena;
  Value root;
};

bool foldEqual(std::string_view a, std::string_view b);

}  // namespace zelk::json::detail
