// Quantized embeddings.
#include "core/embeddings/quantized.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

// GCC 12 reports the deliberately undefined upper halves inside its own
// AVX-512 reduction intrinsics as uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "core/platform/worker_pool.h"
#include "core/similarity/kernels.h"

namespace pelrin::embeddings {
namespace {

using similarity::kNormFloor;

// Codes per block whose 32-bit lane sums cannot overflow: each lane takes
// at most kBlock / 8 + 7 products of magnitude <= 128 * 128 (2^14).
constexpr std::size_t kBlock = 65536;

// The root of a sum of squared codes, as the cosine divides by it.
float code_norm(std::int64_t q) { return std::sqrt(static_cast<float>(q)); }

// The cosine of the codes from P and the two code norms.
float cosine_from_sums(std::int64_t p, float na, float nb) {
  if (na < kNormFloor || nb < kNormFloor) return 0.0f;
  return static_cast<float>(p) / (na * nb);
}

// Corpus entries per work item of the batch similarity.
constexpr std::size_t kEntriesPerItem = 64;

// out[i] = cosine_from_sums of the sums converted to float (dots[i] is
// float(P), squares[i] float(Q_b)), four at a time where the processor
// allows: the vector root, product and quotient round as the scalar ones,
// and the entries under the floor are masked to +0.0. Done once per run of
// entries, the roots and quotients overlap instead of waiting on each other
// entry by entry.
void cosines_from_sums(const float* dots, const float* squares, std::size_t count, float na,
                       float* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 floor = _mm_set1_ps(kNormFloor);
  const __m128 a = _mm_set1_ps(na);
  const __m128 a_low = na < kNormFloor ? _mm_castsi128_ps(_mm_set1_epi32(-1)) : _mm_setzero_ps();
  for (; i + 4 <= count; i += 4) {
    const __m128 nb = _mm_sqrt_ps(_mm_loadu_ps(squares + i));
    const __m128 low = _mm_or_ps(a_low, _mm_cmplt_ps(nb, floor));
    const __m128 q = _mm_div_ps(_mm_loadu_ps(dots + i), _mm_mul_ps(a, nb));
    _mm_storeu_ps(out + i, _mm_andnot_ps(low, q));
  }
#endif
  for (; i < count; ++i) {
    const float nb = std::sqrt(squares[i]);
    out[i] = na < kNormFloor || nb < kNormFloor ? 0.0f : dots[i] / (na * nb);
  }
}

// How many entries ahead the batch similarity asks for an entry's codes.
constexpr std::size_t kPrefetchEntries = 4;

// Asks for the first kilobyte of an entry's codes (a hint that never
// faults).
inline void prefetch_codes(const QuantizedEmbedding& e) noexcept {
#if defined(__GNUC__)
  const auto* p = reinterpret_cast<const char*>(e.data.data());
  const std::size_t bytes = std::min<std::size_t>(e.data.size(), 1024);
  for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
#else
  (void)e;
#endif
}

// P = sum a[i] * b[i] and Qb = sum b[i]^2 in one pass over the codes.
void code_dot_and_square_portable(const std::int8_t* a, const std::int8_t* b, std::size_t n,
                                  std::int64_t& p, std::int64_t& qb) noexcept {
  p = 0;
  qb = 0;
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t end = std::min(n, start + kBlock);
    std::int32_t dot_lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::int32_t square_lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = start;
    for (; i + 8 <= end; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) {
        const auto x = static_cast<std::int16_t>(a[i + j]);
        const auto y = static_cast<std::int16_t>(b[i + j]);
        dot_lanes[j] += static_cast<std::int16_t>(x * y);
        square_lanes[j] += static_cast<std::int16_t>(y * y);
      }
    }
    for (; i < end; ++i) {
      dot_lanes[0] += static_cast<std::int16_t>(a[i] * b[i]);
      square_lanes[0] += static_cast<std::int16_t>(b[i] * b[i]);
    }
    for (std::size_t j = 0; j < 8; ++j) {
      p += dot_lanes[j];
      qb += square_lanes[j];
    }
  }
}

#if defined(__x86_64__)

