// The strict JSON reader, the validating reader and the compact writer.
#include "core/platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelrin::json {
namespace {

// One refused input and the exact message that parse, compact and validate must all give for it.
struct ErrorCase {
  std::string text;
  std::string message;
};

// head, then n copies of c, then tail (built by appending, which keeps
// GCC 12's -Wrestrict false positive on operator+ away).
std::string spell(const char* head, std::size_t n, char c, const char* tail = "") {
  // Example: spell("1", 309, '0') is "1" followed by 309 zeros, 310 bytes long, which is the value
  // 1e309 and lies beyond the double range.
  std::string out = head;
  out.append(n, c);
  out += tail;
  return out;
}

// The tree's verdict; compact() must give the same verdict and error.
std::string error_of(std::string_view text) {
  const ParseResult r = parse(text);
  const CompactResult c = compact(text);
  EXPECT_EQ(c.ok, r.ok) << "input: " << text;
  // Messages are compared only when both readers refuse; a split verdict has already failed the
  // check above.
  if (!c.ok && !r.ok) {
    EXPECT_EQ(c.error.message(), r.error.message()) << "input: " << text;
  }
  // An accepted input returns a marker that can never equal a real message, so a wrongly accepted
  // case fails with readable output.
  return r.ok ? "<accepted>" : r.error.message();
}

// The tree written back; compact() must give the same text.
std::string roundtrip(std::string_view text) {
  const ParseResult r = parse(text);
  const CompactResult c = compact(text);
  EXPECT_EQ(c.ok, r.ok) << "input: " << text;
  if (r.ok) {
    std::string written = write(r.value);
    EXPECT_EQ(c.text, written) << "input: " << text;
    return written;
  }
  // A refusal yields the reader's message behind a marker, so comparing it with expected JSON text
  // fails and shows the reason.
  std::string out = "<error: ";
  out += r.error.message();
  return out;
}

// Every refusal names its reason and where the reader stopped; the
// validating reader must agree byte for byte.
TEST(JsonReader, ErrorTextsAndPositions) {
  // Columns count bytes up to the last byte the reader took, so "nul" stops at column 3 and the
  // empty input at column 0; a newline starts the next line at column 0, as the raw-newline string
  // case shows.
  const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"n", "EOF while parsing a value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulla", "trailing characters at line 1 column 5"},
      {"truz", "expected ident at line 1 column 4"},
      {"faz", "expected ident at line 1 column 3"},
      {"True", "expected value at line 1 column 1"},
      {"+", "expected value at line 1 column 1"},
      {".0", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"00", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"0x80", "trailing characters at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1.e1", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1a", "trailing characters at line 1 column 2"},
      {"1e309", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"100e777777777777777777777777777", "number out of range at line 1 column 14"},
      {"-100e777777777777777777777777777", "number out of range at line 1 column 15"},
      {spell("1", 309, '0'), "number out of range at line 1 column 310"},
      {spell("1", 300, '0', ".0e9"), "number out of range at line 1 column 305"},
      {spell("1", 300, '0', "e9"), "number out of range at line 1 column 303"},
      {spell("0.", 5, '0', "1e400"), "number out of range at line 1 column 12"},
      {"\"", "EOF while parsing a string at line 1 column 1"},
      {"\"lol", "EOF while parsing a string at line 1 column 4"},
      {"\"lol\"a", "trailing characters at line 1 column 6"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u00", "EOF while parsing a string at line 1 column 5"},
      {"\"\\u003", "EOF while parsing a string at line 1 column 6"},
      {"\"\\uz000\"", "invalid escape at line 1 column 7"},
      {"\"\\u00z0\"", "invalid escape at line 1 column 7"},
      {"\"\\u000z\"", "invalid escape at line 1 column 7"},
      {"\"\\uz\"}]", "invalid escape at line 1 column 7"},
      {"\"\\uz\"}", "EOF while parsing a string at line 1 column 6"},
      {"\"\\uD800\\uzzzz\"", "invalid escape at line 1 column 13"},
      {"\"\\uD83C\\uFFFF\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
      {"\"\n\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\x1F\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"\0\"", 3),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\x9f\x92\x96\"", "invalid unicode code point at line 1 column 5"},
      {"\"\\n\x9f\x92\x96\"", "invalid unicode code point at line 1 column 7"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xc0\xaf\" x", "invalid unicode code point at line 1 column 4"},
      {"\"\xff\\q\"", "invalid escape at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[ ", "EOF while parsing a list at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1, \n ]", "trailing comma at line 2 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      {"[]a", "trailing characters at line 1 column 3"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{ ", "EOF while parsing an object at line 1 column 2"},
      {"{1", "key must be a string at line 1 column 2"},
      {"{'a': 1}", "key must be a string at line 1 column 2"},
      {"{a: 1}", "key must be a string at line 1 column 2"},
      {"{ \"a\"", "EOF while parsing an object at line 1 column 5"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1 1", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"{}a", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\n  \"foo\":\n \"bar\"", "EOF while parsing an object at line 3 column 6"},
      {"{\"a\":\n  tru\n}", "expected ident at line 3 column 0"},
      {"\xc3\xa9", "expected value at line 1 column 1"},
      {"[\"\xc3\xa9\" 1]", "expected `,` or `]` at line 1 column 7"},
  };
  // error_of runs parse and compact, and validate is run here, so each message is checked against
  // all three readers.
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(error_of(c.text), c.message) << "input: " << c.text;
    const ValidateResult v = validate(c.text);
    EXPECT_FALSE(v.ok) << "input: " << c.text;
    // The message is read only when validate refused; an acceptance has already failed the line
    // above.
    if (!v.ok) {
      EXPECT_EQ(v.error.message(), c.message) << "validate, input: " << c.text;
    }
  }
}

