// Text chunkers over code-point arrays, and the line starts they share.
#include "core/chunking/chunkers.h"

#include <algorithm>
#include <string_view>

#include "core/base/unicode.h"
#include "core/chunking/scan.h"

namespace pelrin::chunking {
namespace {

template <CodeUnit C>
bool white(C c) noexcept {
  return unicode::is_white_space(static_cast<char32_t>(c));
}

// The span [from, to) without White_Space at either end.
template <CodeUnit C>
CharSpan trim(std::span<const C> text, std::uint64_t from, std::uint64_t to) noexcept {
  while (from < to && white(text[from])) ++from;
  while (to > from && white(text[to - 1])) --to;
  return {from, to};
}

Status check_sizes(std::uint64_t chunk_size, std::uint64_t overlap) {
  if (chunk_size == 0) return Error::value("chunk_size must be positive");
  if (overlap >= chunk_size) return Error::value("overlap must be less than chunk_size");
  return {};
}

// All end with "." and are ASCII.
constexpr std::string_view kAbbreviations[] = {
    "Mr.",  "Mrs.", "Ms.",  "Dr.",  "Prof.", "Sr.",  "Jr.",  "vs.",  "etc.", "i.e.",
    "e.g.", "cf.",  "viz.", "Inc.", "Corp.", "Ltd.", "Co.",  "No.",  "Vol.", "Jan.",
    "Feb.", "Mar.", "Apr.", "Jun.", "Jul.",  "Aug.", "Sep.", "Oct.", "Nov.", "Dec."};

// Whether text[0, end) ends with one of the abbreviations.
template <CodeUnit C>
bool ends_with_abbreviation(std::span<const C> text, std::size_t end) noexcept {
  return std::any_of(std::begin(kAbbreviations), std::end(kAbbreviations), [&](std::string_view a) {
    if (a.size() > end) return false;
    const std::size_t first = end - a.size();
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (text[first + k] != static_cast<unsigned char>(a[k])) return false;
    }
    return true;
  });
}

// Whether the terminator at `pos` ends a sentence: not the end of an
// abbreviation, and either last in the text or followed by a space or a
// newline after which the first non-white character among the next two is
// not a lower-case (alphabetic, not upper-case) letter.
template <CodeUnit C>
bool ends_sentence(std::span<const C> text, std::size_t pos) noexcept {
  if (text[pos] == '.' && ends_with_abbreviation(text, pos + 1)) return false;
  const std::size_t next = pos + 1;
  if (next == text.size()) return true;
  if (text[next] != ' ' && text[next] != '\n') return false;
  for (std::size_t k = next + 1; k < next + 3 && k < text.size(); ++k) {
    const auto cp = static_cast<char32_t>(text[k]);
    if (unicode::is_white_space(cp)) continue;
    return !unicode::is_alphabetic(cp) || unicode::is_uppercase(cp);
  }
  return true;
}

// 0, every sentence end, then the text's length.
template <CodeUnit C>
std::vector<std::uint64_t> sentence_boundaries(std::span<const C> text) {
  std::vector<std::uint64_t> bounds{0};
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const C c = text[pos];
    if ((c == '.' || c == '!' || c == '?') && ends_sentence(text, pos)) bounds.push_back(pos + 1);
  }
  if (bounds.back() != text.size()) bounds.push_back(text.size());
  return bounds;
}

}  // namespace

template <CodeUnit C>
std::vector<std::uint64_t> line_starts(std::span<const C> text) {
  std::vector<std::uint64_t> starts;
  if (text.empty()) return starts;
  starts.push_back(0);
  const std::size_t n = text.size();
  for (std::size_t i = scan::find_newline(text.data(), 0, n); i + 1 < n;
       i = scan::find_newline(text.data(), i + 1, n)) {
    starts.push_back(i + 1);
  }
  return starts;
}

std::uint64_t line_number(const std::vector<std::uint64_t>& starts, std::uint64_t x) noexcept {
  return static_cast<std::uint64_t>(std::upper_bound(starts.begin(), starts.end(), x) -
                                    starts.begin());
}

