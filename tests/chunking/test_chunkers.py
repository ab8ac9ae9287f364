"""Chunkers: fixed windows, sentence and paragraph packing, line-aligned windows."""

import pytest
from hypothesis import given, settings, strategies as st

import pelrin_native as pn
from adversarial import ADVERSARIAL  # noqa: E402
from leaks import assert_no_growth  # noqa: E402

# The White_Space set; str.strip() would also strip U+001C..U+001F.
WS = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"

CHUNKERS = [pn.chunk_by_chars, pn.chunk_by_sentences, pn.chunk_by_paragraphs, pn.chunk_with_overlap]
CHUNKER_IDS = [f.__name__ for f in CHUNKERS]


# ---- slow reference versions, written straight from the rules ----

def ref_chars(text, size, overlap):
    out, n, start = [], len(text), 0
    while n:
        piece = text[start:min(start + size, n)].strip(WS)
        if piece:
            out.append(piece)
        if start + size >= n:
            break
        start = max(min(start + size, n) - overlap, 0)
    return out


ABBREVIATIONS = ("Mr. Mrs. Ms. Dr. Prof. Sr. Jr. vs. etc. i.e. e.g. cf. viz. Inc. Corp. Ltd. Co. No. Vol. "
                 "Jan. Feb. Mar. Apr. Jun. Jul. Aug. Sep. Oct. Nov. Dec.").split()


def ref_sentence_ends(text):
    # isalpha/isupper agree with Alphabetic/Uppercase on the test alphabet.
    ends = []
    for i, c in enumerate(text):
        if c not in ".!?" or any(text[: i + 1].endswith(a) for a in ABBREVIATIONS):
            continue
        if i + 1 == len(text):
            ends.append(i + 1)
            continue
        if text[i + 1] not in " \n":
            continue
        ends_here = True
        for d in text[i + 2 : i + 4]:
            if d in WS:
                continue
            ends_here = not d.isalpha() or d.isupper()
            break
        if ends_here:
            ends.append(i + 1)
    return ends


def ref_sentences(text, size, overlap):
    bounds = [0] + ref_sentence_ends(text)
    if bounds[-1] != len(text):
        bounds.append(len(text))
    out, start, end = [], 0, 0

    def emit(a, b):
        if text[a:b].strip(WS):
            out.append(text[a:b].strip(WS))

    for b in bounds[1:]:
        if end <= start or b - start < size:
            end = b
            continue
        emit(start, end)
        if overlap == 0:
            start = end
        else:
            target = max(end - overlap, 0)
            after = [x for x in bounds if x >= target]
            start = after[0] if after and after[0] < end else target
        end = b
    if end > start:
        emit(start, end)
    return out


def ref_paragraphs(text, size, overlap):
    out, current = [], ""
    for piece in text.split("\n\n"):
        p = piece.strip(WS)
        if not p:
            continue
        if current and len(current) + len(p) + 2 > size:
            out.append(current.strip(WS))
            current = current[-overlap:] if overlap else ""
        if current:
            current += "\n\n"
        current += p
    if current:
        out.append(current.strip(WS))
    return out


def ref_line_starts(text):
    return ([0] if text else []) + [i + 1 for i, c in enumerate(text) if c == "\n" and i + 1 < len(text)]


def ref_with_overlap(text, size, overlap):
    starts = ref_line_starts(text)

    def line(x):
        return sum(1 for s in starts if s <= x)

    out, n, start, prev_end, index = [], len(text), 0, 0, 0
    while start < n:
        end = min(start + size, n)
        if start + size < n:
            j = text.rfind("\n", start, end)
            if j > start and j + 1 > prev_end:
                end = j + 1
        out.append((text[start:end], line(start), line(end - 1), start, end, max(prev_end - start, 0), index))
        if end == n:
            break
        prev_end, index = end, index + 1
        start = max(end - overlap, start + 1)
    return out


