// The hand-written shell-command and indented-block scanners give exactly
// the groups of their patterns on arbitrary valid UTF-8 built mostly from
// the pieces the patterns look at.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/extractor/extract.h"
#include "core/platform/regex.h"
#include "fuzz/fuzz_text.h"

namespace {

std::vector<pelrin::platform::Span> by_pattern(const pelrin::platform::Regex& re,
                                               std::string_view text) {
  std::vector<pelrin::platform::Span> out;
  pelrin::platform::MatchIterator it(re, text, 2);
  while (it.next()) out.push_back(*it.group(1));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kPieces[] = {
      "```",    "`",      "'",       "\"",      "\n",    " ",    "\t",     "\r",   "\u3000",
      "\u00a0", "\u2028", "sh",      "bash",    "shell", "zsh",  "\u017f", "h",    "run",
      "RUN",    ":",      "execute", "command", "$",     "    ", "\u00e9", "\n$ ", "\n    "};
  FuzzedDataProvider in(data, size);
  const std::string text = pelrin::fuzz::text_from_pieces(in, kPieces, 4096);
  using pelrin::extractor::SHELL_COMMAND_PATTERNS;
  for (std::size_t k = 0; k < 3; ++k) {
    if (pelrin::extractor::shell_command_spans(text, k) !=
        by_pattern(SHELL_COMMAND_PATTERNS()[k], text)) {
      std::abort();
    }
  }
  if (pelrin::extractor::indented_block_spans(text) !=
      by_pattern(pelrin::extractor::INDENTED_CODE_PATTERN(), text)) {
    std::abort();
  }
  return 0;
}
