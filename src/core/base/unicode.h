// Unicode character properties: the fixed White_Space set (by code point and
// on UTF-8 bytes, for hot loops) and properties from tables generated from
// ICU at build time (tools/unicode_tables_gen.cpp), so nothing here needs
// ICU at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/unicode_table_layout.h"
#include "core/base/utf8.h"

namespace pelrin::unicode {

namespace detail {
extern const std::uint16_t kPropertyIndex[];
extern const std::uint8_t kPropertyBlocks[];

// The property bits (layout::k*) of cp; a value beyond U+10FFFF is an
// unassigned code point.
inline std::uint8_t properties(char32_t cp) noexcept {
  if (cp > 0x10FFFF) return layout::kNeedsEscape;
  constexpr char32_t mask = (char32_t{1} << layout::kBlockShift) - 1;
  return kPropertyBlocks[(std::size_t{kPropertyIndex[cp >> layout::kBlockShift]}
                          << layout::kBlockShift) |
                         (cp & mask)];
}
}  // namespace detail

// White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr bool is_white_space(char32_t cp) noexcept {
  if (cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Byte length of the White_Space character starting at text[pos] of valid
// UTF-8, or 0 when the character there is not white space. Decodes nothing
// for ordinary ASCII and for lead bytes that cannot start white space.
constexpr std::size_t white_space_length(std::string_view text, std::size_t pos) noexcept {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) ? 1 : 0;
  const std::size_t left = text.size() - pos;
  if (b0 == 0xC2) {
    if (left < 2) return 0;
    const auto b1 = static_cast<unsigned char>(text[pos + 1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (b0 != 0xE1 && b0 != 0xE2 && b0 != 0xE3) return 0;
  if (left < 3) return 0;
  const auto b1 = static_cast<unsigned char>(text[pos + 1]);
  const auto b2 = static_cast<unsigned char>(text[pos + 2]);
  if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
  if (b1 == 0x80) {
    return (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) && b2 >= 0x80 ? 3 : 0;
  }
  return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
}

// text without the White_Space characters at both ends (valid UTF-8).
constexpr std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t b = 0;
  while (b < text.size()) {
    const std::size_t w = white_space_length(text, b);
    if (w == 0) break;
    b += w;
  }
  std::size_t e = text.size();
  while (e > b) {
    const std::size_t start = utf8::floor_boundary(text, e - 1);
    if (white_space_length(text, start) != e - start) break;
    e = start;
  }
  return text.substr(b, e - b);
}

// Python's str.isalnum for one character: Alphabetic, or a decimal, letter
// or other number.
inline bool is_alphanumeric(char32_t cp) noexcept {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  return (detail::properties(cp) & layout::kAlphanumeric) != 0;
}

// The Alphabetic property.
inline bool is_alphabetic(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return (detail::properties(cp) & layout::kAlphabetic) != 0;
}

// The Uppercase property.
inline bool is_uppercase(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  return (detail::properties(cp) & layout::kUppercase) != 0;
}

// True for characters a text form should show as an escape: controls,
// format characters, surrogates, private use, unassigned code points, line
// and paragraph separators, space separators other than U+0020, and
// combining marks (Grapheme_Extend).
inline bool needs_escape(char32_t cp) noexcept {
  return (detail::properties(cp) & layout::kNeedsEscape) != 0;
}

// Full lower-casing in the root locale, final sigma included (U+03A3
// becomes U+03C2 after a cased letter and not before one, case-ignorable
// characters skipped on both sides). Ill-formed UTF-8 becomes U+FFFD, one
// for each maximal ill-formed subpart.
std::string lower_case(std::string_view text);

}  // namespace pelrin::unicode
