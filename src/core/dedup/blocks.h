// Duplicate blocks: a text split into paragraphs and fenced code blocks,
// each block hashed by a normalised form of its text.
//
// Positions are UTF-8 byte offsets. A block hash is the low 48 bits of the
// XXH3-64 hash (seed 0, default secret) of the block's normalised text, as
// 12 lowercase hex digits. Blocks whose normalised texts are equal (they
// differ only in surrounding or repeated white space, ASCII letter case or a
// tail of ".,;:") get the same hash. All functions are pure and keep no
// state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace pelrin::dedup {

// The block trimmed, every inner run of White_Space made one U+0020, A-Z
// lowered (other letters kept), then trailing '.', ',', ';', ':' removed
// (white space that this exposes stays).
std::string normalize_block_internal(std::string_view block);

// The blocks of `text` in order, as untrimmed slices of it:
// - a fenced block runs from a "```" at the current position up to and
//   including the next "```" after it;
// - otherwise a paragraph runs up to the nearer of the next "\n\n" and the
//   next "```" (or the end), is kept when not blank, and the newlines of a
//   "\n\n" that ends it are skipped.
// An opening "```" that no later "```" closes is ordinary text: its
// paragraph runs to the next "\n\n" or the end, and no fence follows it.
std::vector<std::string_view> split_into_blocks(std::string_view text);

// The 48-bit hash of the normalised block, and its 12-digit text.
std::uint64_t block_hash_value(std::string_view block);
std::string format_block_hash(std::uint64_t hash);
std::string hash_block(std::string_view block);

// For every block in order: ("", block, false) when the trimmed block is
// shorter than min_block_length bytes, else (hash, block, whether the same
// hash was seen earlier in this call).
std::vector<std::tuple<std::string, std::string_view, bool>> rolling_hash_blocks(
    std::string_view content, std::uint64_t min_block_length);

// (block number, hash) for every block long enough whose hash repeats an
// earlier one; blocks are numbered from 0, short ones included.
std::vector<std::pair<std::uint64_t, std::string>> find_duplicate_blocks(
    std::string_view content, std::uint64_t min_block_length);

}  // namespace pelrin::dedup