def as_tuples(infos):
    return [(c.text, c.start_line, c.end_line, c.start_offset, c.end_offset, c.overlap_prev, c.chunk_index)
            for c in infos]


# Characters where Python's str predicates match the Unicode properties used,
# weighted so that sentence ends, paragraph breaks and lines are common.
ALPHABET = list("aAbZ9 .!?\n\t\"") + ["\n\n", ". ", ".  ", "Dr.", "e.g.", "\u00e9", "\u00c9", "\u65e5", "\u3000",
                                       "\u00a0", "\U0001f600", "\r\n"]
texts = st.lists(st.sampled_from(ALPHABET), max_size=80).map("".join)
sizes = st.integers(1, 30).flatmap(lambda s: st.tuples(st.just(s), st.integers(0, s - 1)))


@settings(max_examples=400, deadline=None)
@given(texts, sizes)
def test_chunkers_agree_with_reference(text, size_overlap):
    size, overlap = size_overlap
    assert pn.chunk_by_chars(text, size, overlap) == ref_chars(text, size, overlap)
    assert pn.chunk_by_sentences(text, size, overlap) == ref_sentences(text, size, overlap)
    assert pn.chunk_by_paragraphs(text, size, overlap) == ref_paragraphs(text, size, overlap)
    assert as_tuples(pn.chunk_with_overlap(text, size, overlap)) == ref_with_overlap(text, size, overlap)


# ---- argument checks ----

