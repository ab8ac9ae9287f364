// Tool-call signatures: canonical argument text and its XXH3-128 hash.
#include "core/hashing/signature.h"

// Compiled in from the library's own header: one hash of about a hundred
// bytes per signature, where the call itself shows.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base/panic.h"
#include "core/base/utf8.h"

namespace pelrin::hashing {
namespace {

#if !defined(__SSE2__)
constexpr char kHexDigits[] = "0123456789abcdef";

// The two lowercase hex digits of each byte value.
constexpr std::array<char, 512> kHexPairs = [] {
  std::array<char, 512> t{};
  for (std::size_t b = 0; b < 256; ++b) {
    t[2 * b] = kHexDigits[b >> 4];
    t[2 * b + 1] = kHexDigits[b & 0xF];
  }
  return t;
}();
#endif

__extension__ using U128 = unsigned __int128;

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Byte order of keys: unsigned bytes, a prefix first (string_view's order,
// written out so that the short keys of a call compare without a library
// call).
inline bool key_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

template <class T>
inline T byte_swap_if_little(T v) {
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(T) == 8) return __builtin_bswap64(v);
    if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
  }
  return v;
}

// Copies n bytes; short copies (keys, most values) without a library call.
inline char* copy_bytes(char* dst, const char* src, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    std::memcpy(dst, src, n);
  }
  return dst + n;
}

// The most bytes write_value can produce for `value`.
std::size_t written_bound(const ArgValue& value) {
  switch (value.kind) {
    case ValueKind::kStr:
      return 2 + 2 * value.text.size();
    case ValueKind::kRepr:
      return value.text.size();
    case ValueKind::kFloat:  // below 10^13 the exact path writes at most 21 bytes
      return std::fabs(value.number) < 1e13 ? 24 : kMaxFixed6Bytes;
    default:
      return 24;  // an int64, true/false, null
  }
}

// The decimal digits of v, two at a time from the end; the length from
// comparisons (ints in calls are mostly short: counts, offsets, limits).
inline char* write_unsigned(std::uint64_t v, char* p) {
  if (v < 100) {
    if (v >= 10) {
      std::memcpy(p, kDigitPairs + 2 * v, 2);
      return p + 2;
    }
    *p = static_cast<char>('0' + v);
    return p + 1;
  }
  std::size_t n = 3;
  for (std::uint64_t limit = 1000; n < 20 && v >= limit; limit *= 10) ++n;
  char* end = p + n;
  char* q = end;
  while (v >= 100) {
    q -= 2;
    std::memcpy(q, kDigitPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) {
    std::memcpy(q - 2, kDigitPairs + 2 * v, 2);
  } else {
    q[-1] = static_cast<char>('0' + v);
  }
  return end;
}

char* write_int(std::int64_t v, char* p) {
  auto magnitude = static_cast<std::uint64_t>(v);
  if (v < 0) {
    *p++ = '-';
    magnitude = 0 - magnitude;  // also right for the most negative value
  }
  return write_unsigned(magnitude, p);
}

// True when one of the eight bytes of `w` is '"'.
inline bool has_quote(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  const std::uint64_t x = w ^ (kOnes * '"');
  return ((x - kOnes) & ~x & (kOnes << 7)) != 0;
}

// Writes s with each '"' preceded by '\\', from byte `from` on.
inline char* write_escaped_tail(std::string_view s, std::size_t from, char* p) {
  for (std::size_t i = from; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') *p++ = '\\';
    *p++ = c;
  }
  return p;
}

char* write_quoted(std::string_view s, char* p) {
  *p++ = '"';
  // Only '"' is escaped; backslashes stay as they are, so the form is not
  // meant to be read back, only compared. A text without a quote is copied
  // whole: up to sixteen bytes as two overlapping words, longer ones sixteen
  // bytes at a time with the last block overlapping; the first quote found
  // hands the rest to the byte loop.
  const char* src = s.data();
  const std::size_t n = s.size();
  if (n >= 8 && n <= 16) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    if (!has_quote(a) && !has_quote(b)) {
      std::memcpy(p, &a, 8);
      std::memcpy(p + n - 8, &b, 8);
      p += n;
      *p++ = '"';
      return p;
    }
  } else if (n >= 4 && n < 8) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    const std::uint64_t both = (std::uint64_t{a} << 32) | b;
    if (!has_quote(both)) {
      std::memcpy(p, &a, 4);
      std::memcpy(p + n - 4, &b, 4);
      p += n;
      *p++ = '"';
      return p;
    }
  } else if (n > 16) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    for (; i + 16 <= n; i += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(block, quote)) != 0) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), block);
    }
    if (i + 16 > n) {  // no quote so far: the last sixteen bytes, overlapping
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + n - 16));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(block, quote)) == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + n - 16), block);
        p += n;
        *p++ = '"';
        return p;
      }
    }
