// The x86-64 kernel variants: SSE2 (two 4-float accumulators per dot
// product), AVX2 (one 8-float accumulator) and AVX-512 (two dot products in
// the halves of one 16-float register). Each keeps the eight-lane grouping
// of kernels.h exactly and computes a tile of dot products at once, so that
// independent accumulators hide the latency of the adds.
#include "core/similarity/kernel_variants.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>

// GCC 12 reports the deliberately undefined upper halves inside its own
// AVX-512 cast, broadcast and extract intrinsics as uninitialised (as
// certain with the sanitizers' instrumentation, as possible without).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace pelrin::similarity::detail {
namespace {

// ---- SSE2 ----

#define PELRIN_SSE2 __attribute__((target("sse2")))

template <std::size_t NA, std::size_t NB>
PELRIN_SSE2 void sse2_block(const float* a, std::size_t as, const float* b, std::size_t bs,
                            std::size_t n, float* out, std::size_t os) noexcept {
  __m128 lo[NA][NB];
  __m128 hi[NA][NB];
  for (std::size_t i = 0; i < NA; ++i) {
    for (std::size_t j = 0; j < NB; ++j) lo[i][j] = hi[i][j] = _mm_setzero_ps();
  }
  const std::size_t whole = n - n % 8;
  for (std::size_t c = 0; c < whole; c += 8) {
    __m128 blo[NB];
    __m128 bhi[NB];
    for (std::size_t j = 0; j < NB; ++j) {
      blo[j] = _mm_loadu_ps(b + j * bs + c);
      bhi[j] = _mm_loadu_ps(b + j * bs + c + 4);
    }
    for (std::size_t i = 0; i < NA; ++i) {
      const __m128 alo = _mm_loadu_ps(a + i * as + c);
      const __m128 ahi = _mm_loadu_ps(a + i * as + c + 4);
      for (std::size_t j = 0; j < NB; ++j) {
        lo[i][j] = _mm_add_ps(lo[i][j], _mm_mul_ps(alo, blo[j]));
        hi[i][j] = _mm_add_ps(hi[i][j], _mm_mul_ps(ahi, bhi[j]));
      }
    }
  }
  for (std::size_t i = 0; i < NA; ++i) {
    for (std::size_t j = 0; j < NB; ++j) {
      alignas(16) float s[8];
      _mm_store_ps(s, lo[i][j]);
      _mm_store_ps(s + 4, hi[i][j]);
      out[i * os + j] = finish_eight_lanes(s, a + i * as, b + j * bs, whole, n);
    }
  }
}

PELRIN_SSE2 float sse2_dot(const float* a, const float* b, std::size_t n) noexcept {
  float r = 0.0f;
  sse2_block<1, 1>(a, 0, b, 0, n, &r, 0);
  return r;
}

// ---- AVX2 ----

#define PELRIN_AVX2 __attribute__((target("avx2")))

PELRIN_AVX2 inline float avx2_finish(__m256 acc, const float* a, const float* b, std::size_t whole,
                                     std::size_t n) noexcept {
  alignas(32) float s[8];
  _mm256_store_ps(s, acc);
  return finish_eight_lanes(s, a, b, whole, n);
}

template <std::size_t NA, std::size_t NB>
PELRIN_AVX2 void avx2_block(const float* a, std::size_t as, const float* b, std::size_t bs,
                            std::size_t n, float* out, std::size_t os) noexcept {
  __m256 acc[NA][NB];
  for (std::size_t i = 0; i < NA; ++i) {
    for (std::size_t j = 0; j < NB; ++j) acc[i][j] = _mm256_setzero_ps();
  }
  const std::size_t whole = n - n % 8;
  for (std::size_t c = 0; c < whole; c += 8) {
    __m256 bv[NB];
    for (std::size_t j = 0; j < NB; ++j) bv[j] = _mm256_loadu_ps(b + j * bs + c);
    for (std::size_t i = 0; i < NA; ++i) {
      const __m256 av = _mm256_loadu_ps(a + i * as + c);
      for (std::size_t j = 0; j < NB; ++j)
        acc[i][j] = _mm256_add_ps(acc[i][j], _mm256_mul_ps(av, bv[j]));
    }
  }
  for (std::size_t i = 0; i < NA; ++i) {
    for (std::size_t j = 0; j < NB; ++j) {
      out[i * os + j] = avx2_finish(acc[i][j], a + i * as, b + j * bs, whole, n);
    }
  }
}

PELRIN_AVX2 float avx2_dot(const float* a, const float* b, std::size_t n) noexcept {
  float r = 0.0f;
  avx2_block<1, 1>(a, 0, b, 0, n, &r, 0);
  return r;
}

template <std::size_t NP>
PELRIN_AVX2 void avx2_pairs_block(const float* a, std::size_t as, const float* b, std::size_t bs,
                                  std::size_t n, float* out) noexcept {
  __m256 acc[NP];
  for (std::size_t p = 0; p < NP; ++p) acc[p] = _mm256_setzero_ps();
  const std::size_t whole = n - n % 8;
  for (std::size_t c = 0; c < whole; c += 8) {
    for (std::size_t p = 0; p < NP; ++p) {
      acc[p] = _mm256_add_ps(
          acc[p], _mm256_mul_ps(_mm256_loadu_ps(a + p * as + c), _mm256_loadu_ps(b + p * bs + c)));
    }
  }
  for (std::size_t p = 0; p < NP; ++p)
    out[p] = avx2_finish(acc[p], a + p * as, b + p * bs, whole, n);
}

PELRIN_AVX2 void avx2_pairs(const float* a, std::size_t as, const float* b, std::size_t bs,
                            std::size_t count, std::size_t n, float* out) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) avx2_pairs_block<8>(a + i * as, as, b + i * bs, bs, n, out + i);
  for (; i < count; ++i) avx2_pairs_block<1>(a + i * as, as, b + i * bs, bs, n, out + i);
}

