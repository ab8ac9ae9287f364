// Line and document utilities.
#include "core/chunking/lines.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <string>

#include "core/base/utf8.h"
#include "core/chunking/chunkers.h"

namespace pelrin::chunking {
namespace {

bool is_alphanumeric(char32_t cp) noexcept {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

constexpr bool is_ascii_punctuation(char32_t cp) noexcept {
  return (cp >= 33 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) ||
         (cp >= 123 && cp <= 126);
}

// Full lower-casing (root locale); ASCII names skip ICU.
std::string lower_case(std::string_view text) {
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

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

std::uint64_t count_lines(std::string_view text) noexcept {
  if (text.empty()) return 0;
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

std::uint64_t count_tokens_approx(std::string_view text) {
  std::uint64_t count = 0;
  bool in_run = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = utf8::decode(text, pos);
    if (is_alphanumeric(cp)) {
      count += in_run ? 0 : 1;
      in_run = true;
    } else {
      count += is_ascii_punctuation(cp) ? 1 : 0;
      in_run = false;
    }
  }
  return count;
}

std::vector<std::uint64_t> find_line_boundaries(std::string_view text) { return line_starts(text); }

std::uint64_t line_at_offset(std::string_view text, std::uint64_t offset) noexcept {
  const std::uint64_t n = utf8::count_chars(text);
  if (n == 0 || offset == 0) return 1;
  const std::uint64_t limit = std::min(offset, n - 1);
  // Byte offset of character `limit`, counting leads as count_chars does.
  std::size_t pos = 0;
  std::uint64_t seen = 0;
  for (; pos < text.size(); ++pos) {
    if (utf8::is_continuation(static_cast<unsigned char>(text[pos]))) continue;
    if (seen == limit) break;
    ++seen;
  }
  const auto newlines =
      std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n');
  return static_cast<std::uint64_t>(newlines) + 1;
}

std::string_view detect_doc_type(std::string_view source) {
  const std::string lowered = lower_case(source);
  const std::string_view name(lowered);
  for (const DocSuffix& s : kDocSuffixes) {
    if (name.ends_with(s.suffix)) return s.type;
  }
  return "text";
}

}  // namespace pelrin::chunking
