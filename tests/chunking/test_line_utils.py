"""Line and document utilities: line counts, approximate tokens, line starts, doc types."""

import pytest
from hypothesis import given, settings, strategies as st

import pelrin_native as pn


@pytest.mark.parametrize("text, lines", [
    ("", 0), ("abc", 1), ("a\nb", 2), ("a\n", 2), ("\n", 2), ("a\r\nb\rc", 2), ("\u00e9\n\u00e9\n", 3),
], ids=["empty", "one", "two", "final-newline", "only-newline", "carriage-return", "non-ascii"])
def test_count_lines(text, lines):
    assert pn.count_lines(text) == lines


@pytest.mark.parametrize("text, tokens", [
    ("Hello, world!", 4),
    ("   \t\n ", 0),
    ("\u65e5\u672c\u8a9e", 1),
    ("3.14", 3),
    ("foo_bar", 3),
    ("a-b c", 4),
    ("caf\u00e9 na\u00efve", 2),
    ("x\u2014y", 2),  # an em dash is not ASCII punctuation: no token, but it ends the run
    ("\u00bd\u2167 ok", 2),  # other and letter numbers are numeric
    ("\U0001f600", 0),
    ("~{}[]`@", 7),
    ("", 0),
], ids=["hello", "spaces", "ideographs", "number", "underscore", "hyphen", "accents", "em-dash",
        "numeric", "emoji", "punctuation", "empty"])
def test_count_tokens_approx(text, tokens):
    assert pn.count_tokens_approx(text) == tokens


@pytest.mark.parametrize("text, starts", [
    ("a\nb", [0, 2]), ("a\n", [0]), ("a\n\nb", [0, 2, 3]), ("", []), ("\u00e9\nx", [0, 2]),
    ("\n\n", [0, 1]), ("a\r\nb", [0, 3]), ("\U0001f600\n\U0001f600\n\U0001f600", [0, 2, 4]),
], ids=["two-lines", "final-newline", "empty-line", "empty", "characters-not-bytes", "newlines",
        "crlf", "four-byte"])
def test_find_line_boundaries(text, starts):
    assert pn.find_line_boundaries(text) == starts


@pytest.mark.parametrize("text, offset, line", [
    ("", 0, 1), ("", 7, 1), ("a\nb", 0, 1), ("a\nb", 1, 1), ("a\nb", 2, 2), ("a\nb", 99, 2),
    ("a\n", 1, 1), ("a\n", 5, 1), ("\u00e9\u00e9\n\u00e9", 2, 1), ("\u00e9\u00e9\n\u00e9", 3, 2),
    ("\n\n\n", 2**64 - 1, 3),
], ids=["empty", "empty-past-end", "start", "on-newline", "next-line", "past-end", "final-newline",
        "final-newline-past-end", "characters-before-newline", "characters-after-newline", "largest-offset"])
def test_line_at_offset(text, offset, line):
    assert pn.line_at_offset(text, offset) == line


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(["a", "\n", "\u00e9", "\u65e5", "\U0001f600", "\r", " "]), max_size=30).map("".join),
       st.integers(0, 40))
def test_line_functions_agree(text, offset):
    starts = pn.find_line_boundaries(text)
    assert starts == ([0] if text else []) + [i + 1 for i, c in enumerate(text) if c == "\n" and i + 1 < len(text)]
    # The line of an offset is the number of line starts at or before it, clamped to the last character.
    clamped = min(offset, max(len(text) - 1, 0))
    assert pn.line_at_offset(text, offset) == max(1, sum(1 for s in starts if s <= clamped))
    assert pn.count_lines(text) == (text.count("\n") + 1 if text else 0)


def test_text_arguments_are_checked_like_any_str():
    with pytest.raises(OverflowError):
        pn.line_at_offset("a", -1)
    with pytest.raises(TypeError, match=r"^'None' is not an instance of 'str'") as err:
        pn.count_lines(None)
    assert err.value.__notes__ == ["while processing 'text'"]
    with pytest.raises(TypeError, match=r"^'bytes' object is not an instance of 'str'"):
        pn.chunk_by_chars(b"abc")
    with pytest.raises(TypeError, match=r"^'int' object is not an instance of 'str'") as err:
        pn.ChunkInfoNative(1, 1, 1, 0, 1, 0, 0)
    assert err.value.__notes__ == ["while processing 'text'"]


