// Signature text: the six-decimal writer against the general formatter, and
// the key order of the canonical text.
#include "core/hashing/signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace pelrin::hashing {
namespace {

std::string formatter_fixed6(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  return std::string(buf, r.ptr);
}

std::string fixed6(double v) {
  std::string out;
  write_fixed6(v, out);
  return out;
}

TEST(Fixed6, EqualsTheGeneralFormatter) {
  std::vector<double> values = {0.0,
                                -0.0,
                                1.5,
                                0.1234565,  // near a tie, decided by the binary value
                                0.0000005,
                                -0.0000005,
                                0.0000015,
                                0.0000025,
                                2.5e-7,
                                -1e-300,
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(),
                                -std::numeric_limits<double>::max(),
                                18446744073709.551615,
                                18446744073709.5,
                                18446744073710.0,
                                9007199254740993.0,
                                1e19,
                                std::ldexp(1.0, 63),
                                std::ldexp(1.0, 64),
                                std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()};
  // Exact ties k/2 * 1e-6 that a binary fraction can hold (multiples of 2^-k).
  for (int k = 1; k <= 30; ++k) {
    values.push_back(std::ldexp(1.0, -k));
    values.push_back(std::ldexp(3.0, -k) + 7.0);
    values.push_back(-std::ldexp(5.0, -k));
  }
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t bits = rng();
    values.push_back(std::bit_cast<double>(bits));  // every exponent
    // Short decimals, as arguments usually are.
    values.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 20000001) - 10000000) /
                     std::pow(10.0, static_cast<double>(rng() % 10)));
    values.push_back(std::uniform_real_distribution<double>(-1e15, 1e15)(rng));
  }
  for (const double v : values) ASSERT_EQ(fixed6(v), formatter_fixed6(v)) << std::hexfloat << v;
}

std::string written(const ArgValue& v) {
  std::string out;
  write_value(v, out);
  return out;
}

TEST(WriteValue, QuotesEveryLengthWithAQuoteAnywhere) {
  // Lengths around the word and block sizes of the copy, with no quote, a
  // quote at each position, and quotes at both ends; bytes after the end are
  // never read or written (the text is a heap copy of exactly its length).
  for (std::size_t n = 0; n <= 70; ++n) {
    for (std::size_t q = 0; q <= n + 1; ++q) {
      std::string text(n, 'x');
      for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
      if (q < n) text[q] = '"';
      if (q == n + 1 && n >= 2) text.front() = text.back() = '"';
      std::string want = "\"";
      for (const char c : text) want += c == '"' ? std::string("\\\"") : std::string(1, c);
      want += '"';
      const std::unique_ptr<char[]> exact(new char[n + 1]);
      std::memcpy(exact.get(), text.data(), n);
      ASSERT_EQ(written(ArgValue::str(std::string_view(exact.get(), n))), want) << n << " " << q;
    }
  }
}

TEST(WriteValue, IntegersAtEveryDigitCount) {
  std::vector<std::int64_t> values = {std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max(), 0, -1};
  for (std::int64_t p = 1;; p *= 10) {  // every power of ten up to 10^18
    for (const std::int64_t v : {p - 1, p, p + 1}) {
      values.push_back(v);
      values.push_back(-v);
    }
    if (p > std::numeric_limits<std::int64_t>::max() / 10) break;
  }
  for (const std::int64_t v : values) {
    EXPECT_EQ(written(ArgValue::integer_value(v)), std::to_string(v));
  }
}

TEST(SerializeDictStable, SortsByKeyBytesAtAnySize) {
  // Prefixes first, bytes unsigned (UTF-8 after ASCII), whatever the count.
  for (std::size_t n : {1u, 2u, 6u, 16u, 17u, 40u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) {
      keys.push_back(std::string(1 + i % 3, static_cast<char>('a' + (i * 7) % 26)) +
                     (i % 5 == 0 ? "\xc3\xa9" : "") + std::to_string(i));
    }
    std::vector<Argument> args;
    for (std::size_t i = 0; i < n; ++i) {
      args.push_back({keys[i], ArgValue::integer_value(static_cast<std::int64_t>(i))});
    }
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());  // std::string compares bytes unsigned
    std::string want;
    for (const std::string& k : sorted) {
      if (!want.empty()) want += ',';
      const auto at = std::find(keys.begin(), keys.end(), k) - keys.begin();
      want += k + "=" + std::to_string(at);
    }
    std::mt19937 rng(static_cast<unsigned>(n));
    std::shuffle(args.begin(), args.end(), rng);
    EXPECT_EQ(serialize_dict_stable(args), want) << n;
  }
}

TEST(SerializeDictStable, EveryOrderOfEightKeysGivesOneText) {
  // Every permutation of up to eight keys, including keys that share their
  // first eight bytes or differ only past them, and prefixes of each other.
  const std::vector<std::vector<std::string>> key_sets = {
      {"path", "offset", "limit", "encoding", "follow", "ratio", "b", "a"},
      {"abcdefgh1", "abcdefgh0", "abcdefgh", "abcdefg", "abcdefgi", "x",
       "\xff\xff\xff\xff\xff\xff\xff\xff", "\xff\xff\xff\xff\xff\xff\xff\xfe"},
      {"", "a", "aa", "aaa", "aaaa", "aaaaa", "aaaaaaaa", "aaaaaaaaa"},
  };
  for (const auto& keys : key_sets) {
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    std::string want;
    for (const std::string& k : sorted) want += (want.empty() ? "" : ",") + k + "=null";
    do {
      std::vector<Argument> args;
      for (std::size_t i : order) args.push_back({keys[i], ArgValue::null()});
      ASSERT_EQ(serialize_dict_stable(args), want);
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

}  // namespace
}  // namespace pelrin::hashing
