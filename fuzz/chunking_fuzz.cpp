// Chunkers lose nothing and report true offsets: line-aligned windows cover
// the text without gaps and match their offsets and lines; without overlap,
// the other chunkers keep every non-white character in order; every chunk
// is trimmed and non-empty; the line utilities agree with the line starts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "core/chunking/chunkers.h"
#include "core/chunking/lines.h"

namespace {

using pelrin::chunking::ChunkInfoNative;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "chunking_fuzz: %s\n", what);
    std::abort();
  }
}

std::vector<char32_t> decode_all(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < s.size();) out.push_back(pelrin::utf8::decode(s, pos));
  return out;
}

std::u32string non_white(const std::vector<std::string>& pieces) {
  std::u32string out;
  for (const std::string& p : pieces) {
    for (char32_t c : decode_all(p)) {
      if (!pelrin::unicode::is_white_space(c)) out.push_back(c);
    }
  }
  return out;
}

bool trimmed(const std::string& s) {
  const std::vector<char32_t> cs = decode_all(s);
  return !cs.empty() && !pelrin::unicode::is_white_space(cs.front()) &&
         !pelrin::unicode::is_white_space(cs.back());
}

void check_pieces(const pelrin::Result<std::vector<std::string>>& r, const char* what) {
  check(r.ok(), what);
  for (const std::string& p : r.value()) check(trimmed(p), what);
}

}  // namespace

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
                                               ". a"};
  FuzzedDataProvider in(data, size);
  const std::uint64_t chunk_size = in.ConsumeIntegralInRange<std::uint64_t>(1, 64);
  const std::uint64_t overlap = in.ConsumeIntegralInRange<std::uint64_t>(0, chunk_size - 1);
  std::string text;
  while (in.remaining_bytes() > 0) {
    text += kFragments[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kFragments) - 1)];
  }
  const std::vector<char32_t> chars = decode_all(text);
  const std::u32string all_non_white = non_white({text});

  // Line starts and the line utilities.
  const std::vector<std::uint64_t> starts = pelrin::chunking::line_starts(text);
  check(pelrin::chunking::find_line_boundaries(text) == starts, "boundaries are the line starts");
  for (std::uint64_t x = 0; x <= chars.size() + 1; ++x) {
    const std::uint64_t clamped = chars.empty() ? 0 : std::min<std::uint64_t>(x, chars.size() - 1);
    const std::uint64_t expected =
        std::max<std::uint64_t>(1, pelrin::chunking::line_number(starts, clamped));
    check(pelrin::chunking::line_at_offset(text, x) == expected, "line_at_offset");
  }

  // Line-aligned windows: contiguous cover, true offsets and lines.
  const auto windows = pelrin::chunking::chunk_with_overlap(text, chunk_size, overlap);
  check(windows.ok(), "chunk_with_overlap failed");
  const std::vector<ChunkInfoNative>& ws = windows.value();
  check(ws.empty() == chars.empty(), "windows of a non-empty text");
  std::uint64_t previous_start = 0, previous_end = 0;
  for (std::size_t i = 0; i < ws.size(); ++i) {
    const ChunkInfoNative& w = ws[i];
    check(w.chunk_index == i, "chunk_index");
    check(w.start_offset < w.end_offset && w.end_offset <= chars.size(), "offsets in range");
    check(w.end_offset - w.start_offset <= chunk_size, "window within chunk_size");
    check(i == 0 ? w.start_offset == 0
                 : (w.start_offset > previous_start && w.start_offset <= previous_end),
          "windows advance without gaps");
    check(w.overlap_prev == (i == 0 ? 0 : previous_end - w.start_offset), "overlap_prev");
    std::string slice;
    for (std::uint64_t c = w.start_offset; c < w.end_offset; ++c)
      pelrin::utf8::append(slice, chars[c]);
    check(slice == w.text, "window text equals its offsets");
    std::uint64_t line = 1;
    for (std::uint64_t c = 0; c + 1 < w.end_offset; ++c) {
      if (chars[c] == '\n') ++line;
      if (c + 1 == w.start_offset) check(w.start_line == line, "start_line");
    }
    if (w.start_offset == 0) check(w.start_line == 1, "first start_line");
    check(w.end_line == line, "end_line");
    previous_start = w.start_offset;
    previous_end = w.end_offset;
  }
  if (!ws.empty()) check(ws.back().end_offset == chars.size(), "last window ends the text");

  // The other chunkers: trimmed pieces; without overlap nothing is lost.
  const auto by_chars = pelrin::chunking::chunk_by_chars(text, chunk_size, overlap);
  const auto by_sentences = pelrin::chunking::chunk_by_sentences(text, chunk_size, overlap);
  const auto by_paragraphs = pelrin::chunking::chunk_by_paragraphs(text, chunk_size, overlap);
  check_pieces(by_chars, "chunk_by_chars");
  check_pieces(by_sentences, "chunk_by_sentences");
  check_pieces(by_paragraphs, "chunk_by_paragraphs");
  if (overlap == 0) {
    check(non_white(by_chars.value()) == all_non_white, "chunk_by_chars keeps the text");
    check(non_white(by_sentences.value()) == all_non_white, "chunk_by_sentences keeps the text");
    check(non_white(by_paragraphs.value()) == all_non_white, "chunk_by_paragraphs keeps the text");
  }
  return 0;
}
