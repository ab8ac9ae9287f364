"""Context fitter: the three strategies, truncation and message scoring, each
checked against a slow plain-Python model of its rules and on named cases."""

import math
import random
import re
import struct

import pytest
from hypothesis import given, settings, strategies as st

import pelrin_native as pn
from leaks import assert_no_growth  # noqa: E402

U64_MAX = 2**64 - 1


def slot(index, tokens, priority=0, role="assistant", recency=0.0):
    return pn.MessageSlot(index, tokens, priority, role, recency)


def fit(messages, budget, strategy="smart", preserve_system=True):
    r = pn.fit_context(messages, budget, strategy, preserve_system)
    return r.kept_indices, r.total_tokens, r.dropped_count, r.freed_tokens


# ---- plain-Python models ----


def score(m):
    return m.recency * 0.6 + (m.priority / 100) * 0.4


def greedy(candidates, remaining):
    used, kept = 0, []
    for m in candidates:
        if used + m.token_count <= remaining:
            used += m.token_count
            kept.append(m.index)
    return kept


def model_fit(messages, budget, strategy, preserve_system):
    total = sum(m.token_count for m in messages)
    if total <= budget:
        return [m.index for m in messages], total, 0, 0
    if strategy in ("fifo", "priority"):
        system = [m for m in messages if preserve_system and m.role == "system"]
        rest = [m for m in messages if not (preserve_system and m.role == "system")]
        remaining = max(0, budget - sum(m.token_count for m in system))
        order = rest[::-1] if strategy == "fifo" else sorted(rest, key=lambda m: -score(m))
        kept = [m.index for m in system] + greedy(order, remaining)
    else:
        must = {m.index for m in messages if m.role == "system"}
        users = [m for m in messages if m.role == "user"]
        if users:
            must.add(users[0].index)
        must.update(m.index for m in messages[-2:])
        must_tokens = sum(m.token_count for m in messages if m.index in must)
        kept = list(must)
        if must_tokens < budget:
            rest = sorted((m for m in messages if m.index not in must), key=lambda m: -score(m))
            kept += greedy(rest, budget - must_tokens)
    by_index = {}
    for m in messages:
        by_index.setdefault(m.index, m.token_count)  # the first message carrying the index
    kept_tokens = sum(by_index[i] for i in kept)
    return sorted(kept), kept_tokens, len(messages) - len(kept), total - kept_tokens


WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"
WORD = re.compile(f"[^{re.escape(WHITE_SPACE)}]+")


def estimate(text):
    return len(WORD.findall(text)) * 13 // 10