template <CodeUnit C>
Result<std::vector<CharSpan>> chunk_by_chars(std::span<const C> text, std::uint64_t chunk_size,
                                             std::uint64_t overlap) {
  PELRIN_TRY(check_sizes(chunk_size, overlap));
  // Each window starts chunk_size - overlap characters after the previous
  // one (overlap < chunk_size, so it advances); the last ends the text.
  std::vector<CharSpan> out;
  const std::uint64_t n = text.size();
  if (n == 0) return out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n / (chunk_size - overlap) + 1, n)));
  std::uint64_t start = 0;
  for (;;) {
    const bool last = chunk_size >= n - start;  // start + chunk_size >= n, without overflow
    const std::uint64_t end = last ? n : start + chunk_size;
    const CharSpan piece = trim(text, start, end);
    if (piece.start < piece.end) out.push_back(piece);
    if (last) break;
    start = end - overlap;
  }
  return out;
}

template <CodeUnit C>
Result<std::vector<CharSpan>> chunk_by_sentences(std::span<const C> text, std::uint64_t chunk_size,
                                                 std::uint64_t overlap) {
  PELRIN_TRY(check_sizes(chunk_size, overlap));
  std::vector<CharSpan> out;
  const std::vector<std::uint64_t> bounds = sentence_boundaries(text);
  if (bounds.size() == 1) return out;  // only the empty text

  // [start, end) is the pending chunk, end a boundary (or 0). The next
  // sentence joins while the span from start to its end stays below
  // chunk_size, so an emitted chunk always holds at least one sentence.
  auto emit = [&](std::uint64_t from, std::uint64_t to) {
    const CharSpan piece = trim(text, from, to);
    if (piece.start < piece.end) out.push_back(piece);
  };
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  for (std::size_t i = 1; i < bounds.size(); ++i) {
    const std::uint64_t b = bounds[i];
    if (end <= start || b - start < chunk_size) {
      end = b;
      continue;
    }
    emit(start, end);
    if (overlap == 0) {
      start = end;
    } else {
      const std::uint64_t target = end > overlap ? end - overlap : 0;
      const auto it = std::lower_bound(bounds.begin(), bounds.end(), target);
      start = (it != bounds.end() && *it < end) ? *it : target;
    }
    end = b;
  }
  if (end > start) emit(start, end);
  return out;
}

template <CodeUnit C>
Result<std::vector<std::vector<C>>> chunk_by_paragraphs(std::span<const C> text,
                                                        std::uint64_t chunk_size,
                                                        std::uint64_t overlap) {
  PELRIN_TRY(check_sizes(chunk_size, overlap));
  std::vector<std::vector<C>> out;
  std::vector<C> current;

  // Every piece added is trimmed and non-empty, so `current` never ends in
  // white space; only a carried tail can begin with it.
  auto emit_current = [&] {
    const CharSpan t = trim(std::span<const C>(current), 0, current.size());
    out.emplace_back(current.begin() + static_cast<std::ptrdiff_t>(t.start),
                     current.begin() + static_cast<std::ptrdiff_t>(t.end));
  };
  auto add = [&](std::uint64_t from, std::uint64_t to) {
    const CharSpan p = trim(text, from, to);
    if (p.start == p.end) return;
    if (!current.empty() && current.size() + (p.end - p.start) + 2 > chunk_size) {
      emit_current();
      if (current.size() > overlap) {
        current.erase(current.begin(),
                      current.end() - static_cast<std::ptrdiff_t>(overlap));  // keeps the tail
      }
    }
    if (!current.empty()) current.insert(current.end(), 2, static_cast<C>('\n'));
    current.insert(current.end(), text.begin() + static_cast<std::ptrdiff_t>(p.start),
                   text.begin() + static_cast<std::ptrdiff_t>(p.end));
  };

  // Separators are taken left to right and do not overlap: "\n\n\n"
  // leaves "\n" on the next piece.
  const std::size_t n = text.size();
  std::uint64_t piece_start = 0;
  for (std::size_t i = scan::find_newline(text.data(), 0, n); i + 1 < n;
       i = scan::find_newline(text.data(), i + 1, n)) {
    if (text[i + 1] != '\n') continue;
    add(piece_start, i);
    piece_start = ++i + 1;
  }
  add(std::min<std::uint64_t>(piece_start, n), n);
  if (!current.empty()) emit_current();
  return out;
}