// The three sums of one pair: three independent chains of adds, so the pass
// costs about one dot product's latency instead of three.
PELRIN_AVX2 void avx2_dot_and_squares(const float* a, const float* b, std::size_t n,
                                      float* out3) noexcept {
  __m256 ab = _mm256_setzero_ps(), aa = _mm256_setzero_ps(), bb = _mm256_setzero_ps();
  const std::size_t whole = n - n % 8;
  for (std::size_t c = 0; c < whole; c += 8) {
    const __m256 av = _mm256_loadu_ps(a + c);
    const __m256 bv = _mm256_loadu_ps(b + c);
    ab = _mm256_add_ps(ab, _mm256_mul_ps(av, bv));
    aa = _mm256_add_ps(aa, _mm256_mul_ps(av, av));
    bb = _mm256_add_ps(bb, _mm256_mul_ps(bv, bv));
  }
  out3[0] = avx2_finish(ab, a, b, whole, n);
  out3[1] = avx2_finish(aa, a, a, whole, n);
  out3[2] = avx2_finish(bb, b, b, whole, n);
}

// How far ahead of the rows being summed the batch kernels ask for memory:
// about eight kilobytes, one request per 64-byte line of each row, into the
// first-level cache. The hardware prefetcher stops at every 4 KB page, and
// beyond the caches a corpus walk otherwise stalls there.
constexpr std::size_t kPrefetchFloats = 2048;

// Rows known to lie beyond the caches are also requested 24 KB ahead into
// the second-level cache: a request into the first-level cache holds one of
// its few miss buffers for the whole trip to memory, and these give 10-15%
// more bandwidth on 100,000 rows of 384 floats. On rows already in the
// second-level cache they cost about 10%, so they are asked for only where
// the caller knows the rows are far.
constexpr std::size_t kFarPrefetchFloats = 6144;

// Hints only: they never fault, so they may point past the end of the rows
// (formed as integers, since such pointers could not be).
inline const char* address_ahead(const float* p, std::size_t floats) noexcept {
  return reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) +
                                       floats * sizeof(float));
}

inline void prefetch_at(const float* p, std::size_t floats) noexcept {
  _mm_prefetch(address_ahead(p, floats), _MM_HINT_T0);
}

template <bool Far = false>
inline void prefetch_ahead(const float* p) noexcept {
  prefetch_at(p, kPrefetchFloats);
  if constexpr (Far) _mm_prefetch(address_ahead(p, kFarPrefetchFloats), _MM_HINT_T1);
}

// Step 3: the tail terms, one at a time.
inline float add_tail(float total, const float* a, const float* b, std::size_t from,
                      std::size_t n) noexcept {
  for (std::size_t i = from; i < n; ++i) total = total + a[i] * b[i];
  return total;
}

// Step 2 for four 8-float accumulators at once: a transpose inside each
// 128-bit block lines up terms s0..s3 (and s4..s7) of the four, so three
// vector adds form ((s0 + s1) + s2) + s3 and ((s4 + s5) + s6) + s7 of all
// four, and one more adds the two groups. Then step 3: out[r] gets the tail
// terms of a + r * as and b + r * bs past `whole`.
PELRIN_AVX2 inline void avx2_store_four(const __m256* acc, const float* a, std::size_t as,
                                        const float* b, std::size_t bs, std::size_t whole,
                                        std::size_t n, float* out) noexcept {
  const __m256 t0 = _mm256_unpacklo_ps(acc[0], acc[1]);
  const __m256 t1 = _mm256_unpackhi_ps(acc[0], acc[1]);
  const __m256 t2 = _mm256_unpacklo_ps(acc[2], acc[3]);
  const __m256 t3 = _mm256_unpackhi_ps(acc[2], acc[3]);
  const __m256 e0 =
      _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t2)));
  const __m256 e1 =
      _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t2)));
  const __m256 e2 =
      _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t1), _mm256_castps_pd(t3)));
  const __m256 e3 =
      _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t1), _mm256_castps_pd(t3)));
  const __m256 g = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(e0, e1), e2), e3);
  _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(g), _mm256_extractf128_ps(g, 1)));
  if (whole == n) return;
  for (std::size_t r = 0; r < 4; ++r) out[r] = add_tail(out[r], a + r * as, b + r * bs, whole, n);
}

