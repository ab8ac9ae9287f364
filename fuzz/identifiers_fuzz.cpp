// The identifier scan (64-byte blocks of bit masks, with each edge finder)
// gives exactly the pattern's matches, and the positions refer to one name
// per distinct identifier.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "core/ast_indexer/source_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Bytes biased towards the classes the scan tells apart, including the
  // neighbours of each range and bytes that case-folding by 0x20 touches.
  static constexpr char kInteresting[] = {'a',  'z',    'A',    'Z',    '_',    '0',   '9',
                                          '@',  '[',    '`',    '{',    '/',    ':',   ' ',
                                          '\n', '\x7f', '\x80', '\xc1', '\xe1', '\xff'};
  std::string text;
  // Runs of one byte reach across the blocks, where the scan carries state.
  while (in.remaining_bytes() > 0 && text.size() < 4096) {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0:
        text += kInteresting[in.ConsumeIntegralInRange<std::size_t>(0, sizeof kInteresting - 1)];
        break;
      case 1:
        text += static_cast<char>(in.ConsumeIntegral<std::uint8_t>());
        break;
      default:
        text.append(
            in.ConsumeIntegralInRange<std::size_t>(1, 200),
            kInteresting[in.ConsumeIntegralInRange<std::size_t>(0, sizeof kInteresting - 1)]);
        break;
    }
  }
  const std::string_view source(text);
  const auto want = pelrin::ast_indexer::IDENTIFIER_REGEX().find_all(source);
  const auto found = pelrin::ast_indexer::extract_identifiers_with_positions(source);
  if (found.occurrences.size() != want.size()) std::abort();
  std::map<std::string_view, std::uint32_t> numbers;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& o = found.occurrences[i];
    if (o.start != want[i].start || o.end != want[i].end) std::abort();
    const std::string_view name = source.substr(o.start, o.end - o.start);
    if (o.name >= found.names.size() || found.names[o.name] != name) std::abort();
    if (numbers.emplace(name, o.name).first->second != o.name) std::abort();
  }
  if (numbers.size() != found.names.size()) std::abort();
  if (pelrin::ast_indexer::extract_identifiers(source).size() != numbers.size()) std::abort();
  // Every edge finder the processor runs (the positions above used the
  // fastest) gives the same spans.
  for (const auto find_edges : pelrin::ast_indexer::detail::edge_finders()) {
    std::size_t k = 0;
    pelrin::ast_indexer::for_each_identifier(
        source,
        [&](std::size_t start, std::size_t end) {
          if (k >= want.size() || want[k].start != start || want[k].end != end) std::abort();
          ++k;
        },
        find_edges);
    if (k != want.size()) std::abort();
  }
  return 0;
}
