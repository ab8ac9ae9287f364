"""Threads and the interpreter lock: what releasing it around large calls buys.

- Cost of letting the lock go: the same function on 65,535 and 65,536 bytes
  (just below and at the threshold), so the difference is the release, the
  signal scope and taking the lock back; next to it, the call's own time.
- Two threads each scanning 40 MB with scan_secrets, against the same two
  scans one after the other (ideal ratio 2 on 2 free processors).
- An asyncio loop with a 1 ms ticker while scan_secrets runs on 40 MB through
  asyncio.to_thread: the longest gap between ticks, against the ticker alone.
- A pending SIGINT during a long scan_usage_files: time from the signal to
  KeyboardInterrupt.

Answers are checked first: the threaded and awaited scans equal the plain one.

    PYTHONPATH=build/release/src/py python bench/py/bench_threads.py [--mb 40] [--repeat 3]
"""

import argparse
import asyncio
import os
import signal
import sys
import tempfile
import threading
import time

import pelrin_native as pn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Results, best_of, english_prose, header, interleaved, load_average  # noqa: E402

THRESHOLD = 64 * 1024
SECRETS = [
    "AKIAIOSFODNN7EXAMPLE",
    "ghp_" + "a1B2c3D4e5" * 4,
    "sk-ant-" + "x" * 40,
    "AIza" + "B" * 35,
]


