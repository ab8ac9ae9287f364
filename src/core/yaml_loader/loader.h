// YAML loading: parsing with error texts, environment interpolation, file
// reading, validation and workflow names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/platform/yaml.h"

namespace pelrin::yaml_loader {

// The value tree of `yaml_content`, or Error::value "Invalid YAML: {description}"
// (the description ends with the position).
Result<platform::YamlDocument> parse_yaml(std::string_view yaml_content);

// The raw text with environment references replaced, in two passes:
// "$env.NAME" becomes the variable's value when it is set and valid UTF-8
// and stays as written otherwise; then "${NAME}" / "${NAME:-default}"
// becomes the value when set (even to ""), else the default, else "".
// Replacements are literal; the second pass also sees text produced by the
// first. Reads the process environment (the caller holds the interpreter
// lock, which serialises it with os.environ changes).
std::string interpolate_env(std::string_view text);

// The whole regular file at `file_path` as UTF-8 text. Error::os with
// "Failed to read file: {reason}" when it cannot be opened or read, is not a
// regular file (directories, FIFOs and devices are refused rather than read,
// so a read never blocks or runs forever), or is not valid UTF-8.
Result<std::string> read_yaml_file(const std::string& file_path);

// Whether `yaml_content` parses into a value tree; never an error.
bool validate_yaml(std::string_view yaml_content);

// Workflow names: the string keys of a "workflows" mapping at the root, or,
// without one, the root's string keys whose values are mappings holding a
// "nodes" key; document order. Empty when the root is not a mapping. The
// parse error of parse_yaml otherwise.
Result<std::vector<std::string>> extract_workflow_names(std::string_view yaml_content);

// Whether `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace pelrin::yaml_loader
