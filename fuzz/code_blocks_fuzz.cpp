// The hand-written fenced-block scanner gives exactly the bodies of the
// code-block pattern, and extraction stays consistent, on arbitrary valid
// UTF-8 built mostly from the pieces the pattern looks at.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "core/extractor/extract.h"
#include "core/platform/regex.h"
#include "fuzz/fuzz_text.h"

namespace {

std::string text_from(FuzzedDataProvider& in) {
  static constexpr std::string_view kPieces[] = {
      "```", "`",   "\n", " ", "\t",     "\r",     "\u3000",   "\u00a0", "py", "python", "PY",
      "c",   "cpp", "s",  "h", "\u017f", "\u212a", "markdown", "json",   "x",  "\u00e9", "    "};
  return pelrin::fuzz::text_from_pieces(in, kPieces, 4096);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string text = text_from(in);
  const auto fast = pelrin::extractor::fenced_block_bodies(text);
  std::size_t k = 0;
  pelrin::platform::MatchIterator it(pelrin::extractor::CODE_BLOCK_PATTERN(), text, 2);
  while (it.next()) {
    if (k >= fast.size() || fast[k] != *it.group(1)) std::abort();
    ++k;
  }
  if (k != fast.size()) std::abort();
  for (const std::string& block : pelrin::extractor::extract_code_blocks(text)) {
    if (block.empty() || pelrin::unicode::trim_white_space(block) != block) std::abort();
  }
  return 0;
}
