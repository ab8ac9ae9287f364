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

}  // namespace pelrin
