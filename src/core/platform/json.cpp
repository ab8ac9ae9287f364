// The strict JSON reader (tree and validate-only) and the compact writer.
#include "core/platform/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base/float_format.h"
#include "core/base/utf8.h"

namespace pelrin::json {

const Value* Value::find(std::string_view key) const {
  const auto* members = std::get_if<Object>(&v_);
  if (members == nullptr) return nullptr;
  const auto it = std::lower_bound(members->begin(), members->end(), key,
                                   [](const Member& m, std::string_view k) { return m.key < k; });
  if (it == members->end() || it->key != key) return nullptr;
  return &it->value;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

const char* description(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::kEofWhileParsingList:
      return "EOF while parsing a list";
    case ErrorCode::kEofWhileParsingObject:
      return "EOF while parsing an object";
    case ErrorCode::kEofWhileParsingString:
      return "EOF while parsing a string";
    case ErrorCode::kEofWhileParsingValue:
      return "EOF while parsing a value";
    case ErrorCode::kExpectedColon:
      return "expected `:`";
    case ErrorCode::kExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case ErrorCode::kExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case ErrorCode::kExpectedSomeIdent:
      return "expected ident";
    case ErrorCode::kExpectedSomeValue:
      return "expected value";
    case ErrorCode::kInvalidEscape:
      return "invalid escape";
    case ErrorCode::kInvalidNumber:
      return "invalid number";
    case ErrorCode::kNumberOutOfRange:
      return "number out of range";
    case ErrorCode::kInvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case ErrorCode::kControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ErrorCode::kKeyMustBeAString:
      return "key must be a string";
    case ErrorCode::kLoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case ErrorCode::kUnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case ErrorCode::kTrailingComma:
      return "trailing comma";
    case ErrorCode::kTrailingCharacters:
      return "trailing characters";
    case ErrorCode::kRecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return "invalid JSON";
}

std::string ParseError::message() const {
  std::string out = description(code);
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

namespace {

// Bytes that a string scan can pass over without a closer look: printable
// ASCII other than the quote and the backslash.
constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}
constexpr std::array<bool, 256> kPlain = make_plain_table();

constexpr std::array<bool, 256> make_space_table() {
  std::array<bool, 256> t{};
  for (const char c : {' ', '\n', '\t', '\r'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kSpace = make_space_table();

// Byte-wise order of keys, inline: keys are short, and a library call
// costs more than the comparison.
inline bool key_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + k, 8);
    std::memcpy(&y, b.data() + k, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  for (; k < n; ++k) {
    if (a[k] != b[k]) return static_cast<unsigned char>(a[k]) < static_cast<unsigned char>(b[k]);
  }
  return a.size() < b.size();
}
inline bool key_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct NoValue {};

// Moves the members read into `to` sorted by key bytes; of equal keys the
// last one read stays. Objects usually arrive sorted, or small. The order is
// worked out on indices, so that each member moves once.
void take_sorted(Object& from, Object& to) {
  const std::size_t n = from.size();
  bool ordered = true;
  for (std::size_t k = 1; k < n && ordered; ++k) ordered = from[k - 1].key < from[k].key;
  to.reserve(n);
  if (ordered) {
    for (Member& m : from) to.push_back(std::move(m));
    return;
  }
  std::uint32_t small[16];
  std::vector<std::uint32_t> large;
  std::uint32_t* order = small;
  if (n > 16) {
    large.resize(n);
    order = large.data();
  }
  for (std::size_t k = 0; k < n; ++k) order[k] = static_cast<std::uint32_t>(k);
  const auto less = [&from](std::uint32_t a, std::uint32_t b) { return from[a].key < from[b].key; };
  if (n <= 16) {
    for (std::size_t k = 1; k < n; ++k) {
      const std::uint32_t x = order[k];
      std::size_t j = k;
      for (; j > 0 && less(x, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = x;
    }
  } else {
    std::stable_sort(order, order + n, less);
  }
  for (std::size_t r = 0; r < n; ++r) {
    if (r + 1 < n && from[order[r + 1]].key == from[order[r]].key) continue;
    to.push_back(std::move(from[order[r]]));
  }
}

constexpr std::array<const char*, 32> make_control_escapes() {
  return {"\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
          "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
          "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
          "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
}
constexpr std::array<const char*, 32> kControlEscapes = make_control_escapes();

template <class Int>
void write_integer(Int v, std::string& out) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// The UTF-8 form of cp (a scalar value from 0x20 up) in buf; its length.
std::size_t encode_utf8(char32_t cp, char* buf) {
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  buf[0] = static_cast<char>(0xF0 | (cp >> 18));
  buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// The writer's float layout from the shortest digits (no leading or trailing
// zeros) and the decimal exponent of the leading digit; at most 26 bytes for
// up to 17 digits.
char* float_layout(bool negative, std::string_view digits, int e, char* p) {
  if (negative) *p++ = '-';
  const int n = static_cast<int>(digits.size());
  if (e >= -5 && e <= 15) {
    if (e < 0) {
      *p++ = '0';
      *p++ = '.';
      for (int k = -e - 1; k > 0; --k) *p++ = '0';
      std::memcpy(p, digits.data(), digits.size());
      return p + digits.size();
    }
    if (e + 1 >= n) {
      std::memcpy(p, digits.data(), digits.size());
      p += digits.size();
      for (int k = e + 1 - n; k > 0; --k) *p++ = '0';
      *p++ = '.';
      *p++ = '0';
      return p;
    }
    const auto whole = static_cast<std::size_t>(e + 1);
    std::memcpy(p, digits.data(), whole);
    p += whole;
    *p++ = '.';
    std::memcpy(p, digits.data() + whole, digits.size() - whole);
    return p + (digits.size() - whole);
  }
  *p++ = digits[0];
  if (n > 1) {
    *p++ = '.';
    std::memcpy(p, digits.data() + 1, digits.size() - 1);
    p += digits.size() - 1;
  }
  *p++ = 'e';
  *p++ = e < 0 ? '-' : '+';
  return std::to_chars(p, p + 4, e < 0 ? -e : e).ptr;
}

// Whitespace and string scanning, sixteen bytes at a time where SSE2 is
// there (always on x86-64), else eight.
#if defined(__SSE2__)
// Bits of the bytes at p[0..15] that end a plain string run: a quote, a
// backslash, a control character or a byte from 0x80 up.
inline unsigned string_stops16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  // Signed compare: bytes from 0x80 up are negative, so they count as < 0x20.
  const __m128i control = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, slash), control)));
}
// Bits of the bytes at p[0..15] that are not JSON white space.
inline unsigned non_space16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i ws = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
  return static_cast<unsigned>(_mm_movemask_epi8(ws)) ^ 0xFFFFu;
}
#endif

// A member written by the compacting reader, as a span of the text, and its
// decoded key (in the input when it has no escape, else in keys).
struct MemberSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t key_pos = 0;
  std::size_t key_len = 0;
  bool key_in_keys = false;
};

// A member's key and its place in the order read, for sorting.
struct Keyed {
  std::string_view key;
  std::uint32_t index;
};

// Working space of the compacting reader: the members of the open objects,
// their escaped keys decoded, and room for sorting. Kept per thread between
// calls, so that a small document allocates only its text; large buffers
// are let go after the call.
struct CompactSpace {
  // The text being written; its size only grows (up to the trim), so that
  // no call pays for zeroing it again.
  std::string text;
  std::vector<MemberSpan> spans;
  std::string keys;
  std::vector<Keyed> order;
  std::unique_ptr<char[]> scratch;
  std::size_t scratch_size = 0;

  void start() {
    spans.clear();
    keys.clear();
  }
  static constexpr std::size_t kKeep = 64 * 1024;

  // The text's first `size` bytes as a string of their own. A buffer that
  // trim() would let go of is handed over rather than copied, cut down if
  // white space left much of it unused, since the text may be kept long.
  std::string take_text(std::size_t size) {
    if (text.capacity() <= kKeep) return std::string(text.data(), size);
    std::string out = std::move(text);
    text = {};
    out.resize(size);
    if (out.capacity() - size > size / 2 + 64) out.shrink_to_fit();
    return out;
  }
  void trim() {
    if (text.capacity() > kKeep) text = {};
    if (spans.capacity() * sizeof(MemberSpan) > kKeep) spans = {};
    if (keys.capacity() > kKeep) keys = {};
    if (order.capacity() * sizeof(Keyed) > kKeep) order = {};
    if (scratch_size > kKeep) {
      scratch.reset();
      scratch_size = 0;
    }
  }
};

// Reads JSON in one of three modes: kCheck only checks the document, kTree
// makes the value tree, kCompact writes the compact text with sorted keys
// that write() would give for the tree, without making it. One reader for
// all three keeps their verdicts and error positions the same. Positions
// follow one rule: an error raised after consuming the offending byte
// reports the index after it (error), an error raised on a byte only looked
// at reports the index after that byte, clamped to the end (peek_error). The
// column is then the distance from the line's start.
enum class Mode { kCheck, kTree, kCompact };

template <Mode M>
class Reader {
 public:
  static constexpr bool kTree = M == Mode::kTree;
  static constexpr bool kCompact = M == Mode::kCompact;
  using Out = std::conditional_t<kTree, Value, NoValue>;

  explicit Reader(std::string_view text, CompactSpace* space = nullptr)
      : s_(text.data()), n_(text.size()), sp_(space) {
    if constexpr (kCompact) {
      out_ = &space->text;
      if (out_->size() < n_ + 32) out_->resize(n_ + 32);
    }
  }

  // The error, its line and column worked out from the stop index here
  // rather than when it happened: a caller that only needs the verdict
  // never pays for the count.
  ParseError error_info() const {
    std::size_t start_of_line = 0;
    std::size_t line = 1;
    for (const char* p = s_; p < s_ + err_index_;) {
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(s_ + err_index_ - p));
      if (nl == nullptr) break;
      p = static_cast<const char*>(nl) + 1;
      ++line;
      start_of_line = static_cast<std::size_t>(p - s_);
    }
    return ParseError{err_code_, line, err_index_ - start_of_line};
  }

  // The whole document; `kind` gets the top-level kind.
  bool document(Out& out, Kind& kind) {
    if (!value(out, kind)) return false;
    const int c = skip_ws();
    if (c >= 0) return peek_error(ErrorCode::kTrailingCharacters);
    return true;
  }

  // kCompact: the text written, once document() has succeeded; it lives in
  // the working space.
  std::string_view text() const { return {out_->data(), len_}; }
  // kCompact: what was seen of the characters written.
  TextShape shape() const {
    TextShape t;
    t.ascii = top_lead_ < 0x80;
    t.exact = !dropped_;
    t.widest = top_lead_ < 0x80   ? 0x7F
               : top_lead_ < 0xC4 ? 0xFF
               : top_lead_ < 0xF0 ? 0xFFFF
                                  : 0x10FFFF;
    t.chars = len_ - continuation_;
    return t;
  }

 private:
  bool fail_at(ErrorCode code, std::size_t index) {
    err_code_ = code;
    err_index_ = index;
    return false;
  }
  bool error(ErrorCode code) { return fail_at(code, i_); }
  bool peek_error(ErrorCode code) { return fail_at(code, std::min(n_, i_ + 1)); }

  // ---- the compact text (kCompact) ----

  // Room for k more bytes at the end of the text.
  [[gnu::always_inline]] char* room(std::size_t k) {
    if (out_->size() - len_ < k) [[unlikely]]
      grow(k);
    return out_->data() + len_;
  }
  [[gnu::noinline]] void grow(std::size_t k) { out_->resize(std::max(out_->size() * 2, len_ + k)); }
  [[gnu::always_inline]] void put(char c) {
    *room(1) = c;
    ++len_;
  }
  [[gnu::always_inline]] void put(const char* p, std::size_t k) {
    std::memcpy(room(k), p, k);
    len_ += k;
  }
  // Copies input bytes s_[from, from + k) to the text; short runs with one
  // 16-byte move (the bytes past k are overwritten later or cut off).
  [[gnu::always_inline]] void put_input(std::size_t from, std::size_t k) {
    char* d = room(k + 16);
#if defined(__SSE2__)
    if (k <= 16 && n_ - from >= 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + from)));
      len_ += k;
      return;
    }
