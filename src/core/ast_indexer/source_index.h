// Python source indexing without parsing: known-module lookups and
// identifier extraction by pattern.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "core/base/default_init.h"
#include "core/platform/regex.h"

namespace pelrin::ast_indexer {

// The 184 known module names (standard library plus nine widely used
// packages), built once per process on first use.
const absl::flat_hash_set<std::string_view>& STDLIB_MODULES();

// [A-Za-z_][A-Za-z0-9_]*, compiled once per process on first use.
const platform::Regex& IDENTIFIER_REGEX();

namespace detail {

// Bit k of each mask describes byte k of a 64-byte block.
struct BlockClasses {
  std::uint64_t head;   // a letter or "_"
  std::uint64_t digit;  // "0" to "9"
};

// Which bytes of consecutive 64-byte blocks belong to an identifier: a run
// of letters, digits and "_" belongs from its first letter or "_" on, so
// only the digits that lead a run stay outside. Those are found by
// addition: a one added at the first digit of a run that follows a byte
// outside the run carries through exactly the leading digits. Bit 0 of the
// members below describes the byte before the block.
class IdentifierBlocks {
 public:
  struct Edges {
    std::uint64_t starts;  // first bytes of identifiers
    std::uint64_t ends;    // first bytes after identifiers
  };

  Edges next(BlockClasses c) {
    const std::uint64_t word = c.head | c.digit;
    const std::uint64_t seeds =
        (c.digit & ~((word << 1) | prev_word_)) | (c.digit & prev_leading_digit_);
    const std::uint64_t leading_digits = c.digit & ~(c.digit + seeds);
    const std::uint64_t in = word & ~leading_digits;
    const std::uint64_t before = (in << 1) | prev_in_;
    prev_word_ = word >> 63;
    prev_leading_digit_ = leading_digits >> 63;
    prev_in_ = in >> 63;
    return {in & ~before, ~in & before};
  }

 private:
  std::uint64_t prev_word_ = 0;
  std::uint64_t prev_leading_digit_ = 0;
  std::uint64_t prev_in_ = 0;
};

// Where an edge finder appends positions. It may write up to eight entries
// past the last one it reports in each array.
struct EdgeSink {
  std::size_t* starts;
  std::size_t* ends;
};

// Classifies `blocks` 64-byte blocks at p, whose first byte is at offset
// base of the text, and appends the positions of the identifier edges in
// them, in order.
using FindEdges = void (*)(const char* p, std::size_t base, std::size_t blocks,
                           IdentifierBlocks& state, EdgeSink& out);

// Every edge finder this processor can run, the portable one first and the
// fastest last. All give the same positions.
const std::vector<FindEdges>& edge_finders();

}  // namespace detail

// Calls fn(starts, ends, count) for every match of IDENTIFIER_REGEX in
// source, left to right, a batch at a time: match k of a batch spans
// [starts[k], ends[k]); count is never 0. The pattern is ASCII-only and
// never matches empty, so its leftmost non-overlapping matches are exactly
// the maximal runs that start at a letter or "_" and continue with
// letters, digits and "_" (digits and other bytes never start one). The
// bytes are classified 64 at a time into bit masks and the edges of the
// runs found with word operations, with no branch per match (tests and a
// fuzz target compare the scan with the pattern).
template <class F>
void for_each_identifier_batch(std::string_view source, F&& fn,
                               detail::FindEdges find_edges = detail::edge_finders().back()) {
  constexpr std::size_t kBatchBlocks = 16;
  const char* s = source.data();
  const std::size_t n = source.size();
  detail::IdentifierBlocks blocks;
  // At most one identifier starts per two bytes; the first start may be
  // carried over from the batch before, and eight more are the finder's
  // room.
  std::size_t starts[kBatchBlocks * 32 + 1 + 8];
  std::size_t ends[kBatchBlocks * 32 + 1 + 8];
  detail::EdgeSink sink{starts, ends};
  auto flush = [&] {
    const auto complete = static_cast<std::size_t>(sink.ends - ends);
    if (complete != 0) {
      fn(static_cast<const std::size_t*>(starts), static_cast<const std::size_t*>(ends), complete);
    }
    // An identifier still open carries its start over.
    const auto open = static_cast<std::size_t>(sink.starts - starts) - complete;
    if (open != 0) starts[0] = starts[complete];
    sink = {starts + open, ends};
  };
  const std::size_t whole = n / 64;
  for (std::size_t block = 0; block < whole; block += kBatchBlocks) {
    const std::size_t count = std::min(kBatchBlocks, whole - block);
    find_edges(s + 64 * block, 64 * block, count, blocks, sink);
    flush();
  }
  // The last, partial block is read from a copy padded with bytes outside
  // every identifier, so a name running to the end of the text ends at n.
  const std::size_t base = 64 * whole;
  char last[64] = {};
  if (n > base) std::memcpy(last, s + base, n - base);
  find_edges(last, base, 1, blocks, sink);
  flush();
}

// Calls fn(start, end) for every match of IDENTIFIER_REGEX in source, left
// to right (see for_each_identifier_batch).
template <class F>
void for_each_identifier(std::string_view source, F&& fn,
                         detail::FindEdges find_edges = detail::edge_finders().back()) {
  for_each_identifier_batch(
      source,
      [&](const std::size_t* starts, const std::size_t* ends, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) fn(starts[k], ends[k]);
      },
      find_edges);
}

// True when the whole name, or its part before the first ".", is known.
// Exact, case-sensitive; "" and names starting with "." fail.
bool is_stdlib_module(std::string_view module_name);

std::vector<bool> batch_is_stdlib_modules(const std::vector<std::string_view>& module_names);

// (names that pass, names that fail), each in input order, duplicates kept.
std::pair<std::vector<std::string_view>, std::vector<std::string_view>> filter_stdlib_imports(
    const std::vector<std::string_view>& imports);

// The distinct identifier matches, in an unspecified order (callers must
// not rely on the one given).
std::vector<std::string_view> extract_identifiers(std::string_view source);

// Every identifier match with its byte span, in text order. Each distinct
// name is stored once (names, in order of first occurrence) and the
// occurrences refer to it, so a caller makes one object per name.
struct IdentifierPositions {
  struct Occurrence {
    std::uint32_t name;  // index into names
    std::uint64_t start;
    std::uint64_t end;
  };
  std::vector<std::string_view> names;
  std::vector<Occurrence, UninitializedAllocator<Occurrence>> occurrences;
};
IdentifierPositions extract_identifiers_with_positions(std::string_view source);

}  // namespace pelrin::ast_indexer
