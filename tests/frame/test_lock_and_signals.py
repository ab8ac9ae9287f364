"""Long calls: other threads run while they run without the lock, and a real
SIGINT stops them with KeyboardInterrupt, with or without the lock.

Each case runs in a child interpreter, so that a signal arriving after the
call cannot interrupt the test run itself. The signal comes from another
process (`kill`), as Ctrl-C would, not from Python code in this process.
"""

import os
import subprocess
import sys
import textwrap

import pytest

_RUN = textwrap.dedent(
    """
    import os, subprocess, sys, time
    import pelrin_native as pn
    import _pelrin_frame_test as t

    def call():
        {call}

    killer = subprocess.Popen(["sh", "-c", "sleep 0.5; kill -INT %d" % os.getpid()])
    start = time.monotonic()
    try:
        result = call()
    except KeyboardInterrupt:
        killer.wait()
        print("interrupted", time.monotonic() - start)
    else:
        killer.wait()
        print("finished", time.monotonic() - start)
    """
)


def _run(call, tmp_path):
    code = _RUN.replace("{call}", call)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), LOG_DIR=str(tmp_path))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)


@pytest.fixture(scope="module")
def big_log(tmp_path_factory):
    # About 16 MB of records; scanned 400 times it is minutes of work.
    path = tmp_path_factory.mktemp("logs") / "usage.jsonl"
    record = '{"session_id": "s%d", "event_type": "tool_call", "data": {"success": "true", "tokens": 12}}\n'
    with open(path, "w") as f:
        for block in range(160):
            f.write("".join(record % (i % 97) for i in range(block * 1000, block * 1000 + 1000)))
    return path


@pytest.mark.parametrize(
    "call",
    [
        "return t.spin_held(120_000)",
        "return t.spin_released(120_000)",
    ],
    ids=["lock-held", "lock-released"],
)
def test_polling_call_stops_with_keyboard_interrupt(call, tmp_path):
    out = _run(call, tmp_path)
    assert out.returncode == 0, out.stderr
    state, elapsed = out.stdout.split()
    assert state == "interrupted"
    assert float(elapsed) < 60  # far below the call's own 120 s


def test_long_usage_scan_stops_with_keyboard_interrupt(big_log, tmp_path):
    out = _run(f"return pn.scan_usage_files([{str(big_log)!r}] * 400)", tmp_path)
    assert out.returncode == 0, out.stderr
    state, elapsed = out.stdout.split()
    assert state == "interrupted"
    assert float(elapsed) < 60


def test_scan_with_signal_checks_gives_the_same_result(big_log):
    import pelrin_native as pn

    stats = pn.scan_usage_files([str(big_log)] * 2)  # large enough to run released
    assert len(stats) == 97
    assert {s.tool_calls for s in stats} == {3298, 3300}
    assert all(s.tool_failures == 0 and s.completion_score == 1.0 for s in stats)


def test_other_threads_run_during_a_released_call():
    import threading

    import _pelrin_frame_test as t

    count, started, stop = [0], threading.Event(), threading.Event()

    def spin():
        started.set()
        while not stop.is_set():
            count[0] += 1

    thread = threading.Thread(target=spin)
    thread.start()
    started.wait()
    before = count[0]
    t.spin_released(300)  # polls only; the lock is let go for the whole call
    during = count[0] - before
    stop.set()
    thread.join()
    assert during > 0


def test_released_calls_on_many_threads_give_single_thread_results():
    from concurrent.futures import ThreadPoolExecutor

    import pelrin_native as pn

    text = ("key = 'AKIAIOSFODNN7EXAMPLE' <think>plan</think> hello world. " * 2000) + "é" * 1000
    assert len(text.encode()) >= 64 * 1024  # large enough to run without the lock
    matcher = pn.PatternMatcher(["hello", "world", "plan"], False)
    calls = [
        lambda: [(m.start, m.end) for m in pn.scan_secrets(text)],
        lambda: pn.count_tokens_fast(text),
        lambda: pn.strip_thinking_tokens(text),
        lambda: [(m.pattern_idx, m.start) for m in pn.find_all_patterns(text, ["world", "plan"])],
        lambda: matcher.count_matches(text),
        lambda: pn.chunk_by_chars(text, 1000, 100),
    ]
    expected = [c() for c in calls]
    with ThreadPoolExecutor(8) as pool:
        for _ in range(3):
            results = list(pool.map(lambda k: calls[k % len(calls)](), range(8 * len(calls))))
            assert results == [expected[k % len(calls)] for k in range(8 * len(calls))]
