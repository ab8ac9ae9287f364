// Cosine similarity, top-k search and batch normalisation over 32-bit
// vectors, on the kernels of kernels.h.
//
// Every function validates all lengths before any arithmetic and keeps no
// state. Batch work over more than 100 vectors (see kParallelThreshold; and
// every non-empty similarity matrix) runs on the worker pool; the numbers are identical to
// the serial path, since each result depends only on its own inputs. None of
// them touches Python, so the binding layer may run them without the
// interpreter lock.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/similarity/vector_list.h"

namespace pelrin::similarity {

// Batches of more than this many vectors go to the worker pool; the batch
// cosine functions also need kParallelMinValues values in all, since below
// that (a few microseconds of work) waking a worker costs about what it
// saves, and more on a loaded machine.
inline constexpr std::size_t kParallelThreshold = 100;
inline constexpr std::size_t kParallelMinValues = std::size_t{1} << 16;

// (corpus index, similarity), as top-k results are returned.
using IndexScore = std::pair<std::uint64_t, float>;

// dot(a, b) / (clamped_norm(a) * clamped_norm(b)); 0.0 for two empty
// vectors. Error "Vectors must have same length: {a} vs {b}".
Result<float> cosine_similarity(std::span<const float> a, std::span<const float> b);

// One cosine per corpus vector, in corpus order: dot(query, c) /
// (clamped_norm(c) * clamped_norm(query)). An empty corpus gives [] without
// looking at the query. Error, for the lowest mismatching index i:
// "Dimension mismatch: query has {} dims, corpus[{i}] has {} dims".
Result<std::vector<float>> batch_cosine_similarity_impl(std::span<const float> query,
                                                        const VectorList& corpus);

// Receives a batch's scores on the calling thread, as they are finished.
class ScoreSink {
 public:
  virtual ~ScoreSink() = default;
  // Called once, on the calling thread, before the first take. A large
  // batch computes on the calling thread until then, so a caller that let
  // a lock go for the computation takes it back here.
  virtual void start_taking() = 0;
  // The scores of corpus entries [begin, begin + count): every entry once,
  // in corpus order. False stops the batch without further takes.
  virtual bool take(std::size_t begin, const float* scores, std::size_t count) = 0;
};

// Streams a batch's scores into a sink. A batch on the worker pool has the
// calling thread compute ranges until the pool's share of what is left
// takes about as long as taking every score (`take_ns` per score, the
// caller's estimate), then take finished ranges in order while the pool
// computes the rest, computing any range nobody has taken when it catches
// up. Off the pool: every score is computed, then taken. Returns false when
// a take said stop.
bool stream_scores(std::size_t n, std::size_t range_items, bool parallel,
                   void (*body)(void* ctx, std::size_t begin, std::size_t end), void* ctx,
                   const float* scores, ScoreSink& sink, double take_ns);

// batch_cosine_similarity_impl with the scores handed to `sink` (through
// stream_scores) instead of returned: the same values and errors, and no
// take on an error. The value is false when a take said stop.
Result<bool> batch_cosine_similarity_to(std::span<const float> query, const VectorList& corpus,
                                        ScoreSink& sink, double take_ns);

// dot(c, normalised copy of query) per corpus vector; the corpus is taken as
// already normalised (its norms are never computed). Errors as above.
Result<std::vector<float>> batch_cosine_similarity_normalized_impl(
    std::span<const float> query, const VectorList& normalized_corpus);

// The normalised copy of every vector, in order (an empty vector stays empty).
VectorList batch_normalize_vectors_impl(const VectorList& vectors);

// One row per query, one column per corpus vector; [] when either list is
// empty. With `normalize`, both sides are first scaled by their clamped norm
// when it exceeds the floor and left unchanged otherwise, then each entry is
// a plain dot product; without it, each entry is the cosine of
// batch_cosine_similarity_impl. Errors: "Query dimension mismatch: queries[0]
// has {} dims, queries[{i}] has {}" (checked first), then "Dimension
// mismatch: query has {} dims, corpus[{i}] has {}".
Result<VectorList> similarity_matrix_impl(const VectorList& queries, const VectorList& corpus,
                                          bool normalize);

// The min(k, n) corpus entries of highest cosine, by similarity descending.
// k == 0 or an empty corpus gives [] without validating anything; otherwise
// the errors of batch_cosine_similarity_impl. Equal similarities come in no
// guaranteed order; a NaN similarity ranks below every number.
Result<std::vector<IndexScore>> top_k_similar(std::span<const float> query,
                                              const VectorList& corpus, std::uint64_t k);

// The same over batch_cosine_similarity_normalized_impl, selected with a
// bounded min-heap of k + 1 entries; its errors are raised even for k == 0.
Result<std::vector<IndexScore>> top_k_similar_normalized(std::span<const float> query,
                                                         const VectorList& normalized_corpus,
                                                         std::uint64_t k);

// Moves the m = min(m, size) best entries to the front, sorted by score
// descending (equal scores in no guaranteed order, NaN last), and drops
// the rest.
void keep_top(std::vector<IndexScore>& entries, std::size_t m);

}  // namespace pelrin::similarity
