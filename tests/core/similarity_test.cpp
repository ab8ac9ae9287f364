// The vector kernels: the eight-lane summation order, the norm floor, and
// every SIMD variant bit-identical to the portable one.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/embeddings/quantized.h"
#include "core/similarity/cosine.h"
#include "core/similarity/kernels.h"
#include "core/similarity/vector_list.h"

namespace pelrin::similarity {
namespace {

// The summation written out term by term, as slowly and plainly as possible.
float reference_dot(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> lanes(8, 0.0f);
  const std::size_t whole = a.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; ++i) {
    const float term = a[i] * b[i];
    lanes[i % 8] = lanes[i % 8] + term;
  }
  const float left = ((lanes[0] + lanes[1]) + lanes[2]) + lanes[3];
  const float right = ((lanes[4] + lanes[5]) + lanes[6]) + lanes[7];
  float total = left + right;
  for (std::size_t i = whole; i < a.size(); ++i) {
    const float term = a[i] * b[i];
    total = total + term;
  }
  return total;
}

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

std::vector<float> random_vector(std::mt19937& rng, std::size_t n) {
  // Mixed magnitudes make rounding depend on the order of the additions.
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-12, 12);
  std::vector<float> v(n);
  for (float& x : v) x = std::ldexp(mantissa(rng), exponent(rng));
  return v;
}

class EachVariant : public ::testing::TestWithParam<KernelVariant> {
 protected:
  void SetUp() override {
    if (!force_kernel_variant(GetParam())) GTEST_SKIP() << "processor lacks this variant";
    ASSERT_EQ(active_kernel_variant(), GetParam());
  }
  void TearDown() override { force_kernel_variant(default_variant_); }

 private:
  KernelVariant default_variant_ = active_kernel_variant();
};

TEST_P(EachVariant, DotEqualsTheReferenceBitForBit) {
  std::mt19937 rng(7);
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 100u, 1536u}) {
    for (int trial = 0; trial < 20; ++trial) {
      const auto a = random_vector(rng, n);
      const auto b = random_vector(rng, n);
      EXPECT_EQ(bits(dot(a.data(), b.data(), n)), bits(reference_dot(a, b))) << "n=" << n;
      EXPECT_EQ(bits(sum_of_squares(a.data(), n)), bits(reference_dot(a, a))) << "n=" << n;
    }
  }
}

TEST_P(EachVariant, TileEqualsSingleDotsForEveryShape) {
  std::mt19937 rng(11);
  // Shapes cover full tiles and every edge: odd row counts, single columns,
  // column counts that are not a multiple of the pair width.
  for (std::size_t n : {5u, 8u, 17u, 64u}) {
    for (std::size_t na : {1u, 2u, 3u, 5u}) {
      for (std::size_t nb : {1u, 2u, 3u, 7u, 8u, 9u, 17u}) {
        // Rows one float longer than n, starting one float in: unaligned,
        // strided access.
        const std::size_t stride = n + 1;
        const auto a = random_vector(rng, na * stride + 1);
        const auto b = random_vector(rng, nb * stride + 1);
        std::vector<float> out(na * (nb + 2), -7.0f);
        dot_tile(a.data() + 1, stride, na, b.data() + 1, stride, nb, n, out.data(), nb + 2);
        for (std::size_t i = 0; i < na; ++i) {
          const std::vector<float> ai(a.data() + 1 + i * stride, a.data() + 1 + i * stride + n);
          for (std::size_t j = 0; j < nb; ++j) {
            const std::vector<float> bj(b.data() + 1 + j * stride, b.data() + 1 + j * stride + n);
            EXPECT_EQ(bits(out[i * (nb + 2) + j]), bits(reference_dot(ai, bj)))
                << "n=" << n << " na=" << na << " nb=" << nb << " i=" << i << " j=" << j;
          }
          // The padding columns are left alone.
          EXPECT_EQ(out[i * (nb + 2) + nb], -7.0f);
          EXPECT_EQ(out[i * (nb + 2) + nb + 1], -7.0f);
        }
      }
    }
  }
}

