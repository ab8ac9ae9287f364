// A list of 32-bit float vectors stored back to back in one buffer.
#pragma once

#include <cstddef>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "core/base/default_init.h"

namespace pelrin::similarity {

namespace detail {
// Buffers of at least this many bytes are placed on 2 MB boundaries with
// transparent huge pages requested: touching a 40 MB result for the first
// time then costs about a fifth of what 4 KB pages cost.
inline constexpr std::size_t kHugePageMinBytes = std::size_t{4} << 20;
void* allocate_floats(std::size_t bytes);
void free_floats(void* p, std::size_t bytes) noexcept;
}  // namespace detail

// The allocator of a VectorList's owned buffer: elements are left
// uninitialised (every appended row is filled by its caller, so zeroing a
// large result first would only add a pass over it), and large buffers get
// huge pages (see kHugePageMinBytes).
template <class T>
struct FloatBufferAllocator : DefaultInitConstruct {
  using value_type = T;
  FloatBufferAllocator() = default;
  template <class U>
  explicit FloatBufferAllocator(const FloatBufferAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(detail::allocate_floats(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { detail::free_floats(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const FloatBufferAllocator<U>&) const noexcept {
    return true;
  }
};

// Rows of any lengths, contiguous and in order: row i occupies
// [offset(i), offset(i + 1)) of one float buffer, so rows of equal length d
// sit at a constant stride d. The buffer is owned, or (see view) borrowed
// from memory that outlives the list.
class VectorList {
 public:
  VectorList() : offsets_{0} {}

  // Rows rows x cols floats at `data`, not copied; the memory must stay valid
  // and unchanged while the list is used.
  static VectorList view(const float* data, std::size_t rows, std::size_t cols);

  // A new owned row of n floats, returned for the caller to fill (valid until
  // the next append).
  float* append_row(std::size_t n);
  void append_row(std::span<const float> values);
  // Drops the last owned row.
  void pop_row();
  void reserve(std::size_t rows, std::size_t values);

  std::size_t size() const noexcept { return is_view_ ? view_rows_ : offsets_.size() - 1; }
  bool empty() const noexcept { return size() == 0; }
  std::size_t row_size(std::size_t i) const noexcept {
    return is_view_ ? view_cols_ : offsets_[i + 1] - offsets_[i];
  }
  const float* row_data(std::size_t i) const noexcept { return data() + offset(i); }
  std::span<const float> operator[](std::size_t i) const noexcept {
    return {row_data(i), row_size(i)};
  }
  std::size_t offset(std::size_t i) const noexcept {
    return is_view_ ? i * view_cols_ : offsets_[i];
  }
  const float* data() const noexcept { return is_view_ ? view_ : owned_.data(); }
  // The owned buffer, for filling rows made by append_row(n).
  float* mutable_data() noexcept { return owned_.data(); }
  std::size_t total_values() const noexcept {
    return is_view_ ? view_rows_ * view_cols_ : offsets_.back();
  }

 private:
  std::vector<float, FloatBufferAllocator<float>> owned_;
  // Owned rows: size() + 1 entries, starting at 0. A view's rows all have
  // view_cols_ values, so it keeps no offsets (one per row would cost an
  // allocation and a pass as large as the call's other work on short rows).
  std::vector<std::size_t> offsets_;
  const float* view_ = nullptr;
  std::size_t view_rows_ = 0;
  std::size_t view_cols_ = 0;
  bool is_view_ = false;
};

}  // namespace pelrin::similarity
