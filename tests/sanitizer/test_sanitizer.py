"""Response sanitizer: cleanup passes, leakage, garbage, markup and tool names."""

import re

import pytest
from hypothesis import given, settings, strategies as st

import pelrin_native as pn


@pytest.mark.parametrize(
    "text, want",
    [
        ("Hello <function=read_file><parameter=path>a.txt</parameter></function>", "Hello a.txt"),
        ("a" + "\n" * 6 + "b", "a\n\n\nb"),
        ("<think>plan</think>Answer", "planAnswer"),
        ("<\uff5cbegin\u2581of\u2581thinking\uff5c>x<|end_of_thinking|>y", "xy"),
        ("keep\nDo not invent any new parameters, please.\nrest", "keep\n\nrest"),
        ('ok\n  {"name": "x", "arguments": {"a": 1}, "id": 2}\nafter', "ok\nafter"),
        ('pre {"name": "x", "arguments": {"a": 1}} post', "pre  post"),
        ("a\n</div>\nb\r\nparameter=1\n <parameter x\nc", "a\nb\nc"),
        ("x</a> </b>\n</c>y", "xy"),
        ("  spaced\u3000\n", "spaced"),
        ("", ""),
    ],
    ids=["tags", "blank-lines", "thinking-markers", "full-width-markers", "leakage-to-line-end",
         "leaked-object-line", "leaked-object-inline", "dropped-lines", "closing-tag-run", "unicode-trim", "empty"],
)
def test_sanitize_response(text, want):
    assert pn.sanitize_response(text) == want


def test_sanitize_keeps_carriage_return_free_lines_untrimmed():
    assert pn.sanitize_response("a\r\n  indented  \r\nb") == "a\n  indented  \nb"


@pytest.mark.parametrize(
    "text, want",
    [
        ("x\nAll parameters are required unless stated", [(2, 43, "required_params")]),
        ("é Begin by calling list_directory now", [(3, 38, "begin_list_dir")]),
        ("if you want to call multiple functions\nDO NOT SURROUND THE FUNCTION CALL x",
         [(0, 38, "multiple_funcs"), (39, 74, "no_surround")]),
        ("Do NOT surround the function call\nDo not invent any new or additional parameters",
         [(0, 33, "no_surround"), (34, 80, "no_new_params")]),
        ("nothing", []),
    ],
    ids=["documented-example", "byte-offsets", "case-insensitive", "sorted-by-start", "none"],
)
def test_detect_leakage_patterns(text, want):
    assert pn.detect_leakage_patterns(text) == want


@pytest.mark.parametrize(
    "content, want",
    [
        ("", False),
        ("  NEVER do this", True),
        ("never mind", False),
        ("text\nDo NOT touch", True),
        ("FUNCTION_CALL {", True),
        ("</function>\n</function>", True),
        ('  {"name": "t", "arguments":', True),
        ("\u3000<IMPORTANT>", True),  # leading Unicode white space counts
        ("[TOOL_REQUEST]", True),
        ("a <parameter>", True),
        ("plain answer", False),
    ],
    ids=["empty", "never", "never-lower", "do-not-line", "function-call", "double-close", "json-call",
         "important", "tool-request", "parameter", "plain"],
)
def test_is_garbage_content(content, want):
    assert pn.is_garbage_content(content) is want


@pytest.mark.parametrize(
    "text, want",
    [
        ("<b>bold</b>\n\ttext", "bold text"),
        ("a<br/>b", "a b"),
        ("  <p> x \u3000 y </p>  ", "x y"),
        ("1 < 2 and 3 > 2", "1 2"),
        ("<only>", ""),
        ("", ""),
    ],
    ids=["documented", "joined-words", "unicode-space", "comparison", "tag-only", "empty"],
)
def test_strip_markup(text, want):
    assert pn.strip_markup(text) == want


@pytest.mark.parametrize(
    "name, want",
    [
        ("read_file", (True, None)),
        ("", (False, "empty_or_invalid_type")),
        ("my_tool", (False, "invalid_prefix:my_")),
        ("function_x", (False, "invalid_prefix:function_")),
        ("func_x", (False, "invalid_prefix:func_")),
        ("ls/", (False, "invalid_suffix")),
        ("<tool", (False, "starts_with_tag")),
        ("run cmd", (False, "contains_whitespace")),
        ("run\tcmd", (False, "contains_whitespace")),
        ("2fa", (False, "starts_with_number")),
        ("read-file", (False, "invalid_characters")),
        ("read\n", (False, "invalid_characters")),
        ("r\u00e9ad", (False, "invalid_characters")),
    ],
    ids=["valid", "empty", "my", "function", "func", "suffix", "tag", "space", "tab", "digit", "hyphen",
         "newline", "non-ascii"],
)
def test_validate_tool_name(name, want):
    assert pn.validate_tool_name(name) == want


def test_argument_names():
    with pytest.raises(TypeError) as info:
        pn.is_garbage_content(None)
    assert info.value.__notes__ == ["while processing 'content'"]
    assert pn.validate_tool_name.__text_signature__ == "(name)"