// dot(q, row) and dot(row, row) for NR rows in one pass. Four rows at a
// time give eight independent chains of adds, enough to hide their latency
// when the rows come from the second-level cache; beyond it the walk is
// bound by memory and two or four rows stream alike.
template <std::size_t NR, bool Far>
PELRIN_AVX2 void avx2_rows_and_squares_block(const float* q, const float* rows, std::size_t stride,
                                             std::size_t n, float* dots, float* squares) noexcept {
  __m256 dot[NR];
  __m256 square[NR];
  for (std::size_t r = 0; r < NR; ++r) dot[r] = square[r] = _mm256_setzero_ps();
  const std::size_t whole = n - n % 8;
  for (std::size_t c = 0; c < whole; c += 8) {
    if (c % 16 == 0) {
      for (std::size_t r = 0; r < NR; ++r) prefetch_ahead<Far>(rows + r * stride + c);
    }
    const __m256 qv = _mm256_loadu_ps(q + c);
    for (std::size_t r = 0; r < NR; ++r) {
      const __m256 x = _mm256_loadu_ps(rows + r * stride + c);
      dot[r] = _mm256_add_ps(dot[r], _mm256_mul_ps(qv, x));
      square[r] = _mm256_add_ps(square[r], _mm256_mul_ps(x, x));
    }
  }
  if constexpr (NR == 4) {
    avx2_store_four(dot, q, 0, rows, stride, whole, n, dots);
    avx2_store_four(square, rows, stride, rows, stride, whole, n, squares);
  } else {
    for (std::size_t r = 0; r < NR; ++r) {
      const float* row = rows + r * stride;
      dots[r] = avx2_finish(dot[r], q, row, whole, n);
      squares[r] = avx2_finish(square[r], row, row, whole, n);
    }
  }
}

template <bool Far>
PELRIN_AVX2 void avx2_rows_and_squares_walk(const float* q, const float* rows, std::size_t stride,
                                            std::size_t count, std::size_t n, float* dots,
                                            float* squares) noexcept {
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    avx2_rows_and_squares_block<4, Far>(q, rows + j * stride, stride, n, dots + j, squares + j);
  }
  for (; j + 2 <= count; j += 2) {
    avx2_rows_and_squares_block<2, Far>(q, rows + j * stride, stride, n, dots + j, squares + j);
  }
  if (j < count) {
    avx2_rows_and_squares_block<1, Far>(q, rows + j * stride, stride, n, dots + j, squares + j);
  }
}

PELRIN_AVX2 void avx2_rows_and_squares(const float* q, const float* rows, std::size_t stride,
                                       std::size_t count, std::size_t n, float* dots,
                                       float* squares, bool far) noexcept {
  if (far) {
    avx2_rows_and_squares_walk<true>(q, rows, stride, count, n, dots, squares);
  } else {
    avx2_rows_and_squares_walk<false>(q, rows, stride, count, n, dots, squares);
  }
}

// dot(q, row) alone for the rows of a one-row tile (a query against a
// normalised corpus): the walk of avx2_rows_and_squares without the squares.
template <std::size_t NR>
PELRIN_AVX2 void avx2_rows_block(const float* q, const float* rows, std::size_t stride,
                                 std::size_t n, float* dots) noexcept {
  __m256 dot[NR];
  for (std::size_t r = 0; r < NR; ++r) dot[r] = _mm256_setzero_ps();
  const std::size_t whole = n - n % 8;
  for (std::size_t c = 0; c < whole; c += 8) {
    if (c % 16 == 0) {
      for (std::size_t r = 0; r < NR; ++r) prefetch_ahead(rows + r * stride + c);
    }
    const __m256 qv = _mm256_loadu_ps(q + c);
    for (std::size_t r = 0; r < NR; ++r) {
      dot[r] = _mm256_add_ps(dot[r], _mm256_mul_ps(qv, _mm256_loadu_ps(rows + r * stride + c)));
    }
  }
  if constexpr (NR == 4) {
    avx2_store_four(dot, q, 0, rows, stride, whole, n, dots);
  } else {
    for (std::size_t r = 0; r < NR; ++r)
      dots[r] = avx2_finish(dot[r], q, rows + r * stride, whole, n);
  }
}

PELRIN_AVX2 void avx2_rows(const float* q, const float* rows, std::size_t stride, std::size_t count,
                           std::size_t n, float* dots) noexcept {
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) avx2_rows_block<4>(q, rows + j * stride, stride, n, dots + j);
  for (; j + 2 <= count; j += 2) avx2_rows_block<2>(q, rows + j * stride, stride, n, dots + j);
  if (j < count) avx2_rows_block<1>(q, rows + j * stride, stride, n, dots + j);
}

void sse2_rows_and_squares(const float* q, const float* rows, std::size_t stride, std::size_t count,
                           std::size_t n, float* dots, float* squares, bool) noexcept {
  for (std::size_t j = 0; j < count; ++j) {
    dots[j] = sse2_dot(q, rows + j * stride, n);
    squares[j] = sse2_dot(rows + j * stride, rows + j * stride, n);
  }
}