#endif
    std::memcpy(d, s_ + from, k);
    len_ += k;
  }

  // kCompact: a character of k > 1 bytes with this lead byte is written.
  void note_wide(unsigned lead, std::size_t k) {
    top_lead_ = std::max(top_lead_, lead);
    continuation_ += k - 1;
  }

  // A decoded character as the writer escapes it.
  void put_escaped(char32_t cp) {
    if (cp < 0x20) {
      const char* e = kControlEscapes[cp];
      put(e, e[2] == '\0' ? 2 : 6);  // "\n" or "\u001f"
    } else if (cp == '"' || cp == '\\') {
      const char e[2] = {'\\', static_cast<char>(cp)};
      put(e, 2);
    } else {
      char buf[4];
      const std::size_t k = encode_utf8(cp, buf);
      if (k > 1) note_wide(static_cast<unsigned char>(buf[0]), k);
      put(buf, k);
    }
  }

  // The next byte that is not JSON white space (not consumed), or -1.
  // Most tokens follow at once or after one space.
  [[gnu::always_inline]] int skip_ws() {
    if (i_ < n_ && !kSpace[static_cast<unsigned char>(s_[i_])]) {
      return static_cast<unsigned char>(s_[i_]);
    }
    return skip_ws_run();
  }
  int skip_ws_run() {
    if (i_ >= n_) return -1;
    ++i_;
    if (i_ < n_ && !kSpace[static_cast<unsigned char>(s_[i_])]) {
      return static_cast<unsigned char>(s_[i_]);
    }
#if defined(__SSE2__)
    while (n_ - i_ >= 16) {
      const unsigned other = non_space16(s_ + i_);
      if (other != 0) {
        i_ += static_cast<std::size_t>(std::countr_zero(other));
        return static_cast<unsigned char>(s_[i_]);
      }
      i_ += 16;
    }
#endif
    while (i_ < n_) {
      if (!kSpace[static_cast<unsigned char>(s_[i_])]) return static_cast<unsigned char>(s_[i_]);
      ++i_;
    }
    return -1;
  }

  bool value(Out& out, Kind& kind) {
    const int c = skip_ws();
    if (c < 0) return peek_error(ErrorCode::kEofWhileParsingValue);
    switch (c) {
      case 'n':
        ++i_;
        kind = Kind::kNull;
        if (!ident("ull")) return false;
        if constexpr (kCompact) put("null", 4);
        return true;
      case 't':
        ++i_;
        kind = Kind::kBool;
        if (!ident("rue")) return false;
        if constexpr (kTree) out.template emplace<bool>(true);
        if constexpr (kCompact) put("true", 4);
        return true;
      case 'f':
        ++i_;
        kind = Kind::kBool;
        if (!ident("alse")) return false;
        if constexpr (kTree) out.template emplace<bool>(false);
        if constexpr (kCompact) put("false", 5);
        return true;
      case '-':
        ++i_;
        return number(false, out, kind);
      case '"': {
        ++i_;
        kind = Kind::kString;
        if constexpr (kTree) {
          return string(&out.template emplace<std::string>());
        } else {
          return string(nullptr);
        }
      }
      case '[':
        if (--remaining_depth_ == 0) return peek_error(ErrorCode::kRecursionLimitExceeded);
        ++i_;
        kind = Kind::kArray;
        if (!array(out)) return false;
        ++remaining_depth_;
        return true;
      case '{':
        if (--remaining_depth_ == 0) return peek_error(ErrorCode::kRecursionLimitExceeded);
        ++i_;
        kind = Kind::kObject;
        if (!object(out)) return false;
        ++remaining_depth_;
        return true;
      default:
        if (c >= '0' && c <= '9') return number(true, out, kind);
        return peek_error(ErrorCode::kExpectedSomeValue);
    }
  }

  bool ident(const char* rest) {
    for (; *rest != '\0'; ++rest) {
      if (i_ >= n_) return error(ErrorCode::kEofWhileParsingValue);
      if (s_[i_++] != *rest) return error(ErrorCode::kExpectedSomeIdent);
    }
    return true;
  }

  // Items and members are read into scratch vectors kept per depth, then
  // moved once into a vector of the right size.
  std::size_t level() const { return static_cast<std::size_t>(kMaxDepth + 1 - remaining_depth_); }

  [[gnu::noinline]] bool array(Out& out) {
    [[maybe_unused]] std::size_t lv = 0;
    if constexpr (kTree) {
      lv = level();
      if (items_.size() <= lv) items_.resize(lv + 1);
      items_[lv].clear();
    }
    if constexpr (kCompact) put('[');
    bool first = true;
    for (;;) {
      const int c = skip_ws();
      if (c < 0) return peek_error(ErrorCode::kEofWhileParsingList);
      if (c == ']') {
        ++i_;
        break;
      }
      if (first) {
        first = false;
      } else if (c == ',') {
        ++i_;
        const int d = skip_ws();
        if (d == ']') return peek_error(ErrorCode::kTrailingComma);
        if (d < 0) return peek_error(ErrorCode::kEofWhileParsingValue);
        if constexpr (kCompact) put(',');
      } else {
        return peek_error(ErrorCode::kExpectedListCommaOrEnd);
      }
      Kind kind{};
      if constexpr (kTree) {
        // Parsed in place: nested values go to deeper scratch vectors, whose
        // growth moves this level's vector but not its elements.
        if (!value(items_[lv].emplace_back(), kind)) return false;
      } else {
        NoValue none;
        if (!value(none, kind)) return false;
      }
    }
    if constexpr (kTree) {
      Array& items = out.template emplace<Array>();
      items.reserve(items_[lv].size());
      for (Value& v : items_[lv]) items.push_back(std::move(v));
    }
    if constexpr (kCompact) put(']');
    return true;
  }

  [[gnu::noinline]] bool object(Out& out) {
    [[maybe_unused]] std::size_t lv = 0;
    if constexpr (kTree) {
      lv = level();
      if (members_.size() <= lv) members_.resize(lv + 1);
      members_[lv].clear();
    }
    [[maybe_unused]] std::size_t first_span = 0;
    [[maybe_unused]] std::size_t keys_mark = 0;
    [[maybe_unused]] std::size_t body = 0;
    if constexpr (kCompact) {
      put('{');
      first_span = sp_->spans.size();
      keys_mark = sp_->keys.size();
      body = len_;
    }
    bool first = true;
    for (;;) {
      const int c = skip_ws();
      if (c < 0) return peek_error(ErrorCode::kEofWhileParsingObject);
      if (c == '}') {
        ++i_;
        break;
      }
      if (first) {
        first = false;
        if (c != '"') return peek_error(ErrorCode::kKeyMustBeAString);
      } else if (c == ',') {
        ++i_;
        const int d = skip_ws();
        if (d == '}') return peek_error(ErrorCode::kTrailingComma);
        if (d < 0) return peek_error(ErrorCode::kEofWhileParsingValue);
        if (d != '"') return peek_error(ErrorCode::kKeyMustBeAString);
        if constexpr (kCompact) put(',');
      } else {
        return peek_error(ErrorCode::kExpectedObjectCommaOrEnd);
      }
      ++i_;  // the key's opening quote
      [[maybe_unused]] Member* member = nullptr;
      [[maybe_unused]] MemberSpan span{};
      if constexpr (kTree) {
        member = &members_[lv].emplace_back();
        if (!string(&member->key)) return false;
      } else if constexpr (kCompact) {
        span.begin = len_;
        const std::size_t key_start = i_;
        const std::size_t decoded_start = sp_->keys.size();
        if (!string(&sp_->keys)) return false;
        if (sp_->keys.size() != decoded_start) {
          span.key_in_keys = true;
          span.key_pos = decoded_start;
          span.key_len = sp_->keys.size() - decoded_start;
        } else {
          span.key_pos = key_start;
          span.key_len = i_ - 1 - key_start;
        }
      } else {
        if (!string(nullptr)) return false;
      }
      const int colon = skip_ws();
      if (colon < 0) return peek_error(ErrorCode::kEofWhileParsingObject);
      if (colon != ':') return peek_error(ErrorCode::kExpectedColon);
      ++i_;
      if constexpr (kCompact) put(':');
      Kind kind{};
      if constexpr (kTree) {
        if (!value(member->value, kind)) return false;
      } else {
        NoValue none;
        if (!value(none, kind)) return false;
      }
      if constexpr (kCompact) {
        span.end = len_;
        sp_->spans.push_back(span);
      }
    }
    if constexpr (kTree) take_sorted(members_[lv], out.template emplace<Object>());
    if constexpr (kCompact) {
      sort_members(first_span, body);
      sp_->spans.resize(first_span);
      sp_->keys.resize(keys_mark);
      put('}');
    }
    return true;
  }

  std::string_view key_of(const MemberSpan& m) const {
    return {(m.key_in_keys ? sp_->keys.data() : s_) + m.key_pos, m.key_len};
  }

  // Two members out of order, a then b (a's key not below b's): b moves to
  // the front and only a is copied aside; of equal keys only b stays.
  void swap_pair(const MemberSpan& a, const MemberSpan& b) {
    char* out = out_->data();
    const std::size_t size_a = a.end - a.begin;
    const std::size_t size_b = b.end - b.begin;
    if (key_equal(key_of(a), key_of(b))) {
      dropped_ = true;
      std::memmove(out + a.begin, out + b.begin, size_b);
      len_ = a.begin + size_b;
      return;
    }
    if (sp_->scratch_size < size_a) {
      sp_->scratch_size = std::max(size_a, sp_->scratch_size * 2);
      sp_->scratch = std::make_unique_for_overwrite<char[]>(sp_->scratch_size);
    }
    std::memcpy(sp_->scratch.get(), out + a.begin, size_a);
    std::memmove(out + a.begin, out + b.begin, size_b);
    out[a.begin + size_b] = ',';
    std::memcpy(out + a.begin + size_b + 1, sp_->scratch.get(), size_a);
  }

  // Puts the members written since sp_->spans[first] in key order, keeping the
  // last of equal keys; `body` is where the first member starts. Members
  // usually arrive in order, which costs one comparison each.
  void sort_members(std::size_t first, std::size_t body) {
    const std::size_t n = sp_->spans.size() - first;
    const MemberSpan* m = sp_->spans.data() + first;
    std::size_t k = 1;
    while (k < n && key_less(key_of(m[k - 1]), key_of(m[k]))) ++k;
    if (k >= n) return;
    if (n == 2) {
      swap_pair(m[0], m[1]);
      return;
    }
    // Sorted as (key, index) pairs: the key views are worked out once.
    Keyed small[16];
    Keyed* order = small;
    if (n > 16) {
      sp_->order.resize(n);
      order = sp_->order.data();
    }
    for (std::size_t j = 0; j < n; ++j)
      order[j] = Keyed{key_of(m[j]), static_cast<std::uint32_t>(j)};
    const auto less = [](const Keyed& a, const Keyed& b) { return key_less(a.key, b.key); };
    if (n <= 16) {
      for (std::size_t j = 1; j < n; ++j) {
        const Keyed x = order[j];
        std::size_t h = j;
        for (; h > 0 && less(x, order[h - 1]); --h) order[h] = order[h - 1];
        order[h] = x;
      }
    } else {
      std::stable_sort(order, order + n, less);
    }
    // The members as read are copied aside, then written back in order.
    const std::size_t size = len_ - body;
    if (sp_->scratch_size < size) {
      sp_->scratch_size = std::max(size, sp_->scratch_size * 2);
      sp_->scratch = std::make_unique_for_overwrite<char[]>(sp_->scratch_size);
    }
    std::memcpy(sp_->scratch.get(), out_->data() + body, size);
    char* p = out_->data() + body;
    bool first_out = true;
    for (std::size_t r = 0; r < n; ++r) {
      if (r + 1 < n && key_equal(order[r + 1].key, order[r].key)) {
        dropped_ = true;
        continue;
      }
      if (!first_out) *p++ = ',';
      first_out = false;
      const MemberSpan& s = m[order[r].index];
      std::memcpy(p, sp_->scratch.get() + (s.begin - body), s.end - s.begin);
      p += s.end - s.begin;
    }
    len_ = static_cast<std::size_t>(p - out_->data());
  }

  // The first byte from i on that ends a plain run in a string (a quote, a
  // backslash, a control character or non-ASCII), or n_.
  [[gnu::always_inline]] std::size_t next_stop(std::size_t i) const {
#if defined(__SSE2__)
    while (n_ - i >= 16) {
      const unsigned stops = string_stops16(s_ + i);
      if (stops != 0) return i + static_cast<std::size_t>(std::countr_zero(stops));
      i += 16;
    }
#else
    while (n_ - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s_ + i, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ull;
      constexpr std::uint64_t kHigh = 0x8080808080808080ull;
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t slash = w ^ (kOnes * '\\');
      const std::uint64_t special =
          ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | (w - kOnes * 0x20) | w;
      // Borrows only run upwards from a byte that is itself special, so the
      // lowest flagged byte is the first special one.
      if ((special & kHigh) != 0) {
        return i + (static_cast<std::size_t>(std::countr_zero(special & kHigh)) >> 3);
      }
      i += 8;
    }
#endif
    while (i < n_ && kPlain[static_cast<unsigned char>(s_[i])]) ++i;
    return i;
  }

  // After the opening quote. Invalid UTF-8 is reported once the closing
  // quote is reached, after any escape or control-character error. kTree:
  // the decoded text is appended to *out. kCompact: the string is written
  // with the writer's escaping, and for keys (out not null) the decoded text
  // is appended to *out when the string has an escape.
  [[gnu::always_inline]] bool string(std::string* out) {
    std::size_t start = i_;
    bool bad_utf8 = false;
    bool escaped = false;
    for (;;) {
      i_ = next_stop(i_);
      if (i_ >= n_) return error(ErrorCode::kEofWhileParsingString);
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        if constexpr (kTree) out->append(s_ + start, i_ - start);
        if constexpr (kCompact) {
          if (!escaped) {
            put_input(start - 1, i_ - start + 2);  // as it stands, quotes included
          } else {
            put_input(start, i_ - start);
            put('"');
            if (out != nullptr) out->append(s_ + start, i_ - start);
          }
        }
        ++i_;
        if (bad_utf8) return error(ErrorCode::kInvalidUnicodeCodePoint);
        return true;
      }
      if (c == '\\') {
        if constexpr (kTree) out->append(s_ + start, i_ - start);
        if constexpr (kCompact) {
          if (!escaped) {
            escaped = true;
            put_input(start - 1, i_ - start + 1);  // the opening quote too
          } else {
            put_input(start, i_ - start);
          }
          if (out != nullptr) out->append(s_ + start, i_ - start);
        }
        ++i_;
        if (!escape(out)) return false;
        start = i_;
        continue;
      }
      if (c < 0x20) {
        ++i_;
        return error(ErrorCode::kControlCharacterWhileParsingString);
      }
      const std::size_t len = utf8::well_formed_length(std::string_view(s_, n_), i_);
      if (len == 0) {
        bad_utf8 = true;
        ++i_;
      } else {
        if constexpr (kCompact) note_wide(c, len);
        i_ += len;
      }
    }
  }

  // A decoded escape: kTree appends it to *out; kCompact writes it with the
  // writer's escaping and, for keys, appends it decoded to *out.
  void emit(std::string* out, char32_t cp) {
    if constexpr (kTree) utf8::append(*out, cp);
    if constexpr (kCompact) {
      put_escaped(cp);
      if (out != nullptr) utf8::append(*out, cp);
    }
  }

  bool escape(std::string* out) {
    if (i_ >= n_) return error(ErrorCode::kEofWhileParsingString);
    const char e = s_[i_++];
    char decoded;
    switch (e) {
      case '"':
        decoded = '"';
        break;
      case '\\':
        decoded = '\\';
        break;
      case '/':
        decoded = '/';
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'u':
        return unicode_escape(out);
      default:
        return error(ErrorCode::kInvalidEscape);
    }
    if constexpr (M != Mode::kCheck) emit(out, static_cast<char32_t>(decoded));
    return true;
  }

  bool hex4(std::uint32_t& v) {
    if (n_ - i_ < 4) {
      i_ = n_;
      return error(ErrorCode::kEofWhileParsingString);
    }
    // All four digits are taken before they are judged, so a bad digit is
    // reported after the fourth.
    v = 0;
    bool bad = false;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[i_++]);
      bad = bad || h < 0;
      v = (v << 4) | static_cast<std::uint32_t>(h & 0xF);
    }
    if (bad) return error(ErrorCode::kInvalidEscape);
    return true;
  }

  // After "\u". Surrogates must come as a leading-trailing pair.
  bool unicode_escape(std::string* out) {
    std::uint32_t n1 = 0;
    if (!hex4(n1)) return false;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(ErrorCode::kLoneLeadingSurrogateInHexEscape);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      if constexpr (M != Mode::kCheck) emit(out, static_cast<char32_t>(n1));
      return true;
    }
    for (const char expected : {'\\', 'u'}) {
      if (i_ >= n_) return error(ErrorCode::kEofWhileParsingString);
      if (s_[i_++] != expected) return error(ErrorCode::kUnexpectedEndOfHexEscape);
    }
    std::uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(ErrorCode::kLoneLeadingSurrogateInHexEscape);
    if constexpr (M != Mode::kCheck) {
      emit(out, static_cast<char32_t>((((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000));
    }
    return true;
  }

  void digits() {
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
  }

  // kCompact: the float s_[start, i_) (already read) written as write_float
  // would write its value, or false with kNumberOutOfRange. `magnitude` is
  // the decimal exponent of the leading non-zero digit.
  bool put_float(std::size_t start, bool positive, bool nonzero, std::int64_t magnitude) {
    if (!nonzero) {
      put(positive ? "0.0" : "-0.0", positive ? 3 : 4);
      return true;
    }
    // With at most 15 significant digits, inside the normal range, the
    // digits as written are the shortest that read back to the value: two
    // distinct decimals of 15 digits never round to the same double.
    if (magnitude > -290 && magnitude < 290) {
      char digs[16];
      std::size_t nd = 0;
      std::size_t kept = 0;  // without trailing zeros
      bool ok = true;
      for (std::size_t k = positive ? start : start + 1; k < i_; ++k) {
        const char d = s_[k];
        if (d == '.') continue;
        if (d == 'e' || d == 'E') break;
        if (nd == 0 && d == '0') continue;
        if (nd == 15) {
          if (d != '0') {
            ok = false;
            break;
          }
          continue;
        }
        digs[nd++] = d;
        if (d != '0') kept = nd;
      }
      if (ok) {
        char* p = room(32);
        len_ += static_cast<std::size_t>(
            float_layout(!positive, std::string_view(digs, kept), static_cast<int>(magnitude), p) -
            p);
        return true;
      }
    }
    double v = 0.0;
    const auto res = std::from_chars(s_ + start, s_ + i_, v);
    if (res.ec == std::errc::result_out_of_range) {
      if (magnitude > 0) return error(ErrorCode::kNumberOutOfRange);
      v = positive ? 0.0 : -0.0;
    } else if (std::isinf(v)) {
      return error(ErrorCode::kNumberOutOfRange);
    }
    std::string text;
    write_float(v, text);
    put(text.data(), text.size());
    return true;
  }

  // After the sign (if any). Integers without fraction and exponent that fit
  // 64 bits stay integers; other numbers are correctly rounded doubles. An
  // exponent beyond 32 bits is out of range at its overflowing digit (for a
  // non-zero mantissa and a positive exponent) or gives zero.
  bool number(bool positive, Out& out, Kind& kind) {
    const std::size_t start = positive ? i_ : i_ - 1;
    if (i_ >= n_) return error(ErrorCode::kEofWhileParsingValue);
    const char first = s_[i_++];
    std::uint64_t significand = 0;
    bool is_float = false;
    bool nonzero_mantissa = false;
    // Decimal exponent of the leading non-zero digit, before the exponent
    // part: the value lies in [10^m, 10^(m+1)) with m = lead + exponent.
    std::int64_t lead = 0;
    if (first == '0') {
      if (i_ < n_ && is_digit(s_[i_])) return peek_error(ErrorCode::kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      nonzero_mantissa = true;
      significand = static_cast<std::uint64_t>(first - '0');
      const std::size_t int_start = i_ - 1;
      // Up to 19 digits cannot overflow: no check per digit.
      std::size_t end = i_;
      while (end < n_ && is_digit(s_[end])) ++end;
      if (end - int_start <= 19) {
        if (M == Mode::kCheck && end - int_start <= 18) {
          // Fits either sign: the kind needs only a non-zero value.
          i_ = end;
        } else {
          for (; i_ < end; ++i_)
            significand = significand * 10 + static_cast<std::uint64_t>(s_[i_] - '0');
        }
      }
      while (i_ < n_ && is_digit(s_[i_])) {
        const auto d = static_cast<std::uint64_t>(s_[i_] - '0');
        if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          is_float = true;  // beyond 64 bits: the rest is read as a float
          digits();
          break;
        }
        significand = significand * 10 + d;
        ++i_;
      }
      lead = static_cast<std::int64_t>(i_ - int_start) - 1;
    } else {
      return error(ErrorCode::kInvalidNumber);
    }
    if (i_ < n_ && s_[i_] == '.') {
      ++i_;
      const std::size_t frac_start = i_;
      while (i_ < n_ && is_digit(s_[i_])) {
        if (!nonzero_mantissa && s_[i_] != '0') {
          nonzero_mantissa = true;
          lead = -static_cast<std::int64_t>(i_ - frac_start) - 1;
        }
        ++i_;
      }
      if (i_ == frac_start) {
        return peek_error(i_ < n_ ? ErrorCode::kInvalidNumber : ErrorCode::kEofWhileParsingValue);
      }
      is_float = true;
    }
    std::int64_t exponent = 0;
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      bool positive_exp = true;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) positive_exp = s_[i_++] == '+';
      if (i_ >= n_) return error(ErrorCode::kEofWhileParsingValue);
      const char d0 = s_[i_++];
      if (!is_digit(d0)) return error(ErrorCode::kInvalidNumber);
      std::int32_t exp = d0 - '0';
      while (i_ < n_ && is_digit(s_[i_])) {
        const int d = s_[i_++] - '0';
        if (exp > (std::numeric_limits<std::int32_t>::max() - d) / 10) {
          if (nonzero_mantissa && positive_exp) return error(ErrorCode::kNumberOutOfRange);
          digits();
          kind = Kind::kFloat;
          if constexpr (kTree) out.template emplace<double>(positive ? 0.0 : -0.0);
          if constexpr (kCompact) put(positive ? "0.0" : "-0.0", positive ? 3 : 4);
          return true;
        }
        exp = exp * 10 + d;
      }
      exponent = positive_exp ? exp : -static_cast<std::int64_t>(exp);
      is_float = true;
    }
    if (!is_float) {
      if (positive || significand == 0) {
        kind = Kind::kUint;
        if constexpr (kTree) out.template emplace<std::uint64_t>(significand);
        if constexpr (kCompact) {
          if (positive) {
            put_input(start, i_ - start);
          } else {
            put('0');  // "-0" reads as the integer zero
          }
        }
        return true;
      }
      if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        kind = Kind::kInt;
        if constexpr (kTree)
          out.template emplace<std::int64_t>(static_cast<std::int64_t>(0 - significand));
        if constexpr (kCompact) put_input(start, i_ - start);
        return true;
      }
    }
    kind = Kind::kFloat;
    // Only numbers near or beyond the top of the range need converting in
    // the validating reader: anything smaller is finite, and underflow
    // gives zero rather than an error.
    const std::int64_t magnitude = lead + exponent;
    if constexpr (M == Mode::kCheck) {
      if (!nonzero_mantissa || magnitude < 300) return true;
    }
    if constexpr (kCompact) return put_float(start, positive, nonzero_mantissa, magnitude);
    double v = 0.0;
    const auto res = std::from_chars(s_ + start, s_ + i_, v);
    if (res.ec == std::errc::result_out_of_range) {
      // Out of range is either far above or far below 1, never near it.
      if (magnitude > 0) return error(ErrorCode::kNumberOutOfRange);
      v = positive ? 0.0 : -0.0;
    } else if (res.ec != std::errc() || std::isinf(v)) {
      if (std::isinf(v)) return error(ErrorCode::kNumberOutOfRange);
      v = 0.0;  // unreachable: the syntax was checked above
    }
    if constexpr (kTree) out.template emplace<double>(v);
    return true;
  }

  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
  std::vector<Array> items_;
  std::vector<Object> members_;
  // kCompact: the text ((*out_)[0, len_)) and the working space.
  std::string* out_ = nullptr;
  std::size_t len_ = 0;
  // kCompact: the largest lead byte and the continuation bytes of the
  // characters written, and whether a member with a repeated key was
  // dropped (taking its characters with it).
  unsigned top_lead_ = 0;
  std::size_t continuation_ = 0;
  bool dropped_ = false;
  CompactSpace* sp_;
  ErrorCode err_code_ = ErrorCode::kEofWhileParsingValue;
  std::size_t err_index_ = 0;
};

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