#else
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, src + i, 8);
      if (has_quote(w)) break;
      std::memcpy(p + i, &w, 8);
    }
#endif
    p = write_escaped_tail(s, i, p + i);
    *p++ = '"';
    return p;
  }
  p = write_escaped_tail(s, 0, p);
  *p++ = '"';
  return p;
}

// Six decimals of `value` written exactly from its binary form, without
// the general formatter, when the scaled value fits 64 bits: value =
// m * 2^e, so value * 10^6 = m * 10^6 * 2^e (m * 10^6 < 2^73), rounded to
// nearest with ties to even. Null when it does not fit (or for NaN and
// infinities); the caller then uses the general formatter.
char* write_fixed6_fast(double value, char* p) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0x7FF) return nullptr;
  int exponent = -1074;  // zero and subnormals
  if (biased != 0) {
    mantissa |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  const U128 scaled = static_cast<U128>(mantissa) * 1000000u;
  std::uint64_t q = 0;
  if (exponent >= 0) {
    if (exponent > 60 || (scaled >> (64 - exponent)) != 0) return nullptr;
    q = static_cast<std::uint64_t>(scaled << exponent);
  } else if (exponent > -75) {  // else scaled < 2^73 <= half a unit: rounds to 0
    const int k = -exponent;
    // Half a unit, less one, plus the last kept bit: the sum carries into
    // the kept bits exactly when the rest is above half, or at half with an
    // odd quotient (ties to even).
    const U128 half = static_cast<U128>(1) << (k - 1);
    const U128 quotient = (scaled + (half - 1) + ((scaled >> k) & 1)) >> k;
    if ((quotient >> 64) != 0) return nullptr;
    q = static_cast<std::uint64_t>(quotient);
  }
  if ((bits >> 63) != 0) *p++ = '-';  // also for values that round to zero, as the formatter does
  p = write_unsigned(q / 1000000, p);
  *p++ = '.';
  // Six digits, two at a time.
  auto frac = static_cast<std::uint32_t>(q % 1000000);
  for (int i = 4; i >= 0; i -= 2, frac /= 100)
    std::memcpy(p + i, kDigitPairs + 2 * (frac % 100), 2);
  return p + 6;
}

char* write_fixed6_to(double value, char* p) {
  if (char* end = write_fixed6_fast(value, p); end != nullptr) return end;
  if (std::isnan(value)) {
    std::memcpy(p, "NaN", 3);
    return p + 3;
  }
  if (std::isinf(value)) {
    if (value < 0) *p++ = '-';
    std::memcpy(p, "inf", 3);
    return p + 3;
  }
  // to_chars in fixed form with a precision is exact (correctly rounded,
  // ties to even) and independent of the locale.
  const auto r = std::to_chars(p, p + kMaxFixed6Bytes, value, std::chars_format::fixed, 6);
  PELRIN_CHECK(r.ec == std::errc{});
  return r.ptr;
}

inline char* write_value_to(const ArgValue& value, char* p) {
  switch (value.kind) {
    case ValueKind::kStr:
      return write_quoted(value.text, p);
    case ValueKind::kInt:
      return write_int(value.integer, p);
    case ValueKind::kFloat:
      return write_fixed6_to(value.number, p);
    case ValueKind::kBool:
      if (value.flag) {
        std::memcpy(p, "true", 4);
        return p + 4;
      }
      std::memcpy(p, "false", 5);
      return p + 5;
    case ValueKind::kNull:
      std::memcpy(p, "null", 4);
      return p + 4;
    case ValueKind::kRepr:
      return copy_bytes(p, value.text.data(), value.text.size());
  }
  panic("unknown argument value kind");
}

void append_value(const ArgValue& value, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + written_bound(value));
  char* end = write_value_to(value, out.data() + at);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

// The first eight bytes of a key as a big-endian number, zero-padded. Two
// keys whose prefixes differ are ordered as their prefixes are (a shorter
// key's padding is below the other's real byte, or the keys differ before
// it); equal prefixes leave the order to the whole keys.
inline std::uint64_t key_prefix(std::string_view key) {
  const char* p = key.data();
  const std::size_t n = key.size();
  if (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return byte_swap_if_little(v);
  }
  if (n >= 4) {
    // Two overlapping reads: bytes 0..3 and n-4..n-1.
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return (std::uint64_t{byte_swap_if_little(a)} << 32) |
           (std::uint64_t{byte_swap_if_little(b)} << (64 - 8 * n));
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (56 - 8 * i);
  }
  return v;
}

