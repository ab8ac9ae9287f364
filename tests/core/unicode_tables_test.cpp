// The generated Unicode tables against ICU itself, for every code point:
// each property, and root-locale lower-casing alone and in final-sigma
// contexts, on well-formed and ill-formed UTF-8.
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "tools/icu_properties.h"

namespace pelrin {
namespace {

// Converts the UTF-8 text to ICU's UTF-16 string, lower-cases it under the root locale and
// converts back, giving the reference bytes that unicode::lower_case must reproduce exactly,
// including whatever ICU's conversion makes of ill-formed input.
std::string icu_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string utf8_of(char32_t cp) {
  std::string s;
  utf8::append(s, cp);
  return s;
}

// Prints each byte as two uppercase hex digits and a space, e.g. "\xC3\xA9" becomes "C3 A9 ".
// Failure messages then show the exact input even when it is unprintable or not UTF-8. The 4-byte
// buffer holds two digits, the space and the terminator.
std::string hex(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X ", static_cast<unsigned char>(c));
    out += buf;
  }
  return out;
}

constexpr char32_t kLast = 0x10FFFF;

// A lone surrogate has no well-formed UTF-8 encoding, so the lower-casing sweep skips the range.
bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

TEST(UnicodeTables, EveryPropertyMatchesIcuForEveryCodePoint) {
  std::vector<char32_t> cps;
  for (char32_t cp = 0; cp <= kLast; ++cp) cps.push_back(cp);
  // Values past U+10FFFF, up to the 32-bit maximum, check that the table lookups agree with ICU
  // outside the code space as well.
  for (char32_t cp :
       {char32_t{0x110000}, char32_t{0x1FFFFF}, char32_t{0x7FFFFFFF}, char32_t{0xFFFFFFFF}}) {
    cps.push_back(cp);
  }
  for (const char32_t cp : cps) {
    // UChar32 is a signed 32-bit type, so 0xFFFFFFFF reaches ICU as -1 while 0x7FFFFFFF stays
    // positive.
    const auto c = static_cast<UChar32>(cp);
    ASSERT_EQ(unicode::is_alphabetic(cp), u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0)
        << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(unicode::is_uppercase(cp), u_hasBinaryProperty(c, UCHAR_UPPERCASE) != 0)
        << std::hex << static_cast<std::uint32_t>(cp);
    // These two properties are compared with the from_icu versions from the tools header rather
    // than with a single u_hasBinaryProperty call.
    ASSERT_EQ(unicode::is_alphanumeric(cp), unicode::from_icu::is_alphanumeric(c))
        << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(unicode::needs_escape(cp), unicode::from_icu::needs_escape(c))
        << std::hex << static_cast<std::uint32_t>(cp);
  }
}

TEST(UnicodeTables, LowerCaseMatchesIcuForEveryCodePointAloneAndAroundSigma) {
  // Capital sigma lowers differently at the end of a word, so each code point is tried in every
  // position that can change that choice.
  const std::string sigma = "\u03A3";
  for (char32_t cp = 0; cp <= kLast; ++cp) {
    if (is_surrogate(cp)) continue;
    const std::string x = utf8_of(cp);
    // x alone and inside ASCII; x after a final-sigma candidate (cased or
    // not, ignorable or not); x before one; x between a cased letter and one.
    for (const std::string& s : {x, "Ab" + x + "Z", "A" + sigma + x, "A" + sigma + x + "b",
                                 x + sigma, "A" + x + sigma, x + sigma + "."}) {
      ASSERT_EQ(unicode::lower_case(s), icu_lower(s)) << hex(s);
    }
  }
}

// The cases cover lone continuation bytes, overlong leads, truncated sequences, encoded
// surrogates, sequences above U+10FFFF, bytes never valid in UTF-8, and a lead byte cut short by
// another lead. "\xED\x9F\xBF" is the valid code point just below the surrogates.
TEST(UnicodeTables, LowerCaseMatchesIcuOnIllFormedUtf8) {
  const std::string_view cases[] = {
      "\x80",
      "\xBF\x80",
      "\xC0\x80",
      "\xC1\xBF",
      "\xC2",
      "\xC2\x41",
      "\xE0\x80\x80",
      "\xE0\xA0",
      "\xE0\xA0\x41",
      "\xE2\x82",
      "\xED\xA0\x80",
      "\xED\x9F\xBF",
      "\xEF\xBF",
      "\xF0\x80\x80",
      "\xF0\x90\x80",
      "\xF4\x90\x80\x80",
      "\xF4\x8F\xBF",
      "\xF5\x80\x80\x80",
      "\xFF",
      "\xFE\xFF",
      "\xF0\x9F\x98",
      "\xC3\xC3\x89",
      "\xE2\x82\xE2\x82\xAC",
  };
  const std::string sigma = "\u03A3";
  for (const std::string_view bad : cases) {
    const std::string b(bad);
    // Placing the bad bytes between two-byte letters and around sigma checks that the bytes after
    // them decode the way ICU decodes them. It also checks that they do not alter how a
    // neighbouring sigma is lowered.
    for (const std::string& s : {b, "\u00C9" + b + "\u00C9", "A" + b + sigma, "A" + sigma + b,
                                 "A" + sigma + b + "b", b + sigma + "A"}) {
      ASSERT_EQ(unicode::lower_case(s), icu_lower(s)) << hex(s);
    }
  }
}

TEST(UnicodeTables, LowerCaseMatchesIcuOnRandomMixedTexts) {
  // Cased letters of each case, case-ignorable marks and punctuation,
  // uncased letters, sigmas, characters that grow or shrink when lowered.
  const char32_t alphabet[] = {
      U'A',          U'z',          U'.',      U'\'',     U' ',      U':',      U'\u03A3',
      U'\u03A3',     U'\u03C3',     U'\u0301', U'\u00AD', U'\u02B0', U'\u0130', U'\u023A',
      U'\u2C62',     U'\u212A',     U'\u1E9E', U'\u05D0', U'\u4E00', U'\u0345', U'\U0001D400',
      U'\U00010400', U'\U0001E900', U'\u2160', U'\u24B6', U'\u1F88'};
  // A fixed seed makes a failing round reproducible.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<std::size_t> length(0, 12);
  for (int round = 0; round < 200000; ++round) {
    std::string s;
    for (std::size_t n = length(rng); n > 0; --n) utf8::append(s, alphabet[pick(rng)]);
    ASSERT_EQ(unicode::lower_case(s), icu_lower(s)) << hex(s);
  }
}

}  // namespace
}  // namespace pelrin