// The sum of eight 32-bit lanes. A block's whole sum is at most kBlock *
// 2^14 = 2^30 in magnitude, so the lanes can be folded in 32 bits.
__attribute__((target("avx2"))) inline std::int32_t fold_lanes(__m256i v) noexcept {
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
  return _mm_cvtsi128_si32(x);
}

// The same sums with AVX2: codes sign-extended to 16 bits, products summed
// in pairs into 32-bit lanes (vpmaddwd), 32 codes per step. Integer sums are
// exact, so the grouping does not change the result.
__attribute__((target("avx2"))) void code_dot_and_square_avx2(const std::int8_t* a,
                                                              const std::int8_t* b, std::size_t n,
                                                              std::int64_t& p,
                                                              std::int64_t& qb) noexcept {
  p = 0;
  qb = 0;
  std::size_t i = 0;
  while (i + 32 <= n) {
    const std::size_t end = std::min(n - n % 32, i + kBlock);
    __m256i dot = _mm256_setzero_si256();
    __m256i square = _mm256_setzero_si256();
    for (; i < end; i += 32) {
      const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
      const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
      const __m256i alo = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(va));
      const __m256i ahi = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(va, 1));
      const __m256i blo = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(vb));
      const __m256i bhi = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(vb, 1));
      dot = _mm256_add_epi32(
          dot, _mm256_add_epi32(_mm256_madd_epi16(alo, blo), _mm256_madd_epi16(ahi, bhi)));
      square = _mm256_add_epi32(
          square, _mm256_add_epi32(_mm256_madd_epi16(blo, blo), _mm256_madd_epi16(bhi, bhi)));
    }
    p += fold_lanes(dot);
    qb += fold_lanes(square);
  }
  for (; i < n; ++i) {
    p += a[i] * b[i];
    qb += b[i] * b[i];
  }
}

