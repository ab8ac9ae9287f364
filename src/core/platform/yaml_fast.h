// Internals shared by the two YAML readers: the direct reader for common
// documents and the general one on libfyaml.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/platform/yaml.h"

namespace pelrin::platform::yaml_internal {

// The value of a quoted scalar from its source, quotes included; nullopt for
// anything that is not a well-formed quoted scalar.
std::optional<std::string> decode_quoted(std::string_view raw);

// Reads `text` (well-formed UTF-8 without disallowed control characters)
// into `doc` when it uses only the forms this reader knows: block mappings
// and sequences, single-line plain and quoted scalars, literal and folded
// block scalars, flow collections, comments and one leading "---". Returns
// false, with `doc` in an unspecified state, for anything else, including
// every invalid document and every duplicate key: those go to the general
// reader, which alone words errors. Where it returns true the tree is the
// one the general reader builds.
bool read_yaml_direct(std::string_view text, YamlDocument& doc);

}  // namespace pelrin::platform::yaml_internal