@pytest.mark.parametrize("source, doc_type", [
    ("README.MD", "markdown"), ("main.cpp", "code"), ("main.c", "code"), ("page.htm", "html"),
    ("config.yml", "yaml"), ("Makefile", "text"), ("archive.tar.gz", "text"), ("index.html", "html"),
    ("doc.XHTML", "html"), ("notes.markdown", "markdown"), ("guide.rst", "markdown"), ("a.py", "code"),
    ("a.js", "code"), ("a.ts", "code"), ("A.java", "code"), ("a.go", "code"), ("lib.rs", "code"),
    ("data.json", "json"), ("x.yaml", "yaml"), ("feed.xml", "xml"), ("t.csv", "csv"), ("n.txt", "text"),
    (".py", "code"), ("dir.py/file", "text"), ("/src/x.tar.json", "json"), ("", "text"),
    ("script.pyc", "text"), ("x.mar\u212adown", "markdown"), ("\u00c9T\u00c9.HTML", "html"),
    ("\u00c9" * 100 + ".MD", "markdown"), ("\u65e5" * 31 + ".C", "code"), ("\U0001f600" * 40 + ".RS", "code"),
    ("\u00c9" * 100 + ".MD/x", "text"),
], ids=lambda v: repr(v))
def test_detect_doc_type(source, doc_type):
    assert pn.detect_doc_type(source) == doc_type


TEXT_FUNCTIONS = [
    (pn.chunk_by_chars, ()), (pn.chunk_by_sentences, ()), (pn.chunk_by_paragraphs, ()), (pn.chunk_with_overlap, ()),
    (pn.count_lines, ()), (pn.count_tokens_approx, ()), (pn.find_line_boundaries, ()), (pn.line_at_offset, (1,)),
    (pn.detect_doc_type, ()),
]


@pytest.mark.parametrize("fn, rest", TEXT_FUNCTIONS, ids=[f.__name__ for f, _ in TEXT_FUNCTIONS])
@pytest.mark.parametrize("text", ["a\ud800b", "\U0001f600\udfff", "\udc00"], ids=["ucs2", "ucs4", "alone"])
def test_lone_surrogates_are_refused(fn, rest, text):
    with pytest.raises(UnicodeEncodeError) as err:
        fn(text, *rest)
    assert err.value.__notes__ == ["while processing 'text'" if fn is not pn.detect_doc_type
                                   else "while processing 'source'"]


def test_str_subclasses_give_plain_str_results():
    class Text(str):
        pass

    text = Text("Aa aa. Bb\n\nCc \u65e5")
    for fn in (pn.chunk_by_chars, pn.chunk_by_sentences, pn.chunk_by_paragraphs):
        pieces = fn(text, 8, 2)
        assert pieces and all(type(p) is str for p in pieces)
    assert type(pn.chunk_with_overlap(text, 8, 2)[0].text) is str
    assert pn.count_lines(text) == 3


# The same text stored 1, 2 and 4 bytes per character (the interpreter picks
# the width from the widest character): newline scans work in blocks, so
# counts past a block's counter range and newlines at block edges matter.
@pytest.mark.parametrize("tail", ["", "\u00e9", "\u65e5", "\U0001f600"], ids=["ascii", "latin1", "ucs2", "ucs4"])
def test_line_scans_at_every_width(tail):
    many = "\n" * 200_000 + tail
    assert pn.count_lines(many) == 200_001
    assert pn.line_at_offset(many, 10**9) == (200_001 if tail else 200_000)
    assert pn.line_at_offset(many, 70_000) == 70_001
    assert len(pn.find_line_boundaries(many)) == (200_001 if tail else 200_000)
    rows = "".join("x" * (i % 70) + "\n" for i in range(2000)) + tail
    expected = [0] + [i + 1 for i, c in enumerate(rows) if c == "\n" and i + 1 < len(rows)]
    assert pn.find_line_boundaries(rows) == expected
    assert pn.line_at_offset(rows, len(rows) // 2) == rows.count("\n", 0, len(rows) // 2) + 1
    assert [c.end_line for c in pn.chunk_with_overlap(rows, 500, 50)][-1] == rows.count("\n", 0, len(rows) - 1) + 1
