// JSON repair: descriptors and docstrings.
#include "py/json_repair.h"

#include "core/json_repair/repair.h"

namespace pelrin::py {
namespace {

// The parameter name given here, input, is the name the Signature declares for the argument on the
// Python side.
constexpr Param kInputParam[] = {{"input"}};
constexpr Signature kRepairJsonSig{
    "repair_json", nullptr, kInputParam,
    "Repair malformed JSON by converting Python-style syntax to valid JSON.\n\n"
    "Single-quoted strings become double-quoted and True, False and None become\n"
    "true, false and null, in one pass that leaves the inside of double-quoted\n"
    "strings alone. Nothing else is changed; valid JSON comes back unchanged."};

// The name text is the one parameter of extract_json_objects as Python sees it. Its docstring
// promises byte offsets, not character offsets.
constexpr Param kTextParam[] = {{"text"}};
constexpr Signature kExtractJsonObjectsSig{
    "extract_json_objects", nullptr, kTextParam,
    "Extract JSON objects from mixed text content.\n\n"
    "Returns (start_pos, end_pos, json_string) for every object or array found, with\n"
    "byte offsets into the UTF-8 text; a candidate that is not valid JSON is repaired\n"
    "when its repair is."};

}  // namespace

// The function template binds the core json_repair routine to its Signature, and kLargeInput is
// passed here as it is for the module's other text entry points.
const FunctionDef kRepairJson = function<&json_repair::repair_json, kRepairJsonSig, kLargeInput>();
const FunctionDef kExtractJsonObjects =
    function<&json_repair::extract_json_objects, kExtractJsonObjectsSig, kLargeInput>();

}  // namespace pelrin::py