PELRIN_SSE2 void sse2_dot_and_squares(const float* a, const float* b, std::size_t n,
                                      float* out3) noexcept {
  __m128 ab_lo = _mm_setzero_ps(), ab_hi = _mm_setzero_ps();
  __m128 aa_lo = _mm_setzero_ps(), aa_hi = _mm_setzero_ps();
  __m128 bb_lo = _mm_setzero_ps(), bb_hi = _mm_setzero_ps();
  const std::size_t whole = n - n % 8;
  for (std::size_t c = 0; c < whole; c += 8) {
    const __m128 alo = _mm_loadu_ps(a + c), ahi = _mm_loadu_ps(a + c + 4);
    const __m128 blo = _mm_loadu_ps(b + c), bhi = _mm_loadu_ps(b + c + 4);
    ab_lo = _mm_add_ps(ab_lo, _mm_mul_ps(alo, blo));
    ab_hi = _mm_add_ps(ab_hi, _mm_mul_ps(ahi, bhi));
    aa_lo = _mm_add_ps(aa_lo, _mm_mul_ps(alo, alo));
    aa_hi = _mm_add_ps(aa_hi, _mm_mul_ps(ahi, ahi));
    bb_lo = _mm_add_ps(bb_lo, _mm_mul_ps(blo, blo));
    bb_hi = _mm_add_ps(bb_hi, _mm_mul_ps(bhi, bhi));
  }
  alignas(16) float s[8];
  _mm_store_ps(s, ab_lo);
  _mm_store_ps(s + 4, ab_hi);
  out3[0] = finish_eight_lanes(s, a, b, whole, n);
  _mm_store_ps(s, aa_lo);
  _mm_store_ps(s + 4, aa_hi);
  out3[1] = finish_eight_lanes(s, a, a, whole, n);
  _mm_store_ps(s, bb_lo);
  _mm_store_ps(s + 4, bb_hi);
  out3[2] = finish_eight_lanes(s, b, b, whole, n);
}

template <std::size_t NP>
PELRIN_SSE2 void sse2_pairs_block(const float* a, std::size_t as, const float* b, std::size_t bs,
                                  std::size_t n, float* out) noexcept {
  __m128 lo[NP];
  __m128 hi[NP];
  for (std::size_t p = 0; p < NP; ++p) lo[p] = hi[p] = _mm_setzero_ps();
  const std::size_t whole = n - n % 8;
  for (std::size_t c = 0; c < whole; c += 8) {
    for (std::size_t p = 0; p < NP; ++p) {
      lo[p] =
          _mm_add_ps(lo[p], _mm_mul_ps(_mm_loadu_ps(a + p * as + c), _mm_loadu_ps(b + p * bs + c)));
      hi[p] = _mm_add_ps(
          hi[p], _mm_mul_ps(_mm_loadu_ps(a + p * as + c + 4), _mm_loadu_ps(b + p * bs + c + 4)));
    }
  }
  for (std::size_t p = 0; p < NP; ++p) {
    alignas(16) float s[8];
    _mm_store_ps(s, lo[p]);
    _mm_store_ps(s + 4, hi[p]);
    out[p] = finish_eight_lanes(s, a + p * as, b + p * bs, whole, n);
  }
}

PELRIN_SSE2 void sse2_pairs(const float* a, std::size_t as, const float* b, std::size_t bs,
                            std::size_t count, std::size_t n, float* out) noexcept {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) sse2_pairs_block<4>(a + i * as, as, b + i * bs, bs, n, out + i);
  for (; i < count; ++i) sse2_pairs_block<1>(a + i * as, as, b + i * bs, bs, n, out + i);
}

// ---- AVX-512 ----

#define PELRIN_AVX512 __attribute__((target("avx512f")))

// Lanes 0..7 accumulate the dot product with b row j, lanes 8..15 the one
// with row j + 1; `a`'s block is broadcast to both halves.
template <std::size_t NA, std::size_t NP>
PELRIN_AVX512 void avx512_block(const float* a, std::size_t as, const float* b, std::size_t bs,
                                std::size_t n, float* out, std::size_t os) noexcept {
  __m512 acc[NA][NP];
  for (std::size_t i = 0; i < NA; ++i) {
    for (std::size_t p = 0; p < NP; ++p) acc[i][p] = _mm512_setzero_ps();
  }
  const std::size_t whole = n - n % 8;
  for (std::size_t c = 0; c < whole; c += 8) {
    __m512 bv[NP];
    for (std::size_t p = 0; p < NP; ++p) {
      const __m256 lo = _mm256_loadu_ps(b + (2 * p) * bs + c);
      const __m256 hi = _mm256_loadu_ps(b + (2 * p + 1) * bs + c);
      bv[p] = _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(lo)),
                                                  _mm256_castps_pd(hi), 1));
    }
    for (std::size_t i = 0; i < NA; ++i) {
      const __m256 a8 = _mm256_loadu_ps(a + i * as + c);
      const __m512 av = _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(a8)));
      for (std::size_t p = 0; p < NP; ++p)
        acc[i][p] = _mm512_add_ps(acc[i][p], _mm512_mul_ps(av, bv[p]));
    }
  }
  for (std::size_t i = 0; i < NA; ++i) {
    for (std::size_t p = 0; p < NP; ++p) {
      alignas(64) float s[16];
      _mm512_store_ps(s, acc[i][p]);
      out[i * os + 2 * p] = finish_eight_lanes(s, a + i * as, b + (2 * p) * bs, whole, n);
      out[i * os + 2 * p + 1] =
          finish_eight_lanes(s + 8, a + i * as, b + (2 * p + 1) * bs, whole, n);
    }
  }
}

