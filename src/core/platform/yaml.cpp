// YAML reading through libfyaml's event parser into a YamlDocument.
#include "core/platform/yaml.h"

#include <libfyaml.h>
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "core/base/panic.h"
#include "core/base/utf8.h"
#include "core/platform/yaml_fast.h"

namespace pelrin::platform {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_octal(char c) noexcept { return c >= '0' && c <= '7'; }
bool is_hex(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) noexcept {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool all_of(std::string_view s, bool (*pred)(char) noexcept) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_null_text(std::string_view s) noexcept {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_text(std::string_view s) noexcept {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Hex digits as the nearest double (from_chars rounds correctly); beyond
// the double range this is infinity.
double hex_digits_to_double(std::string_view hex) noexcept {
  double d = 0;
  const auto r = std::from_chars(hex.data(), hex.data() + hex.size(), d, std::chars_format::hex);
  if (r.ec == std::errc::result_out_of_range) return std::numeric_limits<double>::infinity();
  return d;
}

// Octal digits regrouped as hex digits, for the same correct rounding.
double octal_digits_to_double(std::string_view oct) {
  std::string bits;
  bits.reserve(oct.size() * 3);
  for (char c : oct) {
    const int v = c - '0';
    bits.push_back(static_cast<char>('0' + ((v >> 2) & 1)));
    bits.push_back(static_cast<char>('0' + ((v >> 1) & 1)));
    bits.push_back(static_cast<char>('0' + (v & 1)));
  }
  bits.insert(0, (4 - bits.size() % 4) % 4, '0');
  std::string hex;
  hex.reserve(bits.size() / 4);
  for (std::size_t k = 0; k < bits.size(); k += 4) {
    const int v = (bits[k] - '0') * 8 + (bits[k + 1] - '0') * 4 + (bits[k + 2] - '0') * 2 +
                  (bits[k + 3] - '0');
    hex.push_back("0123456789abcdef"[v]);
  }
  return hex_digits_to_double(hex);
}

// Unsigned magnitude of a digit string in `base`, or nullopt past 2^64 - 1.
std::optional<std::uint64_t> magnitude(std::string_view digits, unsigned base) noexcept {
  std::uint64_t v = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(hex_value(c));
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

YamlScalar number_from_unsigned(std::uint64_t v) noexcept {
  YamlScalar s;
  if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    s.kind = YamlKind::kInt;
    s.i = static_cast<std::int64_t>(v);
  } else {
    s.kind = YamlKind::kUint;
    s.u = v;
  }
  return s;
}

YamlScalar float_scalar(double f) noexcept {
  YamlScalar s;
  s.kind = YamlKind::kFloat;
  s.f = f;
  return s;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? without the sign.
bool is_float_body(std::string_view s) noexcept {
  std::size_t p = 0;
  std::size_t int_digits = 0;
  while (p < s.size() && is_digit(s[p])) ++p, ++int_digits;
  std::size_t frac_digits = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    while (p < s.size() && is_digit(s[p])) ++p, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    std::size_t exp_digits = 0;
    while (p < s.size() && is_digit(s[p])) ++p, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return p == s.size();
}

// A float body outside the double range: infinity when its magnitude is
// large, zero when it is tiny.
double out_of_range_float(std::string_view body) noexcept {
  std::size_t p = 0;
  long long lead = 0;  // decimal exponent of the first non-zero digit, before the e part
  bool found = false;
  std::size_t int_digits = 0;
  while (p < body.size() && is_digit(body[p])) {
    if (body[p] != '0' || found) {
      found = true;
      ++int_digits;
    }
    ++p;
  }
  if (found) {
    lead = static_cast<long long>(int_digits) - 1;
  } else if (p < body.size() && body[p] == '.') {
    ++p;
    long long zeros = 0;
    while (p < body.size() && body[p] == '0') ++p, ++zeros;
    lead = -(zeros + 1);
  }
  while (p < body.size() && body[p] != 'e' && body[p] != 'E') ++p;
  long long e = 0;
  if (p < body.size()) {
    ++p;
    bool neg = false;
    if (p < body.size() && (body[p] == '+' || body[p] == '-')) neg = body[p++] == '-';
    for (; p < body.size(); ++p) e = std::min(e * 10 + (body[p] - '0'), 1'000'000'000LL);
    if (neg) e = -e;
  }
  return lead + e > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

std::optional<YamlScalar> resolve_int(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s.substr(2), is_octal)) {
    const auto v = magnitude(s.substr(2), 8);
    return v ? number_from_unsigned(*v) : float_scalar(octal_digits_to_double(s.substr(2)));
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s.substr(2), is_hex)) {
    const auto v = magnitude(s.substr(2), 16);
    return v ? number_from_unsigned(*v) : float_scalar(hex_digits_to_double(s.substr(2)));
  }
  const bool neg = !s.empty() && s[0] == '-';
  const std::string_view digits = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? s.substr(1) : s;
  if (!all_of(digits, is_digit)) return std::nullopt;
  const auto v = magnitude(digits, 10);
  if (v && !neg) return number_from_unsigned(*v);
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (v && *v <= kMinMagnitude) {
    YamlScalar r;
    r.kind = YamlKind::kInt;
    r.i = *v == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(*v);
    return r;
  }
  // Beyond the integer ranges: the nearest double.
  double d = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (r.ec == std::errc::result_out_of_range) d = std::numeric_limits<double>::infinity();
  return float_scalar(neg ? -d : d);
}

std::optional<YamlScalar> resolve_float(std::string_view s) noexcept {
  const bool neg = !s.empty() && s[0] == '-';
  const std::string_view body = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? s.substr(1) : s;
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    const double inf = std::numeric_limits<double>::infinity();
    return float_scalar(neg ? -inf : inf);
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return float_scalar(std::numeric_limits<double>::quiet_NaN());
  }
  if (!is_float_body(body)) return std::nullopt;
  double d = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), d);
  if (r.ec == std::errc::result_out_of_range) d = out_of_range_float(body);
  return float_scalar(neg ? -d : d);
}

// C0 control characters other than tab and line breaks may not appear
// anywhere in a YAML stream, not even in quoted scalars (escapes can still
// produce them). DEL and the C1 range stay: quoted scalars may hold them.
bool is_allowed_character(char32_t c) noexcept {
  return c >= 0x20 || c == '\t' || c == '\n' || c == '\r';
}

// At most `max_bytes` of s as well-formed UTF-8 (broken or cut sequences
// dropped), so that an error text always converts to a str.
std::string clean_text(std::string_view s, std::size_t max_bytes) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8::well_formed_length(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    if (out.size() + n > max_bytes) break;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// "at line L column C", 1-based.
std::string at(std::uint32_t line, std::uint32_t column) {
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Most errors are collected with their position; the few that libfyaml only
// prints (an unsupported %YAML version, a bad block indentation indicator)
// are kept here as text, capped, and never reach any stream.
void collect_diag(fy_diag*, void* user, const char* buf, size_t len) {
  auto* out = static_cast<std::string*>(user);
  // Called from C: nothing may propagate. Text that does not fit is dropped.
  try {
    if (out->size() < 4096) out->append(buf, std::min<std::size_t>(len, 4096));
  } catch (...) {
  }
}

// libfyaml reports a failed allocation only through the function that saw
// it ("fy_token_queue() failed", "fy_eventp_alloc() failed!"): its own
// syntax errors are worded as sentences. Such a report is no verdict on the
// text, so it must not read as one.
bool is_internal_failure(std::string_view msg) noexcept {
  if (msg.ends_with('!')) msg.remove_suffix(1);
  if (!msg.ends_with("() failed")) return false;
  msg.remove_suffix(9);
  return !msg.empty() && std::all_of(msg.begin(), msg.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

struct DiagDeleter {
  void operator()(fy_diag* d) const noexcept { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const noexcept { fy_parser_destroy(p); }
};

std::string_view token_text(fy_token* t) noexcept {
  if (t == nullptr) return {};
  size_t len = 0;
  const char* s = fy_token_get_text(t, &len);
  if (s == nullptr) return {};
  return {s, len};
}

// libfyaml 0.7 frees a simple key twice when, inside a block explicit key
// ("?"), a ':' is followed by white space holding a tab and then a block
// indicator ("? x:\t:"), so such text never reaches it. The check is
// lexical: it refuses the tab pattern anywhere once a line opens with a "?"
// indicator (after nothing but blanks and other indicators), so it only
// touches documents that combine block explicit keys with that rare tab use.
// Returns the offset of the offending tab, or npos.
std::size_t unsafe_tab_offset(std::string_view text) noexcept {
  bool explicit_key = false;
  bool line_prefix = true;  // only blanks and block indicators so far on this line
  for (std::size_t i = 0; i < text.size() && !explicit_key; ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      line_prefix = true;
    } else if (text.substr(i, 3) == "\xEF\xBB\xBF") {
      i += 2;  // a byte order mark does not end the prefix
    } else if (c == '?' && line_prefix &&
               (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\t' ||
                text[i + 1] == '\n' || text[i + 1] == '\r')) {
      explicit_key = true;
    } else if (c != ' ' && c != '\t' && c != '-' && c != '?' && c != ':') {
      line_prefix = false;
    }
  }
  if (!explicit_key) return std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ':') continue;
    std::size_t j = i + 1;
    std::size_t tab = std::string_view::npos;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) {
      if (text[j] == '\t' && tab == std::string_view::npos) tab = j;
      ++j;
    }
    if (tab == std::string_view::npos || j == text.size()) continue;
    const char c = text[j];
    // libfyaml's indicator test also matches NUL.
    if (c == '?' || c == ':' || c == '|' || c == '>' || c == '-' || c == '\0') return tab;
  }
  return std::string_view::npos;
}

// libfyaml 0.7 misreads two kinds of quoted scalars. In a single-quoted
// scalar, adjacent '' escapes ('a''''b') come out with quotes in the wrong
// places, bytes lost and bytes from beyond the scalar; such scalars (any
// with an escape, for simplicity) are decoded here instead. And in a
// double-quoted scalar that spans lines, an escape next to a line break (an
// escaped backslash before an escaped break, an escaped blank before a
// break) is folded wrongly: bytes are dropped and bytes from beyond the
// scalar appear, which can cut a UTF-8 sequence. Every double-quoted scalar
// with both an escape and a line break is therefore decoded here.
bool has_escape_and_break(std::string_view raw) noexcept {
  return raw.find('\\') != std::string_view::npos &&
         raw.find_first_of("\r\n") != std::string_view::npos;
}

// libfyaml 0.7 formats some block scalars wrongly: a header alone on its
// line loses the last content line ("-\n >-\n a\n  b\n c\n" gives
// "a\n b\n"), a folded scalar drops the empty line before a more-indented
// line, and an empty literal comes out as one blank. Its token spans the
// right content lines, so every block scalar is decoded here from them.
//
// The header is on the line before `start` (the first content line), or on
// the last line when the scalar ends the text without content. Returns
// nullopt when the source is not laid out as expected; the caller then keeps
// libfyaml's text.
std::optional<std::string> decode_block_scalar(std::string_view src, std::size_t start,
                                               std::size_t end, bool folded, int parent) {
  if (start > src.size() || end < start || end > src.size()) return std::nullopt;
  auto is_break = [&](std::size_t k) { return src[k] == '\n' || src[k] == '\r'; };
  auto line_end = [&](std::size_t k) {
    while (k < src.size() && !is_break(k)) ++k;
    return k;
  };
  auto next_line = [&](std::size_t e) {
    if (e >= src.size()) return src.size();
    return src[e] == '\r' && e + 1 < src.size() && src[e + 1] == '\n' ? e + 2 : e + 1;
  };
  // The header line [hs, he).
  std::size_t he = 0;
  if (start > 0 && is_break(start - 1)) {
    he = start - 1;
    if (src[he] == '\n' && he > 0 && src[he - 1] == '\r') --he;
  } else if (start == src.size()) {
    he = start;
  } else {
    return std::nullopt;
  }
  std::size_t hs = he;
  while (hs > 0 && !is_break(hs - 1)) --hs;
  // The header is an indicator after a blank (or at the line start),
  // followed by at most one chomping and one indentation indicator, blanks
  // and a comment. A comment or a quoted key can hold the same pattern, so
  // the leftmost match is taken, and the text is left alone when a quote
  // precedes it and it is not the only match.
  const char indicator = folded ? '>' : '|';
  std::size_t header = std::string_view::npos;
  char chomp = 'c';
  int explicit_indent = 0;
  int matches = 0;
  for (std::size_t i = hs; i < he; ++i) {
    if (src[i] != indicator || (i > hs && src[i - 1] != ' ' && src[i - 1] != '\t')) continue;
    std::size_t k = i + 1;
    char c = 'c';
    int m = 0;
    for (int n = 0; n < 2 && k < he; ++n, ++k) {
      if ((src[k] == '-' || src[k] == '+') && c == 'c') {
        c = src[k];
      } else if (src[k] >= '1' && src[k] <= '9' && m == 0) {
        m = src[k] - '0';
      } else {
        break;
      }
    }
    const std::size_t after = k;
    while (k < he && (src[k] == ' ' || src[k] == '\t')) ++k;
    if (k < he && (src[k] != '#' || k == after)) continue;
    if (++matches == 1) {
      header = i;
      chomp = c;
      explicit_indent = m;
    }
  }
  if (header == std::string_view::npos) return std::nullopt;
  if (matches > 1 && src.substr(hs, header - hs).find_first_of("'\"") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t base = static_cast<std::size_t>(std::max(parent, 0));
  std::size_t indent = base + static_cast<std::size_t>(explicit_indent);
  if (explicit_indent == 0) {
    // Auto-detected: the first line with content sets it; without one, the
    // deepest empty line.
    std::size_t deepest = 0;
    bool found = false;
    for (std::size_t ls = start; ls < end && ls < src.size();) {
      const std::size_t e = line_end(ls);
      std::size_t k = ls;
      while (k < e && src[k] == ' ') ++k;
      if (k < e) {
        indent = k - ls;
        found = true;
        break;
      }
      deepest = std::max(deepest, k - ls);
      ls = next_line(e);
    }
    if (!found) indent = std::max(deepest, static_cast<std::size_t>(parent + 1));
  }
  std::string out;
  std::size_t empties = 0;
  bool any_text = false;
  bool last_spaced = false;
  bool last_broken = false;  // the last text line ends with a line break
  for (std::size_t ls = start; ls < end && ls < src.size();) {
    const std::size_t e = line_end(ls);
    std::size_t k = ls;
    while (k < e && src[k] == ' ') ++k;
    const std::size_t spaces = k - ls;
    if (k == e && spaces <= indent) {
      // Blanks that end the text without a line break add nothing.
      if (e < src.size()) ++empties;
      ls = next_line(e);
      continue;
    }
    if (spaces < indent) {
      // A comment after the scalar ends it; anything else is unexpected.
      if (src[k] == '#') break;
      return std::nullopt;
    }
    const std::string_view line = src.substr(ls + indent, e - ls - indent);
    const bool spaced = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!any_text) {
      out.append(empties, '\n');
    } else if (folded && !spaced && !last_spaced) {
      if (empties == 0) {
        out.push_back(' ');
      } else {
        out.append(empties, '\n');
      }
    } else {
      out.append(empties + 1, '\n');
    }
    out.append(line);
    any_text = true;
    last_spaced = spaced;
    last_broken = e < src.size();
    empties = 0;
    ls = next_line(e);
  }
  if (chomp == '+') {
    if (any_text && last_broken) out.push_back('\n');
    out.append(empties, '\n');
  } else if (chomp == 'c' && any_text && last_broken) {
    out.push_back('\n');
  }
  return out;
}

}  // namespace

namespace yaml_internal {

// The value of a quoted scalar from its source (quotes included), which the
// parser has already accepted; nullopt for anything unexpected. Line folding
// is shared; a single-quoted scalar has only the '' escape.
std::optional<std::string> decode_quoted(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != raw.back() || (raw.front() != '"' && raw.front() != '\'')) {
    return std::nullopt;
  }
  const bool single = raw.front() == '\'';
  const std::string_view body = raw.substr(1, raw.size() - 2);
  std::string out;
  std::size_t keep = 0;  // out beyond this is raw white space a fold trims
  std::size_t i = 0;
  auto is_break = [&](std::size_t k) { return body[k] == '\n' || body[k] == '\r'; };
  auto skip_break = [&](std::size_t k) {
    return body[k] == '\r' && k + 1 < body.size() && body[k + 1] == '\n' ? k + 2 : k + 1;
  };
  // After a line break: empty lines each give a newline; the next line's
  // leading white space is dropped. Returns the count of empty lines.
  auto skip_lines = [&](std::size_t& k) {
    std::size_t empty = 0;
    for (;;) {
      std::size_t j = k;
      while (j < body.size() && (body[j] == ' ' || body[j] == '\t')) ++j;
      if (j < body.size() && is_break(j)) {
        ++empty;
        k = skip_break(j);
        continue;
      }
      k = j;
      return empty;
    }
  };
  auto hex_escape = [&](std::size_t k, std::size_t len) -> std::optional<char32_t> {
    if (k + len > body.size()) return std::nullopt;
    char32_t v = 0;
    for (std::size_t d = 0; d < len; ++d) {
      if (!is_hex(body[k + d])) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(hex_value(body[k + d]));
    }
    return v;
  };
  while (i < body.size()) {
    const char c = body[i];
    if (is_break(i)) {
      out.resize(keep);
      i = skip_break(i);
      const std::size_t empty = skip_lines(i);
      if (empty == 0) {
        out.push_back(' ');
      } else {
        out.append(empty, '\n');
      }
      keep = out.size();
      continue;
    }
    if (c == ' ' || c == '\t') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (single && c == '\'') {
      if (i + 1 >= body.size() || body[i + 1] != '\'') return std::nullopt;
      out.push_back(c);
      keep = out.size();
      i += 2;
      continue;
    }
    if (single || c != '\\') {
      out.push_back(c);
      keep = out.size();
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) return std::nullopt;
    const char e = body[i + 1];
    i += 2;
    char32_t cp = 0;
    std::size_t hex_len = 0;
    switch (e) {
      case '\n':
      case '\r':
        // An escaped line break joins the lines; white space before it stays.
        i = skip_break(i - 1);
        out.append(skip_lines(i), '\n');
        keep = out.size();
        continue;
      case '0':
        cp = 0;
        break;
      case 'a':
        cp = 7;
        break;
      case 'b':
        cp = 8;
        break;
      case 't':
      case '\t':
        cp = 9;
        break;
      case 'n':
        cp = 10;
        break;
      case 'v':
        cp = 11;
        break;
      case 'f':
        cp = 12;
        break;
      case 'r':
        cp = 13;
        break;
      case 'e':
        cp = 27;
        break;
      case ' ':
        cp = ' ';
        break;
      case '"':
        cp = '"';
        break;
      case '/':
        cp = '/';
        break;
      case '\\':
        cp = '\\';
        break;
      case 'N':
        cp = 0x85;
        break;
      case '_':
        cp = 0xA0;
        break;
      case 'L':
        cp = 0x2028;
        break;
      case 'P':
        cp = 0x2029;
        break;
      case 'x':
        hex_len = 2;
        break;
      case 'u':
        hex_len = 4;
        break;
      case 'U':
        hex_len = 8;
        break;
      default:
        return std::nullopt;
    }
    if (hex_len != 0) {
      const auto v = hex_escape(i, hex_len);
      if (!v) return std::nullopt;
      cp = *v;
      i += hex_len;
      // A high surrogate escape pairs with a following low one.
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= body.size() && body[i] == '\\' &&
          body[i + 1] == 'u') {
        const auto lo = hex_escape(i + 2, 4);
        if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          i += 6;
        }
      }
      if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
    }
    utf8::append(out, cp);
    keep = out.size();
  }
  return out;
}

}  // namespace yaml_internal