// 32 codes sign-extended to 16-bit lanes.
__attribute__((target("avx512f,avx512bw"))) inline __m512i widen32(const std::int8_t* p) noexcept {
  return _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// The same with AVX-512BW: 64 codes per step in 16-bit lanes, products
// summed in pairs into 32-bit lanes. Each lane takes four products per step,
// so a block of kBlock codes stays far below the 32-bit limit.
__attribute__((target("avx512f,avx512bw"))) void code_dot_and_square_avx512(
    const std::int8_t* a, const std::int8_t* b, std::size_t n, std::int64_t& p,
    std::int64_t& qb) noexcept {
  p = 0;
  qb = 0;
  std::size_t i = 0;
  while (i + 64 <= n) {
    const std::size_t end = std::min(n - n % 64, i + kBlock);
    __m512i dot = _mm512_setzero_si512();
    __m512i square = _mm512_setzero_si512();
    for (; i < end; i += 64) {
      const __m512i alo = widen32(a + i);
      const __m512i ahi = widen32(a + i + 32);
      const __m512i blo = widen32(b + i);
      const __m512i bhi = widen32(b + i + 32);
      dot = _mm512_add_epi32(
          dot, _mm512_add_epi32(_mm512_madd_epi16(alo, blo), _mm512_madd_epi16(ahi, bhi)));
      square = _mm512_add_epi32(
          square, _mm512_add_epi32(_mm512_madd_epi16(blo, blo), _mm512_madd_epi16(bhi, bhi)));
    }
    p += _mm512_reduce_add_epi32(dot);  // in 32 bits, as fold_lanes
    qb += _mm512_reduce_add_epi32(square);
  }
  for (; i < n; ++i) {
    p += a[i] * b[i];
    qb += b[i] * b[i];
  }
}

// The VNNI forms. vpdpbusd multiplies unsigned by signed bytes and adds
// each four products into a 32-bit lane, so a signed code x enters the
// unsigned side as x + 128 (x ^ 0x80) and the surplus is taken off again:
//   sum (a + 128) * b = P + 128 * B  and  sum (b + 128) * b = Qb + 128 * B,
// with B = sum b from a third vpdpbusd against ones. Per block of kBlock
// codes a lane takes at most 4096 products of magnitude <= 255 * 128, about
// 2^27, and its corrected sums are bounded as in the forms above, so the
// 32-bit lanes never wrap. Two sets of accumulators keep the instruction's
// latency off the critical path; a masked load with zeros (which add
// nothing to any sum) takes the codes past the last whole step.
#define PELRIN_VNNI512 __attribute__((target("avx512f,avx512bw,avx512vnni")))

PELRIN_VNNI512 inline void vnni512_step(__m512i va, __m512i vb, __m512i& dot, __m512i& square,
                                        __m512i& sum) noexcept {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  dot = _mm512_dpbusd_epi32(dot, _mm512_xor_si512(va, flip), vb);
  square = _mm512_dpbusd_epi32(square, _mm512_xor_si512(vb, flip), vb);
  sum = _mm512_dpbusd_epi32(sum, _mm512_set1_epi8(1), vb);
}

PELRIN_VNNI512 void code_dot_and_square_vnni512(const std::int8_t* a, const std::int8_t* b,
                                                std::size_t n, std::int64_t& p,
                                                std::int64_t& qb) noexcept {
  p = 0;
  qb = 0;
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t end = std::min(n, start + kBlock);
    __m512i dot[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
    __m512i square[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
    __m512i sum[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
    std::size_t i = start;
    for (; i + 128 <= end; i += 128) {
      for (std::size_t k = 0; k < 2; ++k) {
        vnni512_step(_mm512_loadu_si512(a + i + 64 * k), _mm512_loadu_si512(b + i + 64 * k), dot[k],
                     square[k], sum[k]);
      }
    }
    for (; i < end; i += 64) {
      const std::size_t left = std::min<std::size_t>(64, end - i);
      const __mmask64 m = left == 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
      vnni512_step(_mm512_maskz_loadu_epi8(m, a + i), _mm512_maskz_loadu_epi8(m, b + i), dot[0],
                   square[0], sum[0]);
    }
    const __m512i bias0 = _mm512_slli_epi32(sum[0], 7);
    const __m512i bias1 = _mm512_slli_epi32(sum[1], 7);
    // Each lane's corrected sum, then the lanes, in 32 bits (see kBlock).
    p += _mm512_reduce_add_epi32(
        _mm512_add_epi32(_mm512_sub_epi32(dot[0], bias0), _mm512_sub_epi32(dot[1], bias1)));
    qb += _mm512_reduce_add_epi32(
        _mm512_add_epi32(_mm512_sub_epi32(square[0], bias0), _mm512_sub_epi32(square[1], bias1)));
  }
}

// The dot product alone (the batch keeps each entry's sum of squares): b
// enters the unsigned side, sum (b + 128) * a = P + 128 * sum_a. A lane of
// one of the four accumulators takes at most 1024 products of magnitude
// <= 255 * 128 per block, so it cannot wrap; the block's lanes are added in
// 64 bits, since their uncorrected total can pass 2^31.
PELRIN_VNNI512 std::int64_t code_dot_vnni512(const std::int8_t* a, const std::int8_t* b,
                                             std::size_t n, std::int64_t sum_a) noexcept {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  std::int64_t x = 0;
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t end = std::min(n, start + kBlock);
    __m512i acc[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                      _mm512_setzero_si512()};
    std::size_t i = start;
    for (; i + 256 <= end; i += 256) {
      for (std::size_t k = 0; k < 4; ++k) {
        const __m512i vb = _mm512_xor_si512(_mm512_loadu_si512(b + i + 64 * k), flip);
        acc[k] = _mm512_dpbusd_epi32(acc[k], vb, _mm512_loadu_si512(a + i + 64 * k));
      }
    }
    for (std::size_t k = 0; i < end; i += 64, k = (k + 1) % 4) {
      const std::size_t left = std::min<std::size_t>(64, end - i);
      const __mmask64 m = left == 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
      // Codes past the end are 0 in a, so their (0 + 128) * 0 adds nothing.
      const __m512i vb = _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, b + i), flip);
      acc[k] = _mm512_dpbusd_epi32(acc[k], vb, _mm512_maskz_loadu_epi8(m, a + i));
    }
    const __m512i lanes =
        _mm512_add_epi32(_mm512_add_epi32(acc[0], acc[1]), _mm512_add_epi32(acc[2], acc[3]));
    x += _mm512_reduce_add_epi64(
        _mm512_add_epi64(_mm512_cvtepi32_epi64(_mm512_castsi512_si256(lanes)),
                         _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(lanes, 1))));
  }
  return x - 128 * sum_a;
}

