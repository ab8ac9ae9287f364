// The identifier scan gives exactly the matches of IDENTIFIER_REGEX.
#include "core/ast_indexer/source_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace pelrin::ast_indexer {
namespace {

std::vector<platform::Span> scanned(std::string_view s, detail::FindEdges find_edges) {
  std::vector<platform::Span> out;
  for_each_identifier(s, [&](std::size_t a, std::size_t b) { out.push_back({a, b}); }, find_edges);
  return out;
}

// Every edge finder this processor runs (the portable one always).
class SourceIndexScanTest : public ::testing::TestWithParam<detail::FindEdges> {};

INSTANTIATE_TEST_SUITE_P(EdgeFinders, SourceIndexScanTest,
                         ::testing::ValuesIn(detail::edge_finders()),
                         [](const auto& param) { return param.index == 0 ? "portable" : "wide"; });

TEST_P(SourceIndexScanTest, ScanEqualsPatternOnRandomText) {
  const std::string alphabet[] = {"a",  "Z",      "_",      "0",    "9", " ", ".",
                                  "\n", "\u00e9", "\u4e2d", "\x01", "(", "x1"};
  std::mt19937 rng(3);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> len(0, 400);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    for (int k = len(rng); k > 0; --k) s += alphabet[pick(rng)];
    ASSERT_EQ(scanned(s, GetParam()), IDENTIFIER_REGEX().find_all(s)) << s;
  }
}

TEST_P(SourceIndexScanTest, ScanEqualsPatternAcrossBlockEdges) {
  // Runs that cross the 64-byte blocks and the batches of blocks: leading
  // digits carried from one block into the next, names that span several
  // blocks, and texts that end on a block edge or inside a name.
  const std::string runs[] = {"",
                              "7",
                              std::string(63, '4'),
                              std::string(64, '4'),
                              std::string(130, '4'),
                              "x",
                              std::string(70, 'q'),
                              std::string(1100, '_')};
  for (std::size_t pad = 0; pad < 140; pad += 1 + pad / 8) {
    for (const std::string& digits : runs) {
      for (const std::string& word : runs) {
        for (const char* tail : {"", " ", "9", "z0"}) {
          const std::string s = std::string(pad, '.') + digits + word + tail + "." + digits;
          ASSERT_EQ(scanned(s, GetParam()), IDENTIFIER_REGEX().find_all(s))
              << pad << " " << digits.size() << " " << word.size() << " " << tail;
        }
      }
    }
  }
}

TEST(SourceIndexTest, PositionsShareOneNamePerDistinctIdentifier) {
  // Names that agree in their first sixteen bytes, differ only in length,
  // or end within sixteen bytes of the text's end, across table growth.
  const std::string stems[] = {"a",
                               "ab",
                               "abcdefgh",
                               "abcdefghijklmnop",
                               "abcdefghijklmnopq",
                               "abcdefghijklmnopr",
                               "abcdefghijklmnopqrstuvwxyz_0",
                               "_"};
  std::mt19937 rng(5);
  for (int round = 0; round < 50; ++round) {
    std::string s;
    const int words = round == 0 ? 5000 : 1 + static_cast<int>(rng() % 200);
    for (int k = 0; k < words; ++k) {
      s += stems[rng() % std::size(stems)];
      if (rng() % 3 == 0) s += std::to_string(rng() % 3000);  // many distinct names
      s += " .("[rng() % 3];
    }
    s.resize(s.size() - 1 - rng() % 2);  // sometimes ends inside a name
    const IdentifierPositions found = extract_identifiers_with_positions(s);
    const auto spans = IDENTIFIER_REGEX().find_all(s);
    ASSERT_EQ(found.occurrences.size(), spans.size());
    std::map<std::string_view, std::uint32_t> first;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      const auto& o = found.occurrences[i];
      ASSERT_EQ(o.start, spans[i].start);
      ASSERT_EQ(o.end, spans[i].end);
      const std::string_view text = std::string_view(s).substr(o.start, o.end - o.start);
      ASSERT_EQ(found.names.at(o.name), text);
      const auto [it, added] = first.emplace(text, o.name);
      ASSERT_EQ(it->second, o.name) << text;  // one number per distinct name
      if (added) {
        ASSERT_EQ(o.name, first.size() - 1);  // numbered by first occurrence
      }
    }
    ASSERT_EQ(found.names.size(), first.size());
    std::vector<std::string_view> distinct = extract_identifiers(s);
    std::sort(distinct.begin(), distinct.end());
    std::vector<std::string_view> want;
    for (const auto& [name, number] : first) want.push_back(name);
    ASSERT_EQ(distinct, want);
  }
}

TEST_P(SourceIndexScanTest, Examples) {
  EXPECT_EQ(scanned("123abc caf\u00e9", GetParam()),
            (std::vector<platform::Span>{{3, 6}, {7, 10}}));
  EXPECT_TRUE(scanned("", GetParam()).empty());
}

}  // namespace
}  // namespace pelrin::ast_indexer
