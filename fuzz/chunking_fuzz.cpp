// Chunkers lose nothing and report true offsets: line-aligned windows cover
// the text without gaps, each ending after the previous one, and match their
// offsets and lines; without overlap, the other chunkers keep every
// non-white character in order; every chunk is trimmed and non-empty; the
// line utilities agree with the line starts; and every storage width that
// holds the text gives the same results.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "core/chunking/chunkers.h"
#include "core/chunking/lines.h"

namespace {

namespace ch = pelrin::chunking;

// Aborts with the name of the failed property on stderr, so the fuzzer records a crash that says
// which rule broke.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "chunking_fuzz: %s\n", what);
    std::abort();
  }
}

// Collects the code points of [from, to) that are not white space. Joining these over all chunks
// and comparing with the whole text shows that no visible character was dropped, duplicated or
// reordered.
template <class C>
std::u32string non_white(std::span<const C> text, std::uint64_t from, std::uint64_t to) {
  std::u32string out;
  for (std::uint64_t i = from; i < to; ++i) {
    const auto cp = static_cast<char32_t>(text[i]);
    if (!pelrin::unicode::is_white_space(cp)) out.push_back(cp);
  }
  return out;
}

// True only for a non-empty range whose first and last units are both non-white. An empty range
// returns false, so an empty chunk also fails the check.
template <class C>
bool trimmed(std::span<const C> text, std::uint64_t from, std::uint64_t to) {
  return from < to && !pelrin::unicode::is_white_space(static_cast<char32_t>(text[from])) &&
         !pelrin::unicode::is_white_space(static_cast<char32_t>(text[to - 1]));
}

// Everything computed for one text, comparable across widths.
struct Outcome {
  // Every field holds width-independent data (offsets, spans, or copies widened to u32string), so
  // the defaulted == can compare runs made at different widths.
  std::vector<std::uint64_t> starts;
  std::vector<ch::CharSpan> by_chars, by_sentences;
  std::vector<std::u32string> by_paragraphs;
  std::vector<std::u32string> window_texts;
  std::uint64_t lines = 0, tokens = 0;
  bool operator==(const Outcome&) const = default;
};

