// Line and document utilities.
#include "core/chunking/lines.h"

#include <algorithm>
#include <string>

#include "core/base/unicode.h"
#include "core/chunking/chunkers.h"
#include "core/chunking/scan.h"

namespace pelrin::chunking {
namespace {

// The four ranges are every printable ASCII code point except digits (48–57) and letters (65–90,
// 97–122). "!" (33) and "~" (126) count as punctuation; space (32) does not.
constexpr bool is_ascii_punctuation(char32_t cp) noexcept {
  return (cp >= 33 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) ||
         (cp >= 123 && cp <= 126);
}

// A lower-case suffix and the type reported for it. Both are views of string literals, so the
// table below can be constexpr.
struct DocSuffix {
  std::string_view suffix;
  std::string_view type;
};

// Tested in this order; the first suffix that matches decides.
constexpr DocSuffix kDocSuffixes[] = {
    {".html", "html"},   {".htm", "html"},          {".xhtml", "html"},
    {".md", "markdown"}, {".markdown", "markdown"}, {".rst", "markdown"},
    {".py", "code"},     {".js", "code"},           {".ts", "code"},
    {".java", "code"},   {".go", "code"},           {".rs", "code"},
    {".c", "code"},      {".cpp", "code"},          {".json", "json"},
    {".yaml", "yaml"},   {".yml", "yaml"},          {".xml", "xml"},
    {".csv", "csv"},     {".txt", "text"},
};

}  // namespace

template <CodeUnit C>
std::uint64_t count_lines(std::span<const C> text) noexcept {
  // The empty text has no lines. Any other text has one more line than it has "\n". So "a\n"
  // counts 2 here, though its line starts are only [0].
  if (text.empty()) return 0;
  return scan::count_newlines(text.data(), text.size()) + 1;
}

template <CodeUnit C>
std::uint64_t count_tokens_approx(std::span<const C> text) noexcept {
  std::uint64_t count = 0;
  // in_run is true while the previous character was alphanumeric, so only the first character of a
  // run adds 1. "foo, bar!" gives foo 1, "," 1, bar 1, "!" 1, total 4.
  bool in_run = false;
  for (const C c : text) {
    // A code unit at any storage width holds a whole code point, so widening it gives the
    // character itself.
    const auto cp = static_cast<char32_t>(c);
    if (unicode::is_alphanumeric(cp)) {
      count += in_run ? 0 : 1;
      in_run = true;
    } else {
      count += is_ascii_punctuation(cp) ? 1 : 0;
      in_run = false;
    }
  }
  return count;
}

template <CodeUnit C>
std::vector<std::uint64_t> find_line_boundaries(std::span<const C> text) {
  return line_starts(text);
}

template <CodeUnit C>
std::uint64_t line_at_offset(std::span<const C> text, std::uint64_t offset) noexcept {
  // The empty check also keeps text.size() - 1 below from wrapping around.
  if (text.empty() || offset == 0) return 1;
  const std::uint64_t limit = std::min<std::uint64_t>(offset, text.size() - 1);
  return scan::count_newlines(text.data(), static_cast<std::size_t>(limit)) + 1;
}

std::string_view detect_doc_type(std::string_view source) {
  // Only the name's end can match, and lower-casing maps each code point on
  // its own (the one context rule, final sigma, gives no ASCII), so the last
  // kTail bytes decide. Lower-casing only them keeps long names cheap.
  constexpr std::size_t kTail = 64;
  // Only the last 64 bytes are lowered, because a suffix can only match at the end.
  std::size_t from = source.size() > kTail ? source.size() - kTail : 0;
  while (from < source.size() && (static_cast<unsigned char>(source[from]) & 0xC0) == 0x80) ++from;
  const std::string lowered = unicode::lower_case(source.substr(from));
  const std::string_view name(lowered);
  for (const DocSuffix& s : kDocSuffixes) {
    if (name.ends_with(s.suffix)) return s.type;
  }
  // No known suffix matched. This is the same type ".txt" gets.
  return "text";
}

// The three storage widths of a text.

template std::uint64_t count_lines(std::span<const std::uint8_t>) noexcept;
// Explicit instantiations for the 8-bit width, so the template calls declared in the header link.
template std::uint64_t count_tokens_approx(std::span<const std::uint8_t>) noexcept;
template std::vector<std::uint64_t> find_line_boundaries(std::span<const std::uint8_t>);
template std::uint64_t line_at_offset(std::span<const std::uint8_t>, std::uint64_t) noexcept;

template std::uint64_t count_lines(std::span<const std::uint16_t>) noexcept;
template std::uint64_t count_tokens_approx(std::span<const std::uint16_t>) noexcept;
template std::vector<std::uint64_t> find_line_boundaries(std::span<const std::uint16_t>);
template std::uint64_t line_at_offset(std::span<const std::uint16_t>, std::uint64_t) noexcept;

template std::uint64_t count_lines(std::span<const std::uint32_t>) noexcept;
template std::uint64_t count_tokens_approx(std::span<const std::uint32_t>) noexcept;
template std::vector<std::uint64_t> find_line_boundaries(std::span<const std::uint32_t>);
template std::uint64_t line_at_offset(std::span<const std::uint32_t>, std::uint64_t) noexcept;

}  // namespace pelrin::chunking
