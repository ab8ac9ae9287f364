// Base helpers: White_Space on bytes and code points, UTF-8 walks, float layouts.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/base/float_format.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace pelrin {
namespace {

// Encodes every BMP code point and requires the byte-level white_space_length to be nonzero
// exactly when is_white_space(cp) holds, and when nonzero to cover the whole encoding, so the byte
// form neither stops inside a character nor misses one.
TEST(WhiteSpace, ByteFormAgreesWithCodePointsForEveryBmpCharacter) {
  for (char32_t cp = 0; cp < 0x10000; ++cp) {
    // Surrogates are not scalar values and have no UTF-8 encoding.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    utf8::append(s, cp);
    const std::size_t w = unicode::white_space_length(s, 0);
    ASSERT_EQ(w != 0, unicode::is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
    if (w != 0) {
      ASSERT_EQ(w, s.size());
    }
  }
}

// A lead byte whose continuation bytes are cut off yields 0 rather than a partial match.
TEST(WhiteSpace, TruncatedSequencesAreNotWhiteSpace) {
  EXPECT_EQ(unicode::white_space_length(std::string_view("\xE3\x80", 2), 0), 0u);
  EXPECT_EQ(unicode::white_space_length(std::string_view("\xC2", 1), 0), 0u);
}

TEST(Utf8, DecodeAppendRoundTrip) {
  // The cases cover one-, two-, three- and four-byte encodings up to the last code point,
  // U+10FFFF.
  for (char32_t cp : {U'a', U'\u00e9', U'\u3000', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    utf8::append(s, cp);
    std::size_t pos = 0;
    EXPECT_EQ(utf8::decode(s, pos), cp);
    EXPECT_EQ(pos, s.size());
    EXPECT_EQ(utf8::count_chars(s), 1u);
  }
  const std::string s = "a\u00e9\U0001F600";
  // The bytes are 'a' at 0, é at 1-2 and the emoji at 3-6. Offset 2 falls inside é and floors to
  // 1, offset 5 floors to 3, and the end, 7, is already a boundary.
  EXPECT_EQ(utf8::floor_boundary(s, 2), 1u);
  EXPECT_EQ(utf8::floor_boundary(s, 5), 3u);
  EXPECT_EQ(utf8::floor_boundary(s, 7), 7u);
}

TEST(Utf8, WellFormedLengthRefusesEveryIllFormedKind) {
  struct Case {
    std::string_view bytes;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xC0\x80", 0},          // overlong NUL
      {"\xE0\x80\x80", 0},      // overlong three-byte form
      {"\xED\xA0\x80", 0},      // surrogate U+D800
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xE2\x82", 0},          // cut short
      {"\x80", 0},              // lone continuation byte
      {"\xC3(", 0},             // bad continuation byte
  };
  for (const Case& c : cases) {
    // The length counts only the one character at the offset, with 0 for any ill-formed form. The
    // whole string is well-formed only when that character spans every byte.
    EXPECT_EQ(pelrin::utf8::well_formed_length(c.bytes, 0), c.length) << c.bytes;
    EXPECT_EQ(pelrin::utf8::is_well_formed(c.bytes), c.length == c.bytes.size()) << c.bytes;
  }
  char32_t cp = 0;
  // Offset 1 starts after 'x', and cp receives the decoded code point.
  EXPECT_EQ(pelrin::utf8::well_formed_length("x\xF0\x9F\x98\x80", 1, &cp), 4u);
  EXPECT_EQ(cp, U'\U0001F600');
}

// Lowering can change the byte length: İ, two bytes, becomes three. Sigma lowers by context.
TEST(LowerCase, FullRootLocaleCasing) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Hello WORLD", "hello world"},
      {"", ""},
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},  // final sigma: ΟΣ -> ος
      {"\xC4\xB0", "i\xCC\x87"},                 // İ -> i + combining dot
      {"\xC3\x89"
       "COLE",
       "\xC3\xA9"
       "cole"},  // École
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pelrin::unicode::lower_case(in), want) << in;
}

// Exponent form is used below 1e-4 and from 1e16 up, with at least two exponent digits.
TEST(FloatFormat, PythonRepr) {
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},
      {20.0, "20.0"},
      {1e-6, "1e-06"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {123.456, "123.456"},
      {1.5e300, "1.5e+300"},
      {0.85, "0.85"},
      {5e-324, "5e-324"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(python_float_repr(value), text) << text;
}

TEST(FloatFormat, ShortestDecimal) {
  // The exponent is that of the leading digit: 1.2345e3.
  const ShortestDecimal d = shortest_decimal(-1234.5);
  EXPECT_EQ(d.digits, "12345");
  EXPECT_EQ(d.exponent, 3);
  EXPECT_TRUE(d.negative);
  EXPECT_EQ(shortest_decimal(1e-7).digits, "1");
  EXPECT_EQ(shortest_decimal(1e-7).exponent, -7);
}

}  // namespace
}  // namespace pelrin
