// Text chunkers over character offsets, and the line starts they share.
#include "core/chunking/chunkers.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>

#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace pelrin::chunking {
namespace {

// Character offset -> byte offset in O(1). ASCII text needs no table, since
// both offsets agree; otherwise one entry per character plus the end.
class CharIndex {
 public:
  explicit CharIndex(std::string_view text) : text_(text), chars_(utf8::count_chars(text)) {
    if (chars_ == text.size()) return;
    bytes_.reserve(chars_ + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!utf8::is_continuation(static_cast<unsigned char>(text[i]))) bytes_.push_back(i);
    }
    bytes_.push_back(text.size());
  }

  std::uint64_t size() const noexcept { return chars_; }

  std::size_t byte_at(std::uint64_t char_offset) const noexcept {
    return bytes_.empty() ? static_cast<std::size_t>(char_offset)
                          : bytes_[static_cast<std::size_t>(char_offset)];
  }

  // Characters [from, to).
  std::string_view slice(std::uint64_t from, std::uint64_t to) const noexcept {
    const std::size_t b = byte_at(from);
    return text_.substr(b, byte_at(to) - b);
  }

 private:
  std::string_view text_;
  std::uint64_t chars_;
  std::vector<std::size_t> bytes_;
};

std::string_view trim(std::string_view s) noexcept {
  std::size_t b = 0;
  while (b < s.size()) {
    const std::size_t n = unicode::white_space_length(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t lead = e - 1;
    while (lead > b && utf8::is_continuation(static_cast<unsigned char>(s[lead]))) --lead;
    if (unicode::white_space_length(s.substr(0, e), lead) != e - lead) break;
    e = lead;
  }
  return s.substr(b, e - b);
}

Status check_sizes(std::uint64_t chunk_size, std::uint64_t overlap) {
  if (chunk_size == 0) return Error::value("chunk_size must be positive");
  if (overlap >= chunk_size) return Error::value("overlap must be less than chunk_size");
  return {};
}

// Fixed windows: each starts chunk_size - overlap characters after the
// previous one; the last ends at the text's end. Since overlap < chunk_size,
// every step advances.
std::vector<std::string> char_windows(const CharIndex& index, std::uint64_t chunk_size,
                                      std::uint64_t overlap) {
  std::vector<std::string> out;
  const std::uint64_t n = index.size();
  if (n == 0) return out;
  out.reserve(static_cast<std::size_t>(n / (chunk_size - overlap) + 1));
  std::uint64_t start = 0;
  for (;;) {
    const bool last = chunk_size >= n - start;  // start + chunk_size >= n, without overflow
    const std::uint64_t end = last ? n : start + chunk_size;
    const std::string_view piece = trim(index.slice(start, end));
    if (!piece.empty()) out.emplace_back(piece);
    if (last) break;
    start = end - overlap;
  }
  return out;
}

// All end with "." and are ASCII, so a byte suffix test is exact.
constexpr std::string_view kAbbreviations[] = {
    "Mr.",  "Mrs.", "Ms.",  "Dr.",  "Prof.", "Sr.",  "Jr.",  "vs.",  "etc.", "i.e.",
    "e.g.", "cf.",  "viz.", "Inc.", "Corp.", "Ltd.", "Co.",  "No.",  "Vol.", "Jan.",
    "Feb.", "Mar.", "Apr.", "Jun.", "Jul.",  "Aug.", "Sep.", "Oct.", "Nov.", "Dec."};

bool ends_with_abbreviation(std::string_view upto) noexcept {
  return std::any_of(std::begin(kAbbreviations), std::end(kAbbreviations),
                     [&](std::string_view a) { return upto.ends_with(a); });
}

bool is_alphabetic(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0;
}

bool is_uppercase(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_UPPERCASE) != 0;
}

// Whether the terminator at byte `pos` ends a sentence: not the end of an
// abbreviation, and either last in the text or followed by a space or a
// newline after which the first non-white character among the next two is
// not a lower-case (alphabetic, not upper-case) letter.
bool ends_sentence(std::string_view text, std::size_t pos) {
  if (text[pos] == '.' && ends_with_abbreviation(text.substr(0, pos + 1))) return false;
  std::size_t next = pos + 1;
  if (next == text.size()) return true;
  if (text[next] != ' ' && text[next] != '\n') return false;
  ++next;
  for (int looked = 0; looked < 2 && next < text.size(); ++looked) {
    const char32_t cp = utf8::decode(text, next);
    if (unicode::is_white_space(cp)) continue;
    return !is_alphabetic(cp) || is_uppercase(cp);
  }
  return true;
}

// 0, every sentence end, then the text's length: character offsets.
std::vector<std::uint64_t> sentence_boundaries(std::string_view text) {
  std::vector<std::uint64_t> bounds{0};
  std::uint64_t chars = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (utf8::is_continuation(byte)) continue;
    ++chars;
    if ((byte == '.' || byte == '!' || byte == '?') && ends_sentence(text, pos)) {
      bounds.push_back(chars);
    }
  }
  if (bounds.back() != chars) bounds.push_back(chars);
  return bounds;
}

}  // namespace

