// The embedding index.
#include "core/similarity/embedding_index.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "core/similarity/cosine.h"
#include "core/similarity/kernels.h"

namespace pelrin::similarity {
namespace {

// Shared by create and add, so both reject a count mismatch before any dimension check; two empty
// lists pass.
Status check_counts(const VectorList& vectors, const std::vector<std::string>& labels) {
  if (vectors.size() != labels.size()) {
    return Error::value("vectors length (" + std::to_string(vectors.size()) +
                        ") must match labels length (" + std::to_string(labels.size()) + ")");
  }
  return {};
}

}  // namespace

Result<EmbeddingIndex> EmbeddingIndex::create(const VectorList& vectors,
                                              std::vector<std::string> labels) {
  PELRIN_TRY(check_counts(vectors, labels));
  EmbeddingIndex index;
  // An empty index keeps dim_ at 0, which from_state requires of a state with no labels.
  if (vectors.empty()) return index;
  // The first row fixes the dimension; a zero-length first row is refused because dim_ 0 is what
  // marks an empty index.
  const std::size_t d = vectors.row_size(0);
  if (d == 0) return Error::value("Vectors must have non-zero dimension");
  for (std::size_t i = 1; i < vectors.size(); ++i) {
    if (vectors.row_size(i) != d) {
      return Error::value("Dimension mismatch: vectors[0] has " + std::to_string(d) +
                          " dims, vectors[" + std::to_string(i) + "] has " +
                          std::to_string(vectors.row_size(i)) + " dims");
    }
  }
  index.dim_ = d;
  // add runs its own checks again on the same rows; they cannot fail here, since every row already
  // matched vectors[0] above.
  PELRIN_TRY(index.add(vectors, std::move(labels)));
  return index;
}

Status EmbeddingIndex::add(const VectorList& vectors, std::vector<std::string> labels) {
  PELRIN_TRY(check_counts(vectors, labels));
  // Empty input changes nothing, not even dim_, so an empty index stays at dimension 0.
  if (vectors.empty()) return {};
  std::size_t d = dim_;
  // Only an empty index takes its dimension from the incoming rows; otherwise every row must match
  // dim_.
  if (labels_.empty()) {
    d = vectors.row_size(0);
    if (d == 0) return Error::value("Vectors must have non-zero dimension");
  }
  // Every row is checked before the buffers are touched, so an error leaves rows_ and labels_ as
  // they were.
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (vectors.row_size(i) != d) {
      return Error::value("Dimension mismatch: index has " + std::to_string(d) + " dims, vectors[" +
                          std::to_string(i) + "] has " + std::to_string(vectors.row_size(i)) +
                          " dims");
    }
  }
  // Grown before anything is written, so a failed allocation stores nothing.
  rows_.reserve(rows_.size() + vectors.size() * d);
  labels_.reserve(labels_.size() + labels.size());
  // Float offset of the first new row; row i goes to start + i * d, e.g. 3 stored rows of d = 4
  // give start 12 and new row 1 at floats 16..19.
  const std::size_t start = rows_.size();
  rows_.resize(start + vectors.size() * d);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    // Rows are stored divided by their clamped norm, so later scores are plain dot products
    // against the normalised query.
    normalized_copy(vectors.row_data(i), d, rows_.data() + start + i * d);
  }
  for (std::string& label : labels) labels_.push_back(std::move(label));
  dim_ = d;
  return {};
}

// Precondition: query.size() == dim_, checked by both callers. The query is normalised once, then
// dot_rows takes one dot per row with stride dim_.
std::vector<float> EmbeddingIndex::scores(std::span<const float> query) const {
  std::vector<float> unit(dim_);
  normalized_copy(query.data(), dim_, unit.data());
  std::vector<float> out(labels_.size());
  dot_rows(unit.data(), rows_.data(), dim_, labels_.size(), dim_, out.data());
  return out;
}

std::vector<std::pair<std::string, float>> EmbeddingIndex::query(std::span<const float> query,
                                                                 std::uint64_t k,
                                                                 float threshold) const {
  std::vector<std::pair<std::string, float>> result;
  // These cases return [] without computing any score and without an error, unlike similarities.
  if (labels_.empty() || query.size() != dim_ || k == 0) return result;
  const std::vector<float> s = scores(query);
  std::vector<IndexScore> candidates;
  for (std::size_t r = 0; r < s.size(); ++r) {
    // A NaN score fails >=, and a NaN threshold rejects every row. r indexes both rows_ and
    // labels_, which share insertion order.
    if (s[r] >= threshold) candidates.emplace_back(r, s[r]);
  }
  // m never exceeds the candidate count: k = 5 with 3 candidates keeps all 3, sorted by score
  // descending.
  keep_top(candidates, static_cast<std::size_t>(std::min<std::uint64_t>(k, candidates.size())));
  result.reserve(candidates.size());
  for (const auto& [row, score] : candidates) result.emplace_back(labels_[row], score);
  return result;
}

Result<std::vector<float>> EmbeddingIndex::similarities(std::span<const float> query) const {
  // An empty index answers [] for a query of any length, before the length check can fail.
  if (labels_.empty()) return std::vector<float>{};
  if (query.size() != dim_) {
    return Error::value("Dimension mismatch: index has " + std::to_string(dim_) +
                        " dims, query has " + std::to_string(query.size()) + " dims");
  }
  return scores(query);
}

// The module is built for x86-64 only, so the rows' memory is already the
// little-endian layout of the state.
static_assert(std::endian::native == std::endian::little);

EmbeddingIndexState EmbeddingIndex::state() const {
  std::vector<std::byte> rows(rows_.size() * sizeof(float));
  // The copy is skipped when there are no rows, so memcpy never sees the data() of an empty
  // vector.
  if (!rows.empty()) std::memcpy(rows.data(), rows_.data(), rows.size());
  return {dim_, std::move(rows), labels_};
}

Result<EmbeddingIndex> EmbeddingIndex::from_state(EmbeddingIndexState state) {
  auto& [dim, rows, labels] = state;
  // dim is 0 exactly when there are no labels; e.g. dim 0 with one label, or dim 3 with none, is
  // refused.
  if ((dim == 0) != labels.empty()) {
    return Error::value("the dimension must be 0 exactly when the index is empty");
  }
  const std::uint64_t row_bytes = dim * sizeof(float);
  // The overflow test comes first and short-circuits, so the divisions never use a wrapped or zero
  // row_bytes. Example: dim 3 with 2 labels needs row_bytes 12 and exactly 24 row bytes (24 / 12 =
  // 2, 24 % 12 = 0).
  if (row_bytes / sizeof(float) != dim || (dim != 0 && rows.size() / row_bytes != labels.size()) ||
      (dim != 0 && rows.size() % row_bytes != 0) || (dim == 0 && !rows.empty())) {
    return Error::value("the rows do not hold dimension x 4 bytes per label");
  }
  EmbeddingIndex index;
  index.dim_ = static_cast<std::size_t>(dim);
  // One float per four bytes, copied bit for bit in the layout that state() wrote.
  index.rows_.resize(rows.size() / sizeof(float));
  if (!rows.empty()) std::memcpy(index.rows_.data(), rows.data(), rows.size());
  index.labels_ = std::move(labels);
  return index;
}

}  // namespace pelrin::similarity
