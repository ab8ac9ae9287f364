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

using pelrin::platform::YamlKind;
using pelrin::platform::YamlNode;

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(YamlNode a, YamlNode b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case YamlKind::kNull:
      return true;
    case YamlKind::kBool:
      return a.as_bool() == b.as_bool();
    case YamlKind::kInt:
      return a.as_int() == b.as_int();
    case YamlKind::kUint:
      return a.as_uint() == b.as_uint();
    case YamlKind::kFloat: {
      const double x = a.as_float();
      const double y = b.as_float();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case YamlKind::kString:
      return a.text() == b.text();
    case YamlKind::kTagged:
      return a.text() == b.text() && same(a.inner(), b.inner());
    case YamlKind::kSequence:
    case YamlKind::kMapping:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (a.kind() == YamlKind::kSequence
                ? !same(a.item(i), b.item(i))
                : !same(a.key(i), b.key(i)) || !same(a.value(i), b.value(i))) {
          return false;
        }
      }
      return true;
  }
  return false;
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
  check(same(direct->root(), general->root()));
  return 0;
}
