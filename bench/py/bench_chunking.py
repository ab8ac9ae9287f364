"""Chunkers and line utilities against idiomatic plain-Python versions of the
same rules (str slicing, split, rfind, bisect and re), on the same text.

Builds --mb megabytes of English prose with line and paragraph breaks (and,
with --cjk, mixed CJK text, where characters and bytes differ), checks that
every pair gives the same answer, then times both.

    PYTHONPATH=build/dev/src/py python bench/py/bench_chunking.py [--mb 4] [--repeat 5] [--cjk]

Writes bench/results/bench_chunking.json (the chunkers and the line utilities).
"""

import argparse
import bisect
import os
import random
import re
import sys

import pelrin_native as pn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Results, cjk_mixed, english_prose, header, interleaved  # noqa: E402

WS = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"
SIZE, OVERLAP = 1344, 128


def py_chars(text, size=SIZE, overlap=OVERLAP):
    out, n, start = [], len(text), 0
    while n:
        piece = text[start:start + size].strip(WS)
        if piece:
            out.append(piece)
        if start + size >= n:
            return out
        start += size - overlap
    return out


ABBREVIATIONS = tuple(("Mr. Mrs. Ms. Dr. Prof. Sr. Jr. vs. etc. i.e. e.g. cf. viz. Inc. Corp. Ltd. Co. No. Vol. "
                       "Jan. Feb. Mar. Apr. Jun. Jul. Aug. Sep. Oct. Nov. Dec.").split())
TERMINATOR = re.compile(r"[.!?]")


def py_sentence_ends(text):
    ends, n = [], len(text)
    for m in TERMINATOR.finditer(text):
        i = m.start()
        if text[i] == "." and text.endswith(ABBREVIATIONS, max(0, i - 10), i + 1):
            continue
        if i + 1 == n:
            ends.append(n)
            continue
        if text[i + 1] not in " \n":
            continue
        for d in text[i + 2:i + 4]:
            if d not in WS:
                if not d.isalpha() or d.isupper():
                    ends.append(i + 1)
                break
        else:
            ends.append(i + 1)
    return ends


def py_sentences(text, size=SIZE, overlap=OVERLAP):
    bounds = [0] + py_sentence_ends(text)
    if bounds[-1] != len(text):
        bounds.append(len(text))
    out, start, end = [], 0, 0
    for b in bounds[1:]:
        if end <= start or b - start < size:
            end = b
            continue
        piece = text[start:end].strip(WS)
        if piece:
            out.append(piece)
        if overlap == 0:
            start = end
        else:
            target = max(end - overlap, 0)
            k = bisect.bisect_left(bounds, target)
            start = bounds[k] if k < len(bounds) and bounds[k] < end else target
        end = b
    if end > start:
        piece = text[start:end].strip(WS)
        if piece:
            out.append(piece)
    return out


def py_paragraphs(text, size=SIZE, overlap=OVERLAP):
    out, current = [], ""
    for piece in text.split("\n\n"):
        p = piece.strip(WS)
        if not p:
            continue
        if current and len(current) + len(p) + 2 > size:
            out.append(current.strip(WS))
            current = current[-overlap:] if overlap else ""
        current = current + "\n\n" + p if current else p
    if current:
        out.append(current.strip(WS))
    return out


def py_line_starts(text):
    starts = [0] if text else []
    i = text.find("\n")
    while i != -1 and i + 1 < len(text):
        starts.append(i + 1)
        i = text.find("\n", i + 1)
    return starts


def py_with_overlap(text, size=SIZE, overlap=OVERLAP):
    starts = py_line_starts(text)
    out, n, start, prev_end, index = [], len(text), 0, 0, 0
    while start < n:
        end = min(start + size, n)
        if start + size < n:
            j = text.rfind("\n", start, end)
            if j > start and j + 1 > prev_end:
                end = j + 1
        out.append((text[start:end], bisect.bisect_right(starts, start), bisect.bisect_right(starts, end - 1),
                    start, end, max(prev_end - start, 0), index))
        if end == n:
            break
        prev_end, index = end, index + 1
        start = max(end - overlap, start + 1)
    return out


TOKEN = re.compile(r"[^\W_]+|[!-/:-@\[-`{-~]")


def py_tokens(text):
    return sum(1 for _ in TOKEN.finditer(text))


def as_tuples(infos):
    return [(c.text, c.start_line, c.end_line, c.start_offset, c.end_offset, c.overlap_prev, c.chunk_index)
            for c in infos]


def build_text(mb, cjk):
    rng = random.Random(3)
    prose = cjk_mixed(mb << 19) if cjk else english_prose(mb << 20)
    # Sentence-sized pieces joined by spaces, line breaks and paragraph breaks.
    pieces = re.split(r"(?<=[.!?。]) ", prose)
    return "".join(p + rng.choice([" ", " ", " ", "\n", "\n\n"]) for p in pieces)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--cjk", action="store_true", help="mixed CJK text instead of English prose")
    args = parser.parse_args()
    text = build_text(args.mb, args.cjk)
    offset = len(text) * 3 // 4

    rows = [
        ("chunk_by_chars", lambda: pn.chunk_by_chars(text), lambda: py_chars(text)),
        ("chunk_by_sentences", lambda: pn.chunk_by_sentences(text), lambda: py_sentences(text)),
        ("chunk_by_paragraphs", lambda: pn.chunk_by_paragraphs(text), lambda: py_paragraphs(text)),
        ("chunk_with_overlap", lambda: as_tuples(pn.chunk_with_overlap(text)), lambda: py_with_overlap(text)),
        ("count_lines", lambda: pn.count_lines(text), lambda: text.count("\n") + 1),
        ("count_tokens_approx", lambda: pn.count_tokens_approx(text), lambda: py_tokens(text)),
        ("find_line_boundaries", lambda: pn.find_line_boundaries(text), lambda: py_line_starts(text)),
        ("line_at_offset", lambda: pn.line_at_offset(text, offset), lambda: text.count("\n", 0, offset) + 1),
    ]
    for name, ours, peer in rows:
        assert ours() == peer(), f"{name}: results differ from the Python version"

    kind = "mixed CJK" if args.cjk else "English prose"
    header(f"chunking vs plain Python, {len(text.encode()) / (1 << 20):.1f} MB of {kind}, "
           f"{len(text)} characters")
    print(f"{'function':<22} {'ours ms':>9} {'Python ms':>10} {'ratio':>7}")
    results = Results("bench_chunking")
    mb = len(text.encode()) / (1 << 20)
    for name, ours, peer in rows:
        # chunk_with_overlap is timed as called: its records, not tuples.
        mine = (lambda: pn.chunk_with_overlap(text)) if name == "chunk_with_overlap" else ours
        a, b = interleaved([mine, peer], repeat=args.repeat)
        print(f"{name:<22} {a * 1000:>9.2f} {b * 1000:>10.2f} {b / a:>6.1f}x")
        capability = "chunking" if name.startswith("chunk_") else "line utilities"
        results.add(capability, f"{name}, {mb:.1f} MB {kind}", ours=a, peers={"plain Python": b})
    print(results.write())


if __name__ == "__main__":
    main()
