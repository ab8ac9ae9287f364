"""Quantized embeddings: quantization, dequantization, integer similarity."""

import math
import sys
import threading
import time

import numpy as np
import pytest

import pelrin_native as pn
from float32_reference import NORM_FLOOR, f32, random_vectors, sqrt32
from sequences import Seq

Q = pn.QuantizedEmbedding


def reference_quantize(values):
    numbers = [v for v in values if not math.isnan(v)]
    if not values:
        return [], 1.0
    amax = max((abs(v) for v in numbers), default=math.inf)
    s = f32(amax / 127.0)
    codes = []
    for v in values:
        if s < NORM_FLOOR or math.isnan(v):
            codes.append(0)
            continue
        x = f32(v / s)
        if math.isnan(x):
            codes.append(0)
            continue
        r = math.floor(abs(x) + 0.5) * (1 if x >= 0 else -1) if math.isfinite(x) else x
        codes.append(int(max(-128, min(127, r))))
    return codes, max(s, NORM_FLOOR)


def reference_code_cosine(a, b):
    if not a:
        return 0.0
    p = sum(x * y for x, y in zip(a, b))
    na = sqrt32(f32(sum(x * x for x in a)))
    nb = sqrt32(f32(sum(x * x for x in b)))
    if na < NORM_FLOOR or nb < NORM_FLOOR:
        return 0.0
    return f32(f32(p) / f32(na * nb))


@pytest.mark.parametrize("n", [0, 1, 7, 8, 9, 17, 768], ids=lambda n: f"n{n}")
def test_quantize_and_cosine_equal_the_reference(n):
    rng = np.random.default_rng(n)
    vs = random_vectors(rng, 150, n)
    got = pn.batch_quantize_embeddings(vs)
    for v, q in zip(vs, got):
        codes, scale = reference_quantize(v)
        assert (q.data, q.scale, q.zero_point) == (codes, scale, 0)
    one = pn.quantize_embedding(vs[0])
    assert (one.data, one.scale) == (got[0].data, got[0].scale)
    sims = pn.batch_quantized_cosine_similarity(got[0], got)
    assert sims == [reference_code_cosine(got[0].data, q.data) for q in got]
    assert sims[:3] == [pn.quantized_cosine_similarity(got[0], q) for q in got[:3]]


@pytest.mark.parametrize(
    "values, codes, scale",
    [
        ([], [], 1.0),
        ([0.0, 0.0], [0, 0], NORM_FLOOR),
        ([1.0, -0.5, 0.25], [127, -64, 32], f32(1 / 127)),
        ([float("nan"), 2.0], [0, 127], f32(2 / 127)),
        ([float("nan")] * 3, [0, 0, 0], math.inf),
        ([float("inf"), 1.0], [0, 0], math.inf),
        ([1e-12, -1e-12], [0, 0], NORM_FLOOR),
    ],
    ids=["empty", "zeros", "ties-away", "nan-ignored", "all-nan", "infinite", "tiny"],
)
def test_quantize_examples(values, codes, scale):
    q = pn.quantize_embedding(values)
    assert (q.data, q.scale, q.zero_point) == (codes, scale, 0)


def test_dequantize_and_dot():
    assert Q([1, 2], 0.5, 1).dequantize() == [0.0, 0.5]
    assert pn.dequantize_embedding(Q([1, -128, 127], 0.25, -3)) == [1.0, -31.25, 32.5]
    assert pn.quantize_embedding([1.0, -0.5, 0.25]).dequantize() == [
        1.0, f32(-64 * f32(1 / 127)), f32(32 * f32(1 / 127))]
    assert Q([1, 2], 1.0, 0).dot(Q([3, 4], 2.0, 0)) == 22.0
    assert Q([1, 2], 1.0, 1).dot(Q([3, 4], 2.0, 1)) == 6.0
    assert Q([], 3.0, 5).dot(Q([], 2.0, 1)) == 0.0
    a, b = [-128, 127, 5] * 3, [-128, -128, 7] * 3
    assert Q(a, 0.5, 0).dot(Q(b, 0.25, 0)) == f32(f32(sum(x * y for x, y in zip(a, b)) * 0.5) * 0.25)


@pytest.mark.parametrize(
    "a, b, want",
    [([1, 0], [0, 1], 0.0), ([0, 0], [1, 1], 0.0), ([3, 4], [3, 4], 1.0), ([], [], 0.0),
     ([-128] * 9, [-128] * 9, 1.0)],
    ids=["orthogonal", "zero", "same", "empty", "extreme"],
)
def test_code_cosine_examples(a, b, want):
    assert pn.quantized_cosine_similarity(Q(a, 7.0, 3), Q(b, 0.1, -2)) == want


def test_large_code_sums_do_not_wrap():
    n = 200_000  # 128 * 128 * n is beyond 32 bits
    a = Q([-128] * n, 1.0, 0)
    assert pn.quantized_cosine_similarity(a, a) == 1.0
    assert a.dot(a) == f32(16384 * n)


def test_dimension_rules():
    with pytest.raises(ValueError, match="^Embeddings must have same dimension$"):
        pn.quantized_cosine_similarity(Q([1], 1, 0), Q([1, 2], 1, 0))
    with pytest.raises(ValueError, match="^Embeddings must have same dimension$"):
        Q([1], 1, 0).dot(Q([1, 2], 1, 0))
    corpus = [Q([1, 2], 1, 0), Q([], 1, 0), Q([2], 1, 0)]
    assert pn.batch_quantized_cosine_similarity(Q([1], 1, 0), corpus) == [0.0, 0.0, 1.0]
    # Past the serial threshold and at every position of the four-entry
    # steps of the vector finish; a query of zero codes scores 0 everywhere.
    assert pn.batch_quantized_cosine_similarity(Q([1], 1, 0), corpus * 50) == [0.0, 0.0, 1.0] * 50
    assert pn.batch_quantized_cosine_similarity(Q([0], 1, 0), corpus * 50) == [0.0] * 150