// Sorts eight numbers: the optimal 19-comparator network, without branches.
inline void sort8(std::uint64_t (&v)[8]) {
  auto cmpswap = [&](int a, int b) {
    const std::uint64_t x = v[a];
    const std::uint64_t y = v[b];
    v[a] = x < y ? x : y;
    v[b] = x < y ? y : x;
  };
  cmpswap(0, 2), cmpswap(1, 3), cmpswap(4, 6), cmpswap(5, 7);
  cmpswap(0, 4), cmpswap(1, 5), cmpswap(2, 6), cmpswap(3, 7);
  cmpswap(0, 1), cmpswap(2, 3), cmpswap(4, 5), cmpswap(6, 7);
  cmpswap(2, 4), cmpswap(3, 5);
  cmpswap(1, 4), cmpswap(3, 6);
  cmpswap(1, 2), cmpswap(3, 4), cmpswap(5, 6);
}

// The canonical order of a call's arguments, as indices into them.
// Sixteen indices in place, more on the heap; left uninitialised, since
// canonical_order writes every one.
class Order {
 public:
  explicit Order(std::size_t n) : n_(n) {
    if (n > kInline) {
      heap_.reset(new std::uint32_t[n]);
      data_ = heap_.get();
    }
  }
  Order(const Order&) = delete;
  Order& operator=(const Order&) = delete;

  std::uint32_t& operator[](std::size_t i) { return data_[i]; }
  std::uint32_t operator[](std::size_t i) const { return data_[i]; }
  std::uint32_t* begin() { return data_; }
  std::uint32_t* end() { return data_ + n_; }
  const std::uint32_t* begin() const { return data_; }
  const std::uint32_t* end() const { return data_ + n_; }
  std::uint32_t* data() { return data_; }

 private:
  static constexpr std::size_t kInline = 16;
  std::size_t n_;
  std::uint32_t inline_[kInline];
  std::unique_ptr<std::uint32_t[]> heap_;
  std::uint32_t* data_ = inline_;
};

// Orders a run of indices whose keys have equal bytes by the written values
// of their arguments.
void order_by_written_value(std::span<const Argument> arguments, std::span<std::uint32_t> run) {
  std::vector<std::pair<std::string, std::uint32_t>> written;
  written.reserve(run.size());
  for (const std::uint32_t i : run) {
    std::string text;
    append_value(arguments[i].value, text);
    written.emplace_back(std::move(text), i);
  }
  std::sort(written.begin(), written.end());
  for (std::size_t i = 0; i < run.size(); ++i) run[i] = written[i].second;
}

// Sorts by key bytes, then orders runs of equal keys by written value.
void canonical_order(std::span<const Argument> arguments, Order& order) {
  const std::size_t n = arguments.size();
  // Calls have a handful of arguments, whose keys differ within their
  // first eight bytes: a sorting network on those settles the order.
  if (KeyOrder small; distinct_key_order(arguments, small)) {
    for (std::size_t i = 0; i < n; ++i) order[i] = small.index[i];
    return;
  }
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    return key_less(arguments[x].key, arguments[y].key);
  });
  // Keys of a dict are distinct objects, but str subclasses with their own
  // __eq__/__hash__ can give equal bytes; ordering such a run by the written
  // values keeps the text independent of insertion order.
  for (std::size_t i = 1; i < n; ++i) {
    if (arguments[order[i]].key != arguments[order[i - 1]].key) continue;
    const std::size_t run = i - 1;
    std::size_t run_end = i + 1;
    while (run_end < n && arguments[order[run_end]].key == arguments[order[run]].key) ++run_end;
    order_by_written_value(arguments, std::span(order.data() + run, run_end - run));
    i = run_end;
  }
}

std::size_t arguments_bound(std::span<const Argument> arguments) {
  std::size_t bound = arguments.size();  // the '=' of each, the ',' between
  for (const Argument& a : arguments) bound += a.key.size() + 1 + written_bound(a.value);
  return bound;
}

// Writes the arguments in `order` as `key=value` joined by ",".
template <class Indices>
char* write_arguments(std::span<const Argument> arguments, const Indices& order, char* p) {
  bool first = true;
  for (const auto i : order) {
    const Argument& a = arguments[i];
    if (!first) *p++ = ',';
    first = false;
    p = copy_bytes(p, a.key.data(), a.key.size());
    *p++ = '=';
    p = write_value_to(a.value, p);
  }
  return p;
}

