// Fuzzes the strict reader, the writer and the repair pass against their
// properties: tree, validating and compacting readers agree, written JSON reads back to
// the same text, repaired and extracted texts are what they claim, and the
// extraction finds exactly what the plain scan finds.
//
// Build and run: see fuzz/README.md (`cmake --preset fuzz`), then
//   build/fuzz/fuzz/json_fuzz -max_total_time=300 -max_len=4096 fuzz/corpus/json
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/arg_normalizer/normalizer.h"
#include "core/json_repair/repair.h"
#include "core/platform/json.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool has_python_marks(std::string_view s) {
  return s.find('\'') != std::string_view::npos || s.find("True") != std::string_view::npos ||
         s.find("False") != std::string_view::npos || s.find("None") != std::string_view::npos;
}

void reader_properties(std::string_view text) {
  using namespace pelrin::json;
  const ParseResult parsed = parse(text);
  const ValidateResult validated = validate(text);
  const CompactResult compacted = compact(text);
  check(parsed.ok == validated.ok);
  check(parsed.ok == compacted.ok);
  if (!parsed.ok) {
    check(parsed.error.message() == validated.error.message());
    check(parsed.error.message() == compacted.error.message());
    return;
  }
  check(parsed.value.kind() == validated.kind);
  const std::string written = write(parsed.value);
  check(compacted.text == written);
  // compact_to hands over the same text, and what it says of its
  // characters holds.
  struct Taken {
    std::string text;
    TextShape shape;
    int calls = 0;
  } taken;
  ParseError unused;
  check(compact_to(
      text,
      [](void* ctx, std::string_view t, const TextShape& shape) {
        auto& k = *static_cast<Taken*>(ctx);
        k.text.assign(t);
        k.shape = shape;
        ++k.calls;
      },
      &taken, unused));
  check(taken.calls == 1 && taken.text == written);
  unsigned top = 0;
  std::size_t chars = 0;
  for (const char c : written) {
    const auto b = static_cast<unsigned char>(c);
    top = b > top ? b : top;
    chars += (b & 0xC0u) != 0x80u ? 1 : 0;
  }
  const char32_t widest = top < 0x80 ? 0x7F : top < 0xC4 ? 0xFF : top < 0xF0 ? 0xFFFF : 0x10FFFF;
  if (taken.shape.ascii) check(top < 0x80);
  if (taken.shape.exact) {
    check(taken.shape.ascii == (top < 0x80));
    check(taken.shape.widest == widest && taken.shape.chars == chars);
  }
  const ParseResult again = parse(written);
  check(again.ok);
  check(again.value == parsed.value);
  check(write(again.value) == written);
}

// The extraction scan as written: one bracket count per start, the whole
// repair of every rejected candidate (quadratic, fine for fuzz inputs).
std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> plain_extract(
    std::string_view text) {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> found;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char open = text[pos];
    if (open != '{' && open != '[') {
      ++pos;
      continue;
    }
    const char close = open == '{' ? '}' : ']';
    std::size_t depth = 0;
    bool in_string = false;
    std::size_t end = std::string_view::npos;
    for (std::size_t j = pos; j < text.size() && end == std::string_view::npos; ++j) {
      const char c = text[j];
      if (in_string) {
        if (c == '\\') {
          ++j;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == open) {
        ++depth;
      } else if (c == close) {
        if (depth == 1) end = j;
        --depth;
      }
    }
    if (end == std::string_view::npos) {
      ++pos;
      continue;
    }
    const std::string_view candidate = text.substr(pos, end - pos + 1);
    if (pelrin::json::is_valid(candidate)) {
      found.emplace_back(pos, end + 1, std::string(candidate));
      pos = end + 1;
      continue;
    }
    std::string repaired = pelrin::json_repair::repair_json_internal(candidate);
    if (pelrin::json::is_valid(repaired)) {
      found.emplace_back(pos, end + 1, std::move(repaired));
      pos = end + 1;
      continue;
    }
    ++pos;
  }
  return found;
}

void repair_properties(std::string_view text) {
  using namespace pelrin;
  const std::string repaired = json_repair::repair_json_internal(text);
  if (!has_python_marks(text)) check(repaired == text);
  // The pass split in steps gives the same output as in one go.
  json_repair::RepairPass pass(text);
  std::size_t step = 1;
  while (!pass.done()) pass.run_until(pass.output().size() + step++);
  check(pass.output() == repaired);

  const auto extracted = json_repair::extract_json_objects(text);
  check(extracted == plain_extract(text));
  std::uint64_t last_end = 0;
  for (const auto& [start, end, json] : extracted) {
    check(start >= last_end && start < end && end <= text.size());
    check(pelrin::json::is_valid(json));
    const std::string_view source = text.substr(start, end - start);
    check(json == source || json == json_repair::repair_json_internal(source));
    last_end = end;
  }
  const auto [normalized, ok] = arg_normalizer::normalize_json_string(text);
  check(ok ? json::is_valid(normalized) : normalized == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const bool wrap = provider.ConsumeBool();
  std::string text = provider.ConsumeRemainingBytesAsString();
  if (wrap) text = "{\"k\": [" + text + "]}";
  reader_properties(text);
  repair_properties(text);
  return 0;
}