std::size_t skip_ws_at(std::string_view s, std::size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}

// One past the end of the valid string literal starting at s[i].
std::size_t skip_string(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  return std::min(i + 1, s.size());
}

// One past the end of the valid value starting at s[i].
std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  const char c = s[i];
  if (c == '"') return skip_string(s, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char d = s[i];
      if (d == '"') {
        i = skip_string(s, i);
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !is_ws(s[i])) ++i;
  return i;
}

}  // namespace

std::string decode_string(std::string_view raw_literal) {
  if (raw_literal.size() >= 2 && raw_literal.find('\\') == std::string_view::npos) {
    return std::string(raw_literal.substr(1, raw_literal.size() - 2));
  }
  ParseResult r = parse(raw_literal);
  return r.ok && r.value.kind() == Kind::kString ? r.value.as_string() : std::string();
}

void for_each_member(std::string_view s,
                     void (*fn)(void* ctx, std::string_view key, std::string_view raw_value),
                     void* ctx) {
  std::size_t i = skip_ws_at(s, 0);
  if (i >= s.size() || s[i] != '{') return;
  ++i;
  std::string decoded;
  for (;;) {
    i = skip_ws_at(s, i);
    if (i >= s.size() || s[i] != '"') return;
    const std::size_t key_end = skip_string(s, i);
    const std::string_view raw_key = s.substr(i, key_end - i);
    std::string_view key;
    if (raw_key.find('\\') == std::string_view::npos) {
      key = raw_key.substr(1, raw_key.size() >= 2 ? raw_key.size() - 2 : 0);
    } else {
      decoded = decode_string(raw_key);
      key = decoded;
    }
    i = skip_ws_at(s, key_end);
    if (i >= s.size() || s[i] != ':') return;
    i = skip_ws_at(s, i + 1);
    const std::size_t value_end = skip_value(s, i);
    fn(ctx, key, s.substr(i, value_end - i));
    i = skip_ws_at(s, value_end);
    if (i >= s.size() || s[i] != ',') return;
    ++i;
  }
}

