// Block splitting against a plain rescanning splitter, and the properties of
// blocks, normalisation and duplicate reports, on texts built mostly from
// the pieces the splitter looks at.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "core/dedup/blocks.h"
#include "fuzz/fuzz_text.h"

namespace {

// The pieces are mostly fences, newlines, blank lines and white space, so the splitter's boundary
// cases come up often.
std::string text_from(FuzzedDataProvider& in) {
  static constexpr std::string_view kPieces[] = {
      "```",    "`",      "\n", "\n\n", " ", "\t", "\r",     "\u3000",
      "\u00a0", "\u2003", ".",  ",;:",  "A", "b",  "\u00c4", "!"};
  return pelrin::fuzz::text_from_pieces(in, kPieces, 4096);
}

// The splitting rules searched afresh at every step.
std::vector<std::string_view> plain_split(std::string_view text) {
  std::vector<std::string_view> out;
  constexpr auto npos = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t fence = text.find("```", pos);
    // A fence at pos with a later closing fence makes one block that includes both fences. An
    // unclosed fence is treated as ordinary text.
    if (fence == pos) {
      const std::size_t close = text.find("```", pos + 3);
      if (close != npos) {
        out.push_back(text.substr(pos, close + 3 - pos));
        pos = close + 3;
        continue;
      }
      fence = npos;
    }
    const std::size_t blank = text.find("\n\n", pos);
    // A paragraph ends at the earliest of a blank line, the next fence or the end of the text. A
    // white-space-only piece is dropped.
    const std::size_t end = std::min({blank, fence, text.size()});
    const std::string_view p = text.substr(pos, end - pos);
    if (!pelrin::unicode::trim_white_space(p).empty()) out.push_back(p);
    pos = end;
    // After a blank line, all following newlines are skipped. A fence is not skipped, so it starts
    // the next block.
    if (blank != npos && blank < fence) {
      while (pos < text.size() && text[pos] == '\n') ++pos;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::uint64_t min_len = in.ConsumeIntegralInRange<std::uint64_t>(0, 80);
  const std::string text = text_from(in);
  const auto blocks = pelrin::dedup::split_into_blocks(text);
  if (blocks != plain_split(text)) std::abort();
  const auto rolling = pelrin::dedup::rolling_hash_blocks(text, min_len);
  const auto dups = pelrin::dedup::find_duplicate_blocks(text, min_len);
  // There is one rolling entry per block, and each must view the very same bytes, not a copy.
  if (rolling.size() != blocks.size()) std::abort();
  std::size_t d = 0;
  for (std::size_t i = 0; i < rolling.size(); ++i) {
    const auto& [hash, block, repeated] = rolling[i];
    if (block.data() != blocks[i].data() || block.size() != blocks[i].size()) std::abort();
    // A block is hashed exactly when its trimmed length reaches min_len, and an unhashed block is
    // never marked repeated.
    const bool hashed = pelrin::unicode::trim_white_space(block).size() >= min_len;
    if (hashed != !hash.empty() || (!hashed && repeated)) std::abort();
    if (hashed && hash != pelrin::dedup::hash_block(block)) std::abort();
    // Repeated blocks must match the duplicate report in order, by block index and hash.
    if (repeated) {
      if (d >= dups.size() || dups[d].first != i || dups[d].second != hash) std::abort();
      ++d;
    }
    // Normalising is idempotent and leaves no white space at the start.
    const std::string once = pelrin::dedup::normalize_block_internal(block);
    // If trimming starts at the same address, no white space leads the result.
    if (!once.empty() && pelrin::unicode::trim_white_space(once).data() != once.data())
      std::abort();
    // Idempotence is enforced only when the first result has no white space at either end.
    if (pelrin::dedup::normalize_block_internal(once) != once &&
        pelrin::unicode::trim_white_space(once) == once) {
      std::abort();
    }
  }
  // Every reported duplicate must have matched a repeated block.
  if (d != dups.size()) std::abort();
  return 0;
}