# ---- against the same tables run by Python's re ----
# The fragments keep to characters where re's classes and the module's agree.

WS = " \t\n\v\f\r\x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"
CLEANUP_RE = [(re.compile(p), r) for p, r in (
    (r"(</\w+>\s*){3,}", ""), (r"</?function[^>]*>", ""), (r"</?parameter[^>]*>", ""), (r"</?tool[^>]*>", ""),
    (r"</?IMPORTANT[^>]*>", ""), (r'\{"name":\s*"[^"]+",\s*"arguments":\s*\{[^}]*\}\}', ""), (r"\n{4,}", "\n\n\n"))]
MARKERS = ["<\uff5cbegin\u2581of\u2581thinking\uff5c>", "<\uff5cend\u2581of\u2581thinking\uff5c>",
           "<|begin_of_thinking|>", "<|end_of_thinking|>", "<think>", "</think>"]
LEAKAGE_RE = [(n, re.compile(p)) for n, p in (
    ("no_new_params", r"(?i)Do not invent any new (?:or additional )?parameters.*"),
    ("string_params", r"(?i)The parameter value should be passed as a string.*"),
    ("multiple_funcs", r"(?i)If you want to call multiple functions.*"),
    ("no_surround", r"(?i)Do NOT surround the function call.*"),
    ("required_params", r"(?i)All parameters are required unless.*"),
    ("no_direct_access", r"(?i)The agent is not allowed to directly access.*"),
    ("begin_list_dir", r"(?i)Begin by calling list_directory.*"))]
GARBAGE_RE = [re.compile(p) for p in (
    r"FUNCTION_CALL\s*\{", r"</function>\s*</function>", r"<parameter[^>]*>",
    r'(?m)^\s*\{\s*"name":\s*"[^"]+",\s*"arguments":', r"(?m)^\s*<IMPORTANT>", r"(?m)^\s*Do NOT",
    r"(?m)^\s*NEVER\s+", r"\[TOOL_REQUEST\]", r"\[END_TOOL_REQUEST\]")]


def keep_lines(text, prefixes):
    parts = text.split("\n")
    lines = [p[:-1] if k + 1 < len(parts) and p.endswith("\r") else p for k, p in enumerate(parts)]
    return "\n".join(ln for ln in lines if not ln.strip(WS).startswith(prefixes))


def re_sanitize(text):
    for rx, rep in CLEANUP_RE:
        text = rx.sub(rep, text)
    for marker in MARKERS:
        text = text.replace(marker, "")
    for _, rx in LEAKAGE_RE:
        text = rx.sub("", text)
    text = keep_lines(text, ('{"name":', "</"))
    return keep_lines(text, ("parameter=", "<parameter")).strip(WS)


def re_leakage(text):
    at = lambda i: len(text[:i].encode())  # noqa: E731
    found = [(at(m.start()), at(m.end()), n) for n, rx in LEAKAGE_RE for m in rx.finditer(text)]
    return sorted(found, key=lambda r: r[0])


def re_strip_markup(text):
    return " ".join(p for p in re.split(f"[{WS}]+", re.sub(r"<[^>]+>", " ", text)) if p)


REPLY_FRAGMENTS = [
    "\n", "\n\n", "\r\n", "\n\n\n\n\n", " ", "\t", "\u3000", "\u00e9", "x", "y = 1", "</a>", "</b>", "</\u00e9>",
    "<function=f>", "</function>", "<parameter=p>", "</parameter>", "<tool>", "<IMPORTANT>", "</IMPORTANT>",
    '{"name": "x", "arguments": {"a": 1}}', '{"name":', "<think>", "</think>", "<|end_of_thinking|>",
    "Do not invent any new parameters", "DO NOT surround the function call", "All parameters are required unless",
    "NEVER ", "Do NOT", "FUNCTION_CALL {", "[TOOL_REQUEST]", "parameter=", "<b>", ">", "<", "{", "}",
]


@settings(max_examples=400, deadline=None)
@given(st.lists(st.sampled_from(REPLY_FRAGMENTS), max_size=30).map("".join))
def test_sanitizer_agrees_with_re(text):
    assert pn.sanitize_response(text) == re_sanitize(text)
    assert pn.detect_leakage_patterns(text) == re_leakage(text)
    assert pn.is_garbage_content(text) == any(rx.search(text) for rx in GARBAGE_RE)
    assert pn.strip_markup(text) == re_strip_markup(text)


# ---- 1 MB adversarial inputs: every function returns, in linear time ----

from adversarial import ADVERSARIAL, MB  # noqa: E402,F401


@pytest.mark.parametrize("text", ADVERSARIAL.values(), ids=ADVERSARIAL.keys())
def test_adversarial_inputs(text):
    assert len(pn.sanitize_response(text)) <= len(text)
    assert isinstance(pn.is_garbage_content(text), bool)
    assert isinstance(pn.detect_leakage_patterns(text), list)
    assert "  " not in pn.strip_markup(text)
    assert pn.validate_tool_name(text)[0] is (text == "a" * MB)