// Narrows each code point to a unit of type C, runs every chunker on that text while checking its
// properties, and returns what a run at another width must reproduce. The caller only picks a
// width that holds the widest code point.
template <class C>
Outcome run(const std::vector<char32_t>& chars, std::uint64_t chunk_size, std::uint64_t overlap) {
  const std::vector<C> units(chars.begin(), chars.end());
  const std::span<const C> text(units);
  const std::uint64_t n = text.size();
  Outcome o;

  o.starts = ch::line_starts(text);
  check(ch::find_line_boundaries(text) == o.starts, "boundaries are the line starts");
  for (std::uint64_t x = 0; x <= n + 1; ++x) {
    const std::uint64_t clamped = n == 0 ? 0 : std::min<std::uint64_t>(x, n - 1);
    const std::uint64_t expected = std::max<std::uint64_t>(1, ch::line_number(o.starts, clamped));
    check(ch::line_at_offset(text, x) == expected, "line_at_offset");
  }
  o.lines = ch::count_lines(text);
  o.tokens = ch::count_tokens_approx(text);

  // Line-aligned windows: contiguous cover, true offsets and lines.
  const auto windows = ch::chunk_with_overlap(text, chunk_size, overlap);
  check(windows.ok(), "chunk_with_overlap failed");
  const std::vector<ch::ChunkInfoNative>& ws = windows.value();
  check(ws.empty() == (n == 0), "windows of a non-empty text");
  std::uint64_t previous_start = 0, previous_end = 0;
  for (std::size_t i = 0; i < ws.size(); ++i) {
    const ch::ChunkInfoNative& w = ws[i];
    check(w.chunk_index == i, "chunk_index");
    check(w.start_offset < w.end_offset && w.end_offset <= n, "offsets in range");
    check(w.end_offset - w.start_offset <= chunk_size, "window within chunk_size");
    // Each window starts after the previous start and no later than the previous end, so
    // consecutive windows touch or overlap and never leave a gap.
    check(i == 0 ? w.start_offset == 0
                 : (w.start_offset > previous_start && w.start_offset <= previous_end),
          "windows advance without gaps");
    // overlap_prev is the number of units shared with the previous window, and 0 for the first.
    check(w.overlap_prev == (i == 0 ? 0 : previous_end - w.start_offset), "overlap_prev");
    check(i == 0 || w.end_offset > previous_end, "every chunk ends after the previous one");
    const auto* stored = std::get_if<std::vector<C>>(&w.text);
    check(stored != nullptr, "window text kept at the text's width");
    check(std::equal(stored->begin(), stored->end(),
                     text.begin() + static_cast<std::ptrdiff_t>(w.start_offset),
                     text.begin() + static_cast<std::ptrdiff_t>(w.end_offset)),
          "window text equals its offsets");
    std::uint64_t line = 1, start_line = 1;
    for (std::uint64_t c = 0; c + 1 < w.end_offset; ++c) {
      if (chars[c] == '\n') ++line;
      if (c + 1 == w.start_offset) start_line = line;
    }
    check(w.start_line == start_line && w.end_line == line, "lines");
    o.window_texts.emplace_back(stored->begin(), stored->end());
    previous_start = w.start_offset;
    previous_end = w.end_offset;
  }
  // With the first window at 0, no gaps and this last end, the windows cover the whole text.
  if (!ws.empty()) check(ws.back().end_offset == n, "last window ends the text");

  // The other chunkers: trimmed pieces; without overlap nothing is lost.
  const auto by_chars = ch::chunk_by_chars(text, chunk_size, overlap);
  const auto by_sentences = ch::chunk_by_sentences(text, chunk_size, overlap);
  const auto by_paragraphs = ch::chunk_by_paragraphs(text, chunk_size, overlap);
  check(by_chars.ok() && by_sentences.ok() && by_paragraphs.ok(), "chunkers failed");
  o.by_chars = by_chars.value();
  o.by_sentences = by_sentences.value();
  const std::u32string all = non_white(text, 0, n);
  for (const auto* spans : {&o.by_chars, &o.by_sentences}) {
    std::u32string kept;
    for (const ch::CharSpan& s : *spans) {
      check(s.end <= n && trimmed(text, s.start, s.end), "span trimmed and in range");
      kept += non_white(text, s.start, s.end);
    }
    // With overlap, pieces repeat text, so the concatenation is compared only when overlap is 0.
    if (overlap == 0) check(kept == all, "span chunker keeps the text");
  }
  std::u32string kept;
  // Paragraph chunks come back as owned unit vectors rather than spans, so trimming is checked on
  // each piece itself.
  for (const std::vector<C>& p : by_paragraphs.value()) {
    const std::span<const C> piece(p);
    check(trimmed(piece, 0, piece.size()), "paragraph chunk trimmed");
    o.by_paragraphs.emplace_back(p.begin(), p.end());
    kept += non_white(piece, 0, piece.size());
  }
  if (overlap == 0) check(kept == all, "chunk_by_paragraphs keeps the text");
  return o;
}

}  // namespace

// Reads chunk_size and overlap first, then builds the text from fragments picked by the remaining
// bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr const char* kFragments[] = {"a",
                                               "B",
                                               "9",
                                               " ",
                                               "\n",
                                               "\n\n",
                                               ".",
                                               "!",
                                               "?",
                                               "\t",
                                               "Dr.",
                                               "e.g.",
                                               "\r\n",
                                               "\xc3\xa9",
                                               "\xc3\x89",
                                               "\xe6\x97\xa5",
                                               "\xe3\x80\x80",
                                               "\xf0\x9f\x98\x80",
                                               "\"",
                                               ". A",
                                               ". a",
                                               "\xc2\xa0"};
  FuzzedDataProvider in(data, size);
  const std::uint64_t chunk_size = in.ConsumeIntegralInRange<std::uint64_t>(1, 64);
  // overlap is always below chunk_size. For example, a chunk_size of 1 forces an overlap of 0.
  const std::uint64_t overlap = in.ConsumeIntegralInRange<std::uint64_t>(0, chunk_size - 1);
  std::string text;
  while (in.remaining_bytes() > 0) {
    text += kFragments[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kFragments) - 1)];
  }
  std::vector<char32_t> chars;
  char32_t widest = 0;
  // decode advances pos past each code point, and widest tracks the largest one for the width
  // choice below.
  for (std::size_t pos = 0; pos < text.size();) {
    chars.push_back(pelrin::utf8::decode(text, pos));
    widest = std::max(widest, chars.back());
  }
  // The 32-bit run is the reference. A narrower width runs only if every code point fits: below
  // 0x10000 for 16 bits and below 0x100 for 8 bits, so 0x4E00 allows 16 bits but not 8.
  const Outcome wide = run<std::uint32_t>(chars, chunk_size, overlap);
  if (widest < 0x10000)
    check(run<std::uint16_t>(chars, chunk_size, overlap) == wide, "16-bit width");
  if (widest < 0x100) check(run<std::uint8_t>(chars, chunk_size, overlap) == wide, "8-bit width");
  return 0;
}
