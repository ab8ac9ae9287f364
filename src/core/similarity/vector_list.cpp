// A list of vectors in one buffer.
#include "core/similarity/vector_list.h"

#include <algorithm>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/base/panic.h"

namespace pelrin::similarity {

namespace detail {
namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

std::size_t huge_page_size(std::size_t bytes) {
  return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

}  // namespace

// free_floats is given the size allocate_floats was, so it frees a buffer
// the way it was allocated.
void* allocate_floats(std::size_t bytes) {
  if (bytes < kHugePageMinBytes) return ::operator new(bytes);
  void* p = std::aligned_alloc(kHugePageBytes, huge_page_size(bytes));
  if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Advice only: where huge pages are off or unavailable, 4 KB pages serve.
  (void)::madvise(p, huge_page_size(bytes), MADV_HUGEPAGE);
#endif
  return p;
}

void free_floats(void* p, std::size_t bytes) noexcept {
  if (bytes < kHugePageMinBytes) {
    ::operator delete(p);
  } else {
    std::free(p);
  }
}

}  // namespace detail

VectorList VectorList::view(const float* data, std::size_t rows, std::size_t cols) {
  VectorList list;
  list.offsets_.clear();
  list.view_ = data;
  list.view_rows_ = rows;
  list.view_cols_ = cols;
  list.is_view_ = true;
  return list;
}

float* VectorList::append_row(std::size_t n) {
  PELRIN_CHECK(!is_view_);
  const std::size_t start = owned_.size();
  owned_.resize(start + n);
  offsets_.push_back(start + n);
  return owned_.data() + start;
}

void VectorList::append_row(std::span<const float> values) {
  float* out = append_row(values.size());
  std::copy(values.begin(), values.end(), out);
}

void VectorList::pop_row() {
  PELRIN_CHECK(!is_view_ && size() > 0);
  offsets_.pop_back();
  owned_.resize(offsets_.back());
}

void VectorList::reserve(std::size_t rows, std::size_t values) {
  offsets_.reserve(rows + 1);
  owned_.reserve(values);
}

}  // namespace pelrin::similarity
