"""The worker pool across fork() and with more threads than processors."""

import os
import subprocess
import sys
import textwrap

import pytest

# Forks while another thread is inside a parallel step: each child runs a
# parallel step of its own and must finish. A child that hangs is killed by
# the alarm and counted.
_FORK_DURING_STEPS = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    import pelrin_native as pn
    import _pelrin_frame_test as t

    def spin():
        while True:
            pn.similarity_matrix([[1.0, 0.5]] * 200, [[0.5, 1.0]] * 2000)

    threading.Thread(target=spin, daemon=True).start()
    time.sleep(0.2)
    hung = bad = 0
    for _ in range(int(sys.argv[1])):
        pid = os.fork()
        if pid == 0:
            signal.alarm(5)
            m = pn.similarity_matrix([[1.0, 0.0]] * 50, [[0.0, 1.0]] * 500)
            ok = len(m) == 50 and all(row == [0.0] * 500 for row in m)
            ok = ok and t.pool_squares(10_000) == [i * i for i in range(10_000)]
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        if os.WIFSIGNALED(status):
            hung += 1
        elif os.WEXITSTATUS(status) != 0:
            bad += 1
    print(hung, bad)
    """
)


def _env(**extra):
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **extra)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_children_forked_during_parallel_steps_get_a_working_pool():
    out = subprocess.run(
        [sys.executable, "-c", _FORK_DURING_STEPS, "150"],
        env=_env(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["0", "0"], "children hung / gave wrong results"


@pytest.mark.parametrize("requested", ["4", "64"], ids=["four", "sixty-four"])
def test_more_threads_than_processors_are_used_silently(requested):
    code = (
        "import _pelrin_frame_test as t; n = t.pool_threads(); "
        "print(n, t.pool_distinct_threads(n), sum(t.pool_squares(100000)))"
    )
    out = subprocess.run(
        [sys.executable, "-c", code],
        env=_env(PELRIN_NUM_THREADS=requested),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
    threads, distinct, total = map(int, out.stdout.split())
    assert threads == int(requested)
    assert distinct == int(requested)
    assert total == sum(i * i for i in range(100000))
