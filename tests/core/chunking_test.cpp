// Chunkers and line scans on what Python never passes: empty arrays without
// storage, and the same text at every storage width, newlines placed at the
// scans' block edges.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chunking/chunkers.h"
#include "core/chunking/lines.h"

namespace pelrin::chunking {
namespace {

template <class C>
void expect_empty_results() {
  const std::span<const C> none;  // data() is null
  EXPECT_TRUE(line_starts(none).empty());
  EXPECT_EQ(count_lines(none), 0u);
  EXPECT_EQ(line_at_offset(none, 5), 1u);
  EXPECT_EQ(count_tokens_approx(none), 0u);
  EXPECT_TRUE(chunk_by_chars(none, 4, 1)->empty());
  EXPECT_TRUE(chunk_by_sentences(none, 4, 1)->empty());
  EXPECT_TRUE(chunk_by_paragraphs(none, 4, 1)->empty());
  EXPECT_TRUE(chunk_with_overlap(none, 4, 1)->empty());
  EXPECT_EQ(chunk_by_chars(none, 4, 4).error().message, "overlap must be less than chunk_size");
}

TEST(ChunkingTest, EmptyArraysOfEveryWidth) {
  expect_empty_results<std::uint8_t>();
  expect_empty_results<std::uint16_t>();
  expect_empty_results<std::uint32_t>();
}

template <class C>
std::vector<C> widened(const std::vector<std::uint8_t>& text) {
  return std::vector<C>(text.begin(), text.end());
}

// Newline runs and single newlines at every position around the 32-unit
// blocks of the wide scan and the 255-unit counting blocks.
TEST(ChunkingTest, LineScansAgreeAcrossWidths) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> kind(0, 9);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint8_t> text;
    const int length = static_cast<int>(rng() % 700);
    for (int i = 0; i < length; ++i) text.push_back(kind(rng) < 3 ? '\n' : 'x');
    const std::span<const std::uint8_t> narrow(text);
    std::vector<std::uint64_t> expected =
        text.empty() ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{0};
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] == '\n') expected.push_back(i + 1);
    }
    const auto wide16 = widened<std::uint16_t>(text);
    const auto wide32 = widened<std::uint32_t>(text);
    ASSERT_EQ(line_starts(narrow), expected);
    ASSERT_EQ(line_starts(std::span<const std::uint16_t>(wide16)), expected);
    ASSERT_EQ(line_starts(std::span<const std::uint32_t>(wide32)), expected);
    for (std::uint64_t x : {0ul, 31ul, 32ul, 255ul, 256ul, 511ul, 699ul, 1000ul}) {
      const std::uint64_t line = line_at_offset(narrow, x);
      ASSERT_EQ(line_at_offset(std::span<const std::uint16_t>(wide16), x), line);
      ASSERT_EQ(line_at_offset(std::span<const std::uint32_t>(wide32), x), line);
      const std::uint64_t clamped = text.empty() ? 0 : std::min<std::uint64_t>(x, text.size() - 1);
      ASSERT_EQ(line, std::max<std::uint64_t>(1, line_number(expected, clamped)));
    }
    const std::uint64_t lines = count_lines(narrow);
    ASSERT_EQ(count_lines(std::span<const std::uint32_t>(wide32)), lines);
  }
}

// A name longer than 32-bit lengths: only reserved address space, untouched
// pages read as zero bytes, and the name ends in "\u00c9.MD".
TEST(ChunkingTest, DocTypeOfANamePastFourGigabytes) {
  constexpr std::size_t kSize = (std::size_t{1} << 32) + 5;
  void* map = mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) GTEST_SKIP() << "no address space for the name";
  char* bytes = static_cast<char*>(map);
  constexpr std::string_view kEnd = "\xC3\x89.MD";
  std::memcpy(bytes + kSize - kEnd.size(), kEnd.data(), kEnd.size());
  EXPECT_EQ(std::string(detect_doc_type(std::string_view(bytes, kSize))), "markdown");
  munmap(map, kSize);
}

}  // namespace
}  // namespace pelrin::chunking