// The same with the 256-bit VEX form (AVX-VNNI), for processors that have it
// without AVX-512.
#define PELRIN_AVXVNNI __attribute__((target("avx2,avxvnni")))

PELRIN_AVXVNNI inline void avxvnni_step(__m256i va, __m256i vb, __m256i& dot, __m256i& square,
                                        __m256i& sum) noexcept {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  dot = _mm256_dpbusd_avx_epi32(dot, _mm256_xor_si256(va, flip), vb);
  square = _mm256_dpbusd_avx_epi32(square, _mm256_xor_si256(vb, flip), vb);
  sum = _mm256_dpbusd_avx_epi32(sum, _mm256_set1_epi8(1), vb);
}

PELRIN_AVXVNNI void code_dot_and_square_avxvnni(const std::int8_t* a, const std::int8_t* b,
                                                std::size_t n, std::int64_t& p,
                                                std::int64_t& qb) noexcept {
  p = 0;
  qb = 0;
  std::size_t i = 0;
  while (i + 32 <= n) {
    const std::size_t end = std::min(n - n % 32, i + kBlock);
    __m256i dot[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    __m256i square[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    __m256i sum[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    for (; i + 64 <= end; i += 64) {
      for (std::size_t k = 0; k < 2; ++k) {
        avxvnni_step(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 32 * k)),
                     _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 32 * k)), dot[k],
                     square[k], sum[k]);
      }
    }
    for (; i < end; i += 32) {
      avxvnni_step(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)), dot[0], square[0],
                   sum[0]);
    }
    const __m256i bias0 = _mm256_slli_epi32(sum[0], 7);
    const __m256i bias1 = _mm256_slli_epi32(sum[1], 7);
    p += fold_lanes(
        _mm256_add_epi32(_mm256_sub_epi32(dot[0], bias0), _mm256_sub_epi32(dot[1], bias1)));
    qb += fold_lanes(
        _mm256_add_epi32(_mm256_sub_epi32(square[0], bias0), _mm256_sub_epi32(square[1], bias1)));
  }
  for (; i < n; ++i) {
    p += a[i] * b[i];
    qb += b[i] * b[i];
  }
}

// code_dot_vnni512 in the VEX form: four accumulators of 32 codes, the
// codes past the last whole step summed one by one (P itself, exactly).
PELRIN_AVXVNNI std::int64_t code_dot_avxvnni(const std::int8_t* a, const std::int8_t* b,
                                             std::size_t n, std::int64_t sum_a) noexcept {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  std::int64_t x = 0;
  std::size_t i = 0;
  const std::size_t whole = n - n % 32;
  while (i < whole) {
    const std::size_t end = std::min(whole, i + kBlock);
    __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                      _mm256_setzero_si256()};
    for (; i + 128 <= end; i += 128) {
      for (std::size_t k = 0; k < 4; ++k) {
        const __m256i vb = _mm256_xor_si256(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 32 * k)), flip);
        acc[k] = _mm256_dpbusd_avx_epi32(
            acc[k], vb, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 32 * k)));
      }
    }
    for (std::size_t k = 0; i < end; i += 32, k = (k + 1) % 4) {
      const __m256i vb =
          _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)), flip);
      acc[k] = _mm256_dpbusd_avx_epi32(acc[k], vb,
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)));
    }
    const __m256i lanes =
        _mm256_add_epi32(_mm256_add_epi32(acc[0], acc[1]), _mm256_add_epi32(acc[2], acc[3]));
    __m256i wide = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(lanes)),
                                    _mm256_cvtepi32_epi64(_mm256_extracti128_si256(lanes, 1)));
    __m128i w = _mm_add_epi64(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
    w = _mm_add_epi64(w, _mm_unpackhi_epi64(w, w));
    x += _mm_cvtsi128_si64(w);
  }
  std::int64_t tail = 0;
  std::int64_t tail_sum_a = 0;  // the part of sum_a the steps did not cover
  for (std::size_t j = whole; j < n; ++j) {
    tail += a[j] * b[j];
    tail_sum_a += a[j];
  }
  return x - 128 * (sum_a - tail_sum_a) + tail;
}

#endif  // __x86_64__

}  // namespace

