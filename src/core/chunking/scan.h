// Newline scans over code-unit arrays, written so that the compiler turns
// them into vector code at every storage width.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pelrin::chunking::scan {

// The number of "\n" in p[0, n). Counted in blocks short enough for
// counters of the unit's own width, which vectorize without widening.
template <class C>
std::uint64_t count_newlines(const C* p, std::size_t n) noexcept {
  constexpr std::size_t kBlock = sizeof(C) == 1 ? 255 : 65535;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; i += kBlock) {
    const std::size_t end = std::min(n, i + kBlock);
    C block_count = 0;
    for (std::size_t j = i; j < end; ++j)
      block_count = static_cast<C>(block_count + (p[j] == '\n'));
    total += block_count;
  }
  return total;
}

// The index of the first "\n" in p[from, n), or n.
template <class C>
std::size_t find_newline(const C* p, std::size_t from, std::size_t n) noexcept {
  if (from >= n) return n;  // also keeps a null empty array away from memchr
  if constexpr (sizeof(C) == 1) {
    const void* hit = std::memchr(p + from, '\n', n - from);
    return hit == nullptr ? n : static_cast<std::size_t>(static_cast<const C*>(hit) - p);
  } else {
    constexpr std::size_t kBlock = 32;
    std::size_t i = from;
    for (; i + kBlock <= n; i += kBlock) {
      C any = 0;
      for (std::size_t k = 0; k < kBlock; ++k) any |= static_cast<C>(p[i + k] == '\n' ? 1 : 0);
      if (any != 0) break;
    }
    for (; i < n; ++i) {
      if (p[i] == '\n') return i;
    }
    return n;
  }
}

}  // namespace pelrin::chunking::scan
