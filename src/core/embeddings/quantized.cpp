// Quantized embeddings.
#include "core/embeddings/quantized.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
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

#endif  // __x86_64__

}  // namespace

bool code_variant_supported(CodeVariant v) noexcept {
  switch (v) {
    case CodeVariant::kPortable:
      return true;
#if defined(__x86_64__)
    case CodeVariant::kAvx2:
      return __builtin_cpu_supports("avx2");
    case CodeVariant::kAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#endif
    default:
      return false;
  }
}

void code_dot_and_square_with(CodeVariant v, const std::int8_t* a, const std::int8_t* b,
                              std::size_t n, std::int64_t& p, std::int64_t& qb) noexcept {
  switch (v) {
#if defined(__x86_64__)
    case CodeVariant::kAvx2:
      return code_dot_and_square_avx2(a, b, n, p, qb);
    case CodeVariant::kAvx512:
      return code_dot_and_square_avx512(a, b, n, p, qb);
#endif
    default:
      return code_dot_and_square_portable(a, b, n, p, qb);
  }
}

void code_dot_and_square(const std::int8_t* a, const std::int8_t* b, std::size_t n, std::int64_t& p,
                         std::int64_t& qb) noexcept {
  static const CodeVariant best = [] {
    for (CodeVariant v : {CodeVariant::kAvx512, CodeVariant::kAvx2}) {
      if (code_variant_supported(v)) return v;
    }
    return CodeVariant::kPortable;
  }();
  code_dot_and_square_with(best, a, b, n, p, qb);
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

QuantizedEmbedding quantize_embedding_slice(std::span<const float> values) {
  QuantizedEmbedding q;
  if (values.empty()) return q;
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (float v : values) {
    if (std::isnan(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const float amax = std::max(std::fabs(lo), std::fabs(hi));
  const float s = amax / 127.0f;
  q.data.assign(values.size(), 0);
  if (s >= kNormFloor) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const float r = std::round(values[i] / s);  // ties away from zero
      if (std::isnan(r)) continue;
      q.data[i] = static_cast<std::int8_t>(std::clamp(r, -128.0f, 127.0f));
    }
  }
  q.scale = std::max(s, kNormFloor);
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

std::vector<float> batch_quantized_cosine_similarity(
    const QuantizedEmbedding& query, std::span<const QuantizedEmbedding* const> corpus) {
  const std::size_t n = query.data.size();
  const float na = code_norm(code_dot(query.data.data(), query.data.data(), n));
  std::vector<float> out(corpus.size());
  // Each item's work is small, so the pool gets runs of entries, not single
  // ones; every entry still writes only its own slot.
  platform::for_chunks(corpus.size(), kEntriesPerItem, corpus.size() > kParallelThreshold,
                       [&](std::size_t begin, std::size_t end) {
                         for (std::size_t i = begin; i < end; ++i) {
                           const QuantizedEmbedding& c = *corpus[i];
                           out[i] =
                               c.data.size() != n || n == 0 ? 0.0f : cosine_of_codes(query, c, na);
                         }
                       });
  return out;
}

QuantizedEmbeddingState quantized_embedding_state(const QuantizedEmbedding& q) {
  std::vector<std::byte> codes(q.data.size());
  if (!codes.empty()) std::memcpy(codes.data(), q.data.data(), codes.size());
  return {std::move(codes), q.scale, q.zero_point};
}

Result<QuantizedEmbedding> quantized_embedding_from_state(QuantizedEmbeddingState state) {
  auto& [codes, scale, zero_point] = state;
  QuantizedEmbedding q{std::vector<std::int8_t>(codes.size()), scale, zero_point};
  if (!codes.empty()) std::memcpy(q.data.data(), codes.data(), codes.size());
  return q;
}

}  // namespace pelrin::embeddings
