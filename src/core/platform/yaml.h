// YAML 1.2 reading into a generic value tree, scalars resolved with the core schema.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/result.h"

namespace pelrin::platform {

enum class YamlKind : std::uint8_t {
  kNull,
  kBool,
  kInt,       // fits a signed 64-bit integer
  kUint,      // above 2^63 - 1, fits an unsigned 64-bit integer
  kFloat,     // 64-bit float, also integers beyond the unsigned 64-bit range
  kString,    // UTF-8 text, may hold NUL bytes
  kSequence,  // items in document order
  kMapping,   // entries in document order, keys of any kind, no two keys equal
  kTagged,    // a tag that the core schema does not resolve, plus its inner value
};

// Nesting is refused beyond this many levels of sequences and mappings,
// counted after alias expansion, so that a walk of the tree stays shallow.
inline constexpr std::size_t kYamlMaxDepth = 512;
// Aliases may add at most this many nodes, and this many bytes of scalar
// text, to the tree they expand into (no "billion laughs").
inline constexpr std::uint64_t kYamlMaxAliasNodes = 1'000'000;
inline constexpr std::uint64_t kYamlMaxAliasBytes = std::uint64_t{64} << 20;

class YamlDocument;
struct YamlScalar;

// A read-only view of one value of a YamlDocument; valid while the document
// lives. An alias is seen as the value it refers to, so a node reached
// through two aliases is the same node twice.
class YamlNode {
 public:
  YamlKind kind() const noexcept;
  bool as_bool() const noexcept;           // kBool
  std::int64_t as_int() const noexcept;    // kInt
  std::uint64_t as_uint() const noexcept;  // kUint
  double as_float() const noexcept;        // kFloat
  // The text of a kString, or the tag of a kTagged (for example
  // "tag:yaml.org,2002:binary" or "!custom").
  std::string_view text() const noexcept;
  // Items of a kSequence, entries of a kMapping; 0 otherwise.
  std::size_t size() const noexcept;
  YamlNode item(std::size_t i) const noexcept;   // kSequence
  YamlNode key(std::size_t i) const noexcept;    // kMapping
  YamlNode value(std::size_t i) const noexcept;  // kMapping
  YamlNode inner() const noexcept;               // kTagged

 private:
  friend class YamlDocument;
  YamlNode(const YamlDocument* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const YamlDocument* doc_;
  std::uint32_t index_;
};

namespace yaml_detail {

// Storage of a PodArray: malloc'ed while small; from about 1 MiB on, pages of
// its own that grow in place (remapped, never copied), so that a large array
// is never held twice while it grows. Throws std::bad_alloc.
void* grow_storage(void* data, std::size_t used_bytes, std::size_t old_bytes,
                   std::size_t new_bytes);
void free_storage(void* data, std::size_t bytes) noexcept;
// Returns the pages of [keep_bytes, released) of storage of `bytes` (when it
// has pages of its own) to the system; the new bound of what is released.
std::size_t release_storage(void* data, std::size_t keep_bytes, std::size_t released,
                            std::size_t bytes) noexcept;

// A growable array of trivially copyable values on that storage.
template <class T>
class PodArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PodArray() = default;
  PodArray(const PodArray&) = delete;
  PodArray& operator=(const PodArray&) = delete;
  PodArray(PodArray&& o) noexcept
      : data_(o.data_), size_(o.size_), cap_(o.cap_), released_(o.released_) {
    o.data_ = nullptr;
    o.size_ = o.cap_ = o.released_ = 0;
  }
  PodArray& operator=(PodArray&& o) noexcept {
    if (this != &o) {
      free_storage(data_, cap_ * sizeof(T));
      data_ = o.data_;
      size_ = o.size_;
      cap_ = o.cap_;
      released_ = o.released_;
      o.data_ = nullptr;
      o.size_ = o.cap_ = o.released_ = 0;
    }
    return *this;
  }
  ~PodArray() { free_storage(data_, cap_ * sizeof(T)); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  void clear() noexcept { size_ = 0; }
  void push_back(const T& v) {
    if (size_ == cap_) reserve(size_ + 1);
    data_[size_++] = v;
  }
  void append(const T* p, std::size_t n) {
    if (n == 0) return;
    if (cap_ - size_ < n) reserve(size_ + n);
    std::memcpy(static_cast<void*>(data_ + size_), p, n * sizeof(T));
    size_ += n;
  }
  void reserve(std::size_t n) {
    if (n <= cap_) return;
    std::size_t cap = cap_ < 16 ? 16 : cap_ + cap_ / 2;
    if (cap < n) cap = n;
    data_ =
        static_cast<T*>(grow_storage(data_, size_ * sizeof(T), cap_ * sizeof(T), cap * sizeof(T)));
    cap_ = cap;
    released_ = cap * sizeof(T);
  }
  // Values from n on will not be read again; their memory may go back to
  // the system (in steps, for large arrays only). Nothing may be added after.
  void release_tail(std::size_t n) noexcept {
    if (n < size_) released_ = release_storage(data_, n * sizeof(T), released_, cap_ * sizeof(T));
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
  std::size_t released_ = 0;  // bytes from here on went back to the system
};

// Sets a collection's children (kids[0..n), the list of a mapping's keys and
// values in turn).
void link_children(YamlDocument& doc, std::uint32_t node, const std::uint32_t* kids, std::size_t n);

}  // namespace yaml_detail

// The value tree of one document. Stored as a graph of shared nodes (an
// alias points at its anchor's node), so memory is linear in the input.
class YamlDocument {
 public:
  YamlNode root() const noexcept { return {this, root_}; }