def model_truncate(content, max_tokens, p):
    if estimate(content) <= max_tokens:
        return content
    lines = content.split("\n")
    if lines[-1] == "":
        lines.pop()
    lines = [line[:-1] if line.endswith("\r") else line for line in lines]
    if len(lines) > 2 * p + 1:
        while True:
            marker = f"\n[...truncated {len(lines) - 2 * p} lines...]\n"
            text = "\n".join(lines[:p]) + marker + "\n".join(lines[len(lines) - p:])
            if p < 2 or estimate(text) <= max_tokens:
                return text
            p -= 1
    return " ".join(WORD.findall(content)[: max_tokens * 10 // 13]) + "\n[...truncated...]"


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def model_scores(priorities, timestamps):
    n = min(len(priorities), len(timestamps))
    ts = timestamps[:n]
    # NaN timestamps and ages are skipped (Python's max would keep a leading NaN).
    max_ts = max((t for t in ts if not math.isnan(t)), default=-math.inf)
    max_age = max((a for a in (max_ts - t for t in ts) if not math.isnan(a)), default=0.0)
    max_age = max(max_age, 0.0)
    divisor = f32(max(max_age, 1e-9))
    scored = []
    for i in range(n):
        recency = f32(1.0 - f32(f32(max_ts - ts[i]) / divisor))
        part = f32(f32(priorities[i] / 100) * f32(0.4))
        scored.append((i, f32(f32(recency * f32(0.6)) + part)))
    # Stable, highest first; NaN scores (no order at all) last, in input order.
    return sorted((s for s in scored if not math.isnan(s[1])), key=lambda s: -s[1]) + [
        s for s in scored if math.isnan(s[1])]


def assert_same_scores(got, want):
    assert [i for i, _ in got] == [i for i, _ in want]
    assert all(a == b or (math.isnan(a) and math.isnan(b)) for (_, a), (_, b) in zip(got, want))


# ---- fit_context ----

roles = st.sampled_from(["system", "user", "assistant", "tool", "System", "user "])
recencies = st.one_of(st.sampled_from([0.0, 0.5, 1.0]), st.floats(0, 1, width=32))


@st.composite
def conversations(draw):
    n = draw(st.integers(0, 12))
    indices = draw(st.permutations(range(100, 100 + n)))
    return [
        slot(i, draw(st.integers(0, 60)), draw(st.integers(0, 255)), draw(roles), draw(recencies))
        for i in indices
    ]


@settings(max_examples=400, deadline=None)
@given(conversations(), st.integers(0, 400), st.sampled_from(["fifo", "priority", "smart"]), st.booleans())
def test_fit_matches_model(messages, budget, strategy, preserve_system):
    assert fit(messages, budget, strategy, preserve_system) == model_fit(messages, budget, strategy, preserve_system)


@pytest.mark.parametrize("n", [255, 256, 3000])
def test_long_conversations_match_model(n):
    # Long candidate lists take another sorting path; ties are frequent here.
    rng = random.Random(n)
    messages = [slot(i, rng.randrange(1, 50), rng.choice([0, 10, 255]), rng.choice(["system", "user", "a"]),
                     rng.choice([0.0, 0.25, 1.0, rng.random()])) for i in rng.sample(range(10 * n), n)]
    budget = sum(m.token_count for m in messages) // 3
    for strategy in ["fifo", "priority", "smart"]:
        for preserve in [True, False]:
            assert fit(messages, budget, strategy, preserve) == model_fit(messages, budget, strategy, preserve)


SYS = "system"
CASES = {
    # name: (messages as (index, tokens, priority, role, recency), budget, strategy, preserve, kept)
    "exact-fit-keeps-list-order": ([(3, 4, 0, "user", 0), (1, 6, 0, SYS, 0)], 10, "fifo", True, [3, 1]),
    "fifo-skips-big-keeps-older-small": ([(0, 5, 0, "a", 0), (1, 50, 0, "a", 0), (2, 5, 0, "a", 0)], 12, "fifo", True, [0, 2]),
    "fifo-system-over-budget-only-zero-join": (
        [(0, 100, 0, SYS, 0), (1, 1, 0, "a", 0), (2, 0, 0, "a", 0)], 10, "fifo", True, [0, 2]),
    "fifo-system-as-ordinary": ([(0, 100, 0, SYS, 0), (1, 1, 0, "a", 0), (2, 5, 0, "a", 0)], 10, "fifo", False, [1, 2]),
    "priority-tie-keeps-earlier": ([(0, 5, 50, "a", 0.5), (1, 5, 50, "a", 0.5)], 7, "priority", True, [0]),
    "priority-higher-score-first": ([(0, 5, 200, "a", 0.0), (1, 5, 0, "a", 1.0)], 7, "priority", True, [0]),
    "smart-ignores-preserve-flag": (
        [(0, 5, 0, SYS, 0), (1, 5, 0, "user", 0), (2, 5, 255, "a", 1), (3, 5, 0, "a", 0), (4, 5, 0, "a", 0)],
        1, "smart", False, [0, 1, 3, 4]),
    "smart-must-exactly-fills-no-zero-token-extra": (
        [(0, 5, 0, "user", 0), (1, 0, 255, "a", 1), (2, 3, 0, "a", 0), (3, 5, 0, "a", 0), (4, 5, 0, "a", 0)],
        15, "smart", True, [0, 3, 4]),
    "smart-fills-by-score": (
        [(0, 1, 0, "user", 0), (1, 3, 0, "a", 0.1), (2, 3, 0, "a", 0.9), (3, 1, 0, "a", 0), (4, 1, 0, "a", 0)],
        6, "smart", True, [0, 2, 3, 4]),
    "single-big-fifo-drops": ([(7, 20, 0, "user", 0)], 10, "fifo", True, []),
    "single-big-priority-system-kept": ([(7, 20, 0, SYS, 0)], 10, "priority", True, [7]),
    "single-big-smart-kept": ([(7, 20, 0, "assistant", 0)], 10, "smart", False, [7]),
    "out-of-order-indices-sorted": ([(9, 1, 0, "a", 0), (2, 9, 0, "a", 0), (5, 1, 0, "a", 0)], 2, "fifo", True, [5, 9]),
}


@pytest.mark.parametrize("messages, budget, strategy, preserve, kept", CASES.values(), ids=CASES.keys())
def test_fit_cases(messages, budget, strategy, preserve, kept):
    slots = [slot(*m) for m in messages]
    got = fit(slots, budget, strategy, preserve)
    assert got[0] == kept
    total = sum(m[1] for m in messages)
    kept_tokens = sum(m[1] for m in messages if m[0] in kept)
    assert got[1:] == (kept_tokens, len(messages) - len(kept), total - kept_tokens if total > budget else 0)


def test_empty_and_strategy_names():
    assert fit([], 0, "fifo") == ([], 0, 0, 0)
    for name in ["FIFO", "Smart", "", "smart ", "lifo", "fifo\0x"]:
        with pytest.raises(ValueError) as e:
            pn.fit_context([], 10, name)
        assert str(e.value) == f"unknown fit strategy '{name}' (expected 'fifo', 'priority', or 'smart')"
    # The strategy is checked first even when everything would fit.
    with pytest.raises(ValueError):
        pn.fit_context([slot(0, 1)], 10, "Priority")


def test_huge_counts_do_not_wrap():
    big = 2**63
    messages = [slot(0, big, role="user"), slot(1, big), slot(2, big)]
    # The sum exceeds 2^64 - 1, so not everything fits even under the largest budget.
    kept, total, dropped, freed = fit(messages, U64_MAX, "fifo")
    assert (kept, total, dropped, freed) == ([2], big, 2, U64_MAX)
    # Forced messages over the budget: totals saturate instead of wrapping.
    assert fit(messages, 5, "smart") == ([0, 1, 2], U64_MAX, 0, 0)
    # A count that would overflow the running sum must not appear to fit.
    assert fit([slot(0, U64_MAX), slot(1, 1)], U64_MAX - 1, "fifo")[0] == [1]


def test_repeated_indices_keep_totals_consistent():
    messages = [slot(4, 10), slot(4, 1), slot(4, 1), slot(5, 30)]
    for strategy in ["fifo", "priority", "smart"]:
        kept, total, dropped, freed = fit(messages, 3, strategy)
        assert len(kept) + dropped == 4
        assert total + freed == 42 and total <= 42


@pytest.mark.parametrize("strategy", ["priority", "smart"])
def test_nan_recency_orders_every_candidate_once(strategy):
    rng = random.Random(7)
    messages = [slot(i, 1, rng.randrange(256), "a", rng.choice([math.nan, 0.5, 1.0])) for i in range(300)]
    finite = [m for m in messages[:-2] if not math.isnan(m.recency)]
    for budget in [len(finite), 299]:
        kept, total, dropped, _ = fit(messages, budget, strategy)
        assert len(kept) == len(set(kept)) == total == budget and dropped == 300 - budget
    # NaN scores come after every finite one.
    kept = set(fit(messages, len(finite) + 2, strategy)[0])
    assert all(m.index in kept for m in finite)


def test_messages_argument_conversion():
    with pytest.raises(TypeError) as e:
        pn.fit_context([slot(0, 1), (0, 1, 0, "user", 0.0)], 5)
    assert "'tuple' object is not an instance of 'MessageSlot'" in str(e.value)
    assert e.value.__notes__ == ["while processing 'messages'", "at index 1"]
    with pytest.raises(TypeError):
        pn.fit_context("abc", 5)
    with pytest.raises(OverflowError) as e:
        pn.fit_context([], -1)
    assert e.value.__notes__ == ["while processing 'budget'"]
    with pytest.raises(TypeError) as e:
        pn.fit_context([], 1, "smart", 1)
    assert e.value.__notes__ == ["while processing 'preserve_system'"]
    # A tuple of slots is a sequence too.
    assert fit((slot(1, 1), slot(0, 1)), 2)[0] == [1, 0]


# ---- MessageSlot and FitResult ----


def test_message_slot_fields():
    m = pn.MessageSlot(index=3, token_count=2**64 - 1, priority=255, role="tool", recency=0.1)
    assert (m.role, m.index, m.token_count, m.priority) == ("tool", 3, U64_MAX, 255)
    assert m.recency == f32(0.1) != 0.1
    assert pn.MessageSlot(0, 0, 0, "", 1).recency == 1.0  # an int recency is accepted
    with pytest.raises(AttributeError):
        m.priority = 1
    assert type(m).__doc__.startswith("A single message slot")


PROPERTY_DOCS = {
    (pn.MessageSlot, "role"): 'Message role (e.g. "system", "user", "assistant")',
    (pn.MessageSlot, "index"): "Original index in the conversation",
    (pn.MessageSlot, "token_count"): "Number of tokens in this message",
    (pn.MessageSlot, "recency"): "Recency score (0.0 = oldest, 1.0 = newest)",
    (pn.MessageSlot, "priority"): "Priority level (0 = lowest, 255 = highest)",
    (pn.FitResult, "kept_indices"): "Indices of messages that were kept, in original order",
    (pn.FitResult, "total_tokens"): "Total token count of kept messages",
    (pn.FitResult, "dropped_count"): "Number of messages that were dropped",
    (pn.FitResult, "freed_tokens"): "Number of tokens freed by dropping messages",
}


def test_property_docstrings_and_order():
    for (cls, name), doc in PROPERTY_DOCS.items():
        assert getattr(cls, name).__doc__ == doc, name
    for cls in [pn.MessageSlot, pn.FitResult]:
        declared = [k for k in vars(cls) if (cls, k) in PROPERTY_DOCS]
        assert declared == [k for c, k in PROPERTY_DOCS if c is cls]


@pytest.mark.parametrize("args, error, name", [
    ((0, 0, 256, "u", 0.0), OverflowError, "priority"),
    ((0, 0, -1, "u", 0.0), OverflowError, "priority"),
    ((-1, 0, 0, "u", 0.0), OverflowError, "index"),
    ((0, 1.5, 0, "u", 0.0), TypeError, "token_count"),
    ((0, 0, 0, None, 0.0), TypeError, "role"),
    ((0, 0, 0, "u", "0.5"), TypeError, "recency"),
], ids=["priority-256", "priority-negative", "index-negative", "tokens-float", "role-none", "recency-str"])
def test_message_slot_refusals(args, error, name):
    with pytest.raises(error) as e:
        pn.MessageSlot(*args)
    assert e.value.__notes__ == [f"while processing '{name}'"]


def test_fit_result_is_a_fresh_read_only_record():
    r = pn.fit_context([slot(0, 5), slot(1, 5)], 5, "fifo")
    first = r.kept_indices
    first.append(99)
    assert r.kept_indices == [1]
    with pytest.raises(AttributeError):
        r.total_tokens = 0
    with pytest.raises(TypeError):
        pn.FitResult()


# ---- truncate_message ----

TWENTY = "\n".join(f"line {i} alpha beta" for i in range(20))
TRUNCATE = {
    "within-budget-unchanged": ("a b\r\nc\n", 5, 5, "a b\r\nc\n"),
    "empty": ("", 0, 5, ""),
    "keeps-five-each-end": (TWENTY, 60, 5, None),
    "shrinks-to-one": (TWENTY, 1, 5, "line 0 alpha beta\n[...truncated 18 lines...]\nline 19 alpha beta"),
    "three-lines-first-words": ("one two three four\nfive six seven eight\nnine ten eleven twelve", 13, 5,
                                "one two three four five six seven eight nine ten\n[...truncated...]"),
    "zero-budget-marker-only": ("a b c", 0, 5, "\n[...truncated...]"),
    "preserve-zero-marker-only": ("a\nb\nc\n", 0, 0, "\n[...truncated 3 lines...]\n"),
    "crlf-and-final-newline-dropped": ("a x\r\nb x\r\nc x\r\nd x\r\n", 2, 1, "a x\n[...truncated 2 lines...]\nd x"),
    "unicode-white-space-splits-words": ("a\u3000b\u00a0c\u2003d\x1ce", 3, 5, "a b\n[...truncated...]"),
    "huge-preserve-lines": ("a b\nc d\ne f", 1, 2**63, "\n[...truncated...]"),
}


@pytest.mark.parametrize("content, max_tokens, preserve, expected", TRUNCATE.values(), ids=TRUNCATE.keys())
def test_truncate_cases(content, max_tokens, preserve, expected):
    got = pn.truncate_message(content, max_tokens, preserve)
    assert got == model_truncate(content, max_tokens, preserve)
    if expected is not None:
        assert got == expected


def test_truncate_estimate_boundary():
    # words * 13 // 10 tokens: exactly at the estimate the text is unchanged, one below it is cut.
    for words in range(1, 40):
        content = " ".join(["w"] * words)
        assert pn.truncate_message(content, words * 13 // 10) == content
        assert pn.truncate_message(content, words * 13 // 10 - 1).endswith("\n[...truncated...]")


def test_truncate_keeps_five_lines_each_end_when_that_fits():
    got = pn.truncate_message(TWENTY, 60)
    lines = got.split("\n")
    assert lines[:5] == TWENTY.split("\n")[:5] and lines[-5:] == TWENTY.split("\n")[-5:]
    assert lines[5] == "[...truncated 10 lines...]"


text_pieces = st.sampled_from(["a", "bb", " ", "\n", "\r\n", "\r", "\t", "\u3000", "\x1c", "é", "\n\n"])


@settings(max_examples=400, deadline=None)
@given(st.lists(text_pieces, max_size=40).map("".join), st.integers(0, 20), st.integers(0, 8))
def test_truncate_matches_model(content, max_tokens, preserve):
    assert pn.truncate_message(content, max_tokens, preserve) == model_truncate(content, max_tokens, preserve)


def test_truncate_many_lines_is_linear():
    # Each shrinking pass must not rebuild the text: 10^5 passes over 2 * 10^5 lines.
    content = "w\n" * 200_000
    got = pn.truncate_message(content, 1, 99_999)
    assert got == "w\n[...truncated 199998 lines...]\nw"


# ---- batch_score_messages ----

SCORES = {
    "newer-and-higher-first": ([50, 100], [10.0, 20.0], [(1, 1.0), (0, 0.20000000298023224)]),
    "extra-priorities-ignored": ([1, 2, 3], [5.0], [(0, f32(f32(0.6) + f32(f32(0.01) * f32(0.4))))]),
    "empty": ([], [1.0, 2.0], []),
    "equal-timestamps-by-priority": (bytes([10, 200, 10]), [3.0, 3.0, 3.0], None),
    "ties-keep-input-order": ([7, 7, 7], [1, 1, 1], None),
    "nan-timestamp-last": ([0, 0, 0], [1.0, math.nan, 2.0], None),
    # A leading NaN must not become the newest timestamp or the largest age.
    "nan-first-skipped": ([50, 100, 0], [math.nan, 10.0, 20.0], None),
    "minus-infinity-makes-divisor-infinite": ([1, 2, 3], [-math.inf, 0.0, 5.0], None),
}


@pytest.mark.parametrize("priorities, timestamps, expected", SCORES.values(), ids=SCORES.keys())
def test_score_cases(priorities, timestamps, expected):
    got = pn.batch_score_messages(priorities, timestamps)
    assert_same_scores(got, model_scores(list(priorities), timestamps))
    if expected is not None:
        assert got == expected


def test_nan_first_timestamp_scores():
    got = pn.batch_score_messages([50, 100, 0], [math.nan, 10.0, 20.0])
    assert got[:2] == [(2, f32(0.6)), (1, f32(0.4))]
    assert got[2][0] == 0 and math.isnan(got[2][1])


@settings(max_examples=300, deadline=None)
@given(st.lists(st.integers(0, 255), max_size=20),
       st.lists(st.one_of(st.floats(-1e6, 1e6), st.sampled_from([0.0, 1.0, 1.5])), max_size=20))
def test_scores_match_model(priorities, timestamps):
    assert pn.batch_score_messages(priorities, timestamps) == model_scores(priorities, timestamps)


@settings(max_examples=300, deadline=None)
@given(st.lists(st.integers(0, 255), max_size=12),
       st.lists(st.one_of(st.floats(allow_nan=True, allow_infinity=True),
                          st.sampled_from([math.nan, math.inf, -math.inf, 0.0, 1e-300])), max_size=12))
def test_scores_with_non_finite_timestamps_match_model(priorities, timestamps):
    assert_same_scores(pn.batch_score_messages(priorities, timestamps), model_scores(priorities, timestamps))


@pytest.mark.parametrize("n", [255, 256, 3000])
def test_long_score_lists_match_model(n):
    rng = random.Random(n)
    priorities = [rng.choice([0, 1, 100, 255]) for _ in range(n)]
    timestamps = [rng.choice([0.0, 5.0, rng.uniform(-1e3, 1e3), math.nan]) for _ in range(n)]
    assert_same_scores(pn.batch_score_messages(priorities, timestamps), model_scores(priorities, timestamps))


def test_score_argument_conversion():
    with pytest.raises(OverflowError) as e:
        pn.batch_score_messages([256], [1.0])
    assert e.value.__notes__ == ["while processing 'priorities'", "at index 0"]
    with pytest.raises(TypeError) as e:
        pn.batch_score_messages([1], ["1.0"])
    assert e.value.__notes__ == ["while processing 'timestamps'", "at index 0"]


def test_no_leaks():
    messages = [slot(i, 10, i % 256, ["system", "user", "assistant"][i % 3], i / 50) for i in range(50)]
    assert_no_growth(lambda: pn.fit_context(messages, 200, "smart").kept_indices)
    assert_no_growth(lambda: pn.MessageSlot(1, 2, 3, "user", 0.5).role)
    assert_no_growth(lambda: pn.truncate_message(TWENTY, 3))
    assert_no_growth(lambda: pn.batch_score_messages([1, 2, 3], [1.0, 2.0, 3.0]))
