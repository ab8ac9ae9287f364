// Fuzzes the direct YAML reader against the general one: wherever the direct
// reader takes a text, the general reader accepts it with the same tree.
//
// Build and run: see fuzz/README.md (`cmake --preset fuzz`), then
//   build/fuzz/fuzz/yaml_direct_fuzz -max_total_time=300 -max_len=4096 fuzz/corpus/yaml_direct
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/platform/yaml.h"
#include "core/yaml_loader/loader.h"

namespace {

using pelrin::platform::same_tree;
using pelrin::platform::YamlKind;
using pelrin::platform::YamlNode;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Both readers expect text that passed the character checks.
  if (!pelrin::yaml_loader::is_valid_utf8(text)) return 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return 0;
  }
  const auto direct = pelrin::platform::parse_yaml_direct(text);
  if (!direct) return 0;
  const auto general = pelrin::platform::parse_yaml_general(text);
  check(general.ok());
  check(same_tree(direct->root(), general->root()));
  return 0;
}
