// The direct YAML reader: common block and flow forms read straight from the
// text into a YamlDocument, without tokens or events.
#include "core/platform/yaml_fast.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

namespace pelrin::platform {

// Recursive descent over lines. Invariant between nodes: p_ is at the first
// character of the next line holding something other than blanks and a
// comment (or at the end), and line_start_ is the start of that line, so
// the node's column is p_ - line_start_. Each method returns false as soon
// as the text leaves the forms handled here; the whole text then goes to
// the general reader, so nothing read here is ever half used.
class YamlFastReader {
 public:
  YamlFastReader(std::string_view text, YamlDocument& doc) : s_(text), doc_(doc) {}

  bool run();

 private:
  // Far below kYamlMaxDepth: deeper documents are the general reader's.
  static constexpr std::size_t kMaxDepth = 200;
  // An implicit key is at most 1024 characters; longer ones are errors.
  static constexpr std::size_t kMaxKeyBytes = 1024;

  // NUL is refused before this reader runs, so it marks the end.
  char at(std::size_t i) const noexcept { return i < s_.size() ? s_[i] : '\0'; }
  bool at_end() const noexcept { return p_ >= s_.size(); }
  bool eol(std::size_t i) const noexcept { return i >= s_.size() || s_[i] == '\n'; }
  bool blank_or_end(std::size_t i) const noexcept { return eol(i) || s_[i] == ' '; }
  int col() const noexcept { return static_cast<int>(p_ - line_start_); }
  static bool is_flow_indicator(char c) noexcept {
    return c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
  }
  bool dash_entry(std::size_t i) const noexcept { return at(i) == '-' && blank_or_end(i + 1); }

  bool prescan() const;
  void skip_spaces() noexcept {
    while (at(p_) == ' ') ++p_;
  }
  bool finish_line();
  void skip_blank_lines();
  bool continues_after(int parent) const;

  std::uint32_t add_node(YamlKind kind);
  std::uint32_t add_string(std::string_view text, bool piece);
  std::uint32_t add_plain(std::string_view text);
  bool add_quoted(std::size_t from, std::size_t to, std::uint32_t& out);
  std::size_t quoted_end(std::size_t i) const;
  bool plain_start(std::size_t i, bool flow) const;
  bool scan_key(std::size_t i, std::size_t& key_end, std::size_t& colon) const;

  bool open(YamlKind kind, std::uint32_t& node);
  bool close(std::uint32_t node);
  bool block_node(int parent, std::uint32_t& out);
  bool block_mapping(int indent, std::uint32_t& out);
  bool block_sequence(int indent, std::uint32_t& out);
  bool inline_value(int parent, std::uint32_t& out);
  bool block_scalar(int parent, std::uint32_t& out);
  bool flow_space(int block_indent);
  bool flow_node(int block_indent, std::uint32_t& out);
  bool flow_plain(std::uint32_t& out);
  bool distinct_keys(std::uint32_t mapping);
  std::size_t name_end(std::size_t i, bool flow) const;
  bool alias(bool flow, std::uint32_t& out);
  bool expand(std::uint32_t node, std::uint32_t& height);