std::vector<std::uint64_t> line_starts(std::string_view text) {
  std::vector<std::uint64_t> starts;
  if (text.empty()) return starts;
  starts.push_back(0);
  std::uint64_t chars = 0;  // character offset of text[pos]
  std::size_t pos = 0;
  for (;;) {
    const void* hit = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (hit == nullptr) break;
    const auto nl = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    chars += utf8::count_chars(text.substr(pos, nl - pos));
    if (nl + 1 < text.size()) starts.push_back(chars + 1);
    ++chars;
    pos = nl + 1;
  }
  return starts;
}

std::uint64_t line_number(const std::vector<std::uint64_t>& starts, std::uint64_t x) noexcept {
  return static_cast<std::uint64_t>(std::upper_bound(starts.begin(), starts.end(), x) -
                                    starts.begin());
}

Result<std::vector<std::string>> chunk_by_chars(std::string_view text, std::uint64_t chunk_size,
                                                std::uint64_t overlap) {
  PELRIN_TRY(check_sizes(chunk_size, overlap));
  return char_windows(CharIndex(text), chunk_size, overlap);
}

Result<std::vector<std::string>> chunk_by_sentences(std::string_view text, std::uint64_t chunk_size,
                                                    std::uint64_t overlap) {
  PELRIN_TRY(check_sizes(chunk_size, overlap));
  const std::vector<std::uint64_t> bounds = sentence_boundaries(text);
  const CharIndex index(text);
  if (bounds.size() == 1) return char_windows(index, chunk_size, overlap);

  // Invariant: [start, end) is the pending chunk, end a boundary (or 0).
  // A sentence joins while the chunk from `start` to its end stays under
  // chunk_size; so a chunk is only emitted once it holds a sentence.
  std::vector<std::string> out;
  auto emit = [&](std::uint64_t from, std::uint64_t to) {
    const std::string_view piece = trim(index.slice(from, to));
    if (!piece.empty()) out.emplace_back(piece);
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

Result<std::vector<std::string>> chunk_by_paragraphs(std::string_view text,
                                                     std::uint64_t chunk_size,
                                                     std::uint64_t overlap) {
  PELRIN_TRY(check_sizes(chunk_size, overlap));
  std::vector<std::string> out;
  std::string current;
  std::uint64_t current_chars = 0;

  auto add = [&](std::string_view piece) {
    const std::string_view p = trim(piece);
    if (p.empty()) return;
    const std::uint64_t p_chars = utf8::count_chars(p);
    if (!current.empty() && current_chars + p_chars + 2 > chunk_size) {
      out.emplace_back(trim(current));
      if (current_chars > overlap) {
        // Keep the last `overlap` characters: walk back over that many leads.
        std::size_t cut = current.size();
        for (std::uint64_t k = 0; k < overlap; ++k) {
          --cut;
          while (cut > 0 && utf8::is_continuation(static_cast<unsigned char>(current[cut]))) {
            --cut;
          }
        }
        current.erase(0, cut);
        current_chars = overlap;
      }
    }
    if (!current.empty()) {
      current += "\n\n";
      current_chars += 2;
    }
    current += p;
    current_chars += p_chars;
  };

  std::size_t pos = 0;
  for (;;) {
    const std::size_t sep = text.find("\n\n", pos);
    if (sep == std::string_view::npos) {
      add(text.substr(pos));
      break;
    }
    add(text.substr(pos, sep - pos));
    pos = sep + 2;
  }
  if (!current.empty()) out.emplace_back(trim(current));
  return out;
}

Result<std::vector<ChunkInfoNative>> chunk_with_overlap(std::string_view text,
                                                        std::uint64_t chunk_size,
                                                        std::uint64_t overlap) {
  PELRIN_TRY(check_sizes(chunk_size, overlap));
  std::vector<ChunkInfoNative> out;
  const CharIndex index(text);
  const std::uint64_t n = index.size();
  if (n == 0) return out;
  const std::vector<std::uint64_t> starts = line_starts(text);

  std::uint64_t start = 0;
  std::uint64_t previous_end = 0;
  for (std::uint64_t chunk_index = 0;; ++chunk_index) {
    const bool reaches_end = chunk_size >= n - start;
    std::uint64_t end = reaches_end ? n : start + chunk_size;
    if (!reaches_end) {
      // A "\n" at j in (start, end) is exactly a line start j + 1 in
      // (start + 1, end], since end < n; the last one is the cut.
      const auto it = std::upper_bound(starts.begin(), starts.end(), end) - 1;
      if (*it > start + 1) end = *it;
    }
    out.push_back(ChunkInfoNative{
        std::string(index.slice(start, end)),
        line_number(starts, start),
        line_number(starts, end - 1),
        start,
        end,
        previous_end > start ? previous_end - start : 0,
        chunk_index,
    });
    if (end == n) break;
    previous_end = end;
    // The newline cut can make a chunk shorter than the overlap; the
    // next start still moves forward.
    start = std::max(end > overlap ? end - overlap : 0, start + 1);
  }
  return out;
}

}  // namespace pelrin::chunking
