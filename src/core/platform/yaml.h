// YAML 1.2 reading into a generic value tree, scalars resolved with the core schema.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// The value tree of one document. Stored as a graph of shared nodes (an
// alias points at its anchor's node), so memory is linear in the input.
class YamlDocument {
 public:
  YamlNode root() const noexcept { return {this, root_}; }

 private:
  friend class YamlNode;
  friend class YamlBuilder;
  friend class YamlFastReader;

  struct Rec {
    YamlKind kind = YamlKind::kNull;
    std::uint32_t count = 0;  // items, entries, or 1 for a tagged value
    std::uint32_t first = 0;  // first child in kids_ (entries take two: key, value)
    std::uint32_t line = 0;   // 1-based position where the value starts
    std::uint32_t column = 0;
    union {
      bool b;
      std::int64_t i;
      std::uint64_t u;
      double f;
      std::size_t text_off;  // into text_, with text_len
    };
    std::size_t text_len = 0;

    // Takes a resolved bool or number's value; other kinds are left alone.
    void set_value(const YamlScalar& s) noexcept;
  };

  std::vector<Rec> recs_;
  std::vector<std::uint32_t> kids_;
  std::string text_;
  std::uint32_t root_ = 0;
};

// Parses `text` as a single YAML document; text that is not well-formed
// UTF-8 is refused. An empty stream, or one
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
