// The hand-written shell-command and indented-block scanners against their patterns.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/extractor/extract.h"
#include "core/platform/regex.h"

namespace pelrin::extractor {
namespace {

using platform::Span;

std::vector<Span> by_pattern(const platform::Regex& re, std::string_view text) {
  std::vector<Span> out;
  platform::MatchIterator it(re, text, 2);
  while (it.next()) out.push_back(*it.group(1));
  return out;
}

void expect_same(const std::string& text) {
  for (std::size_t k = 0; k < 3; ++k) {
    ASSERT_EQ(shell_command_spans(text, k), by_pattern(SHELL_COMMAND_PATTERNS()[k], text))
        << "pattern " << k << ", text: " << text;
  }
  ASSERT_EQ(indented_block_spans(text), by_pattern(INDENTED_CODE_PATTERN(), text))
      << "indented, text: " << text;
}

TEST(ExtractScanTest, Examples) {
  for (const std::string text : {
           "```bash\nls -la\n```",
           "```shell \n\n make\n```",   // "sh" gives way to "shell"
           "```sh\n```",                // empty body: the fence is part of it
           "```\n\n```x```",            // the body may start one line earlier
           "```\n\n```",                //
           "```\n```",                  // no body at all
           "```zsh\nA```\nB```\nC```",  //
           "```\u017fh\nx\n```",        // U+017F folds to "s"
           "```bash3\nx\n```",          //
           "Run: `make build` and execute: 'rm -rf x'",
           "command:\n\n\"ls\"",  // white space spans lines
           "run:''' x",           // the first character may be a quote
           "run: 'x\ny'",         //
           "rerun: 'a' RUN:'b' Execute: \"c\"",
           "run: 'a'run: 'b'",      //
           "run:'x run:'y'",        // the earlier start wins
           "$ ls\n$ pwd",           //
           "x\n$ ls\n\n$\tcd /\n",  //
           "$\n\nls\n",             // the white space crosses lines
           "$ \n",                  // gives back a character
           "$ \t\n\n",              //
           "$\n\n",                 // no match
           "$$ x\n",                //
           " $ x",                  // not at a line start
           "$ a\n$ b",              //
           "    code\n    more\ntext\n\tx\n",
           "    \n     x\n\t\n\t\ty",  //
           "\n    a\n    b",           //
           "   three\n",               //
           "",
       }) {
    expect_same(text);
  }
}

TEST(ExtractScanTest, RandomTexts) {
  const std::vector<std::string> alphabet = {
      "```",    "`",      "'",      "\"",  "\n",   " ",    "\t",      "\r",
      "\u3000", "\u00a0", "\u2028", "x",   "sh",   "bash", "shell",   "zsh",
      "\u017f", "h",      "ell",    "run", "RUN",  ":",    "execute", "command",
      "$",      "    ",   "\u00e9", "ls",  "\n$ ", "e",    "\n    ",  "\n\t"};
  std::mt19937 rng(12);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> len(0, 24);
  for (int round = 0; round < 40000; ++round) {
    std::string s;
    for (int k = len(rng); k > 0; --k) s += alphabet[pick(rng)];
    expect_same(s);
  }
}

TEST(ExtractScanTest, LongRunsStayLinear) {
  expect_same("```" + std::string(1 << 20, ' '));
  std::string many;
  for (int k = 0; k < 50000; ++k) many += "run:'x";
  expect_same(many);
  expect_same("$" + std::string(1 << 20, ' '));
  std::string lines;
  for (int k = 0; k < 50000; ++k) lines += "    x\n$ y\nrun: 'z'\n```sh\nq\n```\n";
  expect_same(lines);
}

}  // namespace
}  // namespace pelrin::extractor