@pytest.mark.parametrize("fn", CHUNKERS, ids=CHUNKER_IDS)
@pytest.mark.parametrize("text", ["", "some text"], ids=["empty", "text"])
@pytest.mark.parametrize("size, overlap, message", [
    (0, 0, "chunk_size must be positive"),
    (0, 5, "chunk_size must be positive"),
    (10, 10, "overlap must be less than chunk_size"),
    (10, 11, "overlap must be less than chunk_size"),
], ids=["zero", "zero-before-overlap", "equal", "larger"])
def test_sizes_are_checked_before_the_text(fn, text, size, overlap, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        fn(text, size, overlap)


@pytest.mark.parametrize("fn", CHUNKERS, ids=CHUNKER_IDS)
def test_empty_text_and_extreme_sizes(fn):
    assert fn("") == []
    assert fn("", 1, 0) == []
    # The largest sizes must not wrap around when added to an offset.
    huge = 2**64 - 1
    whole = fn(" ab\ncd. Ef", huge, huge - 1)
    assert len(whole) == 1
    with pytest.raises(OverflowError):
        fn("x", -1)
    with pytest.raises(TypeError):
        fn("x", 10.0)


# ---- chunk_by_chars ----

def test_chunk_by_chars_windows_of_the_defaults():
    text = "".join(chr(0x41 + i % 26) for i in range(3000))
    assert pn.chunk_by_chars(text) == [text[0:1344], text[1216:2560], text[2432:3000]]


def test_chunk_by_chars_counts_characters_not_bytes():
    ascii_text = "abc" * 667
    wide = "\u65e5\u672c\u8a9e" * 667  # three bytes each in UTF-8
    windows = pn.chunk_by_chars(wide, 100, 10)
    assert [len(w) for w in windows] == [len(w) for w in pn.chunk_by_chars(ascii_text, 100, 10)]
    assert windows[1] == wide[90:190]


@pytest.mark.parametrize("text, size, overlap, expected", [
    ("  ab  \u3000\u3000\u3000\u3000cd  ", 6, 0, ["ab", "cd"]),
    ("ab" + " " * 10 + "cd", 4, 1, ["ab", "c", "cd"]),
    ("\u00a0x\u2003", 10, 0, ["x"]),
    ("x\x1cy", 2, 0, ["x\x1c", "y"]),  # U+001C is not White_Space
], ids=["trimmed", "blank-window-dropped", "unicode-space", "not-white-space"])
def test_chunk_by_chars_trims_and_drops_blank_windows(text, size, overlap, expected):
    assert pn.chunk_by_chars(text, size, overlap) == expected


# ---- chunk_by_sentences ----

# Each case is split into single sentences (chunk_size 1, no overlap).
SENTENCE_CASES = [
    ("abbreviation", "Ask Dr. Smith now. Go.", ["Ask Dr. Smith now.", "Go."]),
    ("abbreviation-e.g.", "Take e.g. Apples. Go.", ["Take e.g. Apples.", "Go."]),
    ("abbreviation-inside-word", "MegaCorp. Works. Yes", ["MegaCorp. Works.", "Yes"]),
    ("abbreviation-case-sensitive", "Ask DR. Smith.", ["Ask DR.", "Smith."]),
    ("lowercase-next", "It is 3 p.m. today. Go.", ["It is 3 p.m. today.", "Go."]),
    ("uppercase-next", "One. Two", ["One.", "Two"]),
    ("digit-next", "One. 2 two", ["One.", "2 two"]),
    ("quote-next", 'One. "Two"', ["One.", '"Two"']),
    ("newline-uppercase", "One.\nTwo", ["One.", "Two"]),
    ("newline-lowercase", "One.\ntwo", ["One.\ntwo"]),
    ("last-character", "One two.", ["One two."]),
    ("three-spaces-lowercase", "One.   two", ["One.", "two"]),
    ("two-spaces-lowercase", "One.  two", ["One.  two"]),
    ("tab", "One.\tTwo. Three", ["One.\tTwo.", "Three"]),
    ("no-space", "One.Two. Three", ["One.Two.", "Three"]),
    ("exclamation-question", "Yes! No? Maybe", ["Yes!", "No?", "Maybe"]),
    ("non-ascii-uppercase", "Un. \u00c9t\u00e9", ["Un.", "\u00c9t\u00e9"]),
    ("non-ascii-lowercase", "Un. \u00e9t\u00e9", ["Un. \u00e9t\u00e9"]),
    ("ideograph-is-not-uppercase", "Un. \u65e5", ["Un. \u65e5"]),
    # Alphabetic and Uppercase are properties, not letter categories.
    ("titlecase-is-not-uppercase", "Un. \u01c5x", ["Un. \u01c5x"]),
    ("circled-uppercase", "Un. \u24b6 x", ["Un.", "\u24b6 x"]),
    ("circled-lowercase", "Un. \u24d0 x", ["Un. \u24d0 x"]),
    ("roman-numeral-lowercase", "Un. \u2170 x", ["Un. \u2170 x"]),
    ("roman-numeral-uppercase", "Un. \u2160 x", ["Un.", "\u2160 x"]),
    ("unicode-space-skipped", "Un. \u3000x", ["Un. \u3000x"]),
    ("no-may-entry", "In May. Then", ["In May.", "Then"]),
]


@pytest.mark.parametrize("text, expected", [c[1:] for c in SENTENCE_CASES], ids=[c[0] for c in SENTENCE_CASES])
def test_sentence_ends(text, expected):
    assert pn.chunk_by_sentences(text, 1, 0) == expected


def test_sentences_are_packed_and_never_split():
    text = "Aa aa. Bb bb. Cc cc. Dd dd."
    assert pn.chunk_by_sentences(text, 15, 0) == ["Aa aa. Bb bb.", "Cc cc. Dd dd."]
    # The length from the chunk's start to the next sentence's end must stay below the size.
    assert pn.chunk_by_sentences(text, 14, 0) == ["Aa aa. Bb bb.", "Cc cc.", "Dd dd."]
    long_sentence = "X" + "x" * 4999 + "."
    assert pn.chunk_by_sentences(long_sentence) == [long_sentence]
    # The overlap reaches back to the text's start, so the short sentence repeats.
    assert pn.chunk_by_sentences("Short. " + long_sentence) == ["Short.", "Short. " + long_sentence]


def test_sentence_overlap_restarts_at_a_boundary_or_inside_a_sentence():
    text = "Aa. Bb. Cc. Dd."
    # A boundary (after "Bb.") lies within the overlap: the next chunk starts there.
    assert pn.chunk_by_sentences(text, 8, 5) == ["Aa. Bb.", "Bb. Cc.", "Cc. Dd."]
    # No boundary within it: the next chunk starts inside the sentence.
    assert pn.chunk_by_sentences("Aaaaaa. Bbbbbb.", 8, 3) == ["Aaaaaa.", "aa. Bbbbbb."]


# ---- chunk_by_paragraphs ----

def test_paragraphs_are_joined_up_to_the_size():
    text = "aaaa\n\nbbbb\n\ncccc\n\ndddd"
    # "aaaa\n\nbbbb" is exactly 10 characters: allowed.
    assert pn.chunk_by_paragraphs(text, 10, 0) == ["aaaa\n\nbbbb", "cccc\n\ndddd"]
    assert pn.chunk_by_paragraphs(text, 9, 0) == ["aaaa", "bbbb", "cccc", "dddd"]
    assert pn.chunk_by_paragraphs(text, 10, 3) == ["aaaa\n\nbbbb", "bbb\n\ncccc", "ccc\n\ndddd"]


@pytest.mark.parametrize("text, expected", [
    ("a\r\n\r\nb", ["a\r\n\r\nb"]),
    ("a\n\n\nb", ["a\n\nb"]),
    ("  a  \n\n \t \n\n  b", ["a\n\nb"]),
    ("\n\n\n\n", []),
    ("x" * 50, ["x" * 50]),
], ids=["crlf-does-not-split", "three-newlines", "blank-pieces", "only-separators", "long-paragraph"])
def test_paragraph_splitting(text, expected):
    assert pn.chunk_by_paragraphs(text, 20, 0) == expected


def test_paragraph_overlap_is_a_character_tail():
    # The carried tail counts characters, not bytes.
    text = "\u00e9\u00e9\u00e9\u00e9\n\n\u65e5\u65e5\u65e5\u65e5"
    assert pn.chunk_by_paragraphs(text, 6, 2) == ["\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\n\n\u65e5\u65e5\u65e5\u65e5"]


# ---- chunk_with_overlap and ChunkInfoNative ----

def test_window_cut_at_the_last_newline():
    text = "a" * 1000 + "\n" + "b" * 999
    first, second = pn.chunk_with_overlap(text)
    assert (first.start_offset, first.end_offset, first.text) == (0, 1001, text[:1001])
    assert (first.start_line, first.end_line, first.overlap_prev, first.chunk_index) == (1, 1, 0, 0)
    assert (second.start_offset, second.end_offset, second.overlap_prev, second.chunk_index) == (873, 2000, 128, 1)
    assert (second.start_line, second.end_line) == (1, 2)


def test_without_newlines_it_is_char_windows_untrimmed():
    text = "  ab cd ef gh  "
    chunks = pn.chunk_with_overlap(text, 6, 2)
    assert [c.text for c in chunks] == [text[0:6], text[4:10], text[8:14], text[12:15]]
    assert [(c.start_offset, c.end_offset, c.overlap_prev) for c in chunks] == [
        (0, 6, 0), (4, 10, 2), (8, 14, 2), (12, 15, 2)]


@pytest.mark.parametrize("text, size, overlap, expected", [
    ("one line", 100, 0, [("one line", 1, 1, 0, 8, 0, 0)]),
    ("a\nb\n", 100, 0, [("a\nb\n", 1, 2, 0, 4, 0, 0)]),
    ("\nabc", 3, 0, [("\nab", 1, 2, 0, 3, 0, 0), ("c", 2, 2, 3, 4, 0, 1)]),
    ("ab\ncdefgh", 5, 4, [("ab\n", 1, 1, 0, 3, 0, 0), ("b\ncde", 1, 2, 1, 6, 2, 1), ("\ncdef", 1, 2, 2, 7, 4, 2),
                          ("cdefg", 2, 2, 3, 8, 4, 3), ("defgh", 2, 2, 4, 9, 4, 4)]),
    ("\u00e9\n\u00e9\n\u00e9", 3, 1, [("\u00e9\n", 1, 1, 0, 2, 0, 0), ("\n\u00e9\n", 1, 2, 1, 4, 1, 1),
                                    ("\n\u00e9", 2, 3, 3, 5, 1, 2)]),
], ids=["single-line", "final-newline", "newline-first-not-cut", "progress-past-overlap", "character-offsets"])
def test_line_aligned_windows(text, size, overlap, expected):
    assert as_tuples(pn.chunk_with_overlap(text, size, overlap)) == expected


def test_a_cut_never_ends_at_or_before_the_previous_end():
    # The next window's last newline is the one the previous chunk ended at:
    # cutting there again would return "aaa\n", "aa\n", "a\n", each inside
    # the first chunk. The window stays whole instead.
    text = "aaaaaa\n" + "b" * 12
    chunks = pn.chunk_with_overlap(text, 8, 4)
    assert [(c.start_offset, c.end_offset, c.overlap_prev) for c in chunks] == [
        (0, 7, 0), (3, 11, 4), (7, 15, 4), (11, 19, 4)]
    # Long lines in a longer text: about one chunk per window, not one per character.
    long_lines = ("x" * 2000 + "\n") * 50
    chunks = pn.chunk_with_overlap(long_lines)
    assert all(a.end_offset < b.end_offset for a, b in zip(chunks, chunks[1:]))
    assert len(chunks) < 2 * len(long_lines) // (1344 - 128)


def test_chunk_info_native_record():
    c = pn.ChunkInfoNative("t", 1, 2, 3, 4, 5, 6)
    assert (c.text, c.start_line, c.end_line, c.start_offset, c.end_offset, c.overlap_prev, c.chunk_index) == (
        "t", 1, 2, 3, 4, 5, 6)
    # Stored as given, without checks.
    k = pn.ChunkInfoNative(text="", start_line=9, end_line=0, start_offset=7, end_offset=1, overlap_prev=0,
                           chunk_index=2**64 - 1)
    assert (k.end_line, k.end_offset, k.chunk_index) == (0, 1, 2**64 - 1)
    with pytest.raises(AttributeError):
        c.text = "x"
    with pytest.raises(OverflowError):
        pn.ChunkInfoNative("t", -1, 0, 0, 0, 0, 0)
    with pytest.raises(TypeError):
        pn.ChunkInfoNative("t", 1, 2, 3, 4, 5)


# ---- large inputs: every chunker returns, in linear time, and covers the text ----

@pytest.mark.parametrize("text", ADVERSARIAL.values(), ids=ADVERSARIAL.keys())
def test_adversarial_inputs(text):
    chunks = pn.chunk_with_overlap(text)
    assert chunks[-1].end_offset == len(text)
    assert all(c.text == text[c.start_offset:c.end_offset] for c in chunks[:50])
    assert all(b.start_offset < a.end_offset <= b.end_offset for a, b in zip(chunks, chunks[1:]))
    assert "".join(pn.chunk_by_chars(text, 1000, 0)) == "".join(text[i:i + 1000].strip(WS)
                                                                for i in range(0, len(text), 1000))
    for piece in pn.chunk_by_sentences(text) + pn.chunk_by_paragraphs(text):
        assert piece and piece == piece.strip(WS)


def test_results_do_not_leak():
    text = "Aa bb. Cc dd!\n\nEe ff? " * 50 + "\n" + "\u65e5" * 100

    def run():
        for _ in range(50):
            pn.chunk_by_chars(text, 50, 5)
            pn.chunk_by_sentences(text, 50, 5)
            pn.chunk_by_paragraphs(text, 50, 5)
            pn.chunk_with_overlap(text, 50, 5)
            pn.find_line_boundaries(text)
            pn.count_tokens_approx(text)
            pn.detect_doc_type("README.M\u00c4")

    assert_no_growth(run, iterations=1, warmup=1, slack=100)