// For each container kind, kMaxDepth levels around a null are accepted; arrays open with "[" and
// objects with a one-key opener so each level holds a value.
TEST(JsonReader, NestingLimit) {
  for (const char* pair : {"[]", "{}"}) {
    std::string ok;
    // pair[0] picks the opener and pair[1] the matching closer used below.
    for (int i = 0; i < kMaxDepth; ++i) ok += pair[0] == '[' ? "[" : "{\"k\":";
    ok += "null";
    for (int i = 0; i < kMaxDepth; ++i) ok += pair[1];
    EXPECT_TRUE(parse(ok).ok) << pair;
    EXPECT_TRUE(is_valid(ok)) << pair;
  }
  // 127 nested empty arrays survive a round trip, but 128 are refused at column 128, the byte of
  // the 128th "[", so the limit trips on opening that level.
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(roundtrip(deep127), deep127);
  const std::string deep128 = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(error_of(deep128), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(validate(deep128).error.message(), "recursion limit exceeded at line 1 column 128");
  // A hundred thousand open brackets stop at the same column, so reading ends at the limit, not at
  // the end of input.
  EXPECT_EQ(error_of(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
  // Depth counts open containers only: siblings do not add up.
  std::string wide = "[";
  // Each of the 1000 siblings is 100 deep and closed before the comma, so the depth never passes
  // 101 though the text holds 200,000 brackets.
  for (int i = 0; i < 1000; ++i) wide += spell("", 100, '[') + spell("", 100, ']', ",");
  wide += "0]";
  EXPECT_TRUE(is_valid(wide));
}

// Integer text that fits uint64 is kUint, "-0" included; a negative that fits int64 is kInt;
// anything past either range, or with a fraction or exponent, is kFloat. Example:
// 18446744073709551616 is one past the uint64 maximum, so it becomes kFloat.
TEST(JsonReader, ValuesAndKinds) {
  struct KindCase {
    const char* text;
    Kind kind;
  };
  const KindCase cases[] = {
      {"null", Kind::kNull},
      {" true ", Kind::kBool},
      {"0", Kind::kUint},
      {"-0", Kind::kUint},
      {"18446744073709551615", Kind::kUint},
      {"18446744073709551616", Kind::kFloat},
      {"-9223372036854775808", Kind::kInt},
      {"-9223372036854775809", Kind::kFloat},
      {"1.0", Kind::kFloat},
      {"1e2", Kind::kFloat},
      {"\"x\"", Kind::kString},
      {"[]", Kind::kArray},
      {"{}", Kind::kObject},
      {"1e-99999999999999", Kind::kFloat},
      {"0.00000000000000000000000000000000000000000000000001e-300", Kind::kFloat},
  };
  for (const KindCase& c : cases) {
    const ParseResult r = parse(c.text);
    ASSERT_TRUE(r.ok) << c.text;
    EXPECT_EQ(r.value.kind(), c.kind) << c.text;
    // validate reports the same kind without building a tree.
    EXPECT_EQ(validate(c.text).kind, c.kind) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615").value.as_uint(), 18446744073709551615ull);
  EXPECT_EQ(parse("-9223372036854775808").value.as_int(), INT64_MIN);
  EXPECT_EQ(parse("0.1").value.as_float(), 0.1);
  EXPECT_EQ(parse("2.638344616030823e-256").value.as_float(), 2.638344616030823e-256);
  // 1e-400 lies below the smallest subnormal, 4.9e-324, so it rounds to zero, and the negative
  // form keeps its sign bit.
  EXPECT_EQ(parse("1e-400").value.as_float(), 0.0);
  EXPECT_TRUE(std::signbit(parse("-1e-400").value.as_float()));
  EXPECT_TRUE(std::signbit(parse("-0.0").value.as_float()));
  // A zero mantissa stays zero however large the exponent, never out of range.
  EXPECT_EQ(parse("0e99999999999999").value.as_float(), 0.0);
  EXPECT_EQ(parse("1.7976931348623157e308").value.as_float(), 1.7976931348623157e308);
  EXPECT_EQ(parse("4.9e-324").value.as_float(), 4.9e-324);
  // Leading zeros of a fraction make the value small, however large the
  // exponent: far below the range is zero, not out of range.
  const std::string tiny = spell("[0.", 500, '0', "1e10]");
  ASSERT_TRUE(parse(tiny).ok);
  EXPECT_EQ(parse(tiny).value.as_array()[0].as_float(), 0.0);
  EXPECT_TRUE(is_valid(tiny));
  // Leading fraction zeros and exponent offset each other: 400 zeros then 1 is 1e-401, times 1e400
  // gives 0.1; 1 with 400 zeros is 1e400, times 1e-400 gives 1.0.
  EXPECT_EQ(parse(spell("0.", 400, '0', "1e400")).value.as_float(), 1e-1);
  EXPECT_EQ(parse(spell("1", 400, '0', "e-400")).value.as_float(), 1.0);
}

TEST(JsonReader, StringsAndObjects) {
  const ParseResult r = parse(R"({"b": 1, "a": [true, null], "b": "x\u00e9\ud83c\udf95\/"})");
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.value.as_object().size(), 2u);
  EXPECT_EQ(r.value.as_object()[0].key, "a");
  EXPECT_EQ(r.value.find("b")->as_string(), "x\xc3\xa9\xf0\x9f\x8e\x95/");
  // An absent key gives a null pointer, not a default value.
  EXPECT_EQ(r.value.find("c"), nullptr);
  // Keys compare as UTF-8 bytes, so upper case sorts first and non-ASCII last.
  EXPECT_EQ(roundtrip(R"({"é":1,"b":2,"B":3,"":4})"), "{\"\":4,\"B\":3,\"b\":2,\"\xc3\xa9\":1}");
  // Writing drops all white space and orders members by key.
  EXPECT_EQ(roundtrip(R"({"b": 1, "a": [true, null]})"), R"({"a":[true,null],"b":1})");
}

// compact() writes what write() gives for the tree, without making it:
// keys decoded before sorting, the last of equal keys kept at any depth,
// numbers in the writer's form whether their digits are reused or converted.
TEST(JsonCompact, SameTextAsTheTree) {
  const char* cases[] = {
      R"({"b":{"z":1,"y":[{"q":1,"p":2}],"z":3},"a":0,"b":{"k":"v"}})",
      R"({"\u0062":1,"a":2,"b":3,"\n":4,"\u0000":5,"\"":6})",
      R"({"k\u00e9y":"v\u0001\/\"\\\ud83d\ude00","k\u00e9y":"w","k":1})",
      R"({"a": 1, "a": 2, "a": {"c": 3, "b": 4}})",
      "{\"ab\":1,\"a\":2,\"\":3,\"\xc3\xa9\":4,\"B\":5}",
      R"([-0, -0.0, 0e5, -0e-5, 0.000, 1E5, 1e+2, 1.50, 120.0e-1, 0.1e1])",
      R"([123456789012345, 1234567890123456, 12345678901234567, 0.1234567890123456789])",
      R"([1e289, 1e290, 9.99e290, 1e-289, 1e-290, 1.5e-310, 4.9e-324, 1.7976931348623157e308])",
      R"([1e15, 1e16, 1.5e-5, 1.5e-6, 0.00001, 123456.789e3, 18446744073709551616])",
      R"([-9223372036854775808, -9223372036854775809, 18446744073709551615, -1])",
      R"([1.5, {"b": 2, "a": 1e400}])",
      R"([0.30000000000000004, 2.2250738585072014e-308, 5e-324, 1e-400])",
      "{\"x\": [ {\"b\" : 1 , \"a\" : 2 } ,\n\t{ } , [ ] ] }",
      // Two members out of order, of unequal sizes either way, or equal keys.
      R"({"role": "user", "content": "a\nb"})",
      R"({"bb": {"d": 1, "c": [2, 3]}, "a": "x"})",
      R"({"b": 1, "a": {"z": "long value here", "y": 0}})",
      R"({"a": [1, 2, 3], "a": 4})",
      R"({"\u0062": "\u00e9", "b": {"y": 1, "x": 2}})",
  };
  // roundtrip does the checking itself: compact text must equal write() of the parsed tree, so the
  // returned text is not needed.
  for (const char* text : cases) roundtrip(text);
  // Many members: the sort beyond the small-object path, with duplicates.
  std::string big = "{";
  // Key digits are (i * 7919) % 101; since 7919 and 101 are both prime, each run of 101 indices
  // hits every residue once, so 300 members repeat each key two or three times. Example: i = 1
  // gives 7919 - 7878 = 41, key "k41".
  for (int i = 0; i < 300; ++i) {
    if (i > 0) big += ", ";
    big += "\"k";
    big += std::to_string((i * 7919) % 101);
    big += "\": ";
    big += std::to_string(i);
  }
  big += "}";
  // std::map keeps the last index written for each key and orders keys as strings, so "k10" sorts
  // before "k2", the same bytewise order the writer uses for these ASCII keys.
  std::map<std::string, int> last;
  for (int i = 0; i < 300; ++i)
    last[spell("k", 0, ' ', std::to_string((i * 7919) % 101).c_str())] = i;
  std::string expected = "{";
  for (const auto& [key, i] : last) {
    // The string starts as "{", so a size above one means a member is already written and needs a
    // comma first.
    if (expected.size() > 1) expected += ",";
    expected += '"';
    expected += key;
    expected += "\":";
    expected += std::to_string(i);
  }
  expected += "}";
  EXPECT_EQ(roundtrip(big), expected);
}