namespace yaml_detail {

void link_children(YamlDocument& doc, std::uint32_t node, const std::uint32_t* kids,
                   std::size_t n) {
  auto& r = doc.recs_[node];
  bool consecutive = true;
  for (std::size_t k = 0; k < n && consecutive; ++k) consecutive = kids[k] == node + 1 + k;
  r.inline_kids = consecutive;
  if (consecutive) {
    r.link.first = node + 1;
    return;
  }
  r.link.first = static_cast<std::uint32_t>(doc.kids_.size());
  doc.kids_.append(kids, n);
}

namespace {
constexpr std::size_t kMappedBytes = std::size_t{1} << 20;
std::size_t page_round(std::size_t n) noexcept {
  const std::size_t page = 4096;
  return (n + page - 1) & ~(page - 1);
}
}  // namespace

void* grow_storage(void* data, std::size_t used_bytes, std::size_t old_bytes,
                   std::size_t new_bytes) {
  if (new_bytes < kMappedBytes) {
    void* p = std::realloc(data, new_bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  void* p = nullptr;
  if (old_bytes >= kMappedBytes) {
    p = ::mremap(data, page_round(old_bytes), page_round(new_bytes), MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  p = ::mmap(nullptr, page_round(new_bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
             -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (used_bytes != 0) std::memcpy(p, data, used_bytes);
  std::free(data);
  return p;
}

std::size_t release_storage(void* data, std::size_t keep_bytes, std::size_t released,
                            std::size_t bytes) noexcept {
  const std::size_t from = page_round(keep_bytes);
  // In steps of at least a megabyte: one system call per item would cost
  // more than the conversion.
  if (bytes < kMappedBytes || released < from + kMappedBytes) return released;
  if (::madvise(static_cast<char*>(data) + from, released - from, MADV_DONTNEED) != 0) {
    return released;
  }
  return from;
}

void free_storage(void* data, std::size_t bytes) noexcept {
  if (bytes >= kMappedBytes) {
    ::munmap(data, page_round(bytes));
  } else {
    std::free(data);
  }
}

}  // namespace yaml_detail

YamlScalar resolve_plain_scalar(std::string_view text) noexcept {
  YamlScalar s;
  if (is_null_text(text)) {
    s.kind = YamlKind::kNull;
    return s;
  }
  if (const auto b = bool_text(text)) {
    s.kind = YamlKind::kBool;
    s.b = *b;
    return s;
  }
  // Cheap exclusion of ordinary words before the number grammars.
  const char c = text[0];
  if (!(is_digit(c) || c == '-' || c == '+' || c == '.')) return s;
  try {
    if (const auto i = resolve_int(text)) return *i;
  } catch (...) {
    // Only the octal regrouping allocates; without memory the text stays a string.
    return s;
  }
  if (const auto f = resolve_float(text)) return *f;
  return s;
}

// Builds a document from parser events. Nodes are numbered in the order they
// start, so index order is document order.
class YamlBuilder {
 public:
  explicit YamlBuilder(YamlDocument& doc) : doc_(doc) {}

  Result<YamlDocument> run(std::string_view text);

 private:
  struct Frame {
    std::uint32_t node;
    int block_column;  // where a block collection starts (0-based); -1 for a flow one
    std::string anchor;
    std::string tag;
    std::vector<std::uint32_t> kids;
  };
  // Expanded size of a node: what it becomes once every alias is copied.
  struct Size {
    std::uint64_t nodes = 0;
    std::uint64_t bytes = 0;
    std::uint32_t height = 0;  // levels of sequences and mappings, 0 for a scalar
  };

  Status on_event(fy_event* ev);
  Result<std::uint32_t> new_node(YamlKind kind, const fy_mark* mark);
  Status scalar(fy_event* ev);
  Status check_block_scalar_indent(fy_token* tok, int parent_column) const;
  Status start_collection(fy_event* ev, YamlKind kind);
  Status end_collection(fy_event* ev);
  Result<std::uint32_t> wrap_tag(std::uint32_t node, std::string_view tag);
  Status attach(std::uint32_t node, std::string_view anchor, const fy_mark* mark);
  Status check_keys() const;
  void encode_key(std::uint32_t node, std::string& out) const;
  Error error_at(std::string message, const fy_mark* mark) const;
  Error error_at_node(std::string message, std::uint32_t node) const;
  std::size_t add_text(std::string_view s);

  YamlDocument& doc_;
  std::vector<Frame> stack_;
  std::size_t depth_ = 0;  // open collections
  std::vector<Size> sizes_;
  // Where each node starts (1-based line and column; 0 without a mark).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> positions_;
  absl::flat_hash_map<std::string, std::uint32_t> anchors_;
  std::vector<std::uint32_t> mappings_;
  // What the aliases seen so far add to the expanded tree: each alias adds
  // the whole expansion of its anchor, so these sums are exactly the
  // expanded size less the document's own nodes and text.
  std::uint64_t alias_nodes_ = 0;
  std::uint64_t alias_bytes_ = 0;
  int documents_ = 0;
  bool have_root_ = false;
  bool ended_ = false;
  std::uint32_t last_line_ = 1;
  std::uint32_t last_column_ = 1;
  std::string_view source_;
  std::string requoted_;  // a scalar decoded here rather than by libfyaml
};

// Values without a token of their own (an empty `a:`, an implicit document
// start) have no mark: they are reported at the last position seen.
Error YamlBuilder::error_at(std::string message, const fy_mark* mark) const {
  if (mark != nullptr) {
    message += at(static_cast<std::uint32_t>(mark->line) + 1,
                  static_cast<std::uint32_t>(mark->column) + 1);
  } else {
    message += at(last_line_, last_column_);
  }
  return Error::value(std::move(message));
}

Error YamlBuilder::error_at_node(std::string message, std::uint32_t node) const {
  const auto& [line, column] = positions_[node];
  return Error::value(message + at(line, column));
}

std::size_t YamlBuilder::add_text(std::string_view s) {
  const std::size_t off = doc_.text_.size();
  doc_.text_.append(s);
  return off;
}

Result<std::uint32_t> YamlBuilder::new_node(YamlKind kind, const fy_mark* mark) {
  if (doc_.recs_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
    return error_at("document too large", mark);
  }
  YamlDocument::Rec r;
  r.kind = kind;
  r.u = 0;
  doc_.recs_.push_back(r);
  positions_.emplace_back(mark != nullptr ? static_cast<std::uint32_t>(mark->line) + 1 : 0,
                          mark != nullptr ? static_cast<std::uint32_t>(mark->column) + 1 : 0);
  sizes_.push_back(Size{1, 0, 0});
  return static_cast<std::uint32_t>(doc_.recs_.size() - 1);
}

Result<std::uint32_t> YamlBuilder::wrap_tag(std::uint32_t node, std::string_view tag) {
  const auto [line, column] = positions_[node];
  const fy_mark mark{0, static_cast<int>(line) - 1, static_cast<int>(column) - 1};
  auto w = new_node(YamlKind::kTagged, &mark);
  if (!w.ok()) return w;
  auto& r = doc_.recs_[*w];
  if (doc_.tags_.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return error_at("document too large", &mark);
  }
  r.link.tag = static_cast<std::uint32_t>(doc_.tags_.size());
  doc_.tags_.emplace_back(tag);
  r.count = 1;
  r.link.first = static_cast<std::uint32_t>(doc_.kids_.size());
  doc_.kids_.push_back(node);
  sizes_[*w] = Size{sizes_[node].nodes + 1, sizes_[node].bytes + tag.size(), sizes_[node].height};
  return w;
}

Status YamlBuilder::attach(std::uint32_t node, std::string_view anchor, const fy_mark* mark) {
  // A later anchor of the same name replaces the earlier one from here on.
  if (!anchor.empty()) anchors_[std::string(anchor)] = node;
  if (depth_ == 0) {
    doc_.root_ = node;
    have_root_ = true;
    return {};
  }
  if (doc_.kids_.size() + stack_[depth_ - 1].kids.size() >=
      std::numeric_limits<std::uint32_t>::max() / 2) {
    return error_at("document too large", mark);
  }
  stack_[depth_ - 1].kids.push_back(node);
  return {};
}

// libfyaml 0.7 takes the lines of a block scalar that are indented no
// further than the block collection holding it ("- k: |" then "  text") as
// its content, and can then lose or garble the text's end; such lines
// cannot belong to the scalar, so the document is refused.
Status YamlBuilder::check_block_scalar_indent(fy_token* tok, int parent_column) const {
  const fy_mark* from = fy_token_start_mark(tok);
  const fy_mark* to = fy_token_end_mark(tok);
  if (from == nullptr || from->input_pos > source_.size()) return {};
  // Lines from the token's end on are not the scalar's ("a: >+" then an
  // empty line, then "b: 1").
  const std::size_t end = to != nullptr ? to->input_pos : source_.size();
  // The token starts at the header or at the first content line.
  const std::size_t header = from->input_pos;
  const std::size_t own_line = header == 0 ? 0 : source_.rfind('\n', header - 1) + 1;
  std::size_t i = source_.find_first_not_of(' ', own_line) >= header && own_line > 0
                      ? own_line - 1
                      : source_.find('\n', header);
  while (i != std::string_view::npos && i + 1 < source_.size()) {
    const std::size_t line = i + 1;
    if (line >= end) return {};
    std::size_t k = line;
    while (k < source_.size() && source_[k] == ' ') ++k;
    if (k < source_.size() && source_[k] != '\n' && source_[k] != '\r') {
      if (static_cast<int>(k - line) > parent_column) return {};
      const auto breaks =
          line <= header ? 0
                         : std::count(source_.begin() + static_cast<std::ptrdiff_t>(header),
                                      source_.begin() + static_cast<std::ptrdiff_t>(line), '\n');
      const fy_mark at_line{k, from->line + static_cast<int>(breaks), static_cast<int>(k - line)};
      return error_at("block scalar content is not indented past its parent", &at_line);
    }
    i = source_.find('\n', line);
  }
  return {};
}

Status YamlBuilder::scalar(fy_event* ev) {
  const fy_mark* mark = fy_event_start_mark(ev);
  fy_token* tok = ev->scalar.value;
  // The text is taken from libfyaml only when it was not decoded here: its
  // formatting of a single-quoted scalar with a run of '' escapes both
  // misreads it and leaks the chunk buffer it grows on every call, and so
  // does its formatting of runs of CR line breaks.
  std::string_view text;
  bool decoded_here = false;
  const fy_scalar_style style = tok != nullptr ? fy_token_scalar_style(tok) : FYSS_PLAIN;
  if (style == FYSS_DOUBLE_QUOTED || style == FYSS_SINGLE_QUOTED) {
    const fy_mark* from = fy_token_start_mark(tok);
    const fy_mark* to = fy_token_end_mark(tok);
    // The token spans the text between the quotes.
    if (from != nullptr && to != nullptr && from->input_pos > 0 &&
        to->input_pos >= from->input_pos &&
        static_cast<std::size_t>(to->input_pos) < source_.size()) {
      const std::string_view raw =
          source_.substr(static_cast<std::size_t>(from->input_pos) - 1,
                         static_cast<std::size_t>(to->input_pos - from->input_pos) + 2);
      // Single-quoted scalars are all decoded here: besides runs of '',
      // libfyaml's formatting of one whose line breaks are runs of CR and
      // CR LF leaks about 500 bytes per call.
      const bool misread = style == FYSS_SINGLE_QUOTED || has_escape_and_break(raw);
      if (misread) {
        if (auto decoded = yaml_internal::decode_quoted(raw)) {
          requoted_ = std::move(*decoded);
          text = requoted_;
          decoded_here = true;
        }
      }
    }
  }
  if (style == FYSS_LITERAL || style == FYSS_FOLDED) {
    const fy_mark* from = fy_token_start_mark(tok);
    const fy_mark* to = fy_token_end_mark(tok);
    if (from != nullptr && to != nullptr) {
      const int parent = depth_ > 0 ? stack_[depth_ - 1].block_column : -1;
      if (auto decoded = decode_block_scalar(source_, static_cast<std::size_t>(from->input_pos),
                                             static_cast<std::size_t>(to->input_pos),
                                             style == FYSS_FOLDED, parent)) {
        requoted_ = std::move(*decoded);
        text = requoted_;
        decoded_here = true;
      }
    }
  }
  if (!decoded_here) text = token_text(tok);
  if ((style == FYSS_LITERAL || style == FYSS_FOLDED) && !text.empty() && depth_ > 0 &&
      stack_[depth_ - 1].block_column >= 0) {
    PELRIN_TRY(check_block_scalar_indent(tok, stack_[depth_ - 1].block_column));
  }
  const std::string_view tag = token_text(ev->scalar.tag);
  // An empty value (`a:`) comes without a token: a plain empty scalar.
  const bool plain = tok == nullptr || fy_token_scalar_style(tok) == FYSS_PLAIN;

  YamlScalar s;  // kString unless resolved otherwise
  bool custom_tag = false;
  if (tag.empty()) {
    if (plain) s = resolve_plain_scalar(text);
  } else if (tag == "!") {
    // The non-specific tag makes any scalar a string.
  } else if (tag.substr(0, kCoreTagPrefix.size()) == kCoreTagPrefix) {
    const std::string_view name = tag.substr(kCoreTagPrefix.size());
    bool fits = true;
    if (name == "str") {
    } else if (name == "null") {
      s.kind = YamlKind::kNull;
      fits = is_null_text(text);
    } else if (name == "bool") {
      const auto b = bool_text(text);
      s.kind = YamlKind::kBool;
      s.b = b.value_or(false);
      fits = b.has_value();
    } else if (name == "int") {
      const auto i = resolve_int(text);
      fits = i.has_value();
      if (fits) s = *i;
    } else if (name == "float") {
      auto f = resolve_float(text);
      if (!f) {
        if (const auto i = resolve_int(text)) {
          f = float_scalar(i->kind == YamlKind::kInt    ? static_cast<double>(i->i)
                           : i->kind == YamlKind::kUint ? static_cast<double>(i->u)
                                                        : i->f);
        }
      }
      fits = f.has_value();
      if (fits) s = *f;
    } else if (name == "seq" || name == "map") {
      fits = false;
    } else {
      custom_tag = true;
      if (plain) s = resolve_plain_scalar(text);
    }
    if (!fits) return error_at("invalid value for tag !!" + std::string(name), mark);
  } else {
    custom_tag = true;
    if (plain) s = resolve_plain_scalar(text);
  }

  auto n = new_node(s.kind, mark);
  if (!n.ok()) return std::move(n).error();
  auto& r = doc_.recs_[*n];
  r.set_value(s);
  if (s.kind == YamlKind::kString) {
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
      return error_at("document too large", mark);
    }
    r.text_off = add_text(text);
    r.count = static_cast<std::uint32_t>(text.size());
    sizes_[*n].bytes = text.size();
  }
  std::uint32_t node = *n;
  if (custom_tag) {
    auto w = wrap_tag(node, tag);
    if (!w.ok()) return std::move(w).error();
    node = *w;
  }
  return attach(node, token_text(ev->scalar.anchor), mark);
}

Status YamlBuilder::start_collection(fy_event* ev, YamlKind kind) {
  const fy_mark* mark = fy_event_start_mark(ev);
  if (depth_ + 1 > kYamlMaxDepth) {
    return error_at("nesting deeper than " + std::to_string(kYamlMaxDepth) + " levels", mark);
  }
  const bool seq = kind == YamlKind::kSequence;
  const std::string_view tag = token_text(seq ? ev->sequence_start.tag : ev->mapping_start.tag);
  const std::string_view anchor =
      token_text(seq ? ev->sequence_start.anchor : ev->mapping_start.anchor);
  if (tag.substr(0, kCoreTagPrefix.size()) == kCoreTagPrefix) {
    const std::string_view name = tag.substr(kCoreTagPrefix.size());
    if (name == "str" || name == "null" || name == "bool" || name == "int" || name == "float" ||
        (seq && name == "map") || (!seq && name == "seq")) {
      return error_at("invalid value for tag !!" + std::string(name), mark);
    }
  }
  auto n = new_node(kind, mark);
  if (!n.ok()) return std::move(n).error();
  ++depth_;
  if (stack_.size() < depth_) stack_.emplace_back();
  // Frames are reused so that their child lists keep their capacity; the
  // stack holds exactly depth_ live frames at its front.
  Frame& f = stack_[depth_ - 1];
  f.node = *n;
  fy_token* start = seq ? ev->sequence_start.sequence_start : ev->mapping_start.mapping_start;
  const bool flow = start != nullptr && (fy_token_get_type(start) == FYTT_FLOW_SEQUENCE_START ||
                                         fy_token_get_type(start) == FYTT_FLOW_MAPPING_START);
  f.block_column = flow || mark == nullptr ? -1 : mark->column;
  f.anchor.assign(anchor);
  const bool core =
      tag.empty() || tag == "!" || tag == std::string(kCoreTagPrefix) + (seq ? "seq" : "map");
  f.tag.assign(core ? std::string_view{} : tag);
  f.kids.clear();
  return {};
}

Status YamlBuilder::end_collection(fy_event* ev) {
  PELRIN_CHECK(depth_ > 0);
  Frame& f = stack_[depth_ - 1];
  auto& r = doc_.recs_[f.node];
  const std::size_t n = f.kids.size();
  r.count = static_cast<std::uint32_t>(r.kind == YamlKind::kMapping ? n / 2 : n);
  yaml_detail::link_children(doc_, f.node, f.kids.data(), n);
  Size sz{1, 0, 1};
  for (std::uint32_t k : f.kids) {
    const Size& c = sizes_[k];
    sz.nodes = std::min(sz.nodes + c.nodes, std::numeric_limits<std::uint64_t>::max() / 2);
    sz.bytes = std::min(sz.bytes + c.bytes, std::numeric_limits<std::uint64_t>::max() / 2);
    sz.height = std::max(sz.height, c.height + 1);
  }
  sizes_[f.node] = sz;
  if (r.kind == YamlKind::kMapping) mappings_.push_back(f.node);
  std::uint32_t node = f.node;
  if (!f.tag.empty()) {
    auto w = wrap_tag(node, f.tag);
    if (!w.ok()) return std::move(w).error();
    node = *w;
  }
  const std::string anchor = std::move(f.anchor);
  f.anchor.clear();
  --depth_;
  return attach(node, anchor, fy_event_start_mark(ev));
}

Status YamlBuilder::on_event(fy_event* ev) {
  const fy_mark* mark = fy_event_start_mark(ev);
  if (mark != nullptr) {
    last_line_ = static_cast<std::uint32_t>(mark->line) + 1;
    last_column_ = static_cast<std::uint32_t>(mark->column) + 1;
  }
  switch (ev->type) {
    case FYET_STREAM_START:
    case FYET_DOCUMENT_END:
    case FYET_NONE:
      return {};
    case FYET_STREAM_END:
      ended_ = true;
      return {};
    case FYET_DOCUMENT_START:
      if (++documents_ > 1) return error_at("more than one document in the stream", mark);
      return {};
    case FYET_SCALAR:
      return scalar(ev);
    case FYET_SEQUENCE_START:
      return start_collection(ev, YamlKind::kSequence);
    case FYET_MAPPING_START:
      return start_collection(ev, YamlKind::kMapping);
    case FYET_SEQUENCE_END:
    case FYET_MAPPING_END:
      return end_collection(ev);
    case FYET_ALIAS: {
      const std::string_view name = token_text(ev->alias.anchor);
      const auto it = anchors_.find(absl::string_view(name.data(), name.size()));
      // The mark is the name's; the alias starts one column earlier, at "*".
      const fy_mark star = mark != nullptr
                               ? fy_mark{mark->input_pos, mark->line, std::max(mark->column - 1, 0)}
                               : fy_mark{};
      const fy_mark* at_star = mark != nullptr ? &star : nullptr;
      if (it == anchors_.end()) return error_at("unknown alias *" + clean_text(name, 80), at_star);
      // Both sums stay far below overflow: each step adds at most half the
      // range to a value within the limit.
      alias_nodes_ += sizes_[it->second].nodes;
      alias_bytes_ += sizes_[it->second].bytes;
      if (alias_nodes_ > kYamlMaxAliasNodes) {
        return error_at("aliases expand to more than " + std::to_string(kYamlMaxAliasNodes) +
                            " additional nodes",
                        at_star);
      }
      if (alias_bytes_ > kYamlMaxAliasBytes) {
        return error_at("aliases expand to more than " + std::to_string(kYamlMaxAliasBytes) +
                            " additional bytes of text",
                        at_star);
      }
      if (depth_ + sizes_[it->second].height > kYamlMaxDepth) {
        return error_at("nesting deeper than " + std::to_string(kYamlMaxDepth) + " levels", mark);
      }
      return attach(it->second, {}, mark);
    }
  }
  return {};
}

void YamlBuilder::encode_key(std::uint32_t node, std::string& out) const {
  const auto& r = doc_.recs_[node];
  out.push_back(static_cast<char>('a' + static_cast<int>(r.kind)));
  auto put = [&out](std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  switch (r.kind) {
    case YamlKind::kNull:
      break;
    case YamlKind::kBool:
      out.push_back(r.b ? '1' : '0');
      break;
    case YamlKind::kInt:
      put(static_cast<std::uint64_t>(r.i));
      break;
    case YamlKind::kUint:
      put(r.u);
      break;
    case YamlKind::kFloat: {
      std::uint64_t bits = 0;
      std::memcpy(&bits, &r.f, sizeof bits);
      put(bits);
      break;
    }
    case YamlKind::kString:
    case YamlKind::kTagged:
      if (r.kind == YamlKind::kTagged) {
        const std::string& tag = doc_.tags_[r.link.tag];
        put(tag.size());
        out.append(tag);
        encode_key(doc_.kids_[r.link.first], out);
      } else {
        put(r.count);
        out.append(doc_.text_, r.text_off, r.count);
      }
      break;
    case YamlKind::kSequence:
    case YamlKind::kMapping: {
      const std::uint32_t n = r.kind == YamlKind::kMapping ? r.count * 2 : r.count;
      put(n);
      for (std::uint32_t k = 0; k < n; ++k) encode_key(r.child(doc_, k), out);
      break;
    }
  }
}

// Mapping keys are compared as values: 0x10 and 16 are the same key, "16"
// is another. Runs after the alias limits were checked, so expanding the
// keys stays within them.
Status YamlBuilder::check_keys() const {
  std::string buf;
  std::vector<std::size_t> ends;
  absl::flat_hash_set<std::string_view> seen;
  for (std::uint32_t m : mappings_) {
    const auto& r = doc_.recs_[m];
    if (r.count < 2) continue;
    buf.clear();
    ends.clear();
    for (std::uint32_t k = 0; k < r.count; ++k) {
      encode_key(r.child(doc_, 2 * k), buf);
      ends.push_back(buf.size());
    }
    seen.clear();
    std::size_t start = 0;
    for (std::uint32_t k = 0; k < r.count; ++k) {
      const std::string_view enc(buf.data() + start, ends[k] - start);
      start = ends[k];
      if (!seen.insert(enc).second) {
        const std::uint32_t key = r.child(doc_, 2 * k);
        const auto& kr = doc_.recs_[key];
        std::string what = "duplicate mapping key";
        if (kr.kind == YamlKind::kString) {
          what += " \"" +
                  clean_text(std::string_view(doc_.text_).substr(kr.text_off, kr.count), 80) + "\"";
        }
        // An alias key has no position of its own: report the mapping's.
        return error_at_node(what, positions_[key].first != 0 ? key : m);
      }
    }
  }
  return {};
}

Result<YamlDocument> YamlBuilder::run(std::string_view text) {
  source_ = text;
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.output_fn = &collect_diag;
  std::string printed;
  dcfg.user = &printed;
  dcfg.level = FYET_ERROR;
  dcfg.colorize = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
  if (diag == nullptr) throw std::bad_alloc();
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg pcfg{};
  // Recycling of internal objects is off: libfyaml 0.7 frees some objects
  // twice on error paths (see unsafe_tab_offset), and its recycle lists turn
  // that into a crash far from the cause; without them the memory checkers
  // used on this code point at the fault itself.
  pcfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 |
                                               FYPCF_DISABLE_MMAP_OPT | FYPCF_DISABLE_RECYCLING |
                                               FYPCF_JSON_NONE);
  pcfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&pcfg));
  if (parser == nullptr) throw std::bad_alloc();
  // An empty string still needs a valid pointer.
  static const char kEmpty[1] = {0};
  if (fy_parser_set_string(parser.get(), text.empty() ? kEmpty : text.data(), text.size()) != 0) {
    throw std::bad_alloc();
  }

  while (!ended_) {
    fy_event* ev = fy_parser_parse(parser.get());
    if (ev == nullptr) break;
    Status st = on_event(ev);
    fy_parser_event_free(parser.get(), ev);
    if (!st.ok()) return std::move(st).error();
  }
  if (!ended_ || fy_parser_get_stream_error(parser.get())) {
    void* it = nullptr;
    if (fy_diag_error* e = fy_diag_errors_iterate(diag.get(), &it)) {
      if (e->msg != nullptr && is_internal_failure(e->msg)) throw std::bad_alloc();
      std::string msg = e->msg != nullptr ? clean_text(e->msg, 1024) : "invalid YAML";
      msg += at(static_cast<std::uint32_t>(std::max(e->line, 0)),
                static_cast<std::uint32_t>(std::max(e->column, 0)));
      return Error::value(std::move(msg));
    }
    std::string_view first_line = std::string_view(printed).substr(0, printed.find('\n'));
    if (first_line.starts_with('[') && first_line.find("]: ") != std::string_view::npos) {
      // The level tag libfyaml puts before a printed error ("[ERR]: ").
      const std::string_view body = first_line.substr(first_line.find("]: ") + 3);
      if (is_internal_failure(body)) throw std::bad_alloc();
    }
    std::string msg = clean_text(first_line, 1024);
    if (msg.empty()) msg = "invalid YAML stream";
    return Error::value(msg + at(last_line_, last_column_));
  }

  if (!have_root_) {
    auto n = new_node(YamlKind::kNull, nullptr);
    if (!n.ok()) return std::move(n).error();
    doc_.root_ = *n;
  }
  std::sort(mappings_.begin(), mappings_.end());
  PELRIN_TRY(check_keys());
  return std::move(doc_);
}

namespace {

// Whether every character may appear in a YAML stream and the text is
// well-formed UTF-8: the common case, checked without positions.
bool clean_characters(std::string_view text) noexcept {
  bool ascii = true;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
    ascii &= b < 0x80;
  }
  return ascii || utf8::is_well_formed(text);
}

// The first character error of `text` with its position, if any.
std::optional<Error> character_error(std::string_view text) {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8::well_formed_length(text, i, &cp);
    if (n == 0) return Error::value("invalid UTF-8" + at(line, column));
    if (!is_allowed_character(cp)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(cp));
      return Error::value(std::string("character ") + hex + " is not allowed in YAML" +
                          at(line, column));
    }
    // Line breaks are LF, CR and CR LF, as the parser counts them.
    if (text[i] == '\r' || (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))) {
      ++line;
      column = 1;
    } else if (text[i] != '\n') {
      ++column;
    }
    i += n;
  }
  return std::nullopt;
}

}  // namespace