// Step 2 of the eight-lane sum for the eight columns of one a row, held in
// four accumulators (lanes 0..7 of register p: column 2p, lanes 8..15:
// column 2p + 1). A transpose inside each 128-bit block lines up terms
// s0, s1, s2, s3 (and s4..s7) of sixteen groups, so three vector adds form
// ((s0 + s1) + s2) + s3 and ((s4 + s5) + s6) + s7 for all of them: element
// p of block 0 holds column 2p's first group, block 1 its second, blocks 2
// and 3 those of column 2p + 1.
PELRIN_AVX512 inline __m512 avx512_low_pairs(__m512 x, __m512 y) noexcept {
  return _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(x), _mm512_castps_pd(y)));
}

PELRIN_AVX512 inline __m512 avx512_high_pairs(__m512 x, __m512 y) noexcept {
  return _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(x), _mm512_castps_pd(y)));
}

PELRIN_AVX512 inline __m512 avx512_group_sums(const __m512* r) noexcept {
  const __m512 t0 = _mm512_unpacklo_ps(r[0], r[1]);
  const __m512 t1 = _mm512_unpackhi_ps(r[0], r[1]);
  const __m512 t2 = _mm512_unpacklo_ps(r[2], r[3]);
  const __m512 t3 = _mm512_unpackhi_ps(r[2], r[3]);
  const __m512 s01 = _mm512_add_ps(avx512_low_pairs(t0, t2), avx512_high_pairs(t0, t2));
  return _mm512_add_ps(_mm512_add_ps(s01, avx512_low_pairs(t1, t3)), avx512_high_pairs(t1, t3));
}

// The totals (first group + second group) of two a rows' group sums, in
// column order: lanes 0..7 columns 0..7 of the first row, lanes 8..15 those
// of the second.
PELRIN_AVX512 inline __m512 avx512_row_totals(__m512 g, __m512 h) noexcept {
  const __m512 first = _mm512_shuffle_f32x4(g, h, _MM_SHUFFLE(2, 0, 2, 0));
  const __m512 second = _mm512_shuffle_f32x4(g, h, _MM_SHUFFLE(3, 1, 3, 1));
  // Lanes now hold columns 0, 2, 4, 6 | 1, 3, 5, 7 of each row.
  const __m512i order = _mm512_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  return _mm512_permutexvar_ps(order, _mm512_add_ps(first, second));
}

PELRIN_AVX512 inline __m256 avx512_upper_half(__m512 x) noexcept {
  return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1));
}

// Writes the eight columns of a rows 2r and 2r + 1 (`row` points at row 2r's
// first), adding the tail terms past `whole` from the rows themselves.
PELRIN_AVX512 inline void avx512_store_two_rows(__m512 totals, const float* a, std::size_t as,
                                                const float* b, std::size_t bs, std::size_t whole,
                                                std::size_t n, float* row,
                                                std::size_t os) noexcept {
  if (whole == n) {
    _mm256_storeu_ps(row, _mm512_castps512_ps256(totals));
    _mm256_storeu_ps(row + os, avx512_upper_half(totals));
    return;
  }
  alignas(64) float t[16];
  _mm512_store_ps(t, totals);
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t j = 0; j < 8; ++j) {
      row[r * os + j] = add_tail(t[8 * r + j], a + r * as, b + j * bs, whole, n);
    }
  }
}

// The same sums with b's rows packed in pairs: for rows 2p and 2p + 1,
// block c of eight floats of each lies side by side, so one aligned 16-float
// load gives what avx512_block assembles from two loads and a shuffle. The
// arithmetic, and so every bit of the result, is that of avx512_block; the
// tail terms past the last whole block are read from the rows themselves.
// NA is even: the totals of two a rows fill one register.
template <std::size_t NA>
PELRIN_AVX512 void avx512_packed_block(const float* a, std::size_t as, const float* packed,
                                       std::size_t pair_stride, const float* b, std::size_t bs,
                                       std::size_t n, float* out, std::size_t os) noexcept {
  static_assert(NA % 2 == 0);
  constexpr std::size_t NP = 4;
  __m512 acc[NA][NP];
  for (std::size_t i = 0; i < NA; ++i) {
    for (std::size_t p = 0; p < NP; ++p) acc[i][p] = _mm512_setzero_ps();
  }
  const std::size_t whole = n - n % 8;
  for (std::size_t c = 0; c < whole; c += 8) {
    __m512 bv[NP];
    for (std::size_t p = 0; p < NP; ++p) bv[p] = _mm512_load_ps(packed + p * pair_stride + 2 * c);
    for (std::size_t i = 0; i < NA; ++i) {
      const __m512 av = _mm512_castpd_ps(
          _mm512_broadcast_f64x4(_mm256_castps_pd(_mm256_loadu_ps(a + i * as + c))));
      for (std::size_t p = 0; p < NP; ++p)
        acc[i][p] = _mm512_add_ps(acc[i][p], _mm512_mul_ps(av, bv[p]));
    }
  }
  for (std::size_t i = 0; i < NA; i += 2) {
    const __m512 totals =
        avx512_row_totals(avx512_group_sums(acc[i]), avx512_group_sums(acc[i + 1]));
    avx512_store_two_rows(totals, a + i * as, as, b, bs, whole, n, out + i * os, os);
  }
}