TEST_P(EachVariant, PairsRowsAndNormsEqualTheReference) {
  std::mt19937 rng(13);
  // Lengths with no block of eight, one, an even and an odd number of them,
  // with and without tail terms.
  for (std::size_t n : {0u, 3u, 8u, 9u, 16u, 17u, 40u}) {
    for (std::size_t count : {1u, 4u, 7u, 8u, 9u, 17u}) {
      const std::size_t stride = n + 3;
      const auto a = random_vector(rng, count * stride);
      const auto b = random_vector(rng, count * stride);
      std::vector<float> dots(count);
      std::vector<float> norms(count);
      std::vector<float> row_dots(count);
      std::vector<float> squares(count);
      dot_pairs(a.data(), stride, b.data(), stride, count, n, dots.data());
      clamped_norms(a.data(), stride, count, n, norms.data());
      dot_rows_and_squares(b.data(), a.data(), stride, count, n, row_dots.data(), squares.data());
      const std::vector<float> q(b.data(), b.data() + n);
      for (std::size_t i = 0; i < count; ++i) {
        const std::vector<float> ai(a.data() + i * stride, a.data() + i * stride + n);
        const std::vector<float> bi(b.data() + i * stride, b.data() + i * stride + n);
        EXPECT_EQ(bits(dots[i]), bits(reference_dot(ai, bi))) << "n=" << n << " i=" << i;
        EXPECT_EQ(bits(row_dots[i]), bits(reference_dot(q, ai))) << "n=" << n << " i=" << i;
        EXPECT_EQ(bits(squares[i]), bits(reference_dot(ai, ai))) << "n=" << n << " i=" << i;
        const float root = std::sqrt(reference_dot(ai, ai));
        EXPECT_EQ(bits(norms[i]), bits(root > kNormFloor ? root : kNormFloor));
        float three[3];
        dot_and_squares(ai.data(), bi.data(), n, three);
        EXPECT_EQ(bits(three[0]), bits(reference_dot(ai, bi))) << "n=" << n << " i=" << i;
        EXPECT_EQ(bits(three[1]), bits(reference_dot(ai, ai))) << "n=" << n << " i=" << i;
        EXPECT_EQ(bits(three[2]), bits(reference_dot(bi, bi))) << "n=" << n << " i=" << i;
      }
    }
  }
}

TEST_P(EachVariant, SpecialValuesPropagateAsInTheReference) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::vector<float>> cases = {
      {inf, 1, 2, 3, 4, 5, 6, 7, 8},
      {inf, -inf, 0, 0, 0, 0, 0, 0},
      {nan, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {3.0e38f, 3.0e38f, 1, 1, 1, 1, 1, 1},
      {1e-30f, -0.0f, 0, 0, 0, 0, 0, 0, 1e-30f},
  };
  for (const auto& a : cases) {
    const std::vector<float> ones(a.size(), 1.0f);
    const float got = dot(a.data(), ones.data(), a.size());
    const float want = reference_dot(a, ones);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(bits(got), bits(want));
    }
  }
}

