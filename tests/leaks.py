"""The leak check: many calls must not grow the interpreter's block count."""

import gc
import sys


def _growth(call, iterations):
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(iterations):
        call()
    gc.collect()
    return sys.getallocatedblocks() - before


def assert_no_growth(call, iterations=10_000, warmup=200, slack=100):
    """Runs call() `iterations` times after `warmup` calls (which fill caches
    and free lists) and fails if more than `slack` memory blocks remain.

    The interpreter can still be warming up after `warmup` calls (caches
    filled once by other tests' leftovers, specialised code), so growth is
    measured over a second run before failing: a leak repeats, a one-off
    warm-up does not."""
    for _ in range(warmup):
        call()
    grown = _growth(call, iterations)
    if grown >= slack:
        grown = _growth(call, iterations)
    assert grown < slack, f"{grown} blocks still allocated after {iterations} calls"