#if defined(__x86_64__)
namespace {
// AVX-VNNI (the VEX form) is CPUID leaf 7, sub-leaf 1, EAX bit 4; asked
// directly because older compilers' __builtin_cpu_supports lacks the name.
bool cpu_has_avx_vnni() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid_count(7, 1, &a, &b, &c, &d) != 0 && (a & (1u << 4)) != 0;
}
}  // namespace
#endif

bool code_variant_supported(CodeVariant v) noexcept {
  switch (v) {
    case CodeVariant::kPortable:
      return true;
#if defined(__x86_64__)
    case CodeVariant::kAvx2:
      return __builtin_cpu_supports("avx2");
    case CodeVariant::kAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    case CodeVariant::kAvxVnni:
      return __builtin_cpu_supports("avx2") && cpu_has_avx_vnni();
    case CodeVariant::kAvx512Vnni:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vnni");
#endif
    default:
      return false;
  }
}

namespace {

using CodeSumsFn = void (*)(const std::int8_t*, const std::int8_t*, std::size_t, std::int64_t&,
                            std::int64_t&) noexcept;

CodeSumsFn code_sums_of(CodeVariant v) noexcept {
  switch (v) {
#if defined(__x86_64__)
    case CodeVariant::kAvx2:
      return &code_dot_and_square_avx2;
    case CodeVariant::kAvx512:
      return &code_dot_and_square_avx512;
    case CodeVariant::kAvxVnni:
      return &code_dot_and_square_avxvnni;
    case CodeVariant::kAvx512Vnni:
      return &code_dot_and_square_vnni512;
#endif
    default:
      return &code_dot_and_square_portable;
  }
}

using CodeDotFn = std::int64_t (*)(const std::int8_t*, const std::int8_t*, std::size_t,
                                   std::int64_t) noexcept;

// The forms without VNNI sum 16-bit products directly; their square costs
// little next to the widening, so they reuse the paired sums.
template <CodeSumsFn Sums>
std::int64_t code_dot_from_sums(const std::int8_t* a, const std::int8_t* b, std::size_t n,
                                std::int64_t) noexcept {
  std::int64_t p = 0;
  std::int64_t unused = 0;
  Sums(a, b, n, p, unused);
  return p;
}

CodeDotFn code_dot_of(CodeVariant v) noexcept {
  switch (v) {
#if defined(__x86_64__)
    case CodeVariant::kAvx2:
      return &code_dot_from_sums<&code_dot_and_square_avx2>;
    case CodeVariant::kAvx512:
      return &code_dot_from_sums<&code_dot_and_square_avx512>;
    case CodeVariant::kAvxVnni:
      return &code_dot_avxvnni;
    case CodeVariant::kAvx512Vnni:
      return &code_dot_vnni512;
#endif
    default:
      return &code_dot_from_sums<&code_dot_and_square_portable>;
  }
}

// The widest variant the processor has, chosen once.
CodeVariant best_code_variant() noexcept {
  static const CodeVariant best = [] {
    for (CodeVariant v : {CodeVariant::kAvx512Vnni, CodeVariant::kAvx512, CodeVariant::kAvxVnni,
                          CodeVariant::kAvx2}) {
      if (code_variant_supported(v)) return v;
    }
    return CodeVariant::kPortable;
  }();
  return best;
}

// The widest form the processor has, chosen once.
CodeSumsFn best_code_sums() noexcept {
  static const CodeSumsFn best = code_sums_of(best_code_variant());
  return best;
}

}  // namespace

void code_dot_and_square_with(CodeVariant v, const std::int8_t* a, const std::int8_t* b,
                              std::size_t n, std::int64_t& p, std::int64_t& qb) noexcept {
  code_sums_of(v)(a, b, n, p, qb);
}

std::int64_t code_dot_with(CodeVariant v, const std::int8_t* a, const std::int8_t* b, std::size_t n,
                           std::int64_t sum_a) noexcept {
  return code_dot_of(v)(a, b, n, sum_a);
}

void code_dot_and_square(const std::int8_t* a, const std::int8_t* b, std::size_t n, std::int64_t& p,
                         std::int64_t& qb) noexcept {
  best_code_sums()(a, b, n, p, qb);
}