// The cases mark where write_float switches layout: whole numbers up to 1e15 print in full with
// ".0", 1e16 and up use "e+"; small values print plainly down to 0.00001 and 0.000123, while 1e-6
// and 1.5e-7 switch to an exponent.
TEST(JsonWriter, FloatLayout) {
  struct FloatCase {
    double value;
    const char* text;
  };
  const FloatCase cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "1e-6"},
      {0.00001, "0.00001"},
      {100.0, "100.0"},
      {-0.5, "-0.5"},
      {2.5, "2.5"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1.2345e15, "1234500000000000.0"},
      {1.5e16, "1.5e+16"},
      {1e300, "1e+300"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.1, "0.1"},
      {0.000123, "0.000123"},
  };
  for (const FloatCase& c : cases) {
    std::string out;
    write_float(c.value, out);
    EXPECT_EQ(out, c.text);
  }
  // Besides sorting, numbers come back in writer form: 2.50 becomes 2.5, 1e2 becomes 100.0.
  EXPECT_EQ(roundtrip(R"({"z": 1e-6, "y": 0.00001, "x": 1e16, "w": 2.50, "v": 1e2, "u": -0.5})"),
            R"({"u":-0.5,"v":100.0,"w":2.5,"x":1e+16,"y":0.00001,"z":1e-6})");
}