  // A large document without aliases, whose nodes are numbered in document
  // order: each item (or key, then value) of a collection is followed by its
  // own nodes, up to the next one. A reader that walks such a document from
  // its end may hand back what it has finished with (release_from).
  bool releasable() const noexcept { return tree_ && recs_.size() >= kReleaseNodes; }
  // Nodes from `node` on will not be read again. For a releasable document.
  void release_from(YamlNode node) noexcept { recs_.release_tail(node.index_); }

 private:
  friend class YamlNode;
  friend class YamlBuilder;
  friend class YamlFastReader;
  friend void yaml_detail::link_children(YamlDocument&, std::uint32_t, const std::uint32_t*,
                                         std::size_t);

  // 16 bytes a node: a large document is mostly nodes.
  struct Link {
    std::uint32_t first;  // first child in kids_ (entries take two: key, value)
    std::uint32_t tag;    // a tagged value's tag, in tags_
  };
  struct Rec {
    union {
      bool b;
      std::int64_t i;
      std::uint64_t u;
      double f;
      std::size_t text_off;  // a string's text in text_ or source_, count bytes long
      Link link;
    };
    // Items, entries, a string's length in bytes, or 1 for a tagged value.
    std::uint32_t count = 0;
    YamlKind kind = YamlKind::kNull;
    // Children are the nodes right after this one (link.first is the first
    // one's index in recs_), with no entries in kids_: the common case of a
    // collection of scalars costs no child list.
    bool inline_kids = false;
    // A string whose text is a piece of the parsed text (source_), not a
    // copy in text_.
    bool in_source = false;

    std::uint32_t child(const YamlDocument& doc, std::size_t k) const noexcept {
      return inline_kids ? link.first + static_cast<std::uint32_t>(k) : doc.kids_[link.first + k];
    }

    // Takes a resolved bool or number's value; other kinds are left alone.
    void set_value(const YamlScalar& s) noexcept;
  };
  static_assert(sizeof(Rec) == 16);

  std::string_view string_text(const Rec& r) const noexcept {
    return {(r.in_source ? source_.data() : text_.data()) + r.text_off, r.count};
  }

  yaml_detail::PodArray<Rec> recs_;
  yaml_detail::PodArray<std::uint32_t> kids_;
  std::string text_;
  std::vector<std::string> tags_;
  std::string_view source_;  // the parsed text
  std::uint32_t root_ = 0;
  bool tree_ = false;  // no aliases, nodes numbered in document order
  static constexpr std::size_t kReleaseNodes = std::size_t{1} << 16;
};

// Parses `text` as a single YAML document; text that is not well-formed
// UTF-8 is refused. The document's strings may be pieces of `text`, which
// must outlive it. An empty stream, or one
// holding only comments, is a null document. Error::value with a description
// ending in "at line L column C" when the text is not valid YAML, holds more
// than one document, refers to an undefined anchor, repeats a mapping key,
// puts a core-schema tag on a value it does not fit (`!!int abc`), nests
// deeper than kYamlMaxDepth or expands aliases beyond the limits above.
// Merge keys ("<<") are ordinary keys. Thread-safe (no shared state).
Result<YamlDocument> parse_yaml_document(std::string_view text);

// The two readers behind parse_yaml_document, for tests that check one
// against the other. The direct reader takes common documents only (nullopt
// for the rest, and for every invalid one); the general reader takes any.
// Both expect text that parse_yaml_document's checks of the characters
// passed.
std::optional<YamlDocument> parse_yaml_direct(std::string_view text);
Result<YamlDocument> parse_yaml_general(std::string_view text);

// True when two trees are equal node by node: kinds, values (floats bit for
// bit), texts, tags, and items and members in order. For the tests and fuzz
// targets that check one reader against the other.
bool same_tree(YamlNode a, YamlNode b) noexcept;

// Core-schema resolution of one plain (unquoted, untagged) scalar, as the
// parser applies it: the kind and, for numbers and bools, the value.
struct YamlScalar {
  YamlKind kind = YamlKind::kString;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};
YamlScalar resolve_plain_scalar(std::string_view text) noexcept;

}  // namespace pelrin::platform
