// The portable kernel variant, the dispatch between variants, and the norm
// helpers built on them.
#include "core/similarity/kernels.h"

#include <algorithm>
#include <atomic>

#include "core/similarity/kernel_variants.h"

namespace pelrin::similarity {

using detail::TileFn;

namespace detail {
namespace {

// The reference eight-lane sum: whole rounds n down to a multiple of 8. For n = 19, whole = 16
// gives two blocks into s[0..7], then terms 16..18 are added after the fixed combine. n = 0 gives
// 0.
float scalar_dot(const float* a, const float* b, std::size_t n) noexcept {
  float s[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  const std::size_t whole = n - n % 8;
  for (std::size_t c = 0; c < whole; c += 8) {
    for (std::size_t j = 0; j < 8; ++j) s[j] = s[j] + a[c + j] * b[c + j];
  }
  return finish_eight_lanes(s, a, b, whole, n);
}

// One scalar_dot per cell, so each cell equals dot() bit for bit. Strides may be 0: dot_rows
// passes a_stride 0 with na 1.
void scalar_tile(const float* a, std::size_t a_stride, std::size_t na, const float* b,
                 std::size_t b_stride, std::size_t nb, std::size_t n, float* out,
                 std::size_t out_stride) noexcept {
  for (std::size_t i = 0; i < na; ++i) {
    for (std::size_t j = 0; j < nb; ++j) {
      out[i * out_stride + j] = scalar_dot(a + i * a_stride, b + j * b_stride, n);
    }
  }
}

void scalar_pairs(const float* a, std::size_t a_stride, const float* b, std::size_t b_stride,
                  std::size_t count, std::size_t n, float* out) noexcept {
  for (std::size_t i = 0; i < count; ++i)
    out[i] = scalar_dot(a + i * a_stride, b + i * b_stride, n);
}

// The far hint is ignored here; the squares use the same scalar_dot, so they equal sum_of_squares.
void scalar_rows_and_squares(const float* q, const float* rows, std::size_t stride,
                             std::size_t count, std::size_t n, float* dots, float* squares,
                             bool) noexcept {
  for (std::size_t j = 0; j < count; ++j) {
    dots[j] = scalar_dot(q, rows + j * stride, n);
    squares[j] = scalar_dot(rows + j * stride, rows + j * stride, n);
  }
}

void scalar_dot_and_squares(const float* a, const float* b, std::size_t n, float* out3) noexcept {
  out3[0] = scalar_dot(a, b, n);
  out3[1] = scalar_dot(a, a, n);
  out3[2] = scalar_dot(b, b, n);
}

}  // namespace

// The initialiser order must follow KernelTable's fields: dot, tile, pairs, rows_and_squares,
// dot_and_squares.
const KernelTable kScalarKernels{&scalar_dot, &scalar_tile, &scalar_pairs, &scalar_rows_and_squares,
                                 &scalar_dot_and_squares};

}  // namespace detail

namespace {

// Outside x86-64 every variant maps to the scalar table, and kernel_variant_supported refuses the
// others there, so they are never forced.
const detail::KernelTable* table_of(KernelVariant v) noexcept {
  switch (v) {
#if defined(__x86_64__)
    case KernelVariant::kSse2:
      return &detail::kSse2Kernels;
    case KernelVariant::kAvx2:
      return &detail::kAvx2Kernels;
    case KernelVariant::kAvx512:
      return &detail::kAvx512Kernels;
#endif
    default:
      return &detail::kScalarKernels;
  }
}

// Widest first. On x86-64 SSE2 always passes, so the scalar fallback is reached only on other
// targets.
KernelVariant best_variant() noexcept {
  for (KernelVariant v : {KernelVariant::kAvx512, KernelVariant::kAvx2, KernelVariant::kSse2}) {
    if (kernel_variant_supported(v)) return v;
  }
  return KernelVariant::kScalar;
}

// Table and variant are two separate relaxed atomics; they are meant to change only while no
// kernel runs, as force_kernel_variant requires.
struct Active {
  std::atomic<const detail::KernelTable*> table;
  std::atomic<KernelVariant> variant;
};

Active& active() noexcept {
  // A function-local static is initialised once and thread-safely on first use; both best_variant
  // calls give the same answer.
  static Active a{table_of(best_variant()), best_variant()};
  return a;
}

// Read on every call, so a forced variant applies from the next kernel call on.
const detail::KernelTable& kernels() noexcept {
  return *active().table.load(std::memory_order_relaxed);
}

}  // namespace

bool kernel_variant_supported(KernelVariant v) noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();  // safe to repeat; needed if first called from a constructor
#endif
  switch (v) {
    case KernelVariant::kScalar:
      return true;
#if defined(__x86_64__)
    case KernelVariant::kSse2:
      return true;  // part of the x86-64 baseline
    case KernelVariant::kAvx2:
      return __builtin_cpu_supports("avx2");
    case KernelVariant::kAvx512:
      return __builtin_cpu_supports("avx512f");
#endif
    default:
      return false;
  }
}

KernelVariant active_kernel_variant() noexcept {
  return active().variant.load(std::memory_order_relaxed);
}

bool force_kernel_variant(KernelVariant v) noexcept {
  // Support is checked before either store, so a refused request leaves the table and the variant
  // unchanged.
  if (!kernel_variant_supported(v)) return false;
  active().table.store(table_of(v), std::memory_order_relaxed);
  active().variant.store(v, std::memory_order_relaxed);
  return true;
}

const char* kernel_variant_name(KernelVariant v) noexcept {
  switch (v) {
    case KernelVariant::kScalar:
      return "scalar";
    case KernelVariant::kSse2:
      return "sse2";
    case KernelVariant::kAvx2:
      return "avx2";
    case KernelVariant::kAvx512:
      return "avx512";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "unknown";
}

float dot(const float* a, const float* b, std::size_t n) noexcept { return kernels().dot(a, b, n); }

void dot_tile(const float* a, std::size_t a_stride, std::size_t na, const float* b,
              std::size_t b_stride, std::size_t nb, std::size_t n, float* out,
              std::size_t out_stride) noexcept {
  // An empty side writes nothing; tile kernels are never called with zero rows.
  if (na == 0 || nb == 0) return;
  const TileFn tile = kernels().tile;
  // One a row reuses nothing: b is streamed whole.
  if (na == 1) return tile(a, a_stride, na, b, b_stride, nb, n, out, out_stride);
  // Walking b in slices that stay in cache while every a row passes over
  // them; the slices do not change any result.
  constexpr std::size_t kCacheRows = 16;
  // out + j moves to the slice's first column while out_stride stays the same. Example: nb = 40
  // gives slices at j = 0, 16 and 32, of widths 16, 16 and 8.
  for (std::size_t j = 0; j < nb; j += kCacheRows) {
    tile(a, a_stride, na, b + j * b_stride, b_stride, std::min(kCacheRows, nb - j), n, out + j,
         out_stride);
  }
}

void dot_pairs(const float* a, std::size_t a_stride, const float* b, std::size_t b_stride,
               std::size_t count, std::size_t n, float* out) noexcept {
  // With count 0 the dispatch returns early and the kernel is never called.
  if (count == 0) return;
  kernels().pairs(a, a_stride, b, b_stride, count, n, out);
}

void dot_rows_and_squares(const float* q, const float* rows, std::size_t stride, std::size_t count,
                          std::size_t n, float* dots, float* squares, bool far) noexcept {
  if (count == 0) return;
  kernels().rows_and_squares(q, rows, stride, count, n, dots, squares, far);
}

void dot_and_squares(const float* a, const float* b, std::size_t n, float* out3) noexcept {
  kernels().dot_and_squares(a, b, n, out3);
}

void clamped_norms(const float* rows, std::size_t stride, std::size_t count, std::size_t n,
                   float* out) noexcept {
  // Sums of squares come from dot_pairs with a == b, then each is rooted and floored in place, so
  // out is used as scratch.
  dot_pairs(rows, stride, rows, stride, count, n, out);
  for (std::size_t i = 0; i < count; ++i) out[i] = clamp_norm(out[i]);
}

float clamped_norm(const float* x, std::size_t n) noexcept {
  // A zero or NaN sum gives kNormFloor, so no division by this norm is by zero or NaN; a zero
  // vector normalises to all zeros.
  return clamp_norm(sum_of_squares(x, n));
}

void normalized_copy(const float* x, std::size_t n, float* out) noexcept {
  // The norm is taken before any element is written, which is what lets out equal x.
  const float norm = clamped_norm(x, n);
  for (std::size_t i = 0; i < n; ++i) out[i] = x[i] / norm;
}

}  // namespace pelrin::similarity
