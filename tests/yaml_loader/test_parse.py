"""YAML text into Python values: core-schema scalars, structure, errors and limits."""

import math
import os
import random
import re

import pytest
import yaml as pyyaml

import pelrin_native as pn
from leaks import assert_no_growth

ERROR = re.compile(r"^Invalid YAML: .+ at line \d+ column \d+$", re.S)


@pytest.mark.parametrize("text, expected", [
    ("true", True), ("True", True), ("TRUE", True), ("false", False),
    ("yes", "yes"), ("no", "no"), ("on", "on"), ("off", "off"), ("tRUE", "tRUE"),
    ("~", None), ("null", None), ("NULL", None), ("", None), ("nil", "nil"),
    ("0", 0), ("-0", 0), ("+12", 12), ("017", 17), ("0o17", 15), ("0x1F", 31), ("0xff", 255),
    ("0b101", "0b101"), ("1_000", "1_000"), ("0x", "0x"), ("0o8", "0o8"), ("-0x10", "-0x10"),
    ("9223372036854775807", 9223372036854775807),
    ("-9223372036854775808", -9223372036854775808),
    ("9223372036854775808", 9223372036854775808.0),
    ("18446744073709551615", 18446744073709551615.0),
    ("-9223372036854775809", -9223372036854775809.0),
    ("123456789012345678901234567890", 1.2345678901234568e29),
    ("0x10000000000000000", 18446744073709551616.0),
    ("0o2000000000000000000000", 18446744073709551616.0),
    ("1.5", 1.5), ("1e3", 1000.0), (".5", 0.5), ("1.", 1.0), ("-2.5E-3", -0.0025),
    ("1e400", math.inf), ("-1e400", -math.inf), ("1e-400", 0.0), ("0.0000e999", 0.0),
    (".inf", math.inf), ("-.Inf", -math.inf), ("+.INF", math.inf), ("inf", "inf"),
    (".", "."), ("1e", "1e"), ("1.2.3", "1.2.3"), ("12:30", "12:30"),
    ("2001-12-14", "2001-12-14"),
    ("'123'", "123"), ('"true"', "true"), ("''", ""), ("!!str 12", "12"), ("! 12", "12"),
    ("!!int '7'", 7), ("!!float 3", 3.0), ("!!bool True", True), ("!!null ''", None),
    ("!custom 5", 5), ("!<tag:example.com,2000:x> yes", "yes"), ('"a\\0b"', "a\x00b"),
    ('"\\u00e9\\U0001F600"', "\u00e9\U0001F600"), ('"a\\x06\\e"', "a\x06\x1b"), ("\ufeffbom", "bom"),
    ("key:\t|\n  text\n", {"key": "text\n"}), ("a:\tb", {"a": "b"}), ("'\tx'", "\tx"), ("|\n  a\n  b\n", "a\nb\n"),
    (">-\n  a\n  b\n", "a b"),
], ids=repr)
def test_scalar_resolution(text, expected):
    got = pn.parse_yaml(text)
    assert type(got) is type(expected) and got == expected


def test_nan():
    for text in (".nan", ".NaN", ".NAN"):
        assert math.isnan(pn.parse_yaml(text))
    assert pn.parse_yaml("-.nan") == "-.nan"


def test_mapping_keeps_document_order_and_key_kinds():
    doc = "zeta: 1\nalpha: 2\n2: two\ntrue: yes\nnull: nothing\n1.5: f\n~: again"
    with pytest.raises(ValueError, match="duplicate mapping key"):
        pn.parse_yaml(doc)  # null and ~ are the same key
    got = pn.parse_yaml(doc.rsplit("\n", 1)[0])
    assert list(got.items()) == [("zeta", 1), ("alpha", 2), (2, "two"), (True, "yes"),
                                 (None, "nothing"), (1.5, "f")]


def test_agrees_with_pyyaml_where_the_schemas_agree():
    doc = """
name: build
version: 3
steps:
  - run: make all
    env: {CC: gcc, JOBS: 4}
  - run: "make test"
    retries: -2
nested:
  - [1, 2, [3, [4, {five: 5}]]]
  - {}
  - []
text: |
  line one
  line two
folded: >
  a
  b
quoted: 'it''s'
anchors:
  base: &base {x: 1, y: [a, b]}
  copy: *base
"""
    assert pn.parse_yaml(doc) == pyyaml.safe_load(doc)