TEST(JsonWriter, StringEscapes) {
  EXPECT_EQ(roundtrip(R"("\t\"\\\b\f\n\r\u0001\u001f\u007f\u00e9")"),
            "\"\\t\\\"\\\\\\b\\f\\n\\r\\u0001\\u001f\x7f\xc3\xa9\"");
  EXPECT_EQ(roundtrip(R"("\u000b\/")"), R"("\u000b/")");
  EXPECT_EQ(roundtrip("  7 "), "7");
  EXPECT_EQ(roundtrip("[1, 2]"), "[1,2]");
  // "-0" is an integer, so it writes as "0"; twenty nines exceed uint64, become a float and write
  // as 1e+20.
  EXPECT_EQ(roundtrip("-0"), "0");
  EXPECT_EQ(roundtrip("99999999999999999999"), "1e+20");
}

// The member walk over validated text sees what the tree would hold: keys
// decoded, raw values intact, duplicates in document order.
TEST(JsonMembers, WalkValidatedObject) {
  // The escaped key decodes to "ab", the quoted brace inside the array must not end the raw value,
  // and key "a" appears twice.
  const std::string text =
      R"( {"a\u0062": [1, {"x": "}"}], "s": "q\"", "a": 2 ,"a": -1.5e3, "e": {}} )";
  ASSERT_TRUE(is_valid(text));
  std::vector<std::pair<std::string, std::string>> seen;
  // The callback is captureless and gets the output vector back through the context pointer, which
  // is passed as the last argument.
  for_each_member(
      text,
      [](void* ctx, std::string_view key, std::string_view raw) {
        static_cast<std::vector<std::pair<std::string, std::string>>*>(ctx)->emplace_back(key, raw);
      },
      &seen);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ab", R"([1, {"x": "}"}])"}, {"s", R"("q\"")"}, {"a", "2"}, {"a", "-1.5e3"}, {"e", "{}"}};
  EXPECT_EQ(seen, expected);
  // decode_string takes quoted JSON text and returns the unescaped bytes, merging a surrogate pair
  // into one four-byte UTF-8 sequence.
  EXPECT_EQ(decode_string(R"("q\"")"), "q\"");
  EXPECT_EQ(decode_string(R"("plain")"), "plain");
  EXPECT_EQ(decode_string(R"("\ud83d\ude00")"), "\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace pelrin::json