// Random shapes, strides and offsets: every batch entry point of the
// variant equals the scalar variant bit for bit, including row counts that
// leave one to three rows after the blocks of four and rows long enough
// that the batch kernels' requests for memory ahead run past the last row.
TEST_P(EachVariant, BatchKernelsMatchScalarOnRandomShapes) {
  std::mt19937 rng(29);
  std::uniform_int_distribution<std::size_t> dim(0, 300);
  std::uniform_int_distribution<std::size_t> rows(1, 40);
  std::uniform_int_distribution<std::size_t> pad(0, 9);
  struct Out {
    std::vector<float> dots, squares, pairs, tile, rows;
  };
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t n = trial == 0 ? 2500 : dim(rng);
    const std::size_t count = rows(rng);
    const std::size_t na = 1 + count % 13;  // eight or more rows take the packed tile
    const std::size_t stride = n + pad(rng);
    const std::size_t offset = pad(rng);
    const auto buf = random_vector(rng, offset + count * stride);
    const auto qbuf = random_vector(rng, offset + na * stride);
    const float* x = buf.data() + offset;
    const float* q = qbuf.data() + offset;
    auto run = [&] {
      Out o{std::vector<float>(count), std::vector<float>(count), std::vector<float>(count),
            std::vector<float>(na * count), std::vector<float>(count)};
      // Odd trials take the walk that requests the rows further ahead.
      dot_rows_and_squares(q, x, stride, count, n, o.dots.data(), o.squares.data(), trial % 2 == 1);
      dot_pairs(x, stride, x, stride, count, n, o.pairs.data());
      dot_tile(q, stride, na, x, stride, count, n, o.tile.data(), count);
      dot_rows(q, x, stride, count, n, o.rows.data());
      return o;
    };
    const Out got = run();
    const KernelVariant variant = active_kernel_variant();
    ASSERT_TRUE(force_kernel_variant(KernelVariant::kScalar));
    const Out want = run();
    ASSERT_TRUE(force_kernel_variant(variant));
    auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (bits(a[i]) != bits(b[i])) return false;
      }
      return true;
    };
    const std::string shape = "n=" + std::to_string(n) + " count=" + std::to_string(count) +
                              " stride=" + std::to_string(stride);
    EXPECT_TRUE(same(got.dots, want.dots)) << shape;
    EXPECT_TRUE(same(got.squares, want.squares)) << shape;
    EXPECT_TRUE(same(got.pairs, want.pairs)) << shape;
    EXPECT_TRUE(same(got.tile, want.tile)) << shape;
    EXPECT_TRUE(same(got.rows, want.rows)) << shape;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, EachVariant,
                         ::testing::Values(KernelVariant::kScalar, KernelVariant::kSse2,
                                           KernelVariant::kAvx2, KernelVariant::kAvx512),
                         [](const auto& param_info) {
                           return std::string(kernel_variant_name(param_info.param));
                         });

// Hand-made sums whose value depends on the grouping: each one would come out
// differently under a left-to-right sum or with the tail folded into a lane.
TEST(EightLaneSum, FixedGroupingAndTailOrder) {
  struct Case {
    std::vector<float> terms;
    float expected;
  };
  const std::vector<Case> cases = {
      // Lanes 0..3 combine left to right: (1 + 1e8) - 1e8 loses the 1.
      {{1, 1e8f, -1e8f, 0, 0, 0, 0, 0}, 0.0f},
      // The two group totals are added last: 1e8 + (-1e8) before the tail.
      {{1e8f, 0, 0, 0, -1e8f, 0, 0, 0, 1}, 1.0f},
      // Lane j sums elements j, j + 8, ...: 1e8 + 1 + 1 stays 1e8 in lane 0.
      {{1e8f, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, -1e8f}, 0.0f},
      // Tail terms one at a time: ((1e8 + 4) + 4) rounds twice, to 1e8.
      {{1e8f, 0, 0, 0, 0, 0, 0, 0, 4, 4, -1e8f}, 0.0f},
  };
  for (const auto& c : cases) {
    const std::vector<float> ones(c.terms.size(), 1.0f);
    EXPECT_EQ(dot(c.terms.data(), ones.data(), c.terms.size()), c.expected);
    EXPECT_EQ(reference_dot(c.terms, ones), c.expected);
  }
}

TEST(ClampedNorm, FloorAndNaN) {
  EXPECT_EQ(bits(kNormFloor), 0x3089705Fu);
  EXPECT_EQ(kNormFloor, static_cast<float>(1e-9));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> zero(5, 0.0f);
  const std::vector<float> tiny = {1e-10f, 0.0f};
  const std::vector<float> with_nan = {nan, 1.0f};
  const std::vector<float> three_four = {3.0f, 4.0f};
  EXPECT_EQ(clamped_norm(zero.data(), zero.size()), kNormFloor);
  EXPECT_EQ(clamped_norm(nullptr, 0), kNormFloor);
  EXPECT_EQ(clamped_norm(tiny.data(), tiny.size()), kNormFloor);
  EXPECT_EQ(clamped_norm(with_nan.data(), with_nan.size()), kNormFloor);
  EXPECT_EQ(clamped_norm(three_four.data(), three_four.size()), 5.0f);

  std::vector<float> out(2);
  normalized_copy(three_four.data(), 2, out.data());
  EXPECT_EQ(out[0], 3.0f / 5.0f);
  EXPECT_EQ(out[1], 4.0f / 5.0f);
  normalized_copy(zero.data(), 2, out.data());
  EXPECT_EQ(out[0], 0.0f);
}