  std::string_view s_;
  YamlDocument& doc_;
  std::size_t p_ = 0;
  std::size_t line_start_ = 0;
  std::size_t depth_ = 0;
  std::vector<std::vector<std::uint32_t>> frames_;  // children of the open collection at each depth
  bool too_long_ = false;                           // a scalar too long for a node
  bool aliased_ = false;                            // a node is shared through an alias
  absl::flat_hash_map<std::string_view, std::uint32_t> anchors_;
  // What aliases add to the expanded tree, as the general reader counts it.
  std::uint64_t alias_nodes_ = 0;
  std::uint64_t alias_bytes_ = 0;
};

namespace {

// Anchor names taken here: letters, digits, '_' and '-' (other characters
// are allowed in names, but left to the general reader).
bool is_simple_name(std::string_view name) noexcept {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

bool is_blank_or_comment_line(std::string_view line) noexcept {
  const std::size_t k = line.find_first_not_of(' ');
  return k == std::string_view::npos || line[k] == '#';
}

}  // namespace

// Characters and lines whose rules are subtle (tabs, carriage returns, the
// byte order mark and the Unicode line breaks, document markers past the
// first line) leave the text to the general reader.
bool YamlFastReader::prescan() const {
  const std::size_t n = s_.size();
  auto marker_ok = [&](std::size_t ls) {
    if (!((s_.compare(ls, 3, "---") == 0 || s_.compare(ls, 3, "...") == 0) &&
          blank_or_end(ls + 3))) {
      return true;
    }
    if (s_[ls] == '.') return false;
    // A "---" is taken only as the first thing in the stream.
    std::size_t i = 0;
    while (i < ls) {
      const std::size_t e = s_.find('\n', i);
      if (!is_blank_or_comment_line(s_.substr(i, e - i))) return false;
      i = e + 1;
    }
    return true;
  };
  if (!marker_ok(0)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s_[i]);
    if (b >= 0x20 && b < 0x80) continue;
    if (b == '\n') {
      if (i + 1 < n && (s_[i + 1] == '-' || s_[i + 1] == '.') && !marker_ok(i + 1)) return false;
      continue;
    }
    if (b < 0x20) return false;  // tab, carriage return
    if (b == 0xC2 && at(i + 1) == '\x85') return false;
    if (b == 0xE2 && at(i + 1) == '\x80' && (at(i + 2) == '\xA8' || at(i + 2) == '\xA9')) {
      return false;
    }
    if (b == 0xEF && at(i + 1) == '\xBB' && at(i + 2) == '\xBF') return false;
  }
  return true;
}

// Ends a line after a node: blanks, then a comment that blanks separate
// from it, then the line break.
bool YamlFastReader::finish_line() {
  skip_spaces();
  if (at(p_) == '#') {
    if (p_ != line_start_ && s_[p_ - 1] != ' ') return false;
    const void* nl = std::memchr(s_.data() + p_, '\n', s_.size() - p_);
    p_ = nl == nullptr ? s_.size()
                       : static_cast<std::size_t>(static_cast<const char*>(nl) - s_.data());
  }
  if (at_end()) {
    line_start_ = p_;
    return true;
  }
  if (s_[p_] != '\n') return false;
  line_start_ = ++p_;
  return true;
}

void YamlFastReader::skip_blank_lines() {
  for (;;) {
    skip_spaces();
    if (at_end()) return;
    if (s_[p_] == '#') {
      const void* nl = std::memchr(s_.data() + p_, '\n', s_.size() - p_);
      if (nl == nullptr) {
        p_ = s_.size();
        return;
      }
      p_ = static_cast<std::size_t>(static_cast<const char*>(nl) - s_.data());
    }
    if (s_[p_] != '\n') return;
    line_start_ = ++p_;
  }
}

// Whether the line after a plain scalar (p_ at its start) could continue
// it: any later line with something on it indented past `parent`.
bool YamlFastReader::continues_after(int parent) const {
  std::size_t i = p_;
  while (i < s_.size()) {
    std::size_t k = i;
    while (at(k) == ' ') ++k;
    if (k >= s_.size()) return false;
    if (s_[k] != '\n') return static_cast<int>(k - i) > parent;
    i = k + 1;
  }
  return false;
}

std::uint32_t YamlFastReader::add_node(YamlKind kind) {
  YamlDocument::Rec r;
  r.kind = kind;
  r.u = 0;
  doc_.recs_.push_back(r);
  return static_cast<std::uint32_t>(doc_.recs_.size() - 1);
}

// A string that is a piece of the text (`piece`, a view into s_) is kept as
// such; others are copied.
std::uint32_t YamlFastReader::add_string(std::string_view text, bool piece) {
  const std::uint32_t n = add_node(YamlKind::kString);
  auto& r = doc_.recs_[n];
  r.in_source = piece;
  r.text_off = piece ? static_cast<std::size_t>(text.data() - s_.data()) : doc_.text_.size();
  // Lengths are 32-bit; a longer scalar is the general reader's (run()
  // declines the text).
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    too_long_ = true;
    return n;
  }
  r.count = static_cast<std::uint32_t>(text.size());
  if (!r.in_source) doc_.text_.append(text);
  return n;
}

