// Cosine similarity, top-k search and batch normalisation.
#include "core/similarity/cosine.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "core/platform/worker_pool.h"
#include "core/similarity/kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelrin::similarity {
namespace {

// Corpus rows per work item: enough to amortise the pool, few enough to
// spread a 101-row corpus over the workers.
constexpr std::size_t kRowsPerItem = 32;

// A corpus larger than this is taken to lie beyond the caches when a batch
// walks it. Far requests gained 10-15% on 150 MB, were neutral at 15-30 MB
// and cost up to 5% at 3 MB (one query, one thread).
constexpr std::size_t kCachedBytes = std::size_t{8} << 20;

// Queries per work item of the similarity matrix: each item streams the
// whole corpus once (packing it in slices), so larger items read it fewer
// times; at least eight items, while they keep 32 queries or more, so that
// a few hundred queries still spread over the workers.
std::size_t queries_per_item(std::size_t queries) {
  return std::clamp<std::size_t>(queries / 8, 32, 128);
}

std::string corpus_mismatch(std::size_t dims, std::size_t index, std::size_t got) {
  return "Dimension mismatch: query has " + std::to_string(dims) + " dims, corpus[" +
         std::to_string(index) + "] has " + std::to_string(got) + " dims";
}

// Whether a batch of `rows` rows of d values goes to the worker pool.
bool batch_in_parallel(std::size_t rows, std::size_t d) {
  return rows > kParallelThreshold && rows * d >= kParallelMinValues;
}

// Index of the first row whose length is not d, or list.size().
std::size_t first_mismatch(const VectorList& list, std::size_t d) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list.row_size(i) != d) return i;
  }
  return list.size();
}

// The matrix variant of normalisation, for `count` rows of n floats at
// stride n: each row scaled only when its clamped norm exceeds the floor,
// so rows with norm at or below it stay as they are.
void matrix_normalize(const float* x, std::size_t count, std::size_t n, float* out) {
  float norms[kRowsPerItem];
  for (std::size_t begin = 0; begin < count; begin += kRowsPerItem) {
    const std::size_t rows = std::min(kRowsPerItem, count - begin);
    clamped_norms(x + begin * n, n, rows, n, norms);
    for (std::size_t r = 0; r < rows; ++r) {
      const float* row = x + (begin + r) * n;
      float* dst = out + (begin + r) * n;
      if (norms[r] > kNormFloor) {
        for (std::size_t i = 0; i < n; ++i) dst[i] = row[i] / norms[r];
      } else {
        std::copy(row, row + n, dst);
      }
    }
  }
}

// A strict weak order for ranking: higher scores first, NaN after every
// number (NaN compares equal to everything, which no sort may be given).
bool ranks_before(const IndexScore& x, const IndexScore& y) {
  if (std::isnan(y.second)) return !std::isnan(x.second);
  return x.second > y.second;
}

// The heap entry of top_k_similar_normalized: ordered by score alone, the
// smallest score at the root.
struct ScoredIndex {
  std::uint64_t index;
  float score;
};

// A binary min-heap on score with plain float comparisons (a NaN never
// moves), popping by moving the last entry down to the bottom along the
// smaller child (the right one on a tie) and sifting it back up.
class ScoredHeap {
 public:
  explicit ScoredHeap(std::size_t capacity) { entries_.reserve(capacity); }

  void push(ScoredIndex e) {
    entries_.push_back(e);
    sift_up(entries_.size() - 1);
  }

  void pop() {
    ScoredIndex last = entries_.back();
    entries_.pop_back();
    if (entries_.empty()) return;
    entries_[0] = last;
    const std::size_t end = entries_.size();
    std::size_t pos = 0;
    std::size_t child = 1;
    while (child + 1 < end) {
      // The right child unless the left one is strictly smaller.
      if (!(entries_[child].score < entries_[child + 1].score)) ++child;
      entries_[pos] = entries_[child];
      pos = child;
      child = 2 * pos + 1;
    }
    if (child + 1 == end) {
      entries_[pos] = entries_[child];
      pos = child;
    }
    entries_[pos] = last;
    sift_up(pos);
  }

  std::size_t size() const { return entries_.size(); }
  const std::vector<ScoredIndex>& entries() const { return entries_; }

 private:
  void sift_up(std::size_t pos) {
    const ScoredIndex e = entries_[pos];
    while (pos > 0) {
      const std::size_t parent = (pos - 1) / 2;
      if (!(entries_[parent].score > e.score)) break;
      entries_[pos] = entries_[parent];
      pos = parent;
    }
    entries_[pos] = e;
  }

  std::vector<ScoredIndex> entries_;
};