ParseResult parse(std::string_view text) {
  ParseResult result;
  Reader<Mode::kTree> reader(text);
  Kind kind{};
  result.ok = reader.document(result.value, kind);
  if (!result.ok) {
    result.error = reader.error_info();
    result.value = Value();
  }
  return result;
}

namespace {

// The calling thread's working space, looked up once per call: each access
// to a thread_local of a shared library is a call into the loader.
[[gnu::noinline]] CompactSpace& compact_space() {
  thread_local CompactSpace space;
  return space;
}

}  // namespace

bool compact_to(std::string_view text,
                void (*take)(void* ctx, std::string_view compact_text, const TextShape& shape),
                void* ctx, ParseError& error) {
  CompactSpace& space = compact_space();
  space.start();
  Reader<Mode::kCompact> reader(text, &space);
  NoValue none;
  Kind kind{};
  const bool ok = reader.document(none, kind);
  if (ok) {
    take(ctx, reader.text(), reader.shape());
  } else {
    error = reader.error_info();
  }
  space.trim();
  return ok;
}

CompactResult compact(std::string_view text) {
  CompactResult result;
  CompactSpace& space = compact_space();
  space.start();
  Reader<Mode::kCompact> reader(text, &space);
  NoValue none;
  Kind kind{};
  result.ok = reader.document(none, kind);
  if (result.ok) {
    result.text = space.take_text(reader.text().size());
  } else {
    result.error = reader.error_info();
  }
  space.trim();
  return result;
}