def test_tags_and_merge_keys_are_not_applied():
    assert pn.parse_yaml("!thing {a: 1}") == {"a": 1}
    assert pn.parse_yaml("!!seq [1]") == [1]
    assert pn.parse_yaml("!!set {a, b}") == {"a": None, "b": None}
    assert pn.parse_yaml("!!binary aGk=") == "aGk="
    got = pn.parse_yaml("base: &b {x: 1}\nd:\n  <<: *b\n  y: 2")
    assert got["d"] == {"<<": {"x": 1}, "y": 2}


def test_aliases_expand_into_independent_copies():
    got = pn.parse_yaml("a: &x [1, {k: v}]\nb: *x\nc: &x later\nd: *x")
    assert got == {"a": [1, {"k": "v"}], "b": [1, {"k": "v"}], "c": "later", "d": "later"}
    assert got["a"] is not got["b"] and got["a"][1] is not got["b"][1]


@pytest.mark.parametrize("text", ["[a, b]: 1", "? {a: 1}\n: 2", "? - x\n: 3"],
                         ids=["flow-seq", "map", "block-seq"])
def test_unhashable_key_raises_the_dict_type_error(text):
    with pytest.raises(TypeError, match="unhashable"):
        pn.parse_yaml(text)


@pytest.mark.parametrize("text", ["", "# only a comment\n", "---\n", "--- ~\n...\n", "\t", " \t", "\ufeff \t\r\n\t"],
                         ids=["empty", "comment", "marker", "explicit-end", "tab", "space-tab", "bom-blanks"])
def test_empty_documents_are_none(text):
    assert pn.parse_yaml(text) is None


def test_one_document_with_markers_is_accepted():
    assert pn.parse_yaml("%YAML 1.2\n---\na: 1\n...\n# trailing\n") == {"a": 1}


def laughs(levels, width=10):
    lines = ['l0: &l0 "lol"']
    for i in range(1, levels):
        lines.append(f"l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * width) + "]")
    return "\n".join(lines)


def nested(depth):
    return "[" * depth + "]" * depth