namespace {

// a's code norm na is given, computed once for a batch.
float cosine_of_codes(const QuantizedEmbedding& a, const QuantizedEmbedding& b, float na) {
  const std::size_t n = a.data.size();
  if (n == 0) return 0.0f;
  std::int64_t p = 0;
  std::int64_t qb = 0;
  code_dot_and_square(a.data.data(), b.data.data(), n, p, qb);
  return cosine_from_sums(p, na, code_norm(qb));
}

}  // namespace

std::int64_t code_dot(const std::int8_t* a, const std::int8_t* b, std::size_t n) noexcept {
  std::int64_t p = 0;
  std::int64_t unused = 0;
  code_dot_and_square(a, b, n, p, unused);
  return p;
}

std::vector<float> QuantizedEmbedding::dequantize() const {
  std::vector<float> out(data.size());
  const float zp = static_cast<float>(zero_point);
  for (std::size_t i = 0; i < data.size(); ++i) out[i] = (static_cast<float>(data[i]) - zp) * scale;
  return out;
}

Result<float> QuantizedEmbedding::dot(const QuantizedEmbedding& other) const {
  if (data.size() != other.data.size()) return Error::value("Embeddings must have same dimension");
  const std::size_t n = data.size();
  if (n == 0) return 0.0f;
  const float p = static_cast<float>(code_dot(data.data(), other.data.data(), n));
  float sum_a = 0.0f;
  float sum_b = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    sum_a = sum_a + static_cast<float>(data[i]);
    sum_b = sum_b + static_cast<float>(other.data[i]);
  }
  const float za = static_cast<float>(zero_point);
  const float zb = static_cast<float>(other.zero_point);
  const float constant = (static_cast<float>(n) * za) * zb;
  const float cross = (p - sum_b * za) - sum_a * zb;
  return (constant + cross) * scale * other.scale;
}

namespace {

// The rule of quantize_embedding_slice, one value at a time: the oracle of
// the vector forms below.
void min_max_portable(const float* v, std::size_t n, float& lo, float& hi) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(v[i])) continue;
    lo = std::min(lo, v[i]);
    hi = std::max(hi, v[i]);
  }
}

void codes_portable(const float* v, std::size_t n, float s, std::int8_t* out) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const float r = std::round(v[i] / s);  // ties away from zero
    out[i] =
        std::isnan(r) ? std::int8_t{0} : static_cast<std::int8_t>(std::clamp(r, -128.0f, 127.0f));
  }
}

#if defined(__x86_64__)

// minps(v, lo) keeps lo when v is NaN and equals std::min(lo, v) otherwise
// (maxps likewise), so NaNs are skipped as in the portable loop. Only the
// magnitudes of lo and hi are used, so the lanes' order cannot matter.
__attribute__((target("avx2"))) void min_max_avx2(const float* v, std::size_t n, float& lo,
                                                  float& hi) noexcept {
  std::size_t i = 0;
  if (n >= 8) {
    __m256 vlo = _mm256_set1_ps(lo);
    __m256 vhi = _mm256_set1_ps(hi);
    for (; i + 8 <= n; i += 8) {
      const __m256 x = _mm256_loadu_ps(v + i);
      vlo = _mm256_min_ps(x, vlo);
      vhi = _mm256_max_ps(x, vhi);
    }
    alignas(32) float l[8];
    alignas(32) float h[8];
    _mm256_store_ps(l, vlo);
    _mm256_store_ps(h, vhi);
    for (int j = 0; j < 8; ++j) {
      lo = std::min(lo, l[j]);
      hi = std::max(hi, h[j]);
    }
  }
  min_max_portable(v + i, n - i, lo, hi);
}

// round(x) with ties away from zero is trunc(x), moved one away from zero
// when |x - trunc(x)| >= 0.5 (that difference is exact); NaN gives code 0
// and the clamp bounds everything else, infinities included.
__attribute__((target("avx2"))) inline __m256i codes8(const float* p, __m256 s) noexcept {
  const __m256 sign_bit = _mm256_set1_ps(-0.0f);
  const __m256 x = _mm256_div_ps(_mm256_loadu_ps(p), s);
  const __m256 t = _mm256_round_ps(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 frac = _mm256_andnot_ps(sign_bit, _mm256_sub_ps(x, t));
  const __m256 away = _mm256_or_ps(_mm256_and_ps(x, sign_bit), _mm256_set1_ps(1.0f));
  const __m256 step = _mm256_and_ps(_mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ), away);
  __m256 r = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(t, step), _mm256_set1_ps(-128.0f)),
                           _mm256_set1_ps(127.0f));
  r = _mm256_and_ps(r, _mm256_cmp_ps(x, x, _CMP_ORD_Q));  // NaN -> 0
  return _mm256_cvttps_epi32(r);
}