bool is_valid(std::string_view text) {
  Reader<Mode::kCheck> reader(text);
  NoValue none;
  Kind kind{};
  return reader.document(none, kind);
}

ValidateResult validate(std::string_view text) {
  ValidateResult result;
  Reader<Mode::kCheck> reader(text);
  NoValue none;
  result.ok = reader.document(none, result.kind);
  if (!result.ok) result.error = reader.error_info();
  return result;
}

void write_string(std::string_view text, std::string& out) {
  out.push_back('"');
  std::size_t start = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Eight bytes at a time while none needs escaping (bytes from 0x80 up
    // pass as they are).
    while (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ull;
      constexpr std::uint64_t kHigh = 0x8080808080808080ull;
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t slash = w ^ (kOnes * '\\');
      const std::uint64_t special =
          ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
      if ((special & kHigh) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + start, i - start);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += kControlEscapes[c];
    }
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
  out.push_back('"');
}

void write_float(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  const ShortestDecimal d = shortest_decimal(value);
  char buf[32];
  out.append(buf, float_layout(d.negative, d.digits, d.exponent, buf));
}

void write_to(const Value& value, std::string& out) {
  switch (value.kind()) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += value.as_bool() ? "true" : "false";
      return;
    case Kind::kInt:
      write_integer(value.as_int(), out);
      return;
    case Kind::kUint:
      write_integer(value.as_uint(), out);
      return;
    case Kind::kFloat:
      write_float(value.as_float(), out);
      return;
    case Kind::kString:
      write_string(value.as_string(), out);
      return;
    case Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_to(item, out);
      }
      out.push_back(']');
      return;
    }
    case Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(m.key, out);
        out.push_back(':');
        write_to(m.value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string write(const Value& value) {
  std::string out;
  write_to(value, out);
  return out;
}

}  // namespace pelrin::json