def secret_text(n_bytes):
    prose = english_prose(n_bytes // 2)
    parts = []
    for i in range(8):
        parts.append(prose[i * len(prose) // 8:(i + 1) * len(prose) // 8])
        parts.append(f' key = "{SECRETS[i % len(SECRETS)]}"\n')
    body = "".join(parts)
    return (body * (n_bytes // len(body) + 1))[:n_bytes]


def release_cost(results, repeat):
    prose = english_prose(THRESHOLD + 1)
    array = "[" + ",".join(["12345"] * (THRESHOLD // 6 + 2))
    json_text = (array[: THRESHOLD - 1] + "]").rsplit(",", 1)[0] + "]"
    cases = [
        ("count_tokens_fast", pn.count_tokens_fast, prose),
        ("has_secrets", pn.has_secrets, prose),
        ("strip_thinking_tokens", pn.strip_thinking_tokens, prose),
        ("is_valid_json", pn.is_valid_json, json_text + " " * THRESHOLD),
    ]
    print("function                     64 KiB call   release cost")
    for name, fn, text in cases:
        below, at = text[: THRESHOLD - 1], text[:THRESHOLD]
        assert fn(below) == fn(text[: THRESHOLD - 1])
        samples_below, samples_at = [], []
        for _ in range(repeat * 3):
            b_, a_ = interleaved([lambda: fn(below), lambda: fn(at)], 3, 100)
            samples_below.append(b_)
            samples_at.append(a_)
        t_below, t_at = min(samples_below), min(samples_at)
        cost = max(0.0, t_at - t_below)
        print(f"{name:28s} {t_at * 1e6:8.2f} us   {cost * 1e6:6.3f} us ({cost / t_at:.1%})")
        results.add(f"{name}, 64 KiB", "released at the threshold vs 1 byte below (lock kept)", ours=t_at,
                    peers={"lock kept (1 byte shorter)": t_below}, note=f"release cost {cost * 1e6:.3f} us")


def two_threads(results, text, repeat):
    expected = pn.scan_secrets(text)
    one = best_of(lambda: pn.scan_secrets(text), repeat)
    outs = [None, None]

    def pair():
        def run(k):
            outs[k] = pn.scan_secrets(text)

        threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    pair()
    assert all(len(o) == len(expected) and [(m.start, m.end) for m in o] == [(m.start, m.end) for m in expected]
               for o in outs), "threaded scans differ"
    both = best_of(pair, repeat)
    # How much of the time both calls were running at once: about all of it
    # when the lock is let go, none when one call waits for the other. This
    # shows the release even when the machine has no idle processor to turn
    # it into speed.
    spans = [None, None]

    def timed(k):
        start = time.perf_counter()
        pn.scan_secrets(text)
        spans[k] = (start, time.perf_counter())

    threads = [threading.Thread(target=timed, args=(k,)) for k in range(2)]
    cpu0, wall0 = time.process_time(), time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    processors_got = (time.process_time() - cpu0) / (time.perf_counter() - wall0)
    overlap = max(0.0, min(spans[0][1], spans[1][1]) - max(spans[0][0], spans[1][0]))
    overlap /= max(spans[0][1], spans[1][1]) - min(spans[0][0], spans[1][0])
    mb = len(text) / 1e6
    print(f"scan_secrets {mb:.0f} MB: one call {one:.2f} s; two threads together {both:.2f} s "
          f"(two in a row {2 * one:.2f} s, ratio {2 * one / both:.2f}); the calls overlapped {overlap:.0%} of "
          f"the time, using {processors_got:.2f} processors' worth of CPU; load {load_average()}")
    results.add("scan_secrets, two threads", f"{mb:.0f} MB each", ours=both, peers={"the two calls in a row": 2 * one},
                threads=2, note=f"calls overlapped {overlap:.0%} of the time; CPU got {processors_got:.2f} processors")
    return expected


async def ticker(stop, gaps):
    last = time.perf_counter()
    while not stop.is_set():
        await asyncio.sleep(0.001)
        now = time.perf_counter()
        gaps.append(now - last)
        last = now


async def awaited_scan(text, expected):
    stop, gaps = asyncio.Event(), []
    task = asyncio.create_task(ticker(stop, gaps))
    await asyncio.sleep(0.05)
    out = await asyncio.to_thread(pn.scan_secrets, text)
    stop.set()
    await task
    assert [(m.start, m.end) for m in out] == [(m.start, m.end) for m in expected]
    return max(gaps)


async def idle_ticker(seconds):
    stop, gaps = asyncio.Event(), []
    task = asyncio.create_task(ticker(stop, gaps))
    await asyncio.sleep(seconds)
    stop.set()
    await task
    return max(gaps)


def event_loop(results, text, expected, repeat):
    gaps = [asyncio.run(awaited_scan(text, expected)) for _ in range(repeat)]
    idle = [asyncio.run(idle_ticker(2.0)) for _ in range(repeat)]
    gap, base = min(gaps), min(idle)
    print(f"asyncio 1 ms ticker during to_thread(scan_secrets): longest gap {gap * 1e3:.1f} ms "
          f"(worst of runs {max(gaps) * 1e3:.1f} ms; ticker alone {base * 1e3:.1f} ms; load {load_average()})")
    results.add("asyncio ticker, longest gap", "to_thread(scan_secrets) on 40 MB vs the ticker alone", ours=gap,
                peers={"ticker alone": base}, note=f"worst run {max(gaps) * 1e3:.1f} ms")


def interrupt_latency(results, repeat):
    record = '{"session_id": "s%d", "event_type": "tool_call", "data": {"success": "true", "tokens": 12}}\n'
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "usage.jsonl")
        with open(path, "w") as f:
            f.write("".join(record % (i % 97) for i in range(200_000)))
        latencies = []
        for _ in range(repeat):
            fired = []

            def fire():
                time.sleep(0.3)
                fired.append(time.perf_counter())
                os.kill(os.getpid(), signal.SIGINT)

            t = threading.Thread(target=fire)
            t.start()
            try:
                pn.scan_usage_files([path] * 2000)
                raise AssertionError("the scan was not interrupted")
            except KeyboardInterrupt:
                latencies.append(time.perf_counter() - fired[0])
            t.join()
    print(f"SIGINT during scan_usage_files: KeyboardInterrupt after {min(latencies) * 1e3:.1f} ms "
          f"(worst {max(latencies) * 1e3:.1f} ms)")
    results.add("SIGINT to KeyboardInterrupt", "scan_usage_files, lock released", ours=max(latencies), peers={},
                note="worst of runs; from os.kill on another thread")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=40)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    header("threads and the interpreter lock")
    results = Results("bench_threads")
    release_cost(results, args.repeat)
    text = secret_text(args.mb * 1_000_000)
    expected = two_threads(results, text, args.repeat)
    event_loop(results, text, expected, args.repeat)
    interrupt_latency(results, args.repeat)
    results.write()


if __name__ == "__main__":
    main()