BAD = {
    "two-documents": ("a: 1\n---\nb: 2", "more than one document", 2),
    "two-bare-documents": ("--- a\n--- b", "more than one document", 2),
    "unclosed-flow": ("a: [1, 2", "", None),
    "nested-on-one-line": ("a: b: c", "", 1),
    "bad-indent": ("a:\n  b: 1\n c: 2", "", None),
    "duplicate-key": ("a: 1\nb: 2\na: 3", 'duplicate mapping key "a"', 3),
    "duplicate-by-value": ("0x10: a\n16: b", "duplicate mapping key", 2),
    "duplicate-flow-key": ("{[1, 2]: a, [1, 2]: b}", "duplicate mapping key", 1),
    "duplicate-long-accented-key": ("\u00e9" * 100 + ": 1\n" + "\u00e9" * 100 + ": 2",
                                    "duplicate mapping key", 2),
    "unsupported-version": ("%YAML 11.2\n---\na: 1", "", 1),
    "empty-value-with-bad-tag": ("a: 1\nb: !!float\n", "!!float", None),
    "tab-before-indicator-in-explicit-key": ("? x:\t:", "cannot use tab", 1),
    "tab-before-nul-in-explicit-key": ("- ? a: \t\0", "U+0000", 1),
    "tab-before-seq-in-explicit-key": ("a: b\n? - x: \t- y", "cannot use tab", 2),
    "tab-after-bom-in-explicit-key": ("\ufeff? x:\t:", "cannot use tab", 1),
    "tab-in-nested-explicit-key": ("a:\n  ? x:\t:", "cannot use tab", 2),
    "control-character": ("a: b\x06c", "U+0006", 1),
    "escape-character": ("a: b\nc: \x1b[0m", "U+001B", 2),
    "control-after-cr-lines": ("a: 1\rb: 2\r\nc: \x01", "U+0001 is not allowed in YAML at line 3 column 4", 3),
    "unknown-alias": ("a: *nope", "unknown alias *nope", 1),
    "self-alias": ("a: &x [*x]", "unknown alias *x", 1),
    "bad-int-tag": ("v: !!int abc", "!!int", 1),
    "bad-bool-tag": ("v: !!bool yes", "!!bool", 1),
    "str-tag-on-seq": ("v: !!str [a]", "!!str", 1),
    "map-tag-on-seq": ("v: !!map [a]", "!!map", 1),
    "bad-escape": ('"\\ud800"', "", 1),
    "too-deep": (nested(513), "nesting deeper than 512", 1),
    "too-deep-by-alias": ("a: &a " + nested(300) + "\nb: " + nested(250)[:250] + "*a"
                          + "]" * 250, "nesting deeper", 2),
    # Stopped at the alias that crosses the limit, not after the whole stream.
    # The alias's target counts by its collection levels, as direct nesting does.
    "too-deep-by-alias-to-empty": ("[&a " + nested(511) + ", [*a]]", "nesting deeper", 1),
    "billion-laughs": (laughs(10), "aliases expand to more than 1000000 additional nodes", 7),
    # Lines no deeper than the mapping holding a block scalar are not its
    # content (they were once read as such, losing the text's end).
    "block-scalar-at-mapping-indent": ("a:\n  e: |\n  x\n", "not indented past its parent", 3),
    "block-scalar-in-compact-mapping": ("- e: |\n  x\n  y: 1\n", "not indented past its parent", 2),
    "block-scalar-lost-end": ("- d: 1\n  e: |\n  -  lit\n  f: >-\n   lit\n  f: >-\n    x\n    y\n",
                              "not indented past its parent", 3),
    "wide-text-by-alias": ("a: &a '" + "x" * 1_000_000 + "'\nb: [" + ", ".join(["*a"] * 100) + "]",
                           "additional bytes of text", 2),
}


@pytest.mark.parametrize("text, fragment, line", BAD.values(), ids=BAD.keys())
def test_refused_input(text, fragment, line):
    with pytest.raises(ValueError) as info:
        pn.parse_yaml(text)
    message = str(info.value)
    assert ERROR.match(message), message
    assert fragment in message
    if line is not None:
        assert f" at line {line} column " in message
    assert pn.validate_yaml(text) is False


def test_limits_leave_ordinary_documents_alone():
    assert pn.parse_yaml(nested(512)) is not None
    assert pn.parse_yaml("[&a " + nested(511) + ", *a]")[1] == pn.parse_yaml(nested(511))
    got = pn.parse_yaml(laughs(4))  # 1 + 10 + 100 + 1000 expanded nodes
    assert len(got["l3"]) == 10 and got["l3"][0][0] == ["lol"] * 10
    wide = "a: &a [" + ", ".join(["x"] * 1000) + "]\nb: [" + ", ".join(["*a"] * 900) + "]"
    assert len(pn.parse_yaml(wide)["b"]) == 900


@pytest.mark.parametrize("text, expected", [
    ("a: 1", True), ("- a\n- b", True), ("", True), ("[a, b", False), ("{a: 1", False),
    ("a: b: c", False), ("\tkey: value", False), ("a: 1\na: 2", False), ("- a\n---\n- b", False),
    ("[a]: 1", True),  # a tree, although no dict can hold it
], ids=repr)
def test_validate_yaml(text, expected):
    assert pn.validate_yaml(text) is expected


@pytest.mark.parametrize("text, expected", [
    ("workflows:\n  build: {nodes: []}\n  test: x\n  3: numeric\n", ["build", "test"]),
    ("deploy:\n  nodes: [a]\nlint:\n  steps: []\nsettings: 3\nship: {nodes: ~}\n", ["deploy", "ship"]),
    ("workflows: [a, b]\nrelease: {nodes: {}}\n", ["release"]),
    ("workflows: {}\nrelease: {nodes: {}}\n", []),
    ("- deploy: {nodes: []}", []),
    ("just text", []),
    ("", []),
    ("7: {nodes: []}\n'8': {nodes: []}", ["8"]),
    ("workflows: {a: 1}\n? [x]\n: 2", ["a"]),
], ids=["workflows", "nodes", "workflows-not-mapping", "empty-workflows", "list-root", "scalar-root",
        "empty", "key-kinds", "unhashable-key-elsewhere"])
