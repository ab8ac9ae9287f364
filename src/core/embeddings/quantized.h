// 8-bit quantized embeddings: symmetric quantization, dequantization and
// similarity computed on the integer codes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <vector>

#include "core/base/result.h"
#include "core/similarity/cosine.h"
#include "core/similarity/vector_list.h"

namespace pelrin::embeddings {

// The sum of an embedding's squared codes, kept once the batch similarity
// has computed it. Any thread may fill it (every one writes the same value);
// a copy or an assignment starts without it.
class CodeSquareCache {
 public:
  CodeSquareCache() = default;
  CodeSquareCache(const CodeSquareCache&) noexcept {}
  CodeSquareCache& operator=(const CodeSquareCache&) noexcept {
    clear();
    return *this;
  }
  // The kept sum, or -1 when there is none.
  std::int64_t get() const noexcept { return value_.load(std::memory_order_relaxed); }
  void set(std::int64_t square) const noexcept { value_.store(square, std::memory_order_relaxed); }
  void clear() noexcept { value_.store(-1, std::memory_order_relaxed); }

 private:
  mutable std::atomic<std::int64_t> value_{-1};
};

// Codes q stand for (q - zero_point) * scale. Any values may be held; the
// quantizer below always produces zero_point 0. The codes must not change
// once the embedding has been in a batch similarity (code_square keeps their
// sum of squares); the Python class never changes them.
struct QuantizedEmbedding {
  std::vector<std::int8_t> data;
  float scale = 1.0f;
  std::int8_t zero_point = 0;
  CodeSquareCache code_square;

  // (float(q) - float(zero_point)) * scale per code, in code order.
  std::vector<float> dequantize() const;
  std::uint64_t dim() const noexcept { return data.size(); }
  // Approximate dot product of the two dequantized vectors, from the codes:
  // ((n * za) * zb + ((P - B * za) - A * zb)) * sa * sb in 32-bit floats,
  // with P the integer dot product of the codes and A, B their sums.
  // Error "Embeddings must have same dimension".
  Result<float> dot(const QuantizedEmbedding& other) const;
};

// Pickled state: the codes as bytes (two's complement), scale, zero point.
using QuantizedEmbeddingState = std::tuple<std::vector<std::byte>, float, std::int8_t>;
QuantizedEmbeddingState quantized_embedding_state(const QuantizedEmbedding& q);
Result<QuantizedEmbedding> quantized_embedding_from_state(QuantizedEmbeddingState state);

// Batches of more than this many vectors go to the worker pool; the batch
// similarity also needs kParallelMinCodes codes in all (entries times the
// query's length), since below that the work is a few microseconds and
// handing part of it to a pool thread costs about what it saves.
inline constexpr std::size_t kParallelThreshold = 100;
inline constexpr std::size_t kParallelMinCodes = std::size_t{1} << 18;

// Symmetric quantization: s = max(|min|, |max|) / 127 over the non-NaN
// values; codes round(v / s) with ties away from zero, clamped to
// -128..127, NaN giving 0, all codes 0 when s is below the norm floor; the
// stored scale is max(s, norm floor). No values: no codes, scale 1.0.
QuantizedEmbedding quantize_embedding_slice(std::span<const float> values);

// quantize_embedding_slice of every vector, in order (lengths may differ).
std::vector<QuantizedEmbedding> batch_quantize_embeddings(const similarity::VectorList& vectors);

// Cosine of the raw codes (scale and zero point ignored): P / (sqrt(Qa) *
// sqrt(Qb)), 0.0 when either root is below the norm floor or the codes are
// empty. Error "Embeddings must have same dimension".
Result<float> quantized_cosine_similarity(const QuantizedEmbedding& a, const QuantizedEmbedding& b);

// One value per corpus entry: 0.0 for an entry whose length differs from the
// query's or is 0 (not an error here), else quantized_cosine_similarity.
std::vector<float> batch_quantized_cosine_similarity(
    const QuantizedEmbedding& query, std::span<const QuantizedEmbedding* const> corpus);

// batch_quantized_cosine_similarity with the scores handed to `sink`
// through similarity::stream_scores (same values, every entry once, in
// order); false when a take said stop.
bool batch_quantized_cosine_similarity_to(const QuantizedEmbedding& query,
                                          std::span<const QuantizedEmbedding* const> corpus,
                                          similarity::ScoreSink& sink, double take_ns);

// Exact integer dot product of two code lists: 16-bit products summed in
// 32-bit lanes (eight codes per step, 32 with AVX2, 64 with AVX-512), each
// block's lanes folded into 64 bits before any sum can overflow.
std::int64_t code_dot(const std::int8_t* a, const std::int8_t* b, std::size_t n) noexcept;

// P = code_dot(a, b, n) and Qb = code_dot(b, b, n) in one pass, with the
// widest instructions the processor has.
void code_dot_and_square(const std::int8_t* a, const std::int8_t* b, std::size_t n, std::int64_t& p,
                         std::int64_t& qb) noexcept;

// The instruction-set forms of code_dot_and_square, all exact (tests pick
// each in turn): 16-bit products (AVX2, AVX-512BW), or 8-bit multiply-adds
// (VNNI, in the 256-bit VEX form or with AVX-512).
enum class CodeVariant : std::uint8_t { kPortable, kAvx2, kAvx512, kAvxVnni, kAvx512Vnni };
bool code_variant_supported(CodeVariant v) noexcept;
void code_dot_and_square_with(CodeVariant v, const std::int8_t* a, const std::int8_t* b,
                              std::size_t n, std::int64_t& p, std::int64_t& qb) noexcept;

// The integer dot product alone, with one variant; sum_a must be the sum of
// a's n codes (the VNNI forms take it off instead of summing b). Exact.
std::int64_t code_dot_with(CodeVariant v, const std::int8_t* a, const std::int8_t* b, std::size_t n,
                           std::int64_t sum_a) noexcept;

// quantize_embedding_slice's codes and scale computed with one variant
// (kPortable, or the AVX2 form for kAvx2 and kAvx512 where the processor
// has AVX2); every variant gives the same codes and scale. For tests.
void quantize_slice_with(CodeVariant v, std::span<const float> values, float& scale,
                         std::vector<std::int8_t>& codes);

}  // namespace pelrin::embeddings
