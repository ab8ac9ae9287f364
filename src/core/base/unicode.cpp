// Unicode properties read from ICU.
#include "core/base/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>

namespace pelrin::unicode {

bool needs_escape(char32_t cp) noexcept {
  const auto c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return cp != U' ';
    default:
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

bool is_alphanumeric(char32_t cp) noexcept {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

namespace {

void append_lower_case(std::string& out, std::string_view piece) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(piece.data(), static_cast<std::int32_t>(piece.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

}  // namespace

std::string lower_case(std::string_view text) {
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  // Pieces stay far below INT32_MAX even after UTF-16 conversion.
  constexpr std::size_t kPiece = std::size_t{1} << 29;
  std::string out;
  std::size_t from = 0;
  while (text.size() - from > kPiece) {
    std::size_t cut = from + kPiece;
    // Back to an ASCII byte, else to a character start.
    std::size_t k = cut;
    while (k > from && static_cast<unsigned char>(text[k]) >= 0x80) --k;
    if (k == from) {
      k = cut;
      while (k > from && (static_cast<unsigned char>(text[k]) & 0xC0u) == 0x80u) --k;
    }
    if (k == from) k = cut;
    append_lower_case(out, text.substr(from, k - from));
    from = k;
  }
  append_lower_case(out, text.substr(from));
  return out;
}

}  // namespace pelrin::unicode