// Rows survive the owned buffer's growth from ordinary memory to the
// huge-page form (freed as it was allocated, which the address sanitizer
// checks) and back down by pop_row.
TEST(VectorList, RowsSurviveGrowthPastTheHugePageSize) {
  VectorList list;
  const std::size_t cols = 1000;
  const std::size_t rows = detail::kHugePageMinBytes / sizeof(float) / cols + 3;
  for (std::size_t i = 0; i < rows; ++i) {
    float* row = list.append_row(cols);
    for (std::size_t j = 0; j < cols; ++j) row[j] = static_cast<float>(i * cols + j);
  }
  list.pop_row();
  ASSERT_EQ(list.size(), rows - 1);
  for (std::size_t i = 0; i < list.size(); ++i) {
    ASSERT_EQ(list.row_size(i), cols);
    EXPECT_EQ(list[i][0], static_cast<float>(i * cols));
    EXPECT_EQ(list[i][cols - 1], static_cast<float>(i * cols + cols - 1));
  }
  const std::vector<float> last(list[rows - 2].begin(), list[rows - 2].end());
  list.append_row(last);
  EXPECT_EQ(list[rows - 1][7], last[7]);
}

// The integer code sums: every instruction-set form and the dispatched one
// equal an exact 64-bit sum, across the 32- and 64-code steps and the blocks
// that keep the 32-bit lanes from overflowing.
TEST(CodeSums, EveryFormIsExact) {
  using embeddings::CodeVariant;
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> code(-128, 127);
  for (std::size_t n :
       {0u, 1u, 7u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 127u, 128u, 65536u + 37u, 200000u}) {
    std::vector<std::int8_t> a(n);
    std::vector<std::int8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Long runs at the extremes: the largest 16-bit products, and (127 with
      // -128) the largest unsigned-by-signed ones of the VNNI forms.
      a[i] = static_cast<std::int8_t>(n > 1000 ? (n > 100000 ? 127 : -128) : code(rng));
      b[i] = static_cast<std::int8_t>(n > 1000 ? (i % 3 == 0 ? 127 : -128) : code(rng));
    }
    std::int64_t want_p = 0;
    std::int64_t want_q = 0;
    std::int64_t sum_a = 0;
    for (std::size_t i = 0; i < n; ++i) {
      want_p += std::int64_t{a[i]} * b[i];
      want_q += std::int64_t{b[i]} * b[i];
      sum_a += a[i];
    }
    std::int64_t p = -1;
    std::int64_t q = -1;
    embeddings::code_dot_and_square(a.data(), b.data(), n, p, q);
    EXPECT_EQ(p, want_p) << n;
    EXPECT_EQ(q, want_q) << n;
    for (CodeVariant v : {CodeVariant::kPortable, CodeVariant::kAvx2, CodeVariant::kAvx512,
                          CodeVariant::kAvxVnni, CodeVariant::kAvx512Vnni}) {
      if (!embeddings::code_variant_supported(v)) continue;
      p = q = -1;
      embeddings::code_dot_and_square_with(v, a.data(), b.data(), n, p, q);
      EXPECT_EQ(p, want_p) << n << " variant " << static_cast<int>(v);
      EXPECT_EQ(q, want_q) << n << " variant " << static_cast<int>(v);
      EXPECT_EQ(embeddings::code_dot_with(v, a.data(), b.data(), n, sum_a), want_p)
          << n << " variant " << static_cast<int>(v);
    }
    EXPECT_EQ(embeddings::code_dot(a.data(), b.data(), n), want_p) << n;
  }
}

