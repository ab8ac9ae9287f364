// Line and document utilities beside the chunkers: line counts, a rough
// token count, line starts and the line of an offset (over code-point
// arrays, as the chunkers), and a document type from a file name. Offsets
// are characters. Pure and thread-safe; none fails.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/chunking/chunkers.h"

namespace pelrin::chunking {

// 0 for the empty text, else the number of "\n" plus 1 ("a\n" gives 2).
template <CodeUnit C>
std::uint64_t count_lines(std::span<const C> text) noexcept;

// Each maximal run of alphanumeric characters (Alphabetic or Numeric)
// counts 1, each ASCII punctuation character counts 1 and ends a run;
// anything else (white space, other symbols) counts 0 and ends a run.
template <CodeUnit C>
std::uint64_t count_tokens_approx(std::span<const C> text) noexcept;

// The line starts of the chunkers: [] for "", [0] for "a\n", [0, 2] for "a\nb".
template <CodeUnit C>
std::vector<std::uint64_t> find_line_boundaries(std::span<const C> text);

// The 1-based line of the character at `offset`, clamped to the last
// character: 1 for the empty text or offset 0, else 1 + the "\n" among the
// first min(offset, n - 1) characters.
template <CodeUnit C>
std::uint64_t line_at_offset(std::span<const C> text, std::uint64_t offset) noexcept;

// "html", "markdown", "code", "json", "yaml", "xml", "csv" or "text", from
// the first known suffix that the fully lower-cased UTF-8 name ends with;
// "text" when none does. A plain suffix test on the whole string.
std::string_view detect_doc_type(std::string_view source);

}  // namespace pelrin::chunking