def test_extract_workflow_names(text, expected):
    assert pn.extract_workflow_names(text) == expected


def test_extract_workflow_names_raises_for_bad_yaml():
    with pytest.raises(ValueError, match=ERROR):
        pn.extract_workflow_names("workflows: [")


def test_adversarial_inputs_return():
    from adversarial import ADVERSARIAL

    for name, text in ADVERSARIAL.items():
        assert isinstance(pn.validate_yaml(text), bool), name


def test_no_leaks():
    doc = "a: &x {k: [1, 2.5, true, ~, text]}\nb: *x\n"
    assert_no_growth(lambda: pn.parse_yaml(doc))
    assert_no_growth(lambda: pytest.raises(TypeError, pn.parse_yaml, "a: 1\n[b]: 2"), iterations=2000)
    assert_no_growth(lambda: pytest.raises(ValueError, pn.parse_yaml, "a: [1"), iterations=2000)


# JSON is YAML 1.2: any JSON text must load as json.loads loads it.
from hypothesis import given, settings, strategies as st  # noqa: E402
import json  # noqa: E402

json_values = st.recursive(
    st.none() | st.booleans() | st.integers(-(2**63), 2**63 - 1)
    | st.floats(allow_nan=False, allow_infinity=False) | st.text(st.characters(exclude_categories=["Cs"])),
    lambda inner: st.lists(inner, max_size=5) | st.dictionaries(st.text(max_size=8), inner, max_size=5),
    max_leaves=30,
)


@settings(max_examples=200, deadline=None)
@given(json_values, st.sampled_from([None, 2]))
def test_json_texts_load_as_json(value, indent):
    text = json.dumps(value, ensure_ascii=False, indent=indent)
    assert pn.parse_yaml(text) == json.loads(text)


def test_many_and_long_keys_across_mappings():
    long_key = "k" * 100
    items = [f"- {{{long_key}: {i}, id{i % 5000}: {i}, same: {i}}}" for i in range(6000)]
    got = pn.parse_yaml("\n".join(items))
    assert got[5999] == {long_key: 5999, "id999": 5999, "same": 5999}
    assert [d["same"] for d in got] == list(range(6000))
    assert_no_growth(lambda: pn.parse_yaml("- {a: 1, b: [x]}\n- {a: 2, " + long_key + ": y}"), iterations=3000)


# Quoted scalars whose escapes sit next to each other or next to a line break:
# adjacent '' escapes, and an escaped backslash right before an escaped break.
@pytest.mark.parametrize("text, expected", [
    ('"a\\\\\\\n  b"', "a\\b"),
    ('"a\\\\\\\n  \u00e9"', "a\\\u00e9"),
    ('k: "a\\\\\\\n   b c"', {"k": "a\\b c"}),
    ('"x\\\\\\\n\n  b"', "x\\\nb"),
    ('"a\\\\\\\\\\\n  b"', "a\\\\b"),
    ('"a \\\n  b"', "a b"),
    ('"a\\t\\\\\\\r\n  b\\u00e9"', "a\t\\b\u00e9"),
    ("'a''''b'", "a''b"),
    ("'''''''xyz'", "'''xyz"),
    ("- '''''*'\n- ''''", ["''*", "'"]),
    ("'a''b\n\n  c''d'", "a'b\nc'd"),
    ("'it''s  \n  fine'", "it's fine"),
    ("'a''\\\n  b'", "a'\\ b"),
    ('"\\ \n e: mage lit\n  f: \n-\'"', "  e: mage lit f: -'"),
    ('"a\\ \n b"', "a  b"),
    ('"\u00e9\\t\n  x\\\t\n\n  y"', "\u00e9\t x\t\ny"),
], ids=repr)
def test_quoted_scalars_with_adjacent_escapes(text, expected):
    assert pn.parse_yaml(text) == expected == pyyaml.safe_load(text)


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# Runs of '' escapes once leaked the parser's chunk buffer on every call
# (hundreds of bytes each), which no Python-level counter sees: the resident
# size must stay flat over many calls, valid documents or not.
@pytest.mark.parametrize("call, text", [
    (pn.validate_yaml, "'" + "''" * 5 + "'"),
    (pn.parse_yaml, "- '" + "''" * 40 + "'\n- '" + "''" * 6 + "': x"),
    (pn.validate_yaml, "'" + "''" * 8 + "': [unclosed"),
], ids=["five-quotes", "keys-and-values", "invalid-after"])
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="ASan holds freed memory in quarantine; the fuzz runs' LeakSanitizer checks leaks")
def test_runs_of_escaped_quotes_do_not_leak(call, text):
    for _ in range(2000):
        try:
            call(text)
        except ValueError:
            pass
    before = _rss_bytes()
    for _ in range(100_000):
        try:
            call(text)
        except ValueError:
            pass
    assert _rss_bytes() - before < 4 << 20