std::optional<YamlDocument> parse_yaml_direct(std::string_view text) {
  YamlDocument doc;
  if (!yaml_internal::read_yaml_direct(text, doc)) return std::nullopt;
  return doc;
}

Result<YamlDocument> parse_yaml_general(std::string_view text) {
  if (text.find('\t') != std::string_view::npos) {
    if (const std::size_t tab = unsafe_tab_offset(text); tab != std::string_view::npos) {
      const std::size_t line_start = text.rfind('\n', tab);
      const std::size_t col_start = line_start == std::string_view::npos ? 0 : line_start + 1;
      const auto tab_line = static_cast<std::uint32_t>(
          1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(tab), '\n'));
      std::uint32_t tab_column = 1;
      for (std::size_t k = col_start; k < tab;) {
        k += std::max<std::size_t>(utf8::well_formed_length(text, k), 1);
        ++tab_column;
      }
      return Error::value(
          "cannot use tab before a block indicator in a document with explicit keys" +
          at(tab_line, tab_column));
    }
  }
  YamlDocument doc;
  YamlBuilder builder(doc);
  // Blanks alone are an empty stream; libfyaml 0.7 refuses one that ends in
  // a tab ("\t", " \t") as a scalar starting with a blank.
  std::string_view body = text;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) body = {};
  return builder.run(body.empty() ? std::string_view{} : text);
}

