// Fuzz texts: mostly the pieces a target looks at, the rest random Unicode
// scalar values, always valid UTF-8.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/base/utf8.h"

namespace pelrin::fuzz {

// A random scalar value (a surrogate becomes 'x').
inline char32_t random_char(FuzzedDataProvider& in) {
  const char32_t cp = in.ConsumeIntegralInRange<char32_t>(0, 0x10FFFF);
  return cp >= 0xD800 && cp <= 0xDFFF ? U'x' : cp;
}

// Up to `limit` bytes; each step takes a piece with odds `piece_eighths`/8,
// else a random character.
inline std::string text_from_pieces(FuzzedDataProvider& in,
                                    std::span<const std::string_view> pieces, std::size_t limit,
                                    int piece_eighths = 4) {
  std::string s;
  while (in.remaining_bytes() > 0 && s.size() < limit) {
    if (in.ConsumeIntegralInRange<int>(0, 7) < piece_eighths) {
      s += pieces[in.ConsumeIntegralInRange<std::size_t>(0, pieces.size() - 1)];
    } else {
      utf8::append(s, random_char(in));
    }
  }
  return s;
}

}  // namespace pelrin::fuzz
