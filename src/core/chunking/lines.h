// Line and document utilities beside the chunkers: line counts, a rough
// token count, line starts and the line of an offset, and a document type
// from a file name. Offsets are characters. Pure and thread-safe; none fails.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace pelrin::chunking {

// 0 for the empty text, else the number of "\n" plus 1 ("a\n" gives 2).
std::uint64_t count_lines(std::string_view text) noexcept;

// Each maximal run of alphanumeric characters (Alphabetic or Numeric)
// counts 1, each ASCII punctuation character counts 1 and ends a run;
// anything else (white space, other symbols) counts 0 and ends a run.
std::uint64_t count_tokens_approx(std::string_view text);

// The line starts of the chunkers: [] for "", [0] for "a\n", [0, 2] for "a\nb".
std::vector<std::uint64_t> find_line_boundaries(std::string_view text);

// The 1-based line of the character at `offset`, clamped to the last
// character: 1 for the empty text or offset 0, else 1 + the "\n" among the
// first min(offset, n - 1) characters.
std::uint64_t line_at_offset(std::string_view text, std::uint64_t offset) noexcept;

// "html", "markdown", "code", "json", "yaml", "xml", "csv" or "text", from
// the first known suffix that the fully lower-cased name ends with; "text"
// when none does. A plain suffix test on the whole string.
std::string_view detect_doc_type(std::string_view source);

}  // namespace pelrin::chunking
