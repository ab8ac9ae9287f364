// Duplicate blocks: splitting, normalisation and 48-bit block hashes.
#include "core/dedup/blocks.h"

#include <xxhash.h>

#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "core/base/panic.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace pelrin::dedup {
namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kBlankLine = "\n\n";
constexpr std::uint64_t kHashMask = (std::uint64_t{1} << 48) - 1;
constexpr char kHexDigits[] = "0123456789abcdef";

// The first occurrence of a needle at or after a position, for positions
// that only grow: a found occurrence is reused until the position passes
// it, so a text with many paragraphs and few fences (or the reverse) is
// scanned once, not once per paragraph.
class NextOccurrence {
 public:
  NextOccurrence(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}

  // Positions passed must not decrease from one call to the next.
  std::size_t from(std::size_t pos) {
    if (!searched_ || (found_ != std::string_view::npos && found_ < pos)) {
      found_ = text_.find(needle_, pos);
      searched_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view needle_;
  std::size_t found_ = std::string_view::npos;
  bool searched_ = false;
};

void normalize_into(std::string_view block, std::string& out) {
  const std::string_view t = unicode::trim_white_space(block);
  out.clear();
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t n = unicode::white_space_length(t, i);
    if (n != 0) {
      // The text is trimmed, so every run here is followed by a non-space.
      do {
        i += n;
      } while (i < t.size() && (n = unicode::white_space_length(t, i)) != 0);
      out.push_back(' ');
      continue;
    }
    char c = t[i++];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  while (!out.empty() &&
         (out.back() == '.' || out.back() == ',' || out.back() == ';' || out.back() == ':')) {
    out.pop_back();
  }
}

std::uint64_t hash_normalized(std::string_view normalized) {
  return XXH3_64bits(normalized.data(), normalized.size()) & kHashMask;
}

}  // namespace

std::string normalize_block_internal(std::string_view block) {
  std::string out;
  normalize_into(block, out);
  return out;
}

std::vector<std::string_view> split_into_blocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  NextOccurrence fences(text, kFence);
  NextOccurrence blank_lines(text, kBlankLine);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    bool unclosed = false;
    if (text.compare(pos, kFence.size(), kFence) == 0) {
      const std::size_t close = fences.from(pos + kFence.size());
      if (close != std::string_view::npos) {
        const std::size_t end = close + kFence.size();
        blocks.push_back(text.substr(pos, end - pos));
        pos = end;
        continue;
      }
      // No fence closes this one (and so none follows): it is paragraph
      // text, or the position would never move.
      unclosed = true;
    }
    const std::size_t blank = blank_lines.from(pos);
    const std::size_t fence = unclosed ? std::string_view::npos : fences.from(pos);
    const std::size_t end = std::min({blank, fence, text.size()});
    const std::string_view paragraph = text.substr(pos, end - pos);
    if (!unicode::trim_white_space(paragraph).empty()) blocks.push_back(paragraph);
    pos = end;
    if (blank != std::string_view::npos && blank < fence) {
      while (pos < text.size() && text[pos] == '\n') ++pos;
    }
    PELRIN_CHECK(pos > start);  // every step consumes text, so the loop ends
  }
  return blocks;
}

std::uint64_t block_hash_value(std::string_view block) {
  std::string normalized;
  normalize_into(block, normalized);
  return hash_normalized(normalized);
}

std::string format_block_hash(std::uint64_t hash) {
  std::string out(12, '0');
  for (std::size_t i = 12; i-- > 0; hash >>= 4) out[i] = kHexDigits[hash & 0xF];
  return out;
}

std::string hash_block(std::string_view block) {
  return format_block_hash(block_hash_value(block));
}

std::vector<std::tuple<std::string, std::string_view, bool>> rolling_hash_blocks(
    std::string_view content, std::uint64_t min_block_length) {
  const std::vector<std::string_view> blocks = split_into_blocks(content);
  std::vector<std::tuple<std::string, std::string_view, bool>> out;
  out.reserve(blocks.size());
  absl::flat_hash_set<std::uint64_t> seen;
  std::string normalized;
  for (const std::string_view block : blocks) {
    if (unicode::trim_white_space(block).size() < min_block_length) {
      out.emplace_back(std::string(), block, false);
      continue;
    }
    normalize_into(block, normalized);
    const std::uint64_t h = hash_normalized(normalized);
    const bool repeated = !seen.insert(h).second;
    out.emplace_back(format_block_hash(h), block, repeated);
  }
  return out;
}

std::vector<std::pair<std::uint64_t, std::string>> find_duplicate_blocks(
    std::string_view content, std::uint64_t min_block_length) {
  const std::vector<std::string_view> blocks = split_into_blocks(content);
  std::vector<std::pair<std::uint64_t, std::string>> out;
  absl::flat_hash_set<std::uint64_t> seen;
  std::string normalized;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (unicode::trim_white_space(blocks[i]).size() < min_block_length) continue;
    normalize_into(blocks[i], normalized);
    const std::uint64_t h = hash_normalized(normalized);
    if (!seen.insert(h).second) out.emplace_back(i, format_block_hash(h));
  }
  return out;
}

}  // namespace pelrin::dedup