__attribute__((target("avx2"))) void codes_avx2(const float* v, std::size_t n, float s,
                                                std::int8_t* out) noexcept {
  const __m256 vs = _mm256_set1_ps(s);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i a = _mm256_packs_epi32(codes8(v + i, vs), codes8(v + i + 8, vs));
    const __m256i b = _mm256_packs_epi32(codes8(v + i + 16, vs), codes8(v + i + 24, vs));
    // packs works within 128-bit halves; the permute puts the 32 codes in order.
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(a, b),
                                                       _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
  }
  codes_portable(v + i, n - i, s, out + i);
}

#endif  // __x86_64__

}  // namespace

void quantize_slice_with(CodeVariant v, std::span<const float> values, float& scale,
                         std::vector<std::int8_t>& codes) {
  const float* x = values.data();
  const std::size_t n = values.size();
#if defined(__x86_64__)
  const bool simd = v != CodeVariant::kPortable && code_variant_supported(CodeVariant::kAvx2);
#else
  const bool simd = false;
  (void)v;
#endif
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
#if defined(__x86_64__)
  if (simd) {
    min_max_avx2(x, n, lo, hi);
  } else {
    min_max_portable(x, n, lo, hi);
  }
#else
  min_max_portable(x, n, lo, hi);
#endif
  const float amax = std::max(std::fabs(lo), std::fabs(hi));
  const float s = amax / 127.0f;
  codes.assign(n, 0);
  if (s >= kNormFloor) {
#if defined(__x86_64__)
    if (simd) {
      codes_avx2(x, n, s, codes.data());
    } else {
      codes_portable(x, n, s, codes.data());
    }
#else
    codes_portable(x, n, s, codes.data());
#endif
  }
  scale = std::max(s, kNormFloor);
}

QuantizedEmbedding quantize_embedding_slice(std::span<const float> values) {
  static const CodeVariant best =
      code_variant_supported(CodeVariant::kAvx2) ? CodeVariant::kAvx2 : CodeVariant::kPortable;
  QuantizedEmbedding q;
  if (values.empty()) return q;
  quantize_slice_with(best, values, q.scale, q.data);
  q.zero_point = 0;
  return q;
}

std::vector<QuantizedEmbedding> batch_quantize_embeddings(const similarity::VectorList& vectors) {
  auto one = [&](std::size_t i) { return quantize_embedding_slice(vectors[i]); };
  if (vectors.size() > kParallelThreshold)
    return std::move(platform::parallel_map(vectors.size(), one)).value();
  std::vector<QuantizedEmbedding> out;
  out.reserve(vectors.size());
  for (std::size_t i = 0; i < vectors.size(); ++i) out.push_back(one(i));
  return out;
}

Result<float> quantized_cosine_similarity(const QuantizedEmbedding& a,
                                          const QuantizedEmbedding& b) {
  if (a.data.size() != b.data.size()) return Error::value("Embeddings must have same dimension");
  return cosine_of_codes(a, b, code_norm(code_dot(a.data.data(), a.data.data(), a.data.size())));
}

