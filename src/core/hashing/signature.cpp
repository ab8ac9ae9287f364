// Tool-call signatures: canonical argument text and its XXH3-128 hash.
#include "core/hashing/signature.h"

#include <xxhash.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/panic.h"
#include "core/base/utf8.h"

namespace pelrin::hashing {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_int(std::int64_t v, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  PELRIN_CHECK(r.ec == std::errc{});
  out.append(buf, r.ptr);
}

void append_quoted(std::string_view s, std::string& out) {
  out.push_back('"');
  // Only '"' is escaped; backslashes stay as they are, so the form is not
  // meant to be read back, only compared.
  std::size_t from = 0;
  for (std::size_t q = s.find('"'); q != std::string_view::npos; q = s.find('"', from)) {
    out.append(s.substr(from, q - from));
    out.append("\\\"");
    from = q + 1;
  }
  out.append(s.substr(from));
  out.push_back('"');
}

// Orders a run of arguments whose keys have equal bytes by their written
// values.
void sort_by_written_value(std::span<Argument> run) {
  std::vector<std::pair<std::string, Argument>> written;
  written.reserve(run.size());
  for (const Argument& a : run) {
    std::string text;
    write_value(a.value, text);
    written.emplace_back(std::move(text), a);
  }
  std::sort(written.begin(), written.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < run.size(); ++i) run[i] = written[i].second;
}

}  // namespace

void write_fixed6(double value, std::string& out) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return;
  }
  // to_chars in fixed form with a precision is exact (correctly rounded,
  // ties to even) and independent of the locale. The largest double has 309
  // integer digits.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  PELRIN_CHECK(r.ec == std::errc{});
  out.append(buf, r.ptr);
}

void write_value(const ArgValue& value, std::string& out) {
  switch (value.kind) {
    case ValueKind::kStr:
      append_quoted(value.text, out);
      return;
    case ValueKind::kInt:
      append_int(value.integer, out);
      return;
    case ValueKind::kFloat:
      write_fixed6(value.number, out);
      return;
    case ValueKind::kBool:
      out.append(value.flag ? "true" : "false");
      return;
    case ValueKind::kNull:
      out.append("null");
      return;
    case ValueKind::kRepr:
      out.append(value.text);
      return;
  }
  panic("unknown argument value kind");
}

void serialize_dict_stable(std::span<Argument> arguments, std::string& out) {
  // string_view compares bytes as unsigned chars, so this is the UTF-8
  // byte order, a prefix first.
  std::sort(arguments.begin(), arguments.end(),
            [](const Argument& a, const Argument& b) { return a.key < b.key; });
  // Keys of a dict are distinct objects, but str subclasses with their own
  // __eq__/__hash__ can give equal bytes; ordering such a run by the written
  // values keeps the text independent of insertion order.
  for (auto run = arguments.begin(); run != arguments.end();) {
    auto run_end = std::find_if(run + 1, arguments.end(),
                                [&](const Argument& a) { return a.key != run->key; });
    if (run_end - run > 1) sort_by_written_value(std::span<Argument>(run, run_end));
    run = run_end;
  }
  bool first = true;
  for (const Argument& a : arguments) {
    if (!first) out.push_back(',');
    first = false;
    out.append(a.key);
    out.push_back('=');
    write_value(a.value, out);
  }
}

std::string serialize_dict_stable(std::span<Argument> arguments) {
  std::string out;
  serialize_dict_stable(arguments, out);
  return out;
}

SignatureDigits signature_of_text(std::string_view text) {
  const XXH128_hash_t h = XXH3_128bits(text.data(), text.size());
  SignatureDigits out;
  std::uint64_t v = h.low64;
  for (std::size_t i = out.size(); i-- > 0; v >>= 4) out[i] = kHexDigits[v & 0xF];
  return out;
}

SignatureDigits compute_signature_digits(std::string_view tool_name,
                                         std::span<Argument> arguments) {
  // One text buffer per thread, reused: the call runs no foreign code, so
  // it cannot be re-entered while the buffer is in use.
  thread_local std::string text;
  text.clear();
  text.append(tool_name);
  text.push_back(':');
  serialize_dict_stable(arguments, text);
  const SignatureDigits digits = signature_of_text(text);
  if (text.capacity() > (std::size_t{1} << 20)) std::string().swap(text);  // drop a huge one
  return digits;
}

std::string compute_signature(std::string_view tool_name, std::span<Argument> arguments) {
  const SignatureDigits d = compute_signature_digits(tool_name, arguments);
  return std::string(d.data(), d.size());
}

double signature_similarity(std::string_view sig1, std::string_view sig2) noexcept {
  if (sig1.size() != sig2.size()) return 0.0;
  if (sig1 == sig2) return 1.0;
  std::size_t same = 0;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < sig1.size() && j < sig2.size()) {
    if (utf8::decode(sig1, i) == utf8::decode(sig2, j)) ++same;
  }
  return static_cast<double>(same) / static_cast<double>(sig1.size());
}

}  // namespace pelrin::hashing
