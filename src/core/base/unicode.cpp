// Root-locale lower-casing over the generated Unicode tables.
#include "core/base/unicode.h"

#include <cstdint>

namespace pelrin::unicode {

namespace detail {
extern const std::uint16_t kLowerIndex[];
extern const std::int32_t kLowerBlocks[];
extern const std::int32_t kLowerFull[];
}  // namespace detail

namespace {

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kSmallSigma = 0x3C3;
constexpr char32_t kFinalSigma = 0x3C2;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the maximal ill-formed subpart at text[i], where no well-formed
// sequence starts: the lead byte and the trail bytes it could still take.
std::size_t ill_formed_length(std::string_view text, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  std::size_t k = 1;
  while (k <= need && i + k < text.size()) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
    ++k;
  }
  return k;
}

// The case context of a code point: skipped (case-ignorable), cased, or
// neither. Ill-formed bytes read as U+FFFD, which is neither.
enum class CaseContext { kIgnorable, kCased, kOther };

CaseContext case_context(char32_t cp) noexcept {
  const std::uint8_t p = detail::properties(cp);
  if (p & layout::kCaseIgnorable) return CaseContext::kIgnorable;
  return (p & layout::kCased) ? CaseContext::kCased : CaseContext::kOther;
}

// Whether the first character before `end` that is not case-ignorable is
// cased. Every lead byte starts a character or a maximal ill-formed subpart,
// so stepping back to the previous lead byte finds the same characters a
// forward walk would.
bool cased_before(std::string_view text, std::size_t end) noexcept {
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           utf8::is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    char32_t cp = 0;
    if (utf8::well_formed_length(text, start, &cp) != end - start) return false;
    const CaseContext c = case_context(cp);
    if (c != CaseContext::kIgnorable) return c == CaseContext::kCased;
    end = start;
  }
  return false;
}

// Whether the first character from `pos` on that is not case-ignorable is
// cased.
bool cased_after(std::string_view text, std::size_t pos) noexcept {
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t n = utf8::well_formed_length(text, pos, &cp);
    if (n == 0) return false;
    const CaseContext c = case_context(cp);
    if (c != CaseContext::kIgnorable) return c == CaseContext::kCased;
    pos += n;
  }
  return false;
}

void append_lower(std::string& out, char32_t cp) {
  constexpr char32_t mask = (char32_t{1} << layout::kBlockShift) - 1;
  const std::int32_t v =
      detail::kLowerBlocks[(static_cast<std::size_t>(detail::kLowerIndex[cp >> layout::kBlockShift])
                            << layout::kBlockShift) |
                           (cp & mask)];
  if (v < layout::kFullMapping) {
    utf8::append(out, static_cast<char32_t>(static_cast<std::int32_t>(cp) + v));
    return;
  }
  const std::int32_t* full = detail::kLowerFull + (v - layout::kFullMapping);
  for (std::int32_t k = 1; k <= full[0]; ++k) utf8::append(out, static_cast<char32_t>(full[k]));
}

}  // namespace

std::string lower_case(std::string_view text) {
  std::string out(text);
  std::size_t i = 0;
  // ASCII maps in place; the first other byte switches to rebuilding.
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) break;
    if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + ('a' - 'A'));
  }
  if (i == text.size()) return out;
  out.resize(i);
  while (i < text.size()) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = utf8::well_formed_length(text, i, &cp);
    if (n == 0) {
      out.append(kReplacement);
      i += ill_formed_length(text, i);
      continue;
    }
    if ((detail::properties(cp) & layout::kLowerMapped) == 0) {
      out.append(text.substr(i, n));
    } else if (cp == kCapitalSigma) {
      const bool final = cased_before(text, i) && !cased_after(text, i + n);
      utf8::append(out, final ? kFinalSigma : kSmallSigma);
    } else {
      append_lower(out, cp);
    }
    i += n;
  }
  return out;
}

}  // namespace pelrin::unicode