namespace {

// What every range of a quantized batch reads. The body takes copies of
// what every entry uses, which stay in registers (through references, each
// store to a score could alias them and force a reload).
struct QuantizedBatch {
  const std::int8_t* q;
  std::span<const QuantizedEmbedding* const> corpus;
  std::size_t n;
  float na;
  std::int64_t sum_q;  // the query's code sum, for the dot-only forms
  CodeSumsFn sums;
  CodeDotFn dot;
  float* scores;
};

// Scores of entries [begin, end), in runs of kEntriesPerItem.
void quantized_range(void* ctx, std::size_t begin, std::size_t end) {
  const QuantizedBatch b = *static_cast<const QuantizedBatch*>(ctx);
  for (std::size_t run = begin; run < end; run += kEntriesPerItem) {
    const std::size_t run_end = std::min(end, run + kEntriesPerItem);
    float dots[kEntriesPerItem];
    float squares[kEntriesPerItem];
    for (std::size_t i = run; i < run_end; ++i) {
      // Entries' codes are separate allocations that no hardware prefetcher
      // follows: the start of one a few entries on is asked for now (a
      // hint; the object it reads is a live corpus entry).
      if (i + kPrefetchEntries < run_end) prefetch_codes(*b.corpus[i + kPrefetchEntries]);
      const QuantizedEmbedding& c = *b.corpus[i];
      std::int64_t p = 0;
      std::int64_t qb = 0;
      // A mismatched or empty entry scores 0: its zero root is under the
      // floor. An entry's sum of squares is computed once, then kept: a
      // batch over a kept corpus computes only the dot products.
      if (c.data.size() == b.n && b.n != 0) {
        qb = c.code_square.get();
        if (qb >= 0) {
          p = b.dot(b.q, c.data.data(), b.n, b.sum_q);
        } else {
          b.sums(b.q, c.data.data(), b.n, p, qb);
          c.code_square.set(qb);
        }
      }
      dots[i - run] = static_cast<float>(p);
      squares[i - run] = static_cast<float>(qb);
    }
    cosines_from_sums(dots, squares, run_end - run, b.na, b.scores + run);
  }
}

QuantizedBatch quantized_batch(const QuantizedEmbedding& query,
                               std::span<const QuantizedEmbedding* const> corpus, float* scores) {
  const std::size_t n = query.data.size();
  std::int64_t sum_q = 0;
  for (const std::int8_t c : query.data) sum_q += c;
  const CodeVariant v = best_code_variant();
  return {query.data.data(),
          corpus,
          n,
          code_norm(code_dot(query.data.data(), query.data.data(), n)),
          sum_q,
          code_sums_of(v),
          code_dot_of(v),
          scores};
}

bool quantized_in_parallel(std::size_t entries, std::size_t n) {
  return entries > kParallelThreshold && entries * n >= kParallelMinCodes;
}

}  // namespace

std::vector<float> batch_quantized_cosine_similarity(
    const QuantizedEmbedding& query, std::span<const QuantizedEmbedding* const> corpus) {
  std::vector<float> out(corpus.size());
  QuantizedBatch batch = quantized_batch(query, corpus, out.data());
  // Each item's work is small, so the pool gets runs of entries, not single
  // ones; every entry still writes only its own slot.
  platform::for_chunks(
      corpus.size(), kEntriesPerItem, quantized_in_parallel(corpus.size(), batch.n),
      [&batch](std::size_t begin, std::size_t end) { quantized_range(&batch, begin, end); });
  return out;
}

bool batch_quantized_cosine_similarity_to(const QuantizedEmbedding& query,
                                          std::span<const QuantizedEmbedding* const> corpus,
                                          similarity::ScoreSink& sink, double take_ns) {
  std::vector<float> out(corpus.size());
  QuantizedBatch batch = quantized_batch(query, corpus, out.data());
  const std::size_t runs = (corpus.size() + kEntriesPerItem - 1) / kEntriesPerItem;
  const bool parallel = quantized_in_parallel(corpus.size(), batch.n);
  const std::size_t threads = parallel ? platform::worker_count() : 1;
  const std::size_t range = kEntriesPerItem * std::max<std::size_t>(1, runs / (threads * 16));
  return similarity::stream_scores(corpus.size(), range, threads > 1, &quantized_range, &batch,
                                   out.data(), sink, take_ns);
}

QuantizedEmbeddingState quantized_embedding_state(const QuantizedEmbedding& q) {
  std::vector<std::byte> codes(q.data.size());
  if (!codes.empty()) std::memcpy(codes.data(), q.data.data(), codes.size());
  return {std::move(codes), q.scale, q.zero_point};
}

Result<QuantizedEmbedding> quantized_embedding_from_state(QuantizedEmbeddingState state) {
  auto& [codes, scale, zero_point] = state;
  QuantizedEmbedding q{std::vector<std::int8_t>(codes.size()), scale, zero_point, {}};
  if (!codes.empty()) std::memcpy(q.data.data(), codes.data(), codes.size());
  return q;
}

}  // namespace pelrin::embeddings