// dots[i] = dots[i] / (clamp_norm(squares[i]) * qn), four at a time where
// the processor allows: the vector root, maximum (which, like clamp_norm,
// gives the floor for a NaN root), product and quotient round exactly as
// the scalar ones.
void divide_by_norms(float* dots, const float* squares, std::size_t count, float qn) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 floor = _mm_set1_ps(kNormFloor);
  const __m128 q = _mm_set1_ps(qn);
  for (; i + 4 <= count; i += 4) {
    const __m128 norm = _mm_max_ps(_mm_sqrt_ps(_mm_loadu_ps(squares + i)), floor);
    _mm_storeu_ps(dots + i, _mm_div_ps(_mm_loadu_ps(dots + i), _mm_mul_ps(norm, q)));
  }
#endif
  for (; i < count; ++i) dots[i] = dots[i] / (clamp_norm(squares[i]) * qn);
}

// A few best of many scores are kept by one pass over them (best_by_scan);
// more are selected over the whole list.
constexpr std::size_t kScanMaxK = 64;

// Bit i (i < count <= 64) set when x[i] is not below `bar` (a NaN never
// is): the scores that need the full comparison.
std::uint64_t not_below(const float* x, float bar, std::size_t count) {
  std::uint64_t mask = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 limit = _mm_set1_ps(bar);
  for (; i + 4 <= count; i += 4) {
    const auto bits =
        static_cast<unsigned>(_mm_movemask_ps(_mm_cmpnlt_ps(_mm_loadu_ps(x + i), limit)));
    mask |= std::uint64_t{bits} << i;
  }
#endif
  for (; i < count; ++i) {
    if (!(x[i] < bar)) mask |= std::uint64_t{1} << i;
  }
  return mask;
}

// The min(k, n) best scores by ranks_before, equal scores by increasing
// index: a sorted list of the best so far, which the scores come to in
// index order. `bar`, the last kept score once the list is full (-inf
// while it has room or ends in a NaN), turns away nearly every score with
// one comparison, several scores at a time.
std::vector<IndexScore> best_by_scan(const std::vector<float>& sims, std::size_t k) {
  const std::size_t keep = std::min(k, sims.size());
  std::vector<IndexScore> best;
  best.reserve(keep + 1);
  float bar = -std::numeric_limits<float>::infinity();
  for (std::size_t b0 = 0; b0 < sims.size(); b0 += 64) {
    const std::size_t count = std::min<std::size_t>(64, sims.size() - b0);
    for (std::uint64_t mask = not_below(sims.data() + b0, bar, count); mask != 0;
         mask &= mask - 1) {
      const std::size_t i = b0 + static_cast<std::size_t>(std::countr_zero(mask));
      const IndexScore e{i, sims[i]};
      if (best.size() == keep && !ranks_before(e, best.back())) continue;
      best.insert(std::upper_bound(best.begin(), best.end(), e, ranks_before), e);
      if (best.size() > keep) best.pop_back();
      if (best.size() == keep && !std::isnan(best.back().second)) bar = best.back().second;
    }
  }
  return best;
}

}  // namespace

Result<float> cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) {
    return Error::value("Vectors must have same length: " + std::to_string(a.size()) + " vs " +
                        std::to_string(b.size()));
  }
  if (a.empty()) return 0.0f;
  float sums[3];
  dot_and_squares(a.data(), b.data(), a.size(), sums);
  return sums[0] / (clamp_norm(sums[1]) * clamp_norm(sums[2]));
}

Result<std::vector<float>> batch_cosine_similarity_impl(std::span<const float> query,
                                                        const VectorList& corpus) {
  if (corpus.empty()) return std::vector<float>{};
  const std::size_t d = query.size();
  if (const std::size_t bad = first_mismatch(corpus, d); bad < corpus.size()) {
    return Error::value(corpus_mismatch(d, bad, corpus.row_size(bad)));
  }
  const float qn = clamped_norm(query.data(), d);
  std::vector<float> out(corpus.size());
  const float* rows = corpus.data();
  const bool far = corpus.size() * d * sizeof(float) > kCachedBytes;
  platform::for_chunks(corpus.size(), kRowsPerItem, batch_in_parallel(corpus.size(), d),
                       [&](std::size_t begin, std::size_t end) {
                         float squares[kRowsPerItem];
                         dot_rows_and_squares(query.data(), rows + begin * d, d, end - begin, d,
                                              out.data() + begin, squares, far);
                         divide_by_norms(out.data() + begin, squares, end - begin, qn);
                       });
  return out;
}

