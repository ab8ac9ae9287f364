// Text chunkers: fixed character windows, sentence and paragraph packing,
// and line-aligned windows with offsets, plus the line starts they share.
//
// A text is its sequence of code points, stored at the narrowest width that
// holds them all (8, 16 or 32 bits per character, as the interpreter keeps
// str), so a character offset is an array index. Every size, offset and
// overlap is counted in characters. Trimming removes White_Space at both
// ends. All functions are pure and thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/base/result.h"

namespace pelrin::chunking {

template <class C>
concept CodeUnit = std::same_as<C, std::uint8_t> || std::same_as<C, std::uint16_t> ||
                   std::same_as<C, std::uint32_t>;

// Characters [start, end) of a text.
struct CharSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const CharSpan&) const = default;
};

// Characters kept at the storage width of the text they came from.
using UnitText =
    std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<std::uint32_t>>;

// One window of chunk_with_overlap (stored as given when built from Python).
struct ChunkInfoNative {
  UnitText text;                   // the window's characters, untrimmed
  std::uint64_t start_line = 0;    // 1-based line of the first character
  std::uint64_t end_line = 0;      // 1-based line of the last character
  std::uint64_t start_offset = 0;  // character offset of the first character
  std::uint64_t end_offset = 0;    // character offset one past the last one
  std::uint64_t overlap_prev = 0;  // characters shared with the previous chunk
  std::uint64_t chunk_index = 0;   // position in the returned list
};

// Character offsets at which lines begin: 0, then i + 1 for every "\n" at
// offset i that has at least one character after it (a final "\n" opens no
// line; "\r" is ordinary). Empty for the empty text.
template <CodeUnit C>
std::vector<std::uint64_t> line_starts(std::span<const C> text);

// The 1-based line of character offset x: the number of line starts <= x.
std::uint64_t line_number(const std::vector<std::uint64_t>& starts, std::uint64_t x) noexcept;

// Each chunker first checks its numbers, before looking at the text:
// ValueError "chunk_size must be positive" for chunk_size 0, then
// "overlap must be less than chunk_size" for overlap >= chunk_size.
// The empty text then gives an empty list.

// Windows of chunk_size characters starting every chunk_size - overlap
// characters, the last one ending at the end of the text; each trimmed
// (the span of what is left), windows that are white space only dropped.
template <CodeUnit C>
Result<std::vector<CharSpan>> chunk_by_chars(std::span<const C> text, std::uint64_t chunk_size,
                                             std::uint64_t overlap);

// Whole sentences packed into chunks of about chunk_size characters, as
// trimmed spans (empty ones dropped). A sentence ends after ".", "!" or "?"
// that ends no known abbreviation and is last in the text, or is followed
// by a space or newline and then (within two characters, white space
// skipped) by no lower-case letter. A new chunk starts at the first
// sentence boundary at most `overlap` characters before the previous
// chunk's end (or exactly `overlap` before it when no boundary falls in that
// stretch). A sentence longer than chunk_size is never split.
template <CodeUnit C>
Result<std::vector<CharSpan>> chunk_by_sentences(std::span<const C> text, std::uint64_t chunk_size,
                                                 std::uint64_t overlap);

// Paragraphs (split at "\n\n", trimmed, empty ones dropped) joined with
// "\n\n" while the chunk stays within chunk_size characters; a new chunk
// begins with the last `overlap` characters of the previous one. A
// paragraph longer than chunk_size is never split. Chunks are trimmed.
template <CodeUnit C>
Result<std::vector<std::vector<C>>> chunk_by_paragraphs(std::span<const C> text,
                                                        std::uint64_t chunk_size,
                                                        std::uint64_t overlap);

// Windows of at most chunk_size characters, each except the last cut back
// to just after its last "\n" (unless that newline is the window's first
// character, or the cut would not reach past the previous chunk's end), the
// next starting `overlap` characters before the previous end but always at
// least one character after the previous start. Every chunk therefore ends
// after the previous one.
// Texts are untrimmed; offsets and lines as in ChunkInfoNative.
template <CodeUnit C>
Result<std::vector<ChunkInfoNative>> chunk_with_overlap(std::span<const C> text,
                                                        std::uint64_t chunk_size,
                                                        std::uint64_t overlap);

}  // namespace pelrin::chunking