def test_class_surface_and_refusals():
    q = Q([1, 2], 0.5, 1)
    assert (q.data, q.scale, q.zero_point, q.dim()) == ([1, 2], 0.5, 1, 2)
    q.data.append(3)
    assert q.data == [1, 2]
    with pytest.raises(AttributeError):
        q.scale = 2.0
    for args, exc in [(([128], 1.0, 0), OverflowError), (([1], 1.0, -129), OverflowError),
                      (("ab", 1.0, 0), TypeError), (([1], "x", 0), TypeError)]:
        with pytest.raises(exc):
            Q(*args)
    with pytest.raises(TypeError):
        pn.batch_quantized_cosine_similarity(q, [q, [1, 2]])
    assert Q.__text_signature__ == "(data, scale, zero_point)"


class ListSubclass(list):
    pass


def code_corpus(n, dim, seed):
    rng = np.random.default_rng(seed)
    return [Q(rng.integers(-128, 128, dim).tolist(), 1.0, 0) for _ in range(n)]


# 2,000 instances pass the 64 KiB from which the call lets the lock go.
@pytest.mark.parametrize("n", [5, 2000], ids=["small", "lock-let-go"])
@pytest.mark.parametrize("form", [list, tuple, ListSubclass, Seq],
                         ids=["list", "tuple", "list-subclass", "sequence"])
def test_batch_corpus_forms_and_references(form, n):
    corpus = code_corpus(n, 40, n)
    corpus[1] = corpus[0]  # one instance twice
    corpus.append(Q([1, 2], 1.0, 0))  # another length scores 0
    query = corpus[3]
    want = [reference_code_cosine(query.data, c.data) if c.dim() == 40 else 0.0 for c in corpus]
    container = form(corpus)
    counts = [sys.getrefcount(c) for c in corpus]
    container_count = sys.getrefcount(container)
    # The second call finds every entry's sum of squares kept.
    for _ in range(2):
        got = pn.batch_quantized_cosine_similarity(query, container)
        assert got == want
        assert all(type(got[i]) is float and sys.getrefcount(got[i]) == 2 for i in range(len(got)))
    del got
    assert [sys.getrefcount(c) for c in corpus] == counts
    assert sys.getrefcount(container) == container_count


@pytest.mark.parametrize("n", [5, 2000], ids=["small", "lock-let-go"])
@pytest.mark.parametrize("bad, given", [([1, 2], "'list' object"), (3, "'int' object"), (None, "'None'")],
                         ids=["list", "int", "none"])
@pytest.mark.parametrize("form", [list, tuple], ids=["list", "tuple"])
def test_batch_corpus_wrong_item_names_its_index(form, bad, given, n):
    corpus = code_corpus(n, 8, 1)
    at = n - 2
    items = corpus[:at] + [bad] + corpus[at:]
    container = form(items)
    counts = [sys.getrefcount(c) for c in corpus]
    with pytest.raises(TypeError) as info:
        pn.batch_quantized_cosine_similarity(corpus[0], container)
    assert str(info.value) == f"{given} is not an instance of 'QuantizedEmbedding'"
    assert info.value.__notes__ == ["while processing 'corpus'", f"at index {at}"]
    del info
    assert [sys.getrefcount(c) for c in corpus] == counts


def test_batch_list_emptied_by_another_thread_during_the_call():
    # The entries are held only by the list, which another thread empties
    # (and refills memory with other codes) while the call runs without the
    # lock: the call holds its own references meanwhile and scores the
    # entries it was given. Long codes make freeing an entry much faster
    # than scoring it. The thread gets the lock either while the call has
    # let it go or when it is joined (the switch interval is long); only the
    # first case tells anything, so the call is repeated until it happens.
    x = np.random.default_rng(5).standard_normal((2_000, 4096)).astype(np.float32)
    query = pn.quantize_embedding(x[7])
    want = pn.batch_quantized_cosine_similarity(query, pn.batch_quantize_embeddings(x))
    interval = sys.getswitchinterval()
    during = 0
    for _ in range(30):
        corpus = pn.batch_quantize_embeddings(x)
        probe = corpus[-1]
        base = sys.getrefcount(probe)
        started = threading.Event()
        state = {"returned": False}

        def empty_the_list():
            started.wait()
            state["count"] = sys.getrefcount(probe)
            state["during"] = not state["returned"]
            corpus.clear()
            state["junk"] = pn.batch_quantize_embeddings(-x)

        thread = threading.Thread(target=empty_the_list)
        sys.setswitchinterval(10.0)
        try:
            thread.start()
            started.set()
            # Holding the lock a moment lets the thread wake and wait for it.
            until = time.perf_counter() + 0.002
            while time.perf_counter() < until:
                pass
            got = pn.batch_quantized_cosine_similarity(query, corpus)
            state["returned"] = True
        finally:
            sys.setswitchinterval(interval)
            thread.join()
        if state["during"]:
            during += 1
            assert state["count"] == base + 1
            assert got == want
        assert corpus == [] and sys.getrefcount(probe) == base - 1
        if during == 3:
            break
    assert during > 0
