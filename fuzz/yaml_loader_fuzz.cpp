// Fuzzes the YAML reader and the loader against their properties: errors
// carry a position, trees stay within the nesting and alias limits, strings
// are well-formed UTF-8, mapping keys are distinct, and validation, workflow
// names and interpolation agree with parsing.
//
// Build and run: see fuzz/README.md (`cmake --preset fuzz`), then
//   build/fuzz/fuzz/yaml_loader_fuzz -max_total_time=300 -max_len=4096
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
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

// Visits the expanded tree; returns its node count.
std::uint64_t walk(YamlNode n, std::size_t depth, bool utf8_input) {
  std::uint64_t count = 1;
  switch (n.kind()) {
    case YamlKind::kString:
      check(!utf8_input || pelrin::yaml_loader::is_valid_utf8(n.text()));
      break;
    case YamlKind::kTagged:
      check(!n.text().empty());
      count += walk(n.inner(), depth, utf8_input);
      break;
    case YamlKind::kSequence:
      check(depth < pelrin::platform::kYamlMaxDepth);
      for (std::size_t i = 0; i < n.size(); ++i) count += walk(n.item(i), depth + 1, utf8_input);
      break;
    case YamlKind::kMapping:
      check(depth < pelrin::platform::kYamlMaxDepth);
      for (std::size_t i = 0; i < n.size(); ++i) {
        if (n.size() <= 16) {
          for (std::size_t j = 0; j < i; ++j) check(!same_tree(n.key(i), n.key(j)));
        }
        count += walk(n.key(i), depth + 1, utf8_input) + walk(n.value(i), depth + 1, utf8_input);
      }
      break;
    default:
      break;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool utf8 = pelrin::yaml_loader::is_valid_utf8(text);
  auto doc = pelrin::platform::parse_yaml_document(text);
  check(pelrin::yaml_loader::validate_yaml(text) == doc.ok());
  check(pelrin::yaml_loader::extract_workflow_names(text).ok() == doc.ok());
  if (!doc.ok()) {
    const std::string& m = doc.error().message;
    check(m.find(" at line ") != std::string::npos);
    check(pelrin::yaml_loader::is_valid_utf8(m));
  } else {
    // Every direct node comes from at least one byte, tagged wrappers aside.
    check(walk(doc->root(), 0, utf8) <= 3 * size + 3 + pelrin::platform::kYamlMaxAliasNodes);
  }
  if (text.find('$') == std::string_view::npos) {
    check(pelrin::yaml_loader::interpolate_env(text) == text);
  }
  return 0;
}
