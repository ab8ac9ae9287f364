"""Writes examples/data/tour_vocab.tiktoken, the tour's BPE vocabulary.

A byte-level BPE learned from the sample texts in examples/data/ and the
project's design notes (so the tour needs no download): the 256 single bytes as ranks 0-255, then the most
frequent adjacent pair merged, again and again, each merge taking the next
rank. Ties go to the larger pair of byte strings, so the file is the same on
every run. The format is the usual one for BPE ranks files (base64 of the
token, a space, the rank), so a real vocabulary loads the same way.
"""

import base64
import json
import pathlib
import re

DATA = pathlib.Path(__file__).resolve().parent / "data"
DOCS = DATA.parents[1] / "docs"
MERGES = 3000
# GPT-2's pre-tokenization with ASCII classes: merges never cross these pieces.
PIECES = re.compile(r"'s|'t|'re|'ve|'m|'ll|'d| ?[A-Za-z]+| ?[0-9]+| ?[^\sA-Za-z0-9]+|\s+(?!\S)|\s+")


def sample_texts() -> list[str]:
    texts = [m["content"] for m in json.loads((DATA / "conversation.json").read_text(encoding="utf-8"))]
    docs = json.loads((DATA / "similarity_documents.json").read_text(encoding="utf-8"))["documents"]
    texts += [f"{d['title']}. {d['text']}" for d in docs]
    for name in ("extractor_reply.md", "literal_reply.txt", "json_repair_reply.txt", "sanitizer_reply.txt"):
        texts.append((DATA / name).read_text(encoding="utf-8"))
    for name in ("design.md", "vectors.md"):
        texts.append((DOCS / name).read_text(encoding="utf-8"))
    return texts


def learn(texts: list[str], merges: int) -> dict[bytes, int]:
    counts: dict[tuple[bytes, ...], int] = {}
    for text in texts:
        for piece in PIECES.findall(text):
            word = tuple(bytes([b]) for b in piece.encode())
            counts[word] = counts.get(word, 0) + 1
    ranks = {bytes([b]): b for b in range(256)}
    for _ in range(merges):
        pairs: dict[tuple[bytes, bytes], int] = {}
        for word, n in counts.items():
            for pair in zip(word, word[1:]):
                pairs[pair] = pairs.get(pair, 0) + n
        if not pairs:
            break
        best = max(pairs, key=lambda p: (pairs[p], p))
        if pairs[best] < 2:
            break
        ranks[best[0] + best[1]] = len(ranks)
        merged: dict[tuple[bytes, ...], int] = {}
        for word, n in counts.items():
            out, i = [], 0
            while i < len(word):
                if i + 1 < len(word) and (word[i], word[i + 1]) == best:
                    out.append(word[i] + word[i + 1])
                    i += 2
                else:
                    out.append(word[i])
                    i += 1
            merged[tuple(out)] = merged.get(tuple(out), 0) + n
        counts = merged
    return ranks


def main() -> None:
    ranks = learn(sample_texts(), MERGES)
    lines = [f"{base64.b64encode(token).decode()} {rank}" for token, rank in ranks.items()]
    (DATA / "tour_vocab.tiktoken").write_text("\n".join(lines) + "\n", encoding="ascii")
    print(f"wrote {len(ranks)} ranks")


if __name__ == "__main__":
    main()
