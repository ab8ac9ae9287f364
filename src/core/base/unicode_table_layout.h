// Layout of the generated Unicode tables (tools/unicode_tables_gen.cpp
// writes them, core/base/unicode.h reads them): property bits, the
// two-level block size and the lower-case mapping encoding.
#pragma once

#include <cstdint>

namespace pelrin::unicode::layout {

// Property bits, one byte per code point.
inline constexpr std::uint8_t kAlphabetic = 1u << 0;     // Alphabetic
inline constexpr std::uint8_t kAlphanumeric = 1u << 1;   // Alphabetic or Nd, Nl, No
inline constexpr std::uint8_t kUppercase = 1u << 2;      // Uppercase
inline constexpr std::uint8_t kNeedsEscape = 1u << 3;    // see unicode::needs_escape
inline constexpr std::uint8_t kCased = 1u << 4;          // Cased
inline constexpr std::uint8_t kCaseIgnorable = 1u << 5;  // Case_Ignorable
inline constexpr std::uint8_t kLowerMapped = 1u << 6;    // lower-casing changes it

// Both tables index blocks of 2^kBlockShift code points.
inline constexpr unsigned kBlockShift = 7;

// A lower-case entry is the delta to the one code point it maps to, or
// kFullMapping + k for a mapping to several: kLowerFull[k] holds their
// count and the code points follow.
inline constexpr std::int32_t kFullMapping = 1 << 24;

}  // namespace pelrin::unicode::layout
