"""Duplicate blocks: normalisation, splitting into blocks, block hashes and duplicates."""

import re

import pytest
from hypothesis import given, settings, strategies as st

import pelrin_native as pn
from adversarial import ADVERSARIAL
from leaks import assert_no_growth

WS = "\t\n\v\f\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"


def strip_ws(s):
    return s.strip(WS)


def reference_blocks(text):
    """The splitting rules written out plainly; an unclosed fence is paragraph text."""
    blocks, pos, n = [], 0, len(text)
    while pos < n:
        fence = text.find("```", pos)
        if text.startswith("```", pos):
            close = text.find("```", pos + 3)
            if close >= 0:
                blocks.append(text[pos:close + 3])
                pos = close + 3
                continue
            fence = -1
        blank = text.find("\n\n", pos)
        ends = [e for e in (blank, fence) if e >= 0]
        end = min(ends) if ends else n
        if strip_ws(text[pos:end]):
            blocks.append(text[pos:end])
        pos = end
        if blank >= 0 and (fence < 0 or blank < fence):
            while pos < n and text[pos] == "\n":
                pos += 1
    return blocks


def reference_normalize(block):
    s = re.sub(f"[{WS}]+", " ", strip_ws(block))
    s = "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in s)
    return s.rstrip(".,;:")


def blocks_of(text):
    return [b for _, b, _ in pn.rolling_hash_blocks(text, 0)]


@pytest.mark.parametrize(
    "block, expected",
    [
        ("  Hello   World.  ", "hello world"),
        ("ÄB Ç", "Äb Ç"),
        ("Wow!", "wow!"),
        ("Done?", "done?"),
        ("end,;:.:", "end"),
        ("x.!", "x.!"),
        ("word .", "word "),
        ("a\t\n\xa0\u3000b", "a b"),
        ("\u2003x\u2029", "x"),
        ("a\u200bb", "a\u200bb"),  # zero width space is not white space
        ("", ""),
        (" \n\t", ""),
        ("...", ""),
    ],
    ids=["spaces-and-period", "ascii-only-lowering", "bang-kept", "question-kept", "punct-tail", "punct-before-bang",
         "exposed-space-kept", "unicode-space-run", "unicode-trim", "zwsp-kept", "empty", "blank", "only-punct"],
)
def test_normalize_block(block, expected):
    assert pn.normalize_block(block) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", []),
        ("\n\n\n", []),
        ("one", ["one"]),
        ("a\n", ["a\n"]),
        ("p1\n\n\n\np2", ["p1", "p2"]),
        ("a\n\n \n\nb", ["a", "b"]),
        ("  a  \n\nb", ["  a  ", "b"]),
        ("```py\nx\n\ny\n```after", ["```py\nx\n\ny\n```", "after"]),
        ("word\n```x\n```", ["word\n", "```x\n```"]),
        ("```a```\n\nb", ["```a```", "b"]),
        ("```a``````b```", ["```a```", "```b```"]),
        ("intro\n```open\ncode\n\nrest", ["intro\n", "```open\ncode", "rest"]),
        ("```", ["```"]),
        ("`````", ["`````"]),
        ("``````", ["``````"]),
        ("a\r\n\r\nb", ["a\r\n\r\nb"]),
    ],
    ids=["empty", "only-newlines", "one", "trailing-newline", "many-blank-lines", "blank-paragraph-dropped",
         "untrimmed", "fence-with-blank-lines", "paragraph-ends-at-fence", "newlines-after-fence",
         "adjacent-fences", "unclosed-fence-is-text", "lone-fence", "five-backticks", "six-backticks", "crlf"],
)
def test_split_into_blocks(text, expected):
    assert blocks_of(text) == expected
    assert blocks_of(text) == reference_blocks(text)


