// Times the vector kernels without the binding layer: the machine's
// single-core read bandwidth and multiply-add peak, the batch cosine over
// corpora in and beyond the caches, a block of dot products per kernel
// variant, and the similarity matrix and kNN graph on plain buffers. Prints
// one JSON object per line (GFLOP/s counts a multiply and an add per term).
// Threads follow PELRIN_NUM_THREADS.
//
// Single-thread rows are timed on the thread's own CPU clock as well as the
// wall clock: on a shared, loaded machine the CPU clock leaves out the time
// the thread spent waiting for a processor, which the wall clock cannot.
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/embeddings/matrix.h"
#include "core/platform/worker_pool.h"
#include "core/similarity/cosine.h"
#include "core/similarity/kernels.h"

namespace {

using namespace pelrin::similarity;

double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Times {
  double wall = 1e30;
  double cpu = 1e30;
};

template <class F>
Times best_times(int repeat, F&& f) {
  Times best;
  for (int r = 0; r < repeat; ++r) {
    const double c0 = cpu_now();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best.wall = std::min(
        best.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    best.cpu = std::min(best.cpu, cpu_now() - c0);
  }
  return best;
}

template <class F>
double best_seconds(int repeat, F&& f) {
  return best_times(repeat, f).wall;
}

std::vector<float> random_floats(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// A float buffer on 2 MB boundaries with huge pages advised, as NumPy
// allocates large arrays.
struct BigBuffer {
  explicit BigBuffer(std::size_t n) : size(n) {
    constexpr std::size_t kHuge = std::size_t{1} << 21;
    const std::size_t bytes = (n * sizeof(float) + kHuge - 1) / kHuge * kHuge;
    data = static_cast<float*>(std::aligned_alloc(kHuge, bytes));
    if (data == nullptr) std::abort();
    madvise(data, bytes, MADV_HUGEPAGE);
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (std::size_t i = 0; i < n; ++i) data[i] = u(rng);
  }
  ~BigBuffer() { std::free(data); }
  BigBuffer(const BigBuffer&) = delete;
  BigBuffer& operator=(const BigBuffer&) = delete;
  float* data;
  std::size_t size;
};

#if defined(__x86_64__)
// The read bandwidth of one core: a plain sum over the buffer with four
// independent 16-float chains (the adds are far from the limit).
__attribute__((target("avx512f"))) float stream_sum_avx512(const float* x, std::size_t n) {
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (std::size_t i = 0; i + 64 <= n; i += 64) {
    a0 = _mm512_add_ps(a0, _mm512_loadu_ps(x + i));
    a1 = _mm512_add_ps(a1, _mm512_loadu_ps(x + i + 16));
    a2 = _mm512_add_ps(a2, _mm512_loadu_ps(x + i + 32));
    a3 = _mm512_add_ps(a3, _mm512_loadu_ps(x + i + 48));
  }
  alignas(64) float s[16];
  _mm512_store_ps(s, _mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
  return s[0] + s[5] + s[10] + s[15];  // keeps the loop; the value is unused
}

__attribute__((target("avx2"))) float stream_sum_avx2(const float* x, std::size_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (std::size_t i = 0; i + 32 <= n; i += 32) {
    a0 = _mm256_add_ps(a0, _mm256_loadu_ps(x + i));
    a1 = _mm256_add_ps(a1, _mm256_loadu_ps(x + i + 8));
    a2 = _mm256_add_ps(a2, _mm256_loadu_ps(x + i + 16));
    a3 = _mm256_add_ps(a3, _mm256_loadu_ps(x + i + 24));
  }
  alignas(32) float s[8];
  _mm256_store_ps(s, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  return s[0] + s[3] + s[5] + s[7];  // keeps the loop; the value is unused
}

// Seven independent multiply chains and seven independent add chains: more
// operations in flight than the pipes' latency, so the loop runs at their
// throughput (the peak without fused multiply-adds).
#define PELRIN_PEAK_LOOP(V, MUL, ADD, SET, LANES)                                                \
  V m0 = SET(1.0f), m1 = SET(1.1f), m2 = SET(1.2f), m3 = SET(1.3f), m4 = SET(1.4f),              \
    m5 = SET(1.5f), m6 = SET(1.6f);                                                              \
  V a0 = SET(0.0f), a1 = SET(1.0f), a2 = SET(2.0f), a3 = SET(3.0f), a4 = SET(4.0f),              \
    a5 = SET(5.0f), a6 = SET(6.0f);                                                              \
  const V k = SET(0.99999994f), c = SET(1e-30f);                                                 \
  constexpr long kIters = 20000000;                                                              \
  const double c0 = cpu_now();                                                                   \
  for (long it = 0; it < kIters; ++it) {                                                         \
    m0 = MUL(m0, k);                                                                             \
    a0 = ADD(a0, c);                                                                             \
    m1 = MUL(m1, k);                                                                             \
    a1 = ADD(a1, c);                                                                             \
    m2 = MUL(m2, k);                                                                             \
    a2 = ADD(a2, c);                                                                             \
    m3 = MUL(m3, k);                                                                             \
    a3 = ADD(a3, c);                                                                             \
    m4 = MUL(m4, k);                                                                             \
    a4 = ADD(a4, c);                                                                             \
    m5 = MUL(m5, k);                                                                             \
    a5 = ADD(a5, c);                                                                             \
    m6 = MUL(m6, k);                                                                             \
    a6 = ADD(a6, c);                                                                             \
    __asm__ volatile("" : "+v"(m0), "+v"(m1), "+v"(m2), "+v"(m3), "+v"(m4), "+v"(m5), "+v"(m6)); \
    __asm__ volatile("" : "+v"(a0), "+v"(a1), "+v"(a2), "+v"(a3), "+v"(a4), "+v"(a5), "+v"(a6)); \
  }                                                                                              \
  return 14.0 * LANES * kIters / (cpu_now() - c0) / 1e9;

__attribute__((target("avx512f"))) double peak_avx512() {
  PELRIN_PEAK_LOOP(__m512, _mm512_mul_ps, _mm512_add_ps, _mm512_set1_ps, 16)
}
__attribute__((target("avx2"))) double peak_avx2() {
  PELRIN_PEAK_LOOP(__m256, _mm256_mul_ps, _mm256_add_ps, _mm256_set1_ps, 8)
}
#endif

}  // namespace

int main() {
  const bool one_thread = pelrin::platform::worker_count() == 1;
  double stream_gbs = 0.0;
#if defined(__x86_64__)
  // The machine: read bandwidth beyond the caches (512 MB) and the peak.
  {
    BigBuffer big(std::size_t{1} << 27);
    const bool wide = __builtin_cpu_supports("avx512f");
    volatile float sink = 0.0f;
    const Times t = best_times(7, [&] {
      sink = wide ? stream_sum_avx512(big.data, big.size) : stream_sum_avx2(big.data, big.size);
    });
    (void)sink;
    const double bytes = static_cast<double>(big.size) * sizeof(float);
    stream_gbs = bytes / t.cpu / 1e9;
    std::printf(
        "{\"case\": \"read bandwidth, streaming sum of 512 MB\", \"gbs_cpu\": %.1f, \"gbs_wall\": "
        "%.1f}\n",
        stream_gbs, bytes / t.wall / 1e9);
    const double peak = wide ? peak_avx512() : peak_avx2();
    std::printf("{\"case\": \"peak, independent multiplies and adds\", \"gflops\": %.1f}\n", peak);
  }
#endif
  // The batch cosine of one query against corpora in and beyond the caches.
  for (std::size_t n : {1000u, 10000u, 100000u}) {
    for (std::size_t d : {384u, 768u, 1536u}) {
      BigBuffer corpus(n * d);
      const VectorList rows = VectorList::view(corpus.data, n, d);
      const std::vector<float> q(corpus.data + (n / 3) * d, corpus.data + (n / 3 + 1) * d);
      const int repeat = n >= 100000 ? 7 : n >= 10000 ? 40 : 400;
      const Times t = best_times(repeat, [&] { (void)batch_cosine_similarity_impl(q, rows); });
      const double bytes = static_cast<double>(n * d) * sizeof(float);
      const double gbs = bytes / (one_thread ? t.cpu : t.wall) / 1e9;
      std::printf(
          "{\"case\": \"batch_cosine_similarity_impl %zux%zu\", \"us\": %.1f, \"gbs\": %.1f, "
          "\"of_stream\": %.2f, \"clock\": \"%s\"}\n",
          n, d, (one_thread ? t.cpu : t.wall) * 1e6, gbs, stream_gbs > 0 ? gbs / stream_gbs : 0.0,
          one_thread ? "cpu" : "wall");
    }
  }
  // The tile: 64 rows against 1024 rows of 384 floats.
  {
    const std::size_t n = 384, na = 64, nb = 1024;
    const auto a = random_floats(na * n, 1);
    const auto b = random_floats(nb * n, 2);
    std::vector<float> out(na * nb);
    const KernelVariant keep = active_kernel_variant();
    for (KernelVariant v : {KernelVariant::kScalar, KernelVariant::kSse2, KernelVariant::kAvx2,
                            KernelVariant::kAvx512}) {
      if (!force_kernel_variant(v)) continue;
      const Times t =
          best_times(9, [&] { dot_tile(a.data(), n, na, b.data(), n, nb, n, out.data(), nb); });
      std::printf("{\"case\": \"dot_tile %zux%zux%zu\", \"variant\": \"%s\", \"gflops\": %.1f}\n",
                  na, nb, n, kernel_variant_name(v),
                  2.0 * na * nb * n / (one_thread ? t.cpu : t.wall) / 1e9);
    }
    force_kernel_variant(keep);
  }
  // The whole core functions on plain buffers.
  {
    const std::size_t nq = 1000, nc = 10000, d = 384, ne = 5000;
    const auto q = random_floats(nq * d, 3);
    const auto c = random_floats(nc * d, 4);
    const auto e = random_floats(ne * d, 5);
    const VectorList queries = VectorList::view(q.data(), nq, d);
    const VectorList corpus = VectorList::view(c.data(), nc, d);
    const VectorList emb = VectorList::view(e.data(), ne, d);
    const Times sm = best_times(3, [&] { (void)similarity_matrix_impl(queries, corpus, true); });
    const double sms = one_thread ? sm.cpu : sm.wall;
    std::printf(
        "{\"case\": \"similarity_matrix_impl %zux%zux%zu\", \"ms\": %.1f, \"gflops\": %.1f}\n", nq,
        nc, d, sms * 1e3, 2.0 * nq * nc * d / sms / 1e9);
    const Times kn = best_times(3, [&] { (void)pelrin::embeddings::knn_graph(emb, 5); });
    const double kns = one_thread ? kn.cpu : kn.wall;
    std::printf("{\"case\": \"knn_graph core %zux%zu k=5\", \"ms\": %.1f, \"gflops\": %.1f}\n", ne,
                d, kns * 1e3, 2.0 * ne * ne * d / kns / 1e9);
  }
  return 0;
}