template <CodeUnit C>
Result<std::vector<ChunkInfoNative>> chunk_with_overlap(std::span<const C> text,
                                                        std::uint64_t chunk_size,
                                                        std::uint64_t overlap) {
  PELRIN_TRY(check_sizes(chunk_size, overlap));
  std::vector<ChunkInfoNative> out;
  const std::uint64_t n = text.size();
  if (n == 0) return out;
  const std::vector<std::uint64_t> starts = line_starts(text);

  std::uint64_t start = 0;
  std::uint64_t previous_end = 0;
  for (std::uint64_t chunk_index = 0;; ++chunk_index) {
    const bool reaches_end = chunk_size >= n - start;
    std::uint64_t end = reaches_end ? n : start + chunk_size;
    if (!reaches_end) {
      // A "\n" at j in (start, end) is exactly a line start j + 1 in
      // (start + 1, end], since end < n; the last one is the cut. A cut at
      // or before the previous chunk's end would return only text already
      // returned, and the next start would creep towards that newline one
      // character at a time (up to `overlap` such chunks per long line), so
      // the window then stays whole.
      const auto it = std::upper_bound(starts.begin(), starts.end(), end) - 1;
      if (*it > start + 1 && *it > previous_end) end = *it;
    }
    out.push_back(ChunkInfoNative{
        std::vector<C>(text.begin() + static_cast<std::ptrdiff_t>(start),
                       text.begin() + static_cast<std::ptrdiff_t>(end)),
        line_number(starts, start),
        line_number(starts, end - 1),
        start,
        end,
        previous_end > start ? previous_end - start : 0,
        chunk_index,
    });
    if (end == n) break;
    previous_end = end;
    // The newline cut can make a chunk shorter than the overlap; the next
    // start still moves forward.
    start = std::max(end > overlap ? end - overlap : 0, start + 1);
  }
  return out;
}

// The three storage widths of a text.

template std::vector<std::uint64_t> line_starts(std::span<const std::uint8_t>);
template Result<std::vector<CharSpan>> chunk_by_chars(std::span<const std::uint8_t>, std::uint64_t,
                                                      std::uint64_t);
template Result<std::vector<CharSpan>> chunk_by_sentences(std::span<const std::uint8_t>,
                                                          std::uint64_t, std::uint64_t);
template Result<std::vector<std::vector<std::uint8_t>>> chunk_by_paragraphs(
    std::span<const std::uint8_t>, std::uint64_t, std::uint64_t);
template Result<std::vector<ChunkInfoNative>> chunk_with_overlap(std::span<const std::uint8_t>,
                                                                 std::uint64_t, std::uint64_t);

template std::vector<std::uint64_t> line_starts(std::span<const std::uint16_t>);
template Result<std::vector<CharSpan>> chunk_by_chars(std::span<const std::uint16_t>, std::uint64_t,
                                                      std::uint64_t);
template Result<std::vector<CharSpan>> chunk_by_sentences(std::span<const std::uint16_t>,
                                                          std::uint64_t, std::uint64_t);
template Result<std::vector<std::vector<std::uint16_t>>> chunk_by_paragraphs(
    std::span<const std::uint16_t>, std::uint64_t, std::uint64_t);
template Result<std::vector<ChunkInfoNative>> chunk_with_overlap(std::span<const std::uint16_t>,
                                                                 std::uint64_t, std::uint64_t);

template std::vector<std::uint64_t> line_starts(std::span<const std::uint32_t>);
template Result<std::vector<CharSpan>> chunk_by_chars(std::span<const std::uint32_t>, std::uint64_t,
                                                      std::uint64_t);
template Result<std::vector<CharSpan>> chunk_by_sentences(std::span<const std::uint32_t>,
                                                          std::uint64_t, std::uint64_t);
template Result<std::vector<std::vector<std::uint32_t>>> chunk_by_paragraphs(
    std::span<const std::uint32_t>, std::uint64_t, std::uint64_t);
template Result<std::vector<ChunkInfoNative>> chunk_with_overlap(std::span<const std::uint32_t>,
                                                                 std::uint64_t, std::uint64_t);

}  // namespace pelrin::chunking