@settings(max_examples=400, deadline=None)
@given(st.text(alphabet=st.sampled_from(["a", "B", " ", "\n", "`", "é", ".", "\u3000"]), max_size=60))
def test_split_and_hashes_match_reference(text):
    got = pn.rolling_hash_blocks(text, 3)
    assert [b for _, b, _ in got] == reference_blocks(text)
    seen = set()
    for h, block, dup in got:
        if len(strip_ws(block).encode()) < 3:
            assert (h, dup) == ("", False)
            continue
        assert h == block_hash(reference_normalize(block))
        assert dup == (h in seen)
        seen.add(h)
    numbered = [(i, h) for i, (h, _, dup) in enumerate(got) if dup]
    assert pn.find_duplicate_blocks(text, 3) == numbered
    for block in reference_blocks(text):
        assert pn.normalize_block(block) == reference_normalize(block)


def block_hash(normalized):
    xxhash = pytest.importorskip("xxhash")
    return format(xxhash.xxh3_64_intdigest(normalized.encode()) & (2**48 - 1), "012x")


P = "The quick brown fox jumps over the lazy dog, again and again"  # 60 bytes


def test_repeated_paragraph():
    got = pn.rolling_hash_blocks(P + "\n\n" + P)
    h = block_hash(reference_normalize(P))
    assert got == [(h, P, False), (h, P, True)]
    assert len(h) == 12
    assert pn.find_duplicate_blocks(P + "\n\n" + P) == [(1, h)]


def test_duplicates_after_normalisation_and_numbering():
    variant = "  " + P.upper().replace(" ", "   ") + ".;"
    text = "short\n\n" + P + "\n\n" + variant + "\n\n```\n" + P + "\n```\n\n" + P
    h = block_hash(reference_normalize(P))
    assert [dup for _, _, dup in pn.rolling_hash_blocks(text)] == [False, False, True, False, True]
    # Short blocks are numbered too; the fenced block differs by its fences.
    assert pn.find_duplicate_blocks(text) == [(2, h), (4, h)]


@pytest.mark.parametrize(
    "block, min_len, hashed",
    [
        ("x" * 49, 50, False),
        ("x" * 50, 50, True),
        ("  " + "x" * 49 + "\t", 50, False),  # measured after trimming
        ("é" * 25, 50, True),  # bytes, not characters
        ("a", 0, True),
        ("a", 2**64 - 1, False),
    ],
    ids=["49-bytes", "50-bytes", "trimmed-length", "utf8-bytes", "zero-hashes-all", "huge-minimum"],
)
def test_min_block_length(block, min_len, hashed):
    text = block + "\n\n" + block
    got = pn.rolling_hash_blocks(text, min_len)
    if hashed:
        assert [d for _, _, d in got] == [False, True] and all(h for h, _, _ in got)
        assert [i for i, _ in pn.find_duplicate_blocks(text, min_len)] == [1]
    else:
        assert got == [("", block, False), ("", block, False)]
        assert pn.find_duplicate_blocks(text, min_len) == []


@pytest.mark.parametrize("fn", [pn.rolling_hash_blocks, pn.find_duplicate_blocks])
def test_argument_errors(fn):
    with pytest.raises(OverflowError) as info:
        fn("x", -1)
    assert "while processing 'min_block_length'" in info.value.__notes__
    with pytest.raises(TypeError, match="'None' is not an instance of 'str'"):
        fn(None)
    assert fn(content="a\n\nb", min_block_length=0) == fn("a\n\nb", 0)


MIXED = "a```b```" * 50_000 + "x\n\n" * 50_000


@pytest.mark.parametrize("name", sorted(ADVERSARIAL) + ["mixed"])
def test_adversarial_inputs_end(name):
    # Many paragraphs with one far fence or blank line (or the reverse) must
    # not rescan the text for each block.
    text = ADVERSARIAL.get(name, MIXED)
    blocks = [b for _, b, _ in pn.rolling_hash_blocks(text, 0)]
    pos = 0
    for b in blocks:  # in order and without overlap
        found = text.find(b, pos)
        assert found >= 0
        pos = found + len(b)
    if name == "mixed":
        assert len(blocks) == 150_000 and blocks[:2] == ["a", "```b```"] and blocks[-1] == "x"
    pn.find_duplicate_blocks(text, 10)


def test_no_leaks():
    text = P + "\n\n```\ncode\n```\n\n" + P

    def call():
        pn.rolling_hash_blocks(text)
        pn.find_duplicate_blocks(text)
        pn.normalize_block(P)

    assert_no_growth(call, iterations=3_000)
