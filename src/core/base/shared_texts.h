// Texts viewed in place, kept alive by the object that lists them.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace pelrin {

// A batch of texts handed to work that may outlive the call which made it
// (see platform::speculative_map): whoever builds one makes it own, or keep
// alive until it is destroyed, the memory its views point into.
struct SharedTexts {
  SharedTexts() = default;
  SharedTexts(const SharedTexts&) = delete;
  SharedTexts& operator=(const SharedTexts&) = delete;
  virtual ~SharedTexts() = default;

  std::vector<std::string_view> views;
  std::size_t bytes = 0;  // the views' total size
};

// Items per range for a speculative map over `texts`: all of them (one
// range, run on the calling thread) below `parallel_from_bytes` of text or
// with fewer than two texts, else about `range_bytes` of text per range.
inline std::size_t text_range_items(const SharedTexts& texts, std::size_t parallel_from_bytes,
                                    std::size_t range_bytes) {
  const std::size_t n = texts.views.size();
  if (n < 2 || texts.bytes < parallel_from_bytes) return n == 0 ? 1 : n;
  const std::size_t items = static_cast<std::size_t>(
      static_cast<double>(n) * static_cast<double>(range_bytes) / static_cast<double>(texts.bytes));
  return items == 0 ? 1 : items;
}

}  // namespace pelrin