// The signature of the arguments written in `order`.
template <class Indices>
SignatureDigits digits_in_order(std::string_view tool_name, std::span<const Argument> arguments,
                                const Indices& order) {
  // Calls are short: their text is written on the stack, a longer one on
  // the heap.
  constexpr std::size_t kStackBytes = 2048;
  char stack[kStackBytes];
  std::unique_ptr<char[]> heap;
  char* buffer = stack;
  const std::size_t bound = tool_name.size() + 1 + arguments_bound(arguments);
  if (bound > kStackBytes) {
    heap.reset(new char[bound]);
    buffer = heap.get();
  }
  char* p = copy_bytes(buffer, tool_name.data(), tool_name.size());
  *p++ = ':';
  p = write_arguments(arguments, order, p);
  return signature_of_text(std::string_view(buffer, static_cast<std::size_t>(p - buffer)));
}

}  // namespace

void write_fixed6(double value, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + kMaxFixed6Bytes);
  char* end = write_fixed6_to(value, out.data() + at);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

void write_value(const ArgValue& value, std::string& out) { append_value(value, out); }

void serialize_dict_stable(std::span<const Argument> arguments, std::string& out) {
  Order order(arguments.size());
  canonical_order(arguments, order);
  const std::size_t at = out.size();
  out.resize(at + arguments_bound(arguments));
  char* end = write_arguments(arguments, order, out.data() + at);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

std::string serialize_dict_stable(std::span<const Argument> arguments) {
  std::string out;
  serialize_dict_stable(arguments, out);
  return out;
}

SignatureDigits signature_of_text(std::string_view text) {
  const XXH128_hash_t h = XXH3_128bits(text.data(), text.size());
  SignatureDigits out;
#if defined(__SSE2__)
  // The sixteen nibbles, most significant first, interleaved high and low
  // per byte, then '0' added, and 'a' - '0' - 10 more for those above 9.
  const __m128i bytes = _mm_cvtsi64_si128(static_cast<long long>(__builtin_bswap64(h.low64)));
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble);
  const __m128i low = _mm_and_si128(bytes, low_nibble);
  const __m128i nibbles = _mm_unpacklo_epi8(high, low);
  const __m128i letters =
      _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
  const __m128i digits = _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), digits);
#else
  std::uint64_t v = h.low64;
  for (std::size_t i = out.size(); i > 0; i -= 2, v >>= 8) {
    std::memcpy(out.data() + i - 2, kHexPairs.data() + 2 * (v & 0xFF), 2);
  }
#endif
  return out;
}

SignatureDigits compute_signature_digits(std::string_view tool_name,
                                         std::span<const Argument> arguments) {
  Order order(arguments.size());
  canonical_order(arguments, order);
  return digits_in_order(tool_name, arguments, order);
}

bool distinct_key_order(std::span<const Argument> arguments, KeyOrder& order) {
  // Up to eight keys are sorted by a network on their prefixes, each
  // carrying its index in the low four bits. Distinct above those bits means
  // distinct keys, so the order is final.
  const std::size_t n = arguments.size();
  if (n > order.index.size()) return false;
  std::uint64_t v[8];
  for (std::size_t i = 0; i < 8; ++i) {
    v[i] = i < n ? (key_prefix(arguments[i].key) & ~std::uint64_t{0xF}) | i : ~std::uint64_t{0};
  }
  sort8(v);
  for (std::size_t i = 0; i < n; ++i) {
    order.index[i] = static_cast<std::uint8_t>(v[i] & 0xF);
    if (i > 0 && ((v[i] ^ v[i - 1]) >> 4) == 0) return false;
  }
  order.size = static_cast<std::uint8_t>(n);
  return true;
}

SignatureDigits compute_signature_digits(std::string_view tool_name,
                                         std::span<const Argument> arguments,
                                         const KeyOrder& order) {
  PELRIN_CHECK(order.size == arguments.size());
  return digits_in_order(tool_name, arguments, std::span(order.index.data(), order.size));
}

std::string compute_signature(std::string_view tool_name, std::span<const Argument> arguments) {
  const SignatureDigits d = compute_signature_digits(tool_name, arguments);
  return std::string(d.data(), d.size());
}

double signature_similarity(std::string_view sig1, std::string_view sig2) noexcept {
  if (sig1.size() != sig2.size()) return 0.0;
  if (sig1 == sig2) return 1.0;
  std::size_t same = 0;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < sig1.size() && j < sig2.size()) {
    if (utf8::decode(sig1, i) == utf8::decode(sig2, j)) ++same;
  }
  return static_cast<double>(same) / static_cast<double>(sig1.size());
}

}  // namespace pelrin::hashing