# Block scalars: headers alone on their line, chomping, indentation
# indicators, more-indented lines in folded text, empty and trailing lines.
@pytest.mark.parametrize("text, expected", [
    ("-\n >-\n a\n  b\n c\n", ["a\n b\nc"]),
    ("-\n |-\n a\n  b\n c\n", ["a\n b\nc"]),
    ("k:\n >-\n a\n  b\n c\n", {"k": "a\n b\nc"}),
    ("k: &x\n >+\n a\n\n", {"k": "a\n\n"}),
    ("- >\n a\n b\n\n  c\n d\n", ["a b\n\n c\nd\n"]),
    ("- |\n", [""]),
    ("- |+\n\n", ["\n"]),
    ("a: >+\n\nb: 1\n", {"a": "\n", "b": 1}),
    ("a: |2\n   x\n  y\n", {"a": " x\ny\n"}),
    ("- k: |1\n    x\n   y\n", [{"k": " x\ny\n"}]),
    ("k: |\n\n # c\n", {"k": "\n# c\n"}),
    ("k: | # a | b\n  x\n # c\n", {"k": "x\n"}),
    ("- |\r\n a\r\n\r\n b\r\n", ["a\n\nb\n"]),
    ("|+\n a\n ", "a\n"),
    ("- |\n a\n   \n", ["a\n  \n"]),
], ids=repr)
def test_block_scalars(text, expected):
    assert pn.parse_yaml(text) == expected == pyyaml.safe_load(text)


def _block_scalar_document(rng):
    header = rng.choice("|>") + rng.choice(["", "-", "+"]) + rng.choice(["", "", "1", "2"])
    if rng.random() < 0.3:
        header += " # c " + rng.choice("|>'")
    props = rng.choice(["", "&a ", "!!str ", "&a !!str "])
    lead, parent, nested_indent = rng.choice([
        ("--- " + props, 0, 0), ("- " + props, 0, 0), ("k: " + props, 0, 0),
        ("- k: " + props, 2, 0), ("-" + props.rstrip() + "\n ", 0, 1),
        ("k:" + props.rstrip() + "\n ", 0, 1), ("top:\n  k: " + props, 2, 0)])
    m = int(header[-1]) if header[-1].isdigit() else 0
    indent = parent + m if m else max(parent + rng.randint(1, 3), nested_indent)
    lines, seen_text = [], False
    for _ in range(rng.randint(0, 5)):
        r = rng.random()
        if r < 0.2:
            lines.append(" " * rng.randint(0, indent))
        elif r < 0.35 and seen_text:
            lines.append(" " * (indent + rng.randint(1, 3)) + rng.choice(["x", "y z", "", "\tt"]))
        else:
            lines.append(" " * indent + rng.choice(["a", "b c", "d  ", "e#f", "- g", "h: i"]))
            seen_text = True
    # At the root, a line at column 0 is content (YAML 1.2; PyYAML ends the scalar there).
    tails = ["", "\n", "\n\n", "\n  \n"] + ([] if lead.startswith("---") else ["\n# end\n"])
    doc = lead + header + "\n" + "\n".join(lines) + rng.choice(tails)
    return doc.replace("\n", "\r\n") if rng.random() < 0.2 else doc