Result<YamlDocument> parse_yaml_document(std::string_view text) {
  // libfyaml can loop forever on malformed UTF-8 in a directive, passes it
  // through into scalars elsewhere, and takes control characters (which a
  // YAML stream may not hold) into paths where it misbehaves: such input
  // never reaches it.
  if (!clean_characters(text)) {
    if (auto e = character_error(text)) return std::move(*e);
  }
  // Common documents are read directly; libfyaml reads the rest and words
  // every error.
  {
    YamlDocument doc;
    if (yaml_internal::read_yaml_direct(text, doc)) return doc;
  }
  return parse_yaml_general(text);
}

YamlKind YamlNode::kind() const noexcept { return doc_->recs_[index_].kind; }
bool YamlNode::as_bool() const noexcept { return doc_->recs_[index_].b; }
std::int64_t YamlNode::as_int() const noexcept { return doc_->recs_[index_].i; }
std::uint64_t YamlNode::as_uint() const noexcept { return doc_->recs_[index_].u; }
double YamlNode::as_float() const noexcept { return doc_->recs_[index_].f; }

std::string_view YamlNode::text() const noexcept {
  const auto& r = doc_->recs_[index_];
  if (r.kind == YamlKind::kTagged) return doc_->tags_[r.link.tag];
  if (r.kind != YamlKind::kString) return {};
  return doc_->string_text(r);
}