std::uint32_t YamlFastReader::add_plain(std::string_view text) {
  const YamlScalar s = resolve_plain_scalar(text);
  if (s.kind == YamlKind::kString) return add_string(text, true);
  const std::uint32_t n = add_node(s.kind);
  doc_.recs_[n].set_value(s);
  return n;
}

// The end (past the closing quote) of the quoted scalar opening at i, or
// npos when it does not close on its own line.
std::size_t YamlFastReader::quoted_end(std::size_t i) const {
  const char q = s_[i];
  for (std::size_t j = i + 1;; ++j) {
    const char c = at(j);
    if (c == '\n' || c == '\0') return std::string_view::npos;
    if (q == '\'' && c == '\'') {
      if (at(j + 1) != '\'') return j + 1;
      ++j;
    } else if (q == '"') {
      if (c == '"') return j + 1;
      if (c == '\\') {
        if (eol(j + 1)) return std::string_view::npos;
        ++j;
      }
    }
  }
}

bool YamlFastReader::add_quoted(std::size_t from, std::size_t to, std::uint32_t& out) {
  const std::string_view raw = s_.substr(from, to - from);
  const std::string_view body = raw.substr(1, raw.size() - 2);
  const bool plain_body = raw[0] == '\'' ? body.find('\'') == std::string_view::npos
                                         : body.find('\\') == std::string_view::npos;
  if (plain_body) {
    out = add_string(body, true);
    return true;
  }
  auto decoded = yaml_internal::decode_quoted(raw);
  if (!decoded) return false;
  out = add_string(*decoded, false);
  return true;
}

