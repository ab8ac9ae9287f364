// Python source indexing without parsing: known-module lookups and
// identifier extraction by pattern.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "absl/container/flat_hash_set.h"
#include "core/platform/regex.h"

namespace pelrin::ast_indexer {

// The 184 known module names (standard library plus nine widely used
// packages), built once per process on first use.
const absl::flat_hash_set<std::string_view>& STDLIB_MODULES();

// [A-Za-z_][A-Za-z0-9_]*, compiled once per process on first use.
const platform::Regex& IDENTIFIER_REGEX();

namespace detail {

inline bool is_identifier_head(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool is_identifier_tail(unsigned char c) {
  return is_identifier_head(c) || (c >= '0' && c <= '9');
}

#if defined(__SSE2__)
// Bit k set when byte k of the 16 at `p` is a letter or "_" (head) or also
// a digit (tail).
inline unsigned identifier_heads(__m128i b) {
  const __m128i letter = _mm_sub_epi8(_mm_or_si128(b, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  const __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(25)), letter);
  const __m128i is_under = _mm_cmpeq_epi8(b, _mm_set1_epi8('_'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(is_letter, is_under)));
}
inline unsigned identifier_tails(__m128i b) {
  const __m128i digit = _mm_sub_epi8(b, _mm_set1_epi8('0'));
  const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
  return identifier_heads(b) | static_cast<unsigned>(_mm_movemask_epi8(is_digit));
}
#endif

// The first position at or after i holding a letter or "_", or n.
inline std::size_t next_identifier_head(const char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const unsigned m = identifier_heads(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
    if (m != 0) return i + static_cast<std::size_t>(__builtin_ctz(m));
  }
#endif
  while (i < n && !is_identifier_head(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// The first position at or after i holding no letter, digit or "_", or n.
inline std::size_t identifier_tail_end(const char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const unsigned m =
        ~identifier_tails(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))) & 0xFFFFu;
    if (m != 0) return i + static_cast<std::size_t>(__builtin_ctz(m));
  }
#endif
  while (i < n && is_identifier_tail(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

}  // namespace detail

// Calls fn(start, end) for every match of IDENTIFIER_REGEX in source, left
// to right, by a direct byte scan. The pattern is ASCII-only and never
// matches empty, so its leftmost non-overlapping matches are exactly the
// maximal runs that start at a letter or "_" and continue with letters,
// digits and "_" (digits and other bytes never start one). Sixteen bytes
// are classified at a time where SSE2 is available (tests compare the scan
// with the pattern).
template <class F>
void for_each_identifier(std::string_view source, F&& fn) {
  const char* s = source.data();
  const std::size_t n = source.size();
  for (std::size_t i = detail::next_identifier_head(s, 0, n); i < n;) {
    const std::size_t end = detail::identifier_tail_end(s, i + 1, n);
    fn(i, end);
    i = detail::next_identifier_head(s, end, n);
  }
}

// True when the whole name, or its part before the first ".", is known.
// Exact, case-sensitive; "" and names starting with "." fail.
bool is_stdlib_module(std::string_view module_name);

std::vector<bool> batch_is_stdlib_modules(const std::vector<std::string_view>& module_names);

// (names that pass, names that fail), each in input order, duplicates kept.
std::pair<std::vector<std::string_view>, std::vector<std::string_view>> filter_stdlib_imports(
    const std::vector<std::string_view>& imports);

// The distinct identifier matches, in an unspecified order (callers must
// not rely on the one given).
std::vector<std::string_view> extract_identifiers(std::string_view source);

// Every identifier match with its byte span, in text order. Each distinct
// name is stored once (names, in order of first occurrence) and the
// occurrences refer to it, so a caller makes one object per name.
struct IdentifierPositions {
  struct Occurrence {
    std::uint32_t name = 0;  // index into names
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };
  std::vector<std::string_view> names;
  std::vector<Occurrence> occurrences;
};
IdentifierPositions extract_identifiers_with_positions(std::string_view source);

}  // namespace pelrin::ast_indexer