bool stream_scores(std::size_t n, std::size_t range_items, bool parallel,
                   void (*body)(void* ctx, std::size_t begin, std::size_t end), void* ctx,
                   const float* scores, ScoreSink& sink, double take_ns) {
  using Clock = std::chrono::steady_clock;
  platform::RangeStream stream(n, range_items, parallel, body, ctx);
  if (stream.parallel()) {
    // The first half on every thread times the pool; then the caller goes
    // on alone until the rest, left to the pool threads, takes about as
    // long as taking every score.
    const Clock::time_point start = Clock::now();
    stream.compute_until(n / 2);
    const double all_ns = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    const auto threads = static_cast<double>(platform::worker_count());
    const double pool_ns_per_item =
        all_ns / static_cast<double>(n - n / 2) * threads / std::max(threads - 1.0, 1.0);
    const double keep = static_cast<double>(n) * take_ns / std::max(pool_ns_per_item, 1e-3);
    stream.compute_until(static_cast<std::size_t>(std::min(keep, static_cast<double>(n / 2))));
  } else {
    stream.compute_until(0);
  }
  sink.start_taking();
  std::size_t begin = 0;
  std::size_t end = 0;
  while (stream.next(begin, end)) {
    if (!sink.take(begin, scores + begin, end - begin)) return false;
  }
  return true;
}

Result<bool> batch_cosine_similarity_to(std::span<const float> query, const VectorList& corpus,
                                        ScoreSink& sink, double take_ns) {
  if (corpus.empty()) {
    sink.start_taking();
    return true;
  }
  const std::size_t d = query.size();
  if (const std::size_t bad = first_mismatch(corpus, d); bad < corpus.size()) {
    return Error::value(corpus_mismatch(d, bad, corpus.row_size(bad)));
  }
  struct Batch {
    const float* query;
    const float* rows;
    std::size_t d;
    float qn;
    bool far;
    float* out;
  };
  std::vector<float> out(corpus.size());
  Batch batch{query.data(),
              corpus.data(),
              d,
              clamped_norm(query.data(), d),
              corpus.size() * d * sizeof(float) > kCachedBytes,
              out.data()};
  // Ranges are whole multiples of the kernel's run of rows, as in
  // batch_cosine_similarity_impl, so each score comes from the same run.
  const std::size_t runs = (corpus.size() + kRowsPerItem - 1) / kRowsPerItem;
  const std::size_t threads = batch_in_parallel(corpus.size(), d) ? platform::worker_count() : 1;
  const std::size_t range_rows = kRowsPerItem * std::max<std::size_t>(1, runs / (threads * 16));
  return stream_scores(
      corpus.size(), range_rows, threads > 1,
      [](void* ctx, std::size_t begin, std::size_t end) {
        const Batch& b = *static_cast<const Batch*>(ctx);
        for (std::size_t r = begin; r < end; r += kRowsPerItem) {
          const std::size_t rows = std::min(kRowsPerItem, end - r);
          float squares[kRowsPerItem];
          dot_rows_and_squares(b.query, b.rows + r * b.d, b.d, rows, b.d, b.out + r, squares,
                               b.far);
          divide_by_norms(b.out + r, squares, rows, b.qn);
        }
      },
      &batch, out.data(), sink, take_ns);
}

Result<std::vector<float>> batch_cosine_similarity_normalized_impl(
    std::span<const float> query, const VectorList& normalized_corpus) {
  const VectorList& corpus = normalized_corpus;
  if (corpus.empty()) return std::vector<float>{};
  const std::size_t d = query.size();
  if (const std::size_t bad = first_mismatch(corpus, d); bad < corpus.size()) {
    return Error::value(corpus_mismatch(d, bad, corpus.row_size(bad)));
  }
  std::vector<float> unit(d);
  normalized_copy(query.data(), d, unit.data());
  std::vector<float> out(corpus.size());
  const float* rows = corpus.data();
  platform::for_chunks(corpus.size(), kRowsPerItem, batch_in_parallel(corpus.size(), d),
                       [&](std::size_t begin, std::size_t end) {
                         dot_rows(unit.data(), rows + begin * d, d, end - begin, d,
                                  out.data() + begin);
                       });
  return out;
}

VectorList batch_normalize_vectors_impl(const VectorList& vectors) {
  VectorList out;
  out.reserve(vectors.size(), vectors.total_values());
  for (std::size_t i = 0; i < vectors.size(); ++i) out.append_row(vectors.row_size(i));
  // Equal row lengths give equal offsets, so items write disjoint ranges.
  float* dst = out.mutable_data();
  platform::for_chunks(vectors.size(), kRowsPerItem, vectors.size() > kParallelThreshold,
                       [&](std::size_t begin, std::size_t end) {
                         for (std::size_t i = begin; i < end; ++i) {
                           normalized_copy(vectors.row_data(i), vectors.row_size(i),
                                           dst + vectors.offset(i));
                         }
                       });
  return out;
}