// A plain scalar may start here. Indicators are refused, and so are "?"
// and ":" even where a following character would make them plain.
bool YamlFastReader::plain_start(std::size_t i, bool flow) const {
  const char c = at(i);
  switch (c) {
    case '\0':
    case '\n':
    case ' ':
    case '?':
    case ':':
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
    case '#':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`':
      return false;
    case '-': {
      const char d = at(i + 1);
      return !blank_or_end(i + 1) && !(flow && is_flow_indicator(d));
    }
    default:
      return true;
  }
}

// An implicit key at i on this line: a single-line quoted scalar or a plain
// scalar, then ':' and a blank. key_end is past the key's text (trailing
// blanks excluded), colon the position of the ':'.
bool YamlFastReader::scan_key(std::size_t i, std::size_t& key_end, std::size_t& colon) const {
  const char c = at(i);
  if (c == '\'' || c == '"') {
    const std::size_t e = quoted_end(i);
    if (e == std::string_view::npos) return false;
    std::size_t j = e;
    while (at(j) == ' ') ++j;
    if (at(j) != ':' || !blank_or_end(j + 1)) return false;
    key_end = e;
    colon = j;
    return true;
  }
  if (!plain_start(i, false)) return false;
  for (std::size_t j = i + 1; !eol(j); ++j) {
    const char d = s_[j];
    if (d == ':' && blank_or_end(j + 1)) {
      std::size_t e = j;
      while (s_[e - 1] == ' ') --e;
      key_end = e;
      colon = j;
      return true;
    }
    if (d == '#' && s_[j - 1] == ' ') return false;
  }
  return false;
}

bool YamlFastReader::open(YamlKind kind, std::uint32_t& node) {
  if (++depth_ > kMaxDepth) return false;
  if (frames_.size() <= depth_) frames_.resize(depth_ + 1);
  frames_[depth_].clear();
  node = add_node(kind);
  return true;
}

bool YamlFastReader::close(std::uint32_t node) {
  std::vector<std::uint32_t>& kids = frames_[depth_];
  auto& r = doc_.recs_[node];
  if (doc_.kids_.size() + kids.size() >= std::numeric_limits<std::uint32_t>::max() / 2)
    return false;
  const bool mapping = r.kind == YamlKind::kMapping;
  r.count = static_cast<std::uint32_t>(mapping ? kids.size() / 2 : kids.size());
  yaml_detail::link_children(doc_, node, kids.data(), kids.size());
  --depth_;
  return !mapping || distinct_keys(node);
}

// Keys here are scalars. Two are the same key when they resolve to the same
// kind and value; a repeated key is an error the general reader words.
bool YamlFastReader::distinct_keys(std::uint32_t mapping) {
  const YamlDocument::Rec& m = doc_.recs_[mapping];
  const std::size_t n = m.count;
  if (n < 2) return true;
  const YamlDocument& doc = doc_;
  auto same = [&doc](std::uint32_t a, std::uint32_t b) {
    const auto& x = doc.recs_[a];
    const auto& y = doc.recs_[b];
    if (x.kind != y.kind) return false;
    switch (x.kind) {
      case YamlKind::kNull:
        return true;
      case YamlKind::kBool:
        return x.b == y.b;
      case YamlKind::kString:
        return doc.string_text(x) == doc.string_text(y);
      default:  // numbers, bit for bit
        return x.u == y.u;
    }
  };
  if (n <= 12) {
    for (std::size_t a = 1; a < n; ++a) {
      for (std::size_t b = 0; b < a; ++b) {
        if (same(m.child(doc_, 2 * a), m.child(doc_, 2 * b))) return false;
      }
    }
    return true;
  }
  // A set of node indices hashed by value: 4 bytes a slot, no copies of the
  // keys.
  struct Hash {
    const YamlDocument* doc;
    std::size_t operator()(std::uint32_t node) const noexcept {
      const auto& r = doc->recs_[node];
      switch (r.kind) {
        case YamlKind::kNull:
          return absl::HashOf(r.kind);
        case YamlKind::kBool:
          return absl::HashOf(r.kind, r.b);
        case YamlKind::kString:
          return absl::HashOf(r.kind, doc->string_text(r));
        default:
          return absl::HashOf(r.kind, r.u);
      }
    }
  };
  struct Eq {
    decltype(same) eq;
    bool operator()(std::uint32_t a, std::uint32_t b) const noexcept { return eq(a, b); }
  };
  absl::flat_hash_set<std::uint32_t, Hash, Eq> seen(n, Hash{&doc}, Eq{same});
  for (std::size_t k = 0; k < n; ++k) {
    if (!seen.insert(m.child(doc_, 2 * k)).second) return false;
  }
  return true;
}

// The end of an anchor or alias name starting at i: up to a blank, a line
// break or (in a flow collection) a flow indicator.
std::size_t YamlFastReader::name_end(std::size_t i, bool flow) const {
  std::size_t j = i;
  while (!blank_or_end(j) && !(flow && is_flow_indicator(s_[j]))) ++j;
  return j;
}

// Walks what an alias expands to, counting it against the limits the
// general reader enforces; false once past them (it then words the error).
bool YamlFastReader::expand(std::uint32_t node, std::uint32_t& height) {
  const auto& r = doc_.recs_[node];
  if (++alias_nodes_ > kYamlMaxAliasNodes) return false;
  height = 0;
  if (r.kind == YamlKind::kString) {
    alias_bytes_ += r.count;
    return alias_bytes_ <= kYamlMaxAliasBytes;
  }
  if (r.kind != YamlKind::kSequence && r.kind != YamlKind::kMapping) return true;
  const std::uint32_t n = r.kind == YamlKind::kMapping ? 2 * r.count : r.count;
  for (std::uint32_t k = 0; k < n; ++k) {
    std::uint32_t h = 0;
    if (!expand(r.child(doc_, k), h)) return false;
    height = std::max(height, h + 1);
  }
  if (n == 0) height = 1;
  return true;
}

// "*name" at p_: the anchored node itself, shared.
bool YamlFastReader::alias(bool flow, std::uint32_t& out) {
  const std::size_t e = name_end(p_ + 1, flow);
  const std::string_view name = s_.substr(p_ + 1, e - p_ - 1);
  const auto it = anchors_.find(name);
  if (!is_simple_name(name) || it == anchors_.end()) return false;
  std::uint32_t height = 0;
  if (!expand(it->second, height) || depth_ + height >= kMaxDepth) return false;
  out = it->second;
  aliased_ = true;
  p_ = e;
  return true;
}

// A node that starts a line, indented past `parent`.
bool YamlFastReader::block_node(int parent, std::uint32_t& out) {
  const int indent = col();
  if (dash_entry(p_)) return block_sequence(indent, out);
  std::size_t key_end = 0;
  std::size_t colon = 0;
  if (scan_key(p_, key_end, colon)) return block_mapping(indent, out);
  // A block scalar header or node properties alone on a line have
  // indentation rules of their own.
  if (at(p_) == '|' || at(p_) == '>' || at(p_) == '&' || at(p_) == '*') return false;
  return inline_value(parent, out);
}

bool YamlFastReader::block_mapping(int indent, std::uint32_t& out) {
  std::uint32_t node = 0;
  if (!open(YamlKind::kMapping, node)) return false;
  const std::size_t d = depth_;
  for (;;) {
    std::size_t key_end = 0;
    std::size_t colon = 0;
    if (!scan_key(p_, key_end, colon) || key_end - p_ > kMaxKeyBytes) return false;
    std::uint32_t key = 0;
    if (at(p_) == '\'' || at(p_) == '"') {
      if (!add_quoted(p_, key_end, key)) return false;
    } else {
      key = add_plain(s_.substr(p_, key_end - p_));
    }
    frames_[d].push_back(key);
    p_ = colon + 1;
    skip_spaces();
    std::uint32_t value = 0;
    if (eol(p_) || at(p_) == '#') {
      if (!finish_line()) return false;
      skip_blank_lines();
      if (at_end() || col() < indent || (col() == indent && !dash_entry(p_))) {
        value = add_node(YamlKind::kNull);
      } else if (col() == indent) {
        if (!block_sequence(indent, value)) return false;
      } else if (!block_node(indent, value)) {
        return false;
      }
    } else if (!inline_value(indent, value)) {
      return false;
    }
    frames_[d].push_back(value);
    if (at_end() || col() < indent) break;
    if (col() != indent) return false;
  }
  out = node;
  return close(node);
}

bool YamlFastReader::block_sequence(int indent, std::uint32_t& out) {
  std::uint32_t node = 0;
  if (!open(YamlKind::kSequence, node)) return false;
  const std::size_t d = depth_;
  for (;;) {
    ++p_;  // the '-'
    skip_spaces();
    std::uint32_t item = 0;
    if (eol(p_) || at(p_) == '#') {
      if (!finish_line()) return false;
      skip_blank_lines();
      // An empty entry ("-" alone) is left to the general reader, which
      // refuses some of them.
      if (at_end() || col() <= indent || !block_node(indent, item)) {
        return false;
      }
    } else {
      // A compact collection: its column is where its first entry starts.
      const int c = col();
      std::size_t key_end = 0;
      std::size_t colon = 0;
      if (dash_entry(p_)) {
        if (!block_sequence(c, item)) return false;
      } else if (scan_key(p_, key_end, colon)) {
        if (!block_mapping(c, item)) return false;
      } else if (!inline_value(indent, item)) {
        return false;
      }
    }
    frames_[d].push_back(item);
    if (at_end() || col() < indent) break;
    if (col() > indent) return false;
    if (!dash_entry(p_)) break;  // the parent mapping's next key
  }
  out = node;
  return close(node);
}

// A node starting mid-line: a scalar, a flow collection or a block scalar.
// Ends at the next line with content.
bool YamlFastReader::inline_value(int parent, std::uint32_t& out) {
  const char c = at(p_);
  if (c == '&') {
    const std::size_t e = name_end(p_ + 1, false);
    const std::string_view name = s_.substr(p_ + 1, e - p_ - 1);
    if (!is_simple_name(name)) return false;
    p_ = e;
    skip_spaces();
    if (eol(p_) || at(p_) == '#') {
      // The anchored node starts on a later line.
      if (!finish_line()) return false;
      skip_blank_lines();
      if (at_end() || col() <= parent || !block_node(parent, out)) return false;
    } else if (at(p_) == '&' || at(p_) == '*' || !inline_value(parent, out)) {
      return false;
    }
    anchors_[name] = out;
    return true;
  }
  if (c == '*') {
    if (!alias(false, out) || !finish_line()) return false;
    skip_blank_lines();
    return true;
  }
  if (c == '\'' || c == '"') {
    const std::size_t e = quoted_end(p_);
    if (e == std::string_view::npos || !add_quoted(p_, e, out)) return false;
    p_ = e;
    if (!finish_line()) return false;
  } else if (c == '[' || c == '{') {
    if (!flow_node(parent, out) || !finish_line()) return false;
  } else if (c == '|' || c == '>') {
    if (!block_scalar(parent, out)) return false;
  } else {
    if (!plain_start(p_, false)) return false;
    std::size_t j = p_ + 1;
    for (; !eol(j); ++j) {
      const char d = s_[j];
      if (d == ':' && blank_or_end(j + 1)) return false;
      if (d == '#' && s_[j - 1] == ' ') break;
    }
    std::size_t e = j;
    while (s_[e - 1] == ' ') --e;
    out = add_plain(s_.substr(p_, e - p_));
    p_ = j;
    if (!finish_line() || continues_after(parent)) return false;
  }
  skip_blank_lines();
  return true;
}

// A literal or folded block scalar whose header is at p_. Handled: an
// optional chomping indicator, content indented past `parent` from its first
// line on, no leading empty lines, no lines of blanks deeper than the
// content, and for folded scalars no more-indented lines.
bool YamlFastReader::block_scalar(int parent, std::uint32_t& out) {
  if (parent < 0) return false;
  const bool folded = s_[p_] == '>';
  ++p_;
  char chomp = 'c';
  if (at(p_) == '-' || at(p_) == '+') chomp = s_[p_++];
  if (!blank_or_end(p_) || !finish_line() || at_end()) return false;
  std::size_t k = p_;
  while (at(k) == ' ') ++k;
  const std::size_t indent = k - p_;
  if (eol(k) || static_cast<int>(indent) <= parent) return false;
  std::string text;
  std::size_t empties = 0;
  bool first = true;
  while (!at_end()) {
    const std::size_t ls = p_;
    std::size_t i = ls;
    while (at(i) == ' ') ++i;
    const std::size_t spaces = i - ls;
    if (eol(i)) {
      if (i >= s_.size() || spaces > indent) return false;
      ++empties;
      p_ = line_start_ = i + 1;
      continue;
    }
    if (spaces < indent) break;
    if (folded && spaces > indent) return false;
    const void* nl = std::memchr(s_.data() + i, '\n', s_.size() - i);
    if (nl == nullptr) return false;  // the last line has no line break
    const auto e = static_cast<std::size_t>(static_cast<const char*>(nl) - s_.data());
    if (!first) {
      if (folded && empties == 0) {
        text.push_back(' ');
      } else {
        text.append(empties + (folded ? 0 : 1), '\n');
      }
    }
    text.append(s_.substr(ls + indent, e - ls - indent));
    first = false;
    empties = 0;
    p_ = line_start_ = e + 1;
  }
  if (chomp != '-') text.push_back('\n');
  if (chomp == '+') text.append(empties, '\n');
  line_start_ = p_;
  out = add_string(text, false);
  return true;
}

// Blanks, line breaks and comments inside a flow collection. Its lines must
// be indented past the block collection around it.
bool YamlFastReader::flow_space(int block_indent) {
  for (;;) {
    skip_spaces();
    if (at(p_) == '#') {
      if (p_ != line_start_ && s_[p_ - 1] != ' ') return false;
      while (!eol(p_)) ++p_;
    }
    if (at_end()) return true;
    if (s_[p_] != '\n') {
      return p_ != line_start_ || block_indent < 0 || col() > block_indent;
    }
    line_start_ = ++p_;
    skip_spaces();
    if (!eol(p_) && at(p_) != '#' && col() <= block_indent) return false;
  }
}

bool YamlFastReader::flow_node(int block_indent, std::uint32_t& out) {
  const char c = at(p_);
  if (c == '*') return alias(true, out);
  if (c == '&') {
    const std::size_t e = name_end(p_ + 1, true);
    const std::string_view name = s_.substr(p_ + 1, e - p_ - 1);
    if (!is_simple_name(name) || at(e) != ' ') return false;
    p_ = e;
    skip_spaces();
    const char d = at(p_);
    if (eol(p_) || d == '&' || d == '*' || d == '#' || d == ',' || d == ']' || d == '}' ||
        d == ':') {
      return false;
    }
    if (!flow_node(block_indent, out)) return false;
    anchors_[name] = out;
    return true;
  }
  if (c == '\'' || c == '"') {
    const std::size_t e = quoted_end(p_);
    if (e == std::string_view::npos || !add_quoted(p_, e, out)) return false;
    p_ = e;
    return true;
  }
  if (c != '[' && c != '{') return flow_plain(out);
  const bool seq = c == '[';
  const char close_char = seq ? ']' : '}';
  std::uint32_t node = 0;
  if (!open(seq ? YamlKind::kSequence : YamlKind::kMapping, node)) return false;
  const std::size_t d = depth_;
  ++p_;
  if (!flow_space(block_indent)) return false;
  if (at(p_) != close_char) {
    for (;;) {
      std::uint32_t item = 0;
      if (seq) {
        if (!flow_node(block_indent, item)) return false;
      } else {
        const std::size_t key_start = p_;
        // Keys are scalars written out: no collections, anchors or aliases.
        const char k = at(p_);
        if (k == '[' || k == '{' || k == '&' || k == '*' || !flow_node(block_indent, item)) {
          return false;
        }
        if (p_ - key_start > kMaxKeyBytes) return false;
        frames_[d].push_back(item);
        skip_spaces();
        if (at(p_) != ':' || !blank_or_end(p_ + 1)) return false;
        ++p_;
        if (!flow_space(block_indent)) return false;
        if (at(p_) == ',' || at(p_) == '}' || !flow_node(block_indent, item)) return false;
      }
      frames_[d].push_back(item);
      if (!flow_space(block_indent)) return false;
      if (at(p_) == ',') {
        ++p_;
        if (!flow_space(block_indent) || at(p_) == close_char) return false;
        continue;
      }
      if (at(p_) != close_char) return false;
      break;
    }
  }
  ++p_;
  out = node;
  return close(node);
}

// A plain scalar inside a flow collection, on one line.
bool YamlFastReader::flow_plain(std::uint32_t& out) {
  if (!plain_start(p_, true)) return false;
  std::size_t j = p_ + 1;
  for (; !eol(j); ++j) {
    const char d = s_[j];
    if (is_flow_indicator(d)) break;
    if (d == ':' && (blank_or_end(j + 1) || is_flow_indicator(at(j + 1)))) break;
    if (d == '#' && s_[j - 1] == ' ') break;
  }
  if (at(j) == '[' || at(j) == '{') return false;
  std::size_t e = j;
  while (s_[e - 1] == ' ') --e;
  out = add_plain(s_.substr(p_, e - p_));
  p_ = j;
  return true;
}

bool YamlFastReader::run() {
  doc_.source_ = s_;
  if (!prescan()) return false;
  skip_blank_lines();
  if (at_end()) return false;
  if (col() == 0 && s_.compare(p_, 3, "---") == 0 && blank_or_end(p_ + 3)) {
    p_ += 3;
    if (!finish_line()) return false;
    skip_blank_lines();
    if (at_end()) return false;
  }
  std::uint32_t root = 0;
  if (!block_node(-1, root) || !at_end() || too_long_) return false;
  doc_.root_ = root;
  doc_.tree_ = !aliased_;
  return true;
}

namespace yaml_internal {

bool read_yaml_direct(std::string_view text, YamlDocument& doc) {
  YamlFastReader reader(text, doc);
  return reader.run();
}

}  // namespace yaml_internal
}  // namespace pelrin::platform