std::size_t YamlNode::size() const noexcept {
  const auto& r = doc_->recs_[index_];
  return r.kind == YamlKind::kSequence || r.kind == YamlKind::kMapping ? r.count : 0;
}

YamlNode YamlNode::item(std::size_t i) const noexcept {
  return {doc_, doc_->recs_[index_].child(*doc_, i)};
}
YamlNode YamlNode::key(std::size_t i) const noexcept {
  return {doc_, doc_->recs_[index_].child(*doc_, 2 * i)};
}
YamlNode YamlNode::value(std::size_t i) const noexcept {
  return {doc_, doc_->recs_[index_].child(*doc_, 2 * i + 1)};
}
void YamlDocument::Rec::set_value(const YamlScalar& s) noexcept {
  switch (s.kind) {
    case YamlKind::kBool:
      b = s.b;
      break;
    case YamlKind::kInt:
      i = s.i;
      break;
    case YamlKind::kUint:
      u = s.u;
      break;
    case YamlKind::kFloat:
      f = s.f;
      break;
    default:
      break;
  }
}

YamlNode YamlNode::inner() const noexcept {
  return {doc_, doc_->kids_[doc_->recs_[index_].link.first]};
}

bool same_tree(YamlNode a, YamlNode b) noexcept {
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
      return a.text() == b.text() && same_tree(a.inner(), b.inner());
    case YamlKind::kSequence:
    case YamlKind::kMapping:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (a.kind() == YamlKind::kSequence
                ? !same_tree(a.item(i), b.item(i))
                : !same_tree(a.key(i), b.key(i)) || !same_tree(a.value(i), b.value(i))) {
          return false;
        }
      }
      return true;
  }
  return false;
}

}  // namespace pelrin::platform
