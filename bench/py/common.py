"""Shared helpers of the benchmarks: timing, machine description, sample text."""

import datetime
import os
import platform
import random
import time


def best_of(fn, repeat=5, number=1, clock=time.perf_counter):
    """The smallest time of `repeat` runs of `number` calls, per call, in
    seconds (wall time, or `time.process_time` for the CPU time of all the
    process's threads)."""
    best = float("inf")
    for _ in range(repeat):
        start = clock()
        for _ in range(number):
            fn()
        best = min(best, (clock() - start) / number)
    return best


def interleaved(fns, repeat=7, number=1, clock=time.perf_counter):
    """Best time per call of each function, timed in alternation so that a
    change of machine load hits every candidate alike."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            start = clock()
            for _ in range(number):
                fn()
            best[k] = min(best[k], (clock() - start) / number)
    return best


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{cpu}, {len(os.sched_getaffinity(0))} processors, Python {platform.python_version()}"


def header(title):
    print(f"# {title}")
    print(f"# {datetime.date.today().isoformat()} on {machine()}")


WORDS = (
    "the of and to in is that for it as was with be by on not he this are or his from at which but have an "
    "they you were her she there one all we their can has been if more when will would who so no time "
    "system function value return model context budget message token request reply assistant "
    "configuration implementation international responsibility"
).split()


def english_prose(n_bytes, seed=1):
    rng = random.Random(seed)
    out, size = [], 0
    while size < n_bytes:
        sentence = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(6, 18)))
        sentence = sentence.capitalize() + rng.choice([".", ".", ",", "?", "!", ";"]) + " "
        out.append(sentence)
        size += len(sentence)
    return "".join(out)[:n_bytes]


def cjk_mixed(n_chars, seed=2):
    rng = random.Random(seed)
    han = [chr(c) for c in range(0x4E00, 0x4E00 + 2000)]
    kana = [chr(c) for c in range(0x3041, 0x3097)]
    out = []
    while len(out) < n_chars:
        r = rng.random()
        if r < 0.6:
            out.append(rng.choice(han))
        elif r < 0.85:
            out.append(rng.choice(kana))
        elif r < 0.93:
            out.append(rng.choice(["、", "。", "\u3000"]))
        else:
            out.append(" " + rng.choice(WORDS) + " ")
    return "".join(out)[:n_chars]


def compare_on_repeated_unit(name, unit, ours, peer, peer_name="Python re"):
    """The usual text benchmark: a command line with --mb and --repeat, the
    unit repeated to that size, answers checked equal, then both timed."""
    import argparse

    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    text = unit * ((args.mb << 20) // len(unit))
    mb = len(text.encode()) / (1 << 20)
    assert ours(text) == peer(text), f"results differ from {peer_name}"
    a = best_of(lambda: ours(text), args.repeat)
    b = best_of(lambda: peer(text), args.repeat)
    print(f"# {name} vs {peer_name}, {mb:.1f} MB reply; {datetime.date.today()}, {machine()}")
    print(f"ours {a * 1000:.1f} ms, {peer_name} {b * 1000:.1f} ms, ratio {b / a:.1f}x")


def load_average():
    """The 1-minute load average, or None where the system has none."""
    try:
        return round(os.getloadavg()[0], 2)
    except OSError:
        return None


class Results:
    """Collects one benchmark run's measurements and writes them to
    bench/results/<name>.json, from which docs/performance.md and its charts
    are regenerated. Each row is one capability on one input: our time and
    each peer's time in seconds (ratio = peer / ours, computed by the report).

        results = Results("bench_similarity")
        results.add("batch_cosine_similarity", "10k x 768, arrays, 1 thread",
                    ours=t_ours, peers={"simsimd": t_simsimd}, threads=1)
        results.write()
    """

    def __init__(self, name):
        self.name = name
        self.rows = []
        self.started = datetime.datetime.now(datetime.timezone.utc)
        self.load_start = load_average()

    def add(self, capability, case, ours, peers, threads=1, note=""):
        self.rows.append(
            {
                "capability": capability,
                "case": case,
                "ours_s": ours,
                "peers_s": dict(peers),
                "threads": threads,
                "note": note,
                "load": load_average(),
            }
        )

    def write(self, directory=None):
        import json
        import subprocess

        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        directory = directory or os.path.join(root, "bench", "results")
        os.makedirs(directory, exist_ok=True)
        try:
            commit = subprocess.run(
                ["git", "-C", root, "rev-parse", "--short", "HEAD"], capture_output=True, text=True, check=False
            ).stdout.strip()
        except OSError:
            commit = ""
        doc = {
            "benchmark": self.name,
            "date": self.started.strftime("%Y-%m-%d %H:%M UTC"),
            "machine": machine(),
            "commit": commit,
            "load_start": self.load_start,
            "load_end": load_average(),
            "rows": self.rows,
        }
        path = os.path.join(directory, f"{self.name}.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f, indent=1)
            f.write("\n")
        return path


def compare(ours, peers, rounds=3, repeat=5, number=1):
    """Times `ours` and each peer (a dict name -> callable) interleaved, in
    `rounds` separate rounds of best-of-`repeat`. Returns our best time, each
    peer's best time, and each peer's ratio range (min, max) of peer time /
    our time over the rounds, so that noise shows as a range."""
    names = list(peers)
    fns = [ours] + [peers[n] for n in names]
    best = [float("inf")] * len(fns)
    ratios = {n: [] for n in names}
    for _ in range(rounds):
        times = interleaved(fns, repeat=repeat, number=number)
        best = [min(b, t) for b, t in zip(best, times)]
        for k, n in enumerate(names):
            ratios[n].append(times[k + 1] / times[0])
    return best[0], dict(zip(names, best[1:])), {n: (min(r), max(r)) for n, r in ratios.items()}


def report(results, capability, case, ours, peers, ranges, threads=1, note=""):
    """Prints one compared row and adds it to a Results."""
    parts = [f"ours {ours * 1e6:,.1f} us"]
    for n, t in peers.items():
        lo, hi = ranges[n]
        parts.append(f"{n} {t * 1e6:,.1f} us ratio {t / ours:.2f}x ({lo:.2f}-{hi:.2f})")
    print(f"{capability:<34} {case:<28} " + "; ".join(parts) + f"; load {load_average()}")
    results.add(capability, case, ours=ours, peers=peers, threads=threads,
                note=(note + "; " if note else "") + "ratio range " +
                ", ".join(f"{n} {ranges[n][0]:.2f}-{ranges[n][1]:.2f}" for n in peers))
