#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace zelk::semver::detail {

// A list that keeps up to N elements in place and moves to the heap beyond
// that. Nearly every range alternative is one or two comparators, and
// parsing a range should not cost an allocation for them. The in-place
// slots are raw storage: an empty list constructs (and zeroes) nothing.
// Only the operations the range parser needs.
template <class T, size_t N>
class smallVector {
 public:
  // User-provided, so that value-initialization leaves the slots alone.
  smallVector() {}  // NOLINT
  smallVector(const smallVector& other) { append(other); }
  smallVector(smallVector&& other) noexcept { take(other); }
  smallVector& operator=(const smallVector& other) {
    if (this != &other) {
      clear();
      append(other);
    }
    return *this;
  }
  smallVector& operator=(smallVector&& other) noexcept {
    if (this != &other) {
      clear();
      take(other);
    }
    return *this;
  }
  ~smallVector() { clear(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* data() const { return onHeap() ? heap_.data() : local(); }
  T* data() { return onHeap() ? heap_.data() : local(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  const T& operator[](size_t i) const { return data()[i]; }
  operator std::span<const T>() const { return {data(), size_}; }  // NOLINT

  const T& back() const { return data()[size_ - 1]; }
  T& back() { return data()[size_ - 1]; }

  // Appends a default element and returns it, for the caller to fill in.
  T& emplace_back() {
    if (!onHeap() && size_ < N) {
      T* slot = std::construct_at(local() + size_);
      ++size_;
      return *slot;
    }
    spill();
    ++size_;
    return heap_.emplace_back();
  }


 private:
  // Once the list has outgrown its slots, every element lives on the heap.
  bool onHeap() const { return size_ > N || !heap_.empty(); }
  T* local() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* local() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

  void clear() {
    if (!onHeap()) std::destroy_n(local(), size_);
    heap_.clear();
    size_ = 0;
  }

  void append(const smallVector& other) {
    for (const T& value : other) emplace_back() = value;
  }

  void take(smallVector& other) {
    if (other.onHeap()) {
      heap_ = std::move(other.heap_);
      other.heap_.clear();
    } else {
      std::uninitialized_move_n(other.local(), other.size_, local());
      std::destroy_n(other.local(), other.size_);
    }
    size_ = std::exchange(other.size_, 0);
  }

  void spill() {
    if (onHeap()) return;
    heap_.reserve(2 * N + 1);
    for (size_t i = 0; i < size_; ++i) heap_.push_back(std::move(local()[i]));
    std::destroy_n(local(), size_);
  }

  // The header first, next to the first element: a lookup touches fewer
  // cache lines.
  size_t size_ = 0;
  std::vector<T> heap_;
  alignas(T) unsigned char storage_[N * sizeof(T)];
};

}  // namespace zelk::semver::detail