def test_block_scalars_agree_with_pyyaml():
    rng = random.Random(13)
    checked = 0
    for _ in range(4000):
        doc = _block_scalar_document(rng)
        try:
            want = pyyaml.load(doc, Loader=pyyaml.CSafeLoader)
        except pyyaml.YAMLError:
            continue
        try:
            got = pn.parse_yaml(doc)
        except ValueError as e:
            # Refusing is safe; an empty root scalar before a comment at
            # column 0 is the one form refused here.
            assert "empty block scalar" in str(e), doc
            continue
        assert got == want, doc
        checked += 1
    assert checked > 3000


def test_single_quoted_scalars_with_cr_line_breaks_agree_with_pyyaml():
    rng = random.Random(2)
    pieces = ["a", "b c", " ", "\t", "\n", "\r", "\r\n", "''", "x''y", "\u00e9", "#"]
    for _ in range(5000):
        raw = "'" + "".join(rng.choice(pieces) for _ in range(rng.randrange(9))) + "'"
        # Continuation lines indented past the parent, as YAML 1.2 requires.
        nested = re.sub(r"(\r\n|\r|\n)", r"\1    ", raw)
        for doc in (raw, "- " + nested + "\n", "k:\n  " + nested + "\n"):
            try:
                want = pyyaml.safe_load(doc)
            except pyyaml.YAMLError:
                continue
            assert pn.parse_yaml(doc) == want, repr(doc)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="ASan holds freed memory in quarantine; the fuzz runs' LeakSanitizer checks leaks")
def test_single_quoted_runs_of_cr_do_not_leak():
    text = "'\r\n\r\r\r\n\r\n\r\n'"
    assert pn.parse_yaml(text) == "\n\n\n\n\n"
    for _ in range(2000):
        pn.parse_yaml(text)
    before = _rss_bytes()
    for _ in range(100_000):
        pn.parse_yaml(text)
    assert _rss_bytes() - before < 4 << 20


def _nested_value(rng, depth):
    r = rng.random()
    if depth > 3 or r < 0.5:
        return rng.choice([rng.randrange(-10**6, 10**6), f"s{rng.randrange(10**6)}", True, None, 1.5,
                           "two words", "k: v"])
    if r < 0.75:
        return [_nested_value(rng, depth + 1) for _ in range(rng.randrange(6))]
    return {f"k{rng.randrange(10**4)}_{i}": _nested_value(rng, depth + 1) for i in range(rng.randrange(6))}


def _block(value, indent=""):
    """Block-style YAML for JSON-like values (flow style for empty collections)."""
    lines = []
    if isinstance(value, dict):
        for k, v in value.items():
            if isinstance(v, (dict, list)) and v:
                lines.append(f"{indent}{k}:")
                lines.append(_block(v, indent + "  "))
            else:
                lines.append(f"{indent}{k}: {json.dumps(v)}")
    else:
        for v in value:
            if isinstance(v, (dict, list)) and v:
                lines.append(f"{indent}-")
                lines.append(_block(v, indent + "  "))
            else:
                lines.append(f"{indent}- {json.dumps(v)}")
    return "\n".join(lines)


# Large documents (over 65,536 nodes) are converted from their end, giving
# back the reader's nodes as they go: values and key order must be exactly
# those of a front-to-back reading.
@pytest.mark.parametrize("style", ["flow", "block"])
@pytest.mark.parametrize("root", ["list", "mapping"])
def test_large_documents_keep_values_and_order(style, root):
    rng = random.Random(7)
    items = [_nested_value(rng, 0) for _ in range(12000)]
    value = items if root == "list" else {f"key{i}": v for i, v in enumerate(items)}
    text = json.dumps(value) if style == "flow" else _block(value) + "\n"
    got = pn.parse_yaml(text)
    assert json.dumps(got) == json.dumps(value)
    assert pn.validate_yaml(text)
