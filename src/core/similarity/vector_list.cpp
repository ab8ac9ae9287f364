// A list of vectors in one buffer.
#include "core/similarity/vector_list.h"

#include <algorithm>

#include "core/base/panic.h"

namespace pelrin::similarity {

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
