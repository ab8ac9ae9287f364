// The hand-written fenced-block scanner against CODE_BLOCK_PATTERN itself.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/base/utf8.h"
#include "core/extractor/extract.h"
#include "core/platform/regex.h"

namespace pelrin::extractor {
namespace {

using platform::Span;

std::vector<Span> by_pattern(std::string_view text) {
  std::vector<Span> out;
  platform::MatchIterator it(CODE_BLOCK_PATTERN(), text, 2);
  while (it.next()) out.push_back(*it.group(1));
  return out;
}

void expect_same(const std::string& text) {
  ASSERT_EQ(fenced_block_bodies(text), by_pattern(text)) << "text: " << text;
}

TEST(CodeBlocksTest, CaseFoldingReachesAsciiOnlyFromLongSAndKelvin) {
  // The scanner folds language words itself; this pins the engine's folding
  // it copies: the only non-ASCII characters that (?i) matches to a-z.
  const platform::Regex letter = platform::Regex::fixed("(?i)^[a-z]$");
  std::vector<char32_t> found;
  std::string s;
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    s.clear();
    utf8::append(s, cp);
    if (letter.is_match(s)) found.push_back(cp);
  }
  EXPECT_EQ(found, (std::vector<char32_t>{0x017F, 0x212A}));
}

TEST(CodeBlocksTest, Examples) {
  for (const std::string text : {
           "```python\nx = 1\n```",
           "```PyThOn \t\n\n  body\n```",
           "```cpp\nint x;\n```",       // "c" is tried first and gives way
           "```c pp\nx\n```",           // no word fits: not a fence here
           "```text\nhello\n```",       // unknown word
           "```python3\nx\n```",        // a word must end at white space
           "```\n```",                  // empty body
           "````\nx\n```",              // the fence one byte later opens
           "```\nunclosed",             //
           "```\nA```\nB```\nC```",     // non-overlapping, left to right
           "```\u017fh\nx\n```",        // U+017F folds to "s"
           "```mar\u212Adown\nx\n```",  // Kelvin sign folds to "k"
           "```\u3000\u00a0\n\u3000x\n```",
           "``` \r\n \n x```",
           "```js\n\n```bash\nls\n```",
           "``",
           "",
       }) {
    expect_same(text);
  }
}

TEST(CodeBlocksTest, RandomTexts) {
  const std::vector<std::string> alphabet = {
      "```",    "``", "`",      "\n",     " ",    "\t",         "\r",   "\u3000", "\u00a0",
      "\u2028", "x",  "py",     "python", "PY",   "c",          "cpp",  "C",      "pp",
      "s",      "h",  "\u017f", "\u212a", "mar",  "down",       "json", "yml",    "yaml",
      "md",     "go", "3",      "\u00e9", "java", "javascript", "ts",   "e",      "\n```\n"};
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> len(0, 24);
  for (int round = 0; round < 40000; ++round) {
    std::string s;
    for (int k = len(rng); k > 0; --k) s += alphabet[pick(rng)];
    expect_same(s);
  }
}

TEST(CodeBlocksTest, LongRunsStayLinear) {
  // No closing fence after a long white-space run, and runs of fences.
  expect_same("```" + std::string(1 << 20, ' '));
  expect_same(std::string(3 << 18, '`'));
  std::string many;
  for (int k = 0; k < 50000; ++k) many += "```\nx\n";
  expect_same(many);
}

}  // namespace
}  // namespace pelrin::extractor
