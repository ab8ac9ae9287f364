// The direct YAML reader against the general one: wherever the direct reader
// takes a document, the general reader builds the same tree; wherever the
// general reader refuses one, the direct reader declines it.
#include "core/platform/yaml.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/utf8.h"
#include "core/platform/yaml_fast.h"

#if defined(__SANITIZE_ADDRESS__)
#define PELRIN_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELRIN_TEST_LSAN 1
#endif
#endif
#ifdef PELRIN_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#include <libfyaml.h>

namespace pelrin::platform {
namespace {

// "" when the readers agree, else what differs. `taken` tells whether the
// direct reader took the text.
std::string disagreement(std::string_view text, bool* taken = nullptr) {
  const auto direct = parse_yaml_direct(text);
  const auto general = parse_yaml_general(text);
  if (taken != nullptr) *taken = direct.has_value();
  if (!direct) return "";
  if (!general.ok())
    return "direct reader took a text the general one refuses: " + general.error().message;
  if (!same_tree(direct->root(), general->root())) return "trees differ";
  return "";
}

// Real-shaped documents: the direct reader must take each, with the general
// reader's tree.
const char* const kTaken[] = {
    "a: 1\nb: [x, 'y', \"z\"]\nc: {d: 1.5, e: ~}\n",
    "# lead\n---\nname: CI\non:\n  push:\n    branches: [main]\njobs:\n  b:\n    steps:\n"
    "      - uses: actions/checkout@v4\n      - name: Build\n        run: |\n          make\n"
    "          make test\n\n      - run: echo done  # trailing\n",
    "- a\n- - b\n  - c\n- d: 1\n  e: 2\n- x: |\n    lit\n    more\n  y: >-\n    fold\n    ed\n",
    "k:\n- 1\n- 2\nl: v\n",
    "quoted: 'it''s'\ndq: \"tab\\tand \\u00e9\"\nkey with spaces: value with:colon-ish\n",
    "nums: [0x1F, 0o17, -12, 1e3, .inf, -.Inf, .nan, 9223372036854775808]\n",
    "bools: [true, True, FALSE, yes, no, on]\nnulls: [~, null, Null, '']\n",
    "url: http://example.org/a#frag\ncmd: a #comment\nhash: a#b\n",
    "multi: [a,\n  b,\n  c]\nmap: {\n  a: 1,\n  b: 2\n  }\n",
    "lit: |+\n  keep\n\nafter: |-\n  strip\n\nfold: >\n  a\n  b\n\n  c\nend: 1\n",
    "'quoted key': 1\n\"dq key\": 2\n3: three\nnull: n\n",
    "[1, [2, [3, {a: [4]}]], {}, []]",
    "  indented: root\n  second: 2\n",
    "x",
    "\"only\"",
    "-1: neg\n-foo: dash\n",
    "unicode: h\xC3\xA9llo \xE4\xB8\xAD\n",
    "x-common: &common\n  restart: always\n  env: {A: 1}\nservices:\n  a:\n    <<: *common\n"
    "    image: a\n  b: *common\nlist: [&x 1, *x, &y {k: [v]}, *y]\n",
    "- &a x\n- *a\n- &b\n  - 1\n- *b\n",
};

TEST(YamlDirect, TakesCommonDocumentsWithTheGeneralTree) {
  for (const char* text : kTaken) {
    bool taken = false;
    EXPECT_EQ(disagreement(text, &taken), "") << text;
    EXPECT_TRUE(taken) << text;
  }
}

// Forms left to the general reader or refused by it: the direct reader may
// decline each, but where it takes one the trees agree.
const char* const kEdges[] = {
    "a: b: c\n",
    "a:\n  b\n  c\n",
    "a: 'x'\n  y\n",
    "- a\n b\n",
    "a:\n    b: 1\n  c: 2\n",
    "a: 1\na: 2\n",
    "{a: 1, a: 2}",
    "0x10: a\n16: b\n",
    "a: [1,\n2]\n",
    "- [1,\n2]\n",
    "[a, b, ]",
    "[a: b]",
    "{a}",
    "{a: }",
    "{\"a\":1}",
    "a: |\n  x",
    "a: |\n\n  x\n",
    "a: |\n  x\n   \n  y\n",
    "a: >\n  x\n    y\n  z\n",
    "a: |2\n   x\n",
    "--- a\n",
    "a\n---\nb\n",
    "...\n",
    "a: 1\n...\n",
    "%YAML 1.2\n---\na\n",
    "a: &x 1\nb: *x\n",
    "a: !!str 1\n",
    "? a\n: b\n",
    "a:\tb\n",
    "a: b\r\nc: d\r\n",
    "\xEF\xBB\xBF"
    "a: 1\n",
    "a: 'x\n  y'\n",
    "a: \"x\\\n  y\"\n",
    "a: x #c\n  #d\nb: 1\n",
    "a: [b #c\n  , d]\n",
    "a: [b, #c\n  d]\n",
    "[a]: b\n",
    "{a: b}: c\n",
    "a: -\n",
    "- - - x\n",
    "a: - b\n",
    "- a: 1\n - b: 2\n",
    "- a: 1\n   b: 2\n",
    "a:\n- b\n c\n",
    "key: \"a\\x41\\u263A\\U0001F600\"\n",
    "key: '''a'''\n",
    "a: b:c\n",
    "a:b\n",
    ": a\n",
    "a: [b]c\n",
    "a: {b: [c, d], e: 'f'} # c\n",
    "[a, 'b', \"c\" ]",
    "[a , b]",
    "{ a : b }",
    "a: ---\n",
    "- ...\n",
    "a: |-\n  x\n\n\n",
    "a: |+\n  x\n\n\nb: 1\n",
    "a: >+\n  x\n\n",
    "a: [x]\n  b: 1\n",
    "a:\n  - x\n  y: 1\n",
    "- \"a\"\n- 'b'\n- c\n",
    "a: \"\\/\\ \\_\\N\"\n",
    "a: '#'\nb: x#\nc: x #\n",
    "a: *x\n",
    "a: &x 1\nb: &x 2\nc: *x\n",
    "&a a: b\n",
    "a: &x\n- 1\n",
    "a: &x [1]\n*x : 2\n",
    "{*x : 1}",
    "a: &x &y 1\n",
    "[&x , 1]",
    "[-1, -a, - b]",
    "[a#b, c #d\n]",
    "a:    \n  b\n",
    "a: #c\n  b: 1\n",
};

TEST(YamlDirect, EdgeFormsAgreeOrAreDeclined) {
  for (const char* text : kEdges) EXPECT_EQ(disagreement(text), "") << text;
}

// Documents assembled from fragments that sit near the edges of the forms
// the direct reader takes, plus random damage.
std::string random_document(std::mt19937& rng) {
  static const char* const kScalars[] = {
      "a",   "b c",    "1",      "-2",       "0x1f", "1.5",  "~",    "null",    "true",
      "'q'", "'i''s'", "\"d\"",  "\"e\\n\"", "x:y",  "u#v",  "w #c", "-z",      "[]",
      "{}",  "[1, 2]", "{k: v}", "[a, [b]]", "''",   "\"\"", "é",    "a  ",     "- ",
      "x: ", "? q",    "&a b",   "*a",       "!t s", ">",    "|",    "'a\n b'", "-",
  };
  static const char* const kKeys[] = {"a",    "b", "c d", "'k'", "\"k2\"", "1",   "0x1",
                                      "null", "~", "a",   "-k",  "k:",     "[k]", "?k"};
  std::string out;
  const int lines = static_cast<int>(rng() % 12) + 1;
  std::vector<int> indents{0};
  for (int l = 0; l < lines; ++l) {
    const int pick = static_cast<int>(rng() % 10);
    int indent = indents[rng() % indents.size()];
    if (rng() % 4 == 0) indent += static_cast<int>(rng() % 3) * 2;
    out.append(static_cast<std::size_t>(indent), ' ');
    auto scalar = [&] { return kScalars[rng() % std::size(kScalars)]; };
    if (pick < 4) {
      out += kKeys[rng() % std::size(kKeys)];
      out += ":";
      if (rng() % 3 != 0) {
        out += " ";
        out += scalar();
      } else {
        indents.push_back(indent + 2);
      }
    } else if (pick < 7) {
      out += "- ";
      if (rng() % 3 == 0) {
        out += kKeys[rng() % std::size(kKeys)];
        out += ": ";
      }
      out += scalar();
      indents.push_back(indent + 2);
    } else if (pick == 7) {
      out += rng() % 2 ? "k: |" : "k: >";
      if (rng() % 3 == 0) out += rng() % 2 ? "-" : "+";
      out += "\n";
      const int body = static_cast<int>(rng() % 4);
      for (int b = 0; b < body; ++b) {
        out.append(static_cast<std::size_t>(indent + 2 + static_cast<int>(rng() % 2)), ' ');
        out += rng() % 4 ? "text" : "";
        out += "\n";
      }
      continue;
    } else if (pick == 8) {
      out += "# note";
    } else {
      out += scalar();
    }
    if (rng() % 8 == 0) out += " # c";
    out += "\n";
  }
  // Damage: a few characters inserted, removed or replaced.
  static const char kNoise[] = " \n:-#'\"[]{},|>?&*!\\";
  const int edits = static_cast<int>(rng() % 3);
  for (int e = 0; e < edits && !out.empty(); ++e) {
    const std::size_t at = rng() % out.size();
    const char c = kNoise[rng() % (sizeof kNoise - 1)];
    switch (rng() % 3) {
      case 0:
        out.insert(at, 1, c);
        break;
      case 1:
        out.erase(at, 1);
        break;
      default:
        out[at] = c;
        break;
    }
  }
  return out;
}

TEST(YamlDirect, RandomDocumentsAgreeOrAreDeclined) {
  std::mt19937 rng(20261213);
  int taken_count = 0;
  const int rounds =
      std::getenv("YAML_DIFF_ROUNDS") ? std::atoi(std::getenv("YAML_DIFF_ROUNDS")) : 60000;
  for (int i = 0; i < rounds; ++i) {
    const std::string text = random_document(rng);
    if (!utf8::is_well_formed(text)) continue;  // refused before either reader runs
    bool taken = false;
    const std::string d = disagreement(text, &taken);
    ASSERT_EQ(d, "") << "document:\n" << text;
    taken_count += taken ? 1 : 0;
  }
  // The generator must reach the direct reader, or the check above is empty.
  EXPECT_GT(taken_count, 2000);
}

// libfyaml's own text for the single scalar of `doc`; nullopt when it
// refuses the document. Its formatting leaks on some of these inputs, which
// is why the reader no longer asks for it: the leak checker looks away here.
std::optional<std::string> libfyaml_scalar(const std::string& doc) {
#ifdef PELRIN_TEST_LSAN
  __lsan::ScopedDisabler no_leak_check;
#endif
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  fy_diag* diag = fy_diag_create(&dcfg);
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 |
                                              FYPCF_DISABLE_RECYCLING);
  cfg.diag = diag;
  fy_parser* p = fy_parser_create(&cfg);
  if (p == nullptr || fy_parser_set_string(p, doc.data(), doc.size()) != 0) std::abort();
  std::optional<std::string> text;
  int scalars = 0;
  while (fy_event* ev = fy_parser_parse(p)) {
    if (ev->type == FYET_SCALAR) {
      ++scalars;
      std::size_t len = 0;
      const char* t = fy_token_get_text(ev->scalar.value, &len);
      text = std::string(t != nullptr ? t : "", t != nullptr ? len : 0);
    }
    fy_parser_event_free(p, ev);
  }
  const bool failed = fy_parser_get_stream_error(p) || scalars != 1;
  fy_parser_destroy(p);
  fy_diag_destroy(diag);
  if (failed) return std::nullopt;
  return text;
}

// Single-quoted scalars are decoded by us, never by libfyaml (whose
// formatting leaks on runs of CR line breaks): our value must be libfyaml's
// on every form it reads right. That excludes runs of '' escapes and CR
// line breaks (it reads "'a\r\n'" as "a\n", not "a "); the Python tests
// check those against PyYAML.
TEST(YamlQuoted, SingleQuotedDecodingMatchesLibfyaml) {
  std::mt19937 rng(1313);
  const char* const pieces[] = {"a",    "b c",      " ", "  ", "\t", "\n", "\n\n",
                                "x''y", "\xC3\xA9", "#", ":",  "\"", "\\"};
  int compared = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string body;
    const int n = static_cast<int>(rng() % 9);
    for (int k = 0; k < n; ++k) body += pieces[rng() % std::size(pieces)];
    const std::string raw = "'" + body + "'";
    for (const std::string& doc : {raw, "- " + raw + "\n", "k:\n  " + raw + "\n"}) {
      const auto want = libfyaml_scalar(doc);
      if (!want) continue;
      const auto mine = yaml_internal::decode_quoted(raw);
      ASSERT_TRUE(mine.has_value()) << doc;
      ASSERT_EQ(*mine, *want) << doc;
      auto general = parse_yaml_general(doc);
      ASSERT_TRUE(general.ok()) << doc;
      YamlNode node = general->root();
      if (node.kind() == YamlKind::kSequence) node = node.item(0);
      if (node.kind() == YamlKind::kMapping) node = node.value(0);
      ASSERT_EQ(node.text(), *want) << doc;
      ++compared;
    }
  }
  EXPECT_GT(compared, 20000);
}

}  // namespace
}  // namespace pelrin::platform
