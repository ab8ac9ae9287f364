// Argument normalizer: descriptors and docstrings.
#include "py/arg_normalizer.h"

#include "core/arg_normalizer/normalizer.h"

namespace pelrin::py {
namespace {

// Single-name parameter lists shared by the signatures below. Each function takes either one value
// or a list of values.
constexpr Param kValueParam[] = {{"value"}};
constexpr Param kValuesParam[] = {{"values"}};

// The docstring here states the tuple shape and type names. Change it together with
// arg_normalizer::coerce_string_type.
constexpr Signature kCoerceSig{
    "coerce_string_type", nullptr, kValueParam,
    "Coerce a string value to its likely type.\n\n"
    "Returns (type_name, value_str, confidence) with type_name one of \"null\", \"bool\",\n"
    "\"int\", \"float\", \"list\", \"dict\" or \"string\"."};
constexpr Signature kBatchCoerceSig{
    "batch_coerce_string_types", nullptr, kValuesParam,
    "Batch coerce multiple string values.\n\n"
    "One (type_name, value_str, confidence) tuple per value, in order."};
// The docstring describes the order normalize_json_string tries: valid as is, then repaired, then
// unchanged with False. Keep it in step with that function.
constexpr Signature kNormalizeSig{
    "normalize_json_string", nullptr, kValueParam,
    "Normalize a potentially malformed JSON string.\n\n"
    "Returns (normalized_json, success): the value itself when it is valid JSON, else\n"
    "its repair (Python syntax converted, then trailing commas removed) when that is\n"
    "valid, else the value unchanged with False."};
constexpr Signature kBatchNormalizeSig{"batch_normalize_json_strings", nullptr, kValuesParam,
                                       "Batch normalize multiple JSON strings.\n\n"
                                       "One (normalized_json, success) tuple per value, in order."};
// The docstring says True, False and None are untouched, unlike the repair that
// normalize_json_string applies.
constexpr Signature kRepairQuotesSig{
    "repair_quotes", nullptr, kValueParam,
    "Repair mismatched or incorrect quotes in JSON.\n\n"
    "Single quotes delimiting strings become double quotes; True, False and None are\n"
    "left alone."};
constexpr Signature kIsValidJsonSig{"is_valid_json", nullptr, kValueParam,
                                    "Check if a string is valid JSON."};
constexpr Signature kGetJsonTypeSig{"get_json_type", nullptr, kValueParam,
                                    "Extract the type of a JSON value as a string."};

}  // namespace

// Each descriptor binds one arg_normalizer function to its signature above. All of them pass
// kLargeInput, and a new function needs a signature and a descriptor here.
const FunctionDef kCoerceStringType =
    function<&arg_normalizer::coerce_string_type, kCoerceSig, kLargeInput>();
const FunctionDef kBatchCoerceStringTypes =
    function<&arg_normalizer::batch_coerce_string_types, kBatchCoerceSig, kLargeInput>();
const FunctionDef kNormalizeJsonString =
    function<&arg_normalizer::normalize_json_string, kNormalizeSig, kLargeInput>();
const FunctionDef kBatchNormalizeJsonStrings =
    function<&arg_normalizer::batch_normalize_json_strings, kBatchNormalizeSig, kLargeInput>();
const FunctionDef kRepairQuotes =
    function<&arg_normalizer::repair_quotes, kRepairQuotesSig, kLargeInput>();
const FunctionDef kIsValidJson =
    function<&arg_normalizer::is_valid_json, kIsValidJsonSig, kLargeInput>();
const FunctionDef kGetJsonType =
    function<&arg_normalizer::get_json_type, kGetJsonTypeSig, kLargeInput>();

}  // namespace pelrin::py
