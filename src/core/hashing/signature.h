// Tool-call signatures: a canonical text of the arguments, hashed with XXH3.
//
// The signature text is `tool_name + ":" + serialize_dict_stable(arguments)`;
// the signature is the low 64 bits of its XXH3-128 hash (seed 0, default
// secret) as 16 lowercase hex digits. Arguments are written sorted by the
// UTF-8 bytes of their keys, as `key=value` joined by ",", so the signature
// does not depend on the order in which the dictionary was built.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pelrin::hashing {

// How an argument value is written:
//   kStr    the text in double quotes, each '"' inside preceded by '\'
//   kInt    decimal (booleans arrive here as 1 and 0)
//   kFloat  fixed-point with six decimals (see write_fixed6)
//   kBool   true / false
//   kNull   null
//   kRepr   the given text unchanged (an object's repr)
enum class ValueKind : std::uint8_t { kStr, kInt, kFloat, kBool, kNull, kRepr };

struct ArgValue {
  std::string_view text;  // kStr and kRepr
  union {
    std::int64_t integer = 0;  // kInt
    double number;             // kFloat
  };
  ValueKind kind = ValueKind::kNull;
  bool flag = false;  // kBool

  static ArgValue str(std::string_view s) { return with_text(ValueKind::kStr, s); }
  static ArgValue integer_value(std::int64_t v) {
    ArgValue a;
    a.kind = ValueKind::kInt;
    a.integer = v;
    return a;
  }
  static ArgValue float_value(double v) {
    ArgValue a;
    a.kind = ValueKind::kFloat;
    a.number = v;
    return a;
  }
  static ArgValue bool_value(bool v) {
    ArgValue a;
    a.kind = ValueKind::kBool;
    a.flag = v;
    return a;
  }
  static ArgValue null() { return {}; }
  static ArgValue repr(std::string_view s) { return with_text(ValueKind::kRepr, s); }

 private:
  static ArgValue with_text(ValueKind k, std::string_view s) {
    ArgValue a;
    a.kind = k;
    a.text = s;
    return a;
  }
};

struct Argument {
  std::string_view key;  // UTF-8, written as is
  ArgValue value;
};

// Appends `value` with exactly six digits after the point, rounded to
// nearest (ties to even) on the exact binary value: 1.5 -> "1.500000",
// 0.1234567 -> "0.123457", -0.0 -> "-0.000000"; NaN -> "NaN", "inf", "-inf".
void write_fixed6(double value, std::string& out);

// The longest text write_fixed6 appends: the largest double has 309 integer
// digits, then a sign, the point and six decimals.
inline constexpr std::size_t kMaxFixed6Bytes = 320;

// Appends the written form of one value.
void write_value(const ArgValue& value, std::string& out);

// Appends the canonical text of `arguments` (empty for none): ordered by
// the bytes of their keys, arguments whose keys have equal bytes by their
// written values.
void serialize_dict_stable(std::span<const Argument> arguments, std::string& out);
std::string serialize_dict_stable(std::span<const Argument> arguments);

// The 16 hex digits of a signature.
using SignatureDigits = std::array<char, 16>;

// The signature of an already built signature text.
SignatureDigits signature_of_text(std::string_view text);

// The signature of one tool call.
SignatureDigits compute_signature_digits(std::string_view tool_name,
                                         std::span<const Argument> arguments);

// The canonical order of a call's arguments as indices into them. Keys with
// distinct bytes are ordered by their bytes alone, so one order serves every
// call whose keys are the same, at the same positions (a batch of calls
// built alike).
struct KeyOrder {
  std::uint8_t size = 0;
  std::array<std::uint8_t, 8> index{};
};

// The order of `arguments` when there are at most eight and their keys have
// distinct bytes; false otherwise (compute_signature_digits then orders
// them itself).
bool distinct_key_order(std::span<const Argument> arguments, KeyOrder& order);

// The signature of one tool call whose keys are in `order` (from
// distinct_key_order on a call with the same keys at the same positions).
SignatureDigits compute_signature_digits(std::string_view tool_name,
                                         std::span<const Argument> arguments,
                                         const KeyOrder& order);
std::string compute_signature(std::string_view tool_name, std::span<const Argument> arguments);

// 0.0 for strings of different byte lengths, 1.0 for equal ones; otherwise
// the number of positions at which the characters (code points) of both,
// walked in parallel until either ends, agree, divided by the byte length.
double signature_similarity(std::string_view sig1, std::string_view sig2) noexcept;

}  // namespace pelrin::hashing