// The quantizer's vector form gives the portable codes and scale: random
// values, halves that round away from zero, values past the clamp, NaN,
// infinities and signed zeros, at lengths around the 8- and 32-value steps.
TEST(Quantizer, VectorFormEqualsPortable) {
  using embeddings::CodeVariant;
  if (!embeddings::code_variant_supported(CodeVariant::kAvx2)) GTEST_SKIP() << "no AVX2";
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> specials = {0.5f,  -0.5f, 1.5f,  -2.5f,   126.5f, -127.5f, nan,
                                       inf,   -inf,  0.0f,  -0.0f,   1e-30f, 3e38f,   -3e38f,
                                       2.49f, 7e6f,  -1e7f, 0.4999f, 1.0f,   -1.0f};
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  std::uniform_int_distribution<std::size_t> pick(0, specials.size() - 1);
  for (std::size_t n : {1u, 7u, 8u, 9u, 31u, 32u, 33u, 64u, 100u, 768u}) {
    for (int round = 0; round < 40; ++round) {
      std::vector<float> v(n);
      for (float& x : v) {
        x = u(rng);
        if (round % 4 == 1) x = specials[pick(rng)];
        if (round % 4 == 2) x = std::round(x * 2.0f) / 2.0f * 40.0f;  // exact halves after scaling
        if (round % 4 == 3) x = round % 8 == 3 ? nan : x * 1e-12f;
      }
      float want_scale = 0.0f;
      float got_scale = 0.0f;
      std::vector<std::int8_t> want;
      std::vector<std::int8_t> got;
      embeddings::quantize_slice_with(CodeVariant::kPortable, v, want_scale, want);
      embeddings::quantize_slice_with(CodeVariant::kAvx2, v, got_scale, got);
      EXPECT_EQ(bits(got_scale), bits(want_scale)) << "n=" << n << " round=" << round;
      EXPECT_EQ(got, want) << "n=" << n << " round=" << round;
    }
  }
}

// Records what a streamed batch hands over, checking the sink's contract
// as it goes: start_taking once, before any take; takes in order, each
// entry once; stops after `stop_after` takes when set.
class RecordingSink final : public ScoreSink {
 public:
  explicit RecordingSink(std::size_t stop_after = SIZE_MAX) : stop_after_(stop_after) {}
  void start_taking() override {
    EXPECT_FALSE(started);
    started = true;
  }
  bool take(std::size_t begin, const float* scores, std::size_t count) override {
    EXPECT_TRUE(started);
    EXPECT_EQ(begin, values.size());
    EXPECT_GT(count, 0u);
    values.insert(values.end(), scores, scores + count);
    return ++takes < stop_after_;
  }
  bool started = false;
  std::size_t takes = 0;
  std::vector<float> values;

 private:
  std::size_t stop_after_;
};

// Row counts below, at and above the pool's thresholds, not multiples of the
// kernel's runs of rows; take costs from none (the caller computes nearly
// everything) to huge (it takes from the start).
TEST(StreamedBatch, CosinesEqualTheReturnedOnesBitForBit) {
  std::mt19937 rng(7);
  for (const std::size_t d : {17u, 384u}) {
    for (const std::size_t rows : {1u, 31u, 101u, 3000u, 12345u}) {
      VectorList corpus;
      for (std::size_t i = 0; i < rows; ++i) corpus.append_row(random_vector(rng, d));
      const std::vector<float> query = random_vector(rng, d);
      const auto want = batch_cosine_similarity_impl(query, corpus);
      ASSERT_TRUE(want.ok());
      for (const double take_ns : {0.0, 8.0, 1e9}) {
        RecordingSink sink;
        const auto r = batch_cosine_similarity_to(query, corpus, sink, take_ns);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(*r);
        ASSERT_EQ(sink.values.size(), rows);
        for (std::size_t i = 0; i < rows; ++i) {
          ASSERT_EQ(bits(sink.values[i]), bits((*want)[i])) << d << " " << rows << " " << i;
        }
      }
    }
  }
}