// One a row against eight packed b rows (the rows left after the pairs).
PELRIN_AVX512 void avx512_packed_row(const float* a, const float* packed, std::size_t pair_stride,
                                     const float* b, std::size_t bs, std::size_t n,
                                     float* out) noexcept {
  constexpr std::size_t NP = 4;
  __m512 acc[NP];
  for (std::size_t p = 0; p < NP; ++p) acc[p] = _mm512_setzero_ps();
  const std::size_t whole = n - n % 8;
  for (std::size_t c = 0; c < whole; c += 8) {
    const __m512 av =
        _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(_mm256_loadu_ps(a + c))));
    for (std::size_t p = 0; p < NP; ++p) {
      acc[p] = _mm512_add_ps(acc[p],
                             _mm512_mul_ps(av, _mm512_load_ps(packed + p * pair_stride + 2 * c)));
    }
  }
  const __m512 g = avx512_group_sums(acc);
  const __m512 totals = avx512_row_totals(g, g);
  if (whole == n) {
    _mm256_storeu_ps(out, _mm512_castps512_ps256(totals));
    return;
  }
  alignas(64) float t[16];
  _mm512_store_ps(t, totals);
  for (std::size_t j = 0; j < 8; ++j) out[j] = add_tail(t[j], a, b + j * bs, whole, n);
}

// The rows kernels with two rows in each 16-float register (lanes 0..7 row
// 2p, lanes 8..15 row 2p + 1, the query's block broadcast to both halves):
// 16-float multiplies and adds do twice the work of 8-float ones for the
// price of one insert per pair of rows, which is what a corpus in the
// second-level cache is bound by.
PELRIN_AVX512 inline __m512 avx512_row_pair(const float* lo, const float* hi) noexcept {
  return _mm512_castpd_ps(
      _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(_mm256_loadu_ps(lo))),
                         _mm256_castps_pd(_mm256_loadu_ps(hi)), 1));
}

PELRIN_AVX512 inline __m512 avx512_broadcast8(const float* p) noexcept {
  return _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(_mm256_loadu_ps(p))));
}

// Totals of four registers' halves, from avx512_group_sums: block 0 + block
// 1 (the low rows) and block 2 + block 3 (the high rows), element k of each
// from register k.
PELRIN_AVX512 inline void avx512_half_totals(__m512 g, __m128& low_rows,
                                             __m128& high_rows) noexcept {
  const __m512 t = _mm512_add_ps(g, _mm512_shuffle_f32x4(g, g, _MM_SHUFFLE(2, 3, 0, 1)));
  low_rows = _mm512_castps512_ps128(t);
  high_rows = _mm512_extractf32x4_ps(t, 2);
}

// One block of eight floats of four rows into the accumulators of
// avx512_rows_and_squares_block.
PELRIN_AVX512 inline void avx512_rows_and_squares_step(const float* q, const float* rows,
                                                       std::size_t stride, std::size_t c,
                                                       __m512* acc) noexcept {
  const __m512 qv = avx512_broadcast8(q + c);
  const __m512 x01 = avx512_row_pair(rows + c, rows + stride + c);
  const __m512 x23 = avx512_row_pair(rows + 2 * stride + c, rows + 3 * stride + c);
  acc[0] = _mm512_add_ps(acc[0], _mm512_mul_ps(qv, x01));
  acc[1] = _mm512_add_ps(acc[1], _mm512_mul_ps(qv, x23));
  acc[2] = _mm512_add_ps(acc[2], _mm512_mul_ps(x01, x01));
  acc[3] = _mm512_add_ps(acc[3], _mm512_mul_ps(x23, x23));
}

// dot(q, row) and dot(row, row) for four rows in one pass. Two blocks of
// eight per turn of the loop, each still added to the accumulators in
// order: the multiplies, adds and inserts share two ports with the loop's
// own counting, which a turn per block made about a twentieth of the work.
template <bool Far>
PELRIN_AVX512 void avx512_rows_and_squares_block(const float* q, const float* rows,
                                                 std::size_t stride, std::size_t n, float* dots,
                                                 float* squares) noexcept {
  __m512 acc[4];  // dot of rows 0|1, dot of rows 2|3, square of rows 0|1, square of rows 2|3
  for (__m512& a : acc) a = _mm512_setzero_ps();
  const std::size_t whole = n - n % 8;
  std::size_t c = 0;
  for (; c + 16 <= whole; c += 16) {
    for (std::size_t r = 0; r < 4; ++r) prefetch_ahead<Far>(rows + r * stride + c);
    avx512_rows_and_squares_step(q, rows, stride, c, acc);
    avx512_rows_and_squares_step(q, rows, stride, c + 8, acc);
  }
  if (c < whole) {
    for (std::size_t r = 0; r < 4; ++r) prefetch_ahead<Far>(rows + r * stride + c);
    avx512_rows_and_squares_step(q, rows, stride, c, acc);
  }
  // Low rows: [dot 0, dot 2, square 0, square 2]; high: the same of 1 and 3.
  __m128 low = _mm_setzero_ps();
  __m128 high = _mm_setzero_ps();
  avx512_half_totals(avx512_group_sums(acc), low, high);
  _mm_storeu_ps(dots, _mm_unpacklo_ps(low, high));
  _mm_storeu_ps(squares, _mm_unpackhi_ps(low, high));
  if (whole == n) return;
  for (std::size_t r = 0; r < 4; ++r) {
    const float* row = rows + r * stride;
    dots[r] = add_tail(dots[r], q, row, whole, n);
    squares[r] = add_tail(squares[r], row, row, whole, n);
  }
}

