#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace zelk::semver::detail {

// A list that keeps up to N elements in place and moves to the heap beyond
// that. Nearly every range is one alternative of one or two comparators, and
// parsing one should not cost an allocation per level. Only the operations
// the range parser needs.
template <class T, size_t N>
class smallVector {
 public:
  smallVector() = default;
  smallVector(const smallVector&) = default;
  smallVector& operator=(const smallVector&) = default;
  // Only the used slots move; a moved-from list is empty and its slots are
  // back in their default state, ready for grow().
  smallVector(smallVector&& other) noexcept { take(other); }
  smallVector& operator=(smallVector&& other) noexcept {
    if (this != &other) {
      clear();
      take(other);
    }
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* data() const { return heap_.empty() ? local_.data() : heap_.data(); }
  T* data() { return heap_.empty() ? local_.data() : heap_.data(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  const T& operator[](size_t i) const { return data()[i]; }
  T& back() { return data()[size_ - 1]; }
  operator std::span<const T>() const { return {data(), size_}; }  // NOLINT

  // Appends an element in its default state and returns it for filling.
  T& grow() {
    if (heap_.empty() && size_ < N) return local_[size_++];
    spill();
    ++size_;
    return heap_.emplace_back();
  }

 private:
  void clear() {
    for (size_t i = 0; i < size_ && i < N; ++i) local_[i] = T();
    heap_.clear();
    size_ = 0;
  }

  void take(smallVector& other) {
    if (other.heap_.empty()) {
      for (size_t i = 0; i < other.size_; ++i) {
        local_[i] = std::move(other.local_[i]);
        other.local_[i] = T();
      }
    } else {
      heap_ = std::move(other.heap_);
    }
    size_ = std::exchange(other.size_, 0);
  }

  // Moves the in-place elements to the heap, once, when the list outgrows
  // them.
  void spill() {
    if (!heap_.empty()) return;
    heap_.reserve(2 * N + 1);
    for (size_t i = 0; i < size_; ++i) {
      heap_.push_back(std::move(local_[i]));
      local_[i] = T();
    }
  }

  // Unused slots are always in their default state.
  std::array<T, N> local_;
  std::vector<T> heap_;
  size_t size_ = 0;
};

}  // namespace zelk::semver::detail
