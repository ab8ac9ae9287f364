"""count_tokens_fast_batch and BpeTokenizer.count_tokens_batch: the batch's hold on its strs."""

import collections
import sys
import threading
import time

import pytest

import pelrin_native as pn

AB = [(b"a", 0), (b"b", 1), (b"ab", 2)]
TOKENIZER = pn.BpeTokenizer("batches", AB, [("<|end|>", 100)])

BATCHES = [
    pytest.param(pn.count_tokens_fast_batch, pn.count_tokens_fast, id="fast"),
    pytest.param(TOKENIZER.count_tokens_batch, TOKENIZER.count_tokens, id="bpe"),
]


class Text(str):
    pass


def fresh(text):
    """An equal str that is a new object (never interned or cached)."""
    return "".join(list(text))


# Large enough (over 64 KiB) that the batch runs on the pool without the lock.
def sample(kind):
    base = {"ascii": "ab ba, abab; ", "non-ascii": "ab é ба 字 ", "subclass": "ab ba, abab; "}[kind]
    texts = [fresh(base * (1 + i % 9)) for i in range(4000)]
    return [Text(t) for t in texts] if kind == "subclass" else texts


def refcounts_return_to(texts, before):
    """True once every text's reference count is back to `before`. A pool
    thread that was late holds its strs until it finishes and the main
    thread next runs Python code, so this waits (up to 10 s) for that."""
    deadline = time.monotonic() + 10
    while [sys.getrefcount(t) for t in texts] != before:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


@pytest.mark.parametrize("batch, single", BATCHES)
@pytest.mark.parametrize("kind", ["ascii", "non-ascii", "subclass"])
@pytest.mark.parametrize("container", [list, tuple, collections.UserList], ids=["list", "tuple", "sequence"])
def test_references_are_dropped_by_the_end_of_the_call(batch, single, kind, container):
    texts = sample(kind)
    want = [single(t) for t in texts]
    before = [sys.getrefcount(t) for t in texts]
    for _ in range(3):
        assert batch(container(texts)) == want
    assert refcounts_return_to(texts, before)
    with pytest.raises(TypeError):
        batch(container(texts + [1]))
    assert refcounts_return_to(texts, before)


@pytest.mark.parametrize("batch, single", BATCHES)
def test_list_changed_by_another_thread_during_the_call(batch, single):
    # The other thread replaces items by equal new strs (freeing the old
    # ones) while the batch reads them without the lock.
    texts = sample("non-ascii")
    want = [single(t) for t in texts]
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            for i in range(0, len(texts), 7):
                texts[i] = fresh(texts[i])

    worker = threading.Thread(target=churn)
    worker.start()
    try:
        for _ in range(30):
            assert batch(texts) == want
    finally:
        stop.set()
        worker.join()


@pytest.mark.parametrize("batch, single", BATCHES)
@pytest.mark.parametrize(
    "bad, exc, message",
    [
        (7, TypeError, "'int' object is not an instance of 'str'"),
        ("a\ud800", UnicodeEncodeError,
         "'utf-8' codec can't encode character '\\ud800' in position 1: surrogates not allowed"),
    ],
    ids=["int", "lone-surrogate"],
)
@pytest.mark.parametrize("container", [list, tuple])
def test_failing_item_after_items_read_in_place_and_converted(batch, single, bad, exc, message, container):
    # ASCII strs are read in place, the others converted; the failing item's
    # index and the references taken before it must come out right whichever
    # kind came before it.
    texts = [fresh(t) for t in ["ab", "é ab", "", "ба ab", "abab"]] + [Text("ab"), fresh("ba")]
    before = [sys.getrefcount(t) for t in texts]
    for at in range(len(texts) + 1):
        with pytest.raises(exc) as info:
            batch(container(texts[:at] + [bad] + texts[at:]))
        assert str(info.value) == message
        assert info.value.__notes__ == ["while processing 'texts'", f"at index {at}"]
    assert batch(container(texts)) == [single(t) for t in texts]
    assert refcounts_return_to(texts, before)