template <bool Far>
PELRIN_AVX512 void avx512_rows_and_squares_walk(const float* q, const float* rows,
                                                std::size_t stride, std::size_t count,
                                                std::size_t n, float* dots,
                                                float* squares) noexcept {
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    avx512_rows_and_squares_block<Far>(q, rows + j * stride, stride, n, dots + j, squares + j);
  }
  if (j < count) {
    avx2_rows_and_squares_walk<Far>(q, rows + j * stride, stride, count - j, n, dots + j,
                                    squares + j);
  }
}

PELRIN_AVX512 void avx512_rows_and_squares(const float* q, const float* rows, std::size_t stride,
                                           std::size_t count, std::size_t n, float* dots,
                                           float* squares, bool far) noexcept {
  if (far) {
    avx512_rows_and_squares_walk<true>(q, rows, stride, count, n, dots, squares);
  } else {
    avx512_rows_and_squares_walk<false>(q, rows, stride, count, n, dots, squares);
  }
}

// dot(q, row) alone for eight rows in one pass.
PELRIN_AVX512 void avx512_rows_block(const float* q, const float* rows, std::size_t stride,
                                     std::size_t n, float* dots) noexcept {
  __m512 acc[4];  // rows 0|1, 2|3, 4|5, 6|7
  for (__m512& a : acc) a = _mm512_setzero_ps();
  const std::size_t whole = n - n % 8;
  for (std::size_t c = 0; c < whole; c += 8) {
    if (c % 16 == 0) {
      for (std::size_t r = 0; r < 8; ++r) prefetch_ahead(rows + r * stride + c);
    }
    const __m512 qv = avx512_broadcast8(q + c);
    for (std::size_t p = 0; p < 4; ++p) {
      const __m512 x = avx512_row_pair(rows + 2 * p * stride + c, rows + (2 * p + 1) * stride + c);
      acc[p] = _mm512_add_ps(acc[p], _mm512_mul_ps(qv, x));
    }
  }
  // Low rows: [0, 2, 4, 6]; high rows: [1, 3, 5, 7].
  __m128 low = _mm_setzero_ps();
  __m128 high = _mm_setzero_ps();
  avx512_half_totals(avx512_group_sums(acc), low, high);
  _mm_storeu_ps(dots, _mm_unpacklo_ps(low, high));
  _mm_storeu_ps(dots + 4, _mm_unpackhi_ps(low, high));
  if (whole == n) return;
  for (std::size_t r = 0; r < 8; ++r) dots[r] = add_tail(dots[r], q, rows + r * stride, whole, n);
}

PELRIN_AVX512 void avx512_rows(const float* q, const float* rows, std::size_t stride,
                               std::size_t count, std::size_t n, float* dots) noexcept {
  std::size_t j = 0;
  for (; j + 8 <= count; j += 8) avx512_rows_block(q, rows + j * stride, stride, n, dots + j);
  if (j < count) avx2_rows(q, rows + j * stride, stride, count - j, n, dots + j);
}

// ---- tiling ----

// Walks the na x nb block in TA x (TB * Unit) tiles, then the edges with
// smaller instances of the same block kernel; Unit is the number of b rows
// one accumulator column covers, and Single finishes any b rows left over.
using BlockFn = void (*)(const float*, std::size_t, const float*, std::size_t, std::size_t, float*,
                         std::size_t) noexcept;

template <BlockFn Block, BlockFn BlockEdge, BlockFn RowBlock, BlockFn RowEdge, DotFn Single,
          std::size_t TA, std::size_t TB, std::size_t Unit>
void tile(const float* a, std::size_t as, std::size_t na, const float* b, std::size_t bs,
          std::size_t nb, std::size_t n, float* out, std::size_t os) noexcept {
  for (std::size_t i = 0; i < na;) {
    const bool full = i + TA <= na;
    const std::size_t rows = full ? TA : 1;
    std::size_t j = 0;
    for (; j + TB * Unit <= nb; j += TB * Unit) {
      (full ? Block : RowBlock)(a + i * as, as, b + j * bs, bs, n, out + i * os + j, os);
    }
    for (; j + Unit <= nb; j += Unit) {
      (full ? BlockEdge : RowEdge)(a + i * as, as, b + j * bs, bs, n, out + i * os + j, os);
    }
    for (; j < nb; ++j) {
      for (std::size_t r = 0; r < rows; ++r) {
        out[(i + r) * os + j] = Single(a + (i + r) * as, b + j * bs, n);
      }
    }
    i += rows;
  }
}