Result<VectorList> similarity_matrix_impl(const VectorList& queries, const VectorList& corpus,
                                          bool normalize) {
  if (queries.empty() || corpus.empty()) return VectorList{};
  const std::size_t d = queries.row_size(0);
  if (const std::size_t bad = first_mismatch(queries, d); bad < queries.size()) {
    return Error::value("Query dimension mismatch: queries[0] has " + std::to_string(d) +
                        " dims, queries[" + std::to_string(bad) + "] has " +
                        std::to_string(queries.row_size(bad)));
  }
  if (const std::size_t bad = first_mismatch(corpus, d); bad < corpus.size()) {
    return Error::value("Dimension mismatch: query has " + std::to_string(d) + " dims, corpus[" +
                        std::to_string(bad) + "] has " + std::to_string(corpus.row_size(bad)));
  }
  const std::size_t nq = queries.size();
  const std::size_t nc = corpus.size();

  VectorList result;
  result.reserve(nq, nq * nc);
  for (std::size_t i = 0; i < nq; ++i) result.append_row(nc);
  float* out = result.mutable_data();

  if (normalize) {
    // Uninitialised (and on huge pages when large): every row is written.
    std::vector<float, FloatBufferAllocator<float>> unit_corpus(nc * d);
    platform::for_chunks(nc, kRowsPerItem, true, [&](std::size_t begin, std::size_t end) {
      matrix_normalize(corpus.row_data(begin), end - begin, d, unit_corpus.data() + begin * d);
    });
    platform::for_chunks(nq, queries_per_item(nq), true, [&](std::size_t begin, std::size_t end) {
      std::vector<float> unit_queries((end - begin) * d);
      matrix_normalize(queries.row_data(begin), end - begin, d, unit_queries.data());
      dot_tile(unit_queries.data(), d, end - begin, unit_corpus.data(), d, nc, d, out + begin * nc,
               nc);
    });
  } else {
    // Corpus norms are the same for every query, so they are computed once.
    std::vector<float> corpus_norms(nc);
    platform::for_chunks(nc, kRowsPerItem, true, [&](std::size_t begin, std::size_t end) {
      clamped_norms(corpus.row_data(begin), d, end - begin, d, corpus_norms.data() + begin);
    });
    platform::for_chunks(nq, queries_per_item(nq), true, [&](std::size_t begin, std::size_t end) {
      dot_tile(queries.row_data(begin), d, end - begin, corpus.data(), d, nc, d, out + begin * nc,
               nc);
      for (std::size_t i = begin; i < end; ++i) {
        const float qn = clamped_norm(queries.row_data(i), d);
        float* row = out + i * nc;
        for (std::size_t j = 0; j < nc; ++j) row[j] = row[j] / (corpus_norms[j] * qn);
      }
    });
  }
  return result;
}

void keep_top(std::vector<IndexScore>& entries, std::size_t m) {
  m = std::min(m, entries.size());
  if (m < entries.size()) {
    std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(m),
                     entries.end(), ranks_before);
    entries.resize(m);
  }
  std::stable_sort(entries.begin(), entries.end(), ranks_before);
}

Result<std::vector<IndexScore>> top_k_similar(std::span<const float> query,
                                              const VectorList& corpus, std::uint64_t k) {
  if (k == 0 || corpus.empty()) return std::vector<IndexScore>{};
  auto sims = batch_cosine_similarity_impl(query, corpus);
  if (!sims.ok()) return std::move(sims).error();
  if (k <= kScanMaxK) return best_by_scan(*sims, static_cast<std::size_t>(k));
  std::vector<IndexScore> entries(sims->size());
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = {i, (*sims)[i]};
  keep_top(entries, static_cast<std::size_t>(std::min<std::uint64_t>(k, entries.size())));
  return entries;
}

Result<std::vector<IndexScore>> top_k_similar_normalized(std::span<const float> query,
                                                         const VectorList& normalized_corpus,
                                                         std::uint64_t k) {
  auto sims = batch_cosine_similarity_normalized_impl(query, normalized_corpus);
  if (!sims.ok()) return std::move(sims).error();
  const std::size_t n = sims->size();
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
  ScoredHeap heap(keep + 1);
  for (std::size_t i = 0; i < n; ++i) {
    heap.push({i, (*sims)[i]});
    if (heap.size() > k) heap.pop();
  }
  std::vector<IndexScore> entries;
  entries.reserve(heap.size());
  for (const ScoredIndex& e : heap.entries()) entries.emplace_back(e.index, e.score);
  std::stable_sort(entries.begin(), entries.end(), ranks_before);
  return entries;
}

}  // namespace pelrin::similarity