TEST(StreamedBatch, ErrorsTakeNothingAndAStopEndsTheTakes) {
  std::mt19937 rng(8);
  VectorList corpus;
  for (std::size_t i = 0; i < 5000; ++i) corpus.append_row(random_vector(rng, i == 4321 ? 15 : 16));
  const std::vector<float> query = random_vector(rng, 16);
  RecordingSink failed;
  const auto r = batch_cosine_similarity_to(query, corpus, failed, 8.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Dimension mismatch: query has 16 dims, corpus[4321] has 15 dims");
  EXPECT_FALSE(failed.started);

  RecordingSink empty;
  const auto none = batch_cosine_similarity_to(query, VectorList{}, empty, 8.0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(empty.started);
  EXPECT_TRUE(empty.values.empty());

  VectorList good;
  for (std::size_t i = 0; i < 20000; ++i) good.append_row(random_vector(rng, 16));
  RecordingSink stopping(2);
  const auto stopped = batch_cosine_similarity_to(query, good, stopping, 8.0);
  ASSERT_TRUE(stopped.ok());
  EXPECT_FALSE(*stopped);
  EXPECT_EQ(stopping.takes, 2u);
  EXPECT_LT(stopping.values.size(), good.size());
}

// A batch keeps each entry's sum of squared codes and later batches compute
// only the dot products: the scores stay the same bits, and a copy whose
// codes then change does not inherit the kept sum.
TEST(QuantizedBatch, KeptSquaresGiveTheSameScores) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> code(-128, 127);
  // Lengths around the 64- and 256-code steps of the dot-only forms.
  for (const std::size_t dim : {1u, 31u, 64u, 255u, 257u, 768u}) {
    std::vector<embeddings::QuantizedEmbedding> corpus(300);
    for (auto& e : corpus) {
      e.data.resize(dim);
      for (auto& c : e.data) c = static_cast<std::int8_t>(code(rng));
    }
    std::vector<const embeddings::QuantizedEmbedding*> items;
    for (const auto& e : corpus) items.push_back(&e);
    const embeddings::QuantizedEmbedding& query = corpus[7];
    std::vector<float> want(corpus.size());
    for (std::size_t i = 0; i < corpus.size(); ++i) {
      want[i] = *embeddings::quantized_cosine_similarity(query, corpus[i]);
    }
    for (int round = 0; round < 2; ++round) {
      const std::vector<float> got = embeddings::batch_quantized_cosine_similarity(query, items);
      for (std::size_t i = 0; i < corpus.size(); ++i) {
        ASSERT_EQ(bits(got[i]), bits(want[i])) << dim << " " << round << " " << i;
        ASSERT_GE(corpus[i].code_square.get(), 0);
      }
    }
    embeddings::QuantizedEmbedding copy = corpus[3];
    EXPECT_EQ(copy.code_square.get(), -1);
    for (auto& c : copy.data) c = static_cast<std::int8_t>(c / 2);
    items[3] = &copy;
    const float fresh = *embeddings::quantized_cosine_similarity(query, copy);
    EXPECT_EQ(bits(embeddings::batch_quantized_cosine_similarity(query, items)[3]), bits(fresh));
  }
}

TEST(StreamedBatch, QuantizedScoresEqualTheReturnedOnes) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> code(-128, 127);
  for (const std::size_t entries : {0u, 1u, 150u, 5000u}) {
    std::vector<embeddings::QuantizedEmbedding> corpus(entries);
    for (std::size_t i = 0; i < entries; ++i) {
      // Every 97th entry has another length and scores 0.
      corpus[i].data.resize(i % 97 == 5 ? 767 : 768);
      for (auto& c : corpus[i].data) c = static_cast<std::int8_t>(code(rng));
    }
    embeddings::QuantizedEmbedding query;
    query.data.resize(768);
    for (auto& c : query.data) c = static_cast<std::int8_t>(code(rng));
    std::vector<const embeddings::QuantizedEmbedding*> items;
    for (const auto& e : corpus) items.push_back(&e);
    const std::vector<float> want = embeddings::batch_quantized_cosine_similarity(query, items);
    for (const double take_ns : {0.0, 8.0, 1e9}) {
      RecordingSink sink;
      EXPECT_TRUE(embeddings::batch_quantized_cosine_similarity_to(query, items, sink, take_ns));
      EXPECT_TRUE(sink.started);
      ASSERT_EQ(sink.values.size(), entries);
      for (std::size_t i = 0; i < entries; ++i) ASSERT_EQ(bits(sink.values[i]), bits(want[i])) << i;
    }
  }
}

}  // namespace
}  // namespace pelrin::similarity