void sse2_tile(const float* a, std::size_t as, std::size_t na, const float* b, std::size_t bs,
               std::size_t nb, std::size_t n, float* out, std::size_t os) noexcept {
  tile<&sse2_block<2, 2>, &sse2_block<2, 1>, &sse2_block<1, 2>, &sse2_block<1, 1>, &sse2_dot, 2, 2,
       1>(a, as, na, b, bs, nb, n, out, os);
}

void avx2_tile(const float* a, std::size_t as, std::size_t na, const float* b, std::size_t bs,
               std::size_t nb, std::size_t n, float* out, std::size_t os) noexcept {
  if (na == 1) return avx2_rows(a, b, bs, nb, n, out);
  tile<&avx2_block<2, 4>, &avx2_block<2, 1>, &avx2_block<1, 4>, &avx2_block<1, 1>, &avx2_dot, 2, 4,
       1>(a, as, na, b, bs, nb, n, out, os);
}

void avx512_unpacked_tile(const float* a, std::size_t as, std::size_t na, const float* b,
                          std::size_t bs, std::size_t nb, std::size_t n, float* out,
                          std::size_t os) noexcept {
  tile<&avx512_block<4, 4>, &avx512_block<4, 1>, &avx512_block<1, 4>, &avx512_block<1, 1>,
       &avx2_dot, 4, 4, 2>(a, as, na, b, bs, nb, n, out, os);
}

// Eight b rows at a time are packed (see avx512_packed_block) when enough a
// rows will reuse them and they fit the buffer; the rest take the unpacked
// tile.
constexpr std::size_t kPackRows = 8;
constexpr std::size_t kPackFloats = 16384;  // 64 KB: eight rows of up to 2048 floats
constexpr std::size_t kPackMinA = 8;

PELRIN_AVX512 void avx512_tile(const float* a, std::size_t as, std::size_t na, const float* b,
                               std::size_t bs, std::size_t nb, std::size_t n, float* out,
                               std::size_t os) noexcept {
  if (na == 1) return avx512_rows(a, b, bs, nb, n, out);
  const std::size_t whole = n - n % 8;
  if (na < kPackMinA || whole == 0 || whole * kPackRows > kPackFloats || nb < kPackRows) {
    avx512_unpacked_tile(a, as, na, b, bs, nb, n, out, os);
    return;
  }
  alignas(64) float packed[kPackFloats];
  const std::size_t pair_stride = 2 * whole;
  // The next eight rows are asked for a few lines per block while the a
  // rows pass over these: the hardware prefetcher, idle that long, would not
  // fetch them, and asked all at once they would queue behind each other.
  const std::size_t lines_per_row = (whole + 15) / 16;
  const std::size_t blocks = (na + 3) / 4;
  const std::size_t lines_per_block = (kPackRows * lines_per_row + blocks - 1) / blocks;
  std::size_t j = 0;
  for (; j + kPackRows <= nb; j += kPackRows) {
    for (std::size_t p = 0; p < kPackRows / 2; ++p) {
      const float* lo = b + (j + 2 * p) * bs;
      const float* hi = lo + bs;
      float* dst = packed + p * pair_stride;
      for (std::size_t c = 0; c < whole; c += 8) {
        _mm256_store_ps(dst + 2 * c, _mm256_loadu_ps(lo + c));
        _mm256_store_ps(dst + 2 * c + 8, _mm256_loadu_ps(hi + c));
      }
    }
    const float* next = b + (j + kPackRows) * bs;
    std::size_t next_row = 0;
    std::size_t next_line = 0;
    const auto prefetch_next = [&] {
      for (std::size_t k = 0; k < lines_per_block && next_row < kPackRows; ++k) {
        prefetch_at(next, next_row * bs + next_line * 16);
        if (++next_line == lines_per_row) {
          next_line = 0;
          ++next_row;
        }
      }
    };
    std::size_t i = 0;
    for (; i + 4 <= na; i += 4) {
      prefetch_next();
      avx512_packed_block<4>(a + i * as, as, packed, pair_stride, b + j * bs, bs, n,
                             out + i * os + j, os);
    }
    for (; i + 2 <= na; i += 2) {
      prefetch_next();
      avx512_packed_block<2>(a + i * as, as, packed, pair_stride, b + j * bs, bs, n,
                             out + i * os + j, os);
    }
    if (i < na)
      avx512_packed_row(a + i * as, packed, pair_stride, b + j * bs, bs, n, out + i * os + j);
  }
  if (j < nb) avx512_unpacked_tile(a, as, na, b + j * bs, bs, nb - j, n, out + j, os);
}

}  // namespace

const KernelTable kSse2Kernels{&sse2_dot, &sse2_tile, &sse2_pairs, &sse2_rows_and_squares,
                               &sse2_dot_and_squares};
const KernelTable kAvx2Kernels{&avx2_dot, &avx2_tile, &avx2_pairs, &avx2_rows_and_squares,
                               &avx2_dot_and_squares};
// A lone dot product has one dependent chain of adds whatever the width, so
// the AVX-512 variant reuses the 8-float forms for it, for pairs and for
// rows with their squares (which are bound by memory, not arithmetic).
const KernelTable kAvx512Kernels{&avx2_dot, &avx512_tile, &avx2_pairs, &avx512_rows_and_squares,
                                 &avx2_dot_and_squares};

}  // namespace pelrin::similarity::detail

#endif  // __x86_64__
