"""The vector functions against the fastest native peers on float32 arrays:
simsimd (cosine, cdist, int8), faiss (flat inner-product index) and NumPy.

Each case checks that the answers agree (to float32 rounding: the peers use
fused multiply-adds and other summation orders, ours the fixed eight-lane
order), then times ours and the peers interleaved, best of N. Thread counts
are set per process (PELRIN_NUM_THREADS is read once), so the script runs
itself once per thread count and writes one result file.

On one thread every library (NumPy's BLAS and faiss's OpenMP included) is
held to the calling thread, and calls are timed on that thread's CPU clock:
on a shared, loaded machine the wall clock mostly measures the time spent
waiting for a processor. One-thread rounds time one call of each function
in turn.

Two-thread rows use the wall clock and time blocks instead: in each round
every function in turn gets untimed calls for 20 ms (at least three), then
a timed block of several calls (the block's time per call is the round's
time), and the order of the functions is reversed every other round. Every threaded
runtime here keeps its threads awake after a call (libgomp under simsimd
and faiss spins, holding the second processor; our pool spins 200 us), and
a sleeping thread takes tens of microseconds to wake (a processor left
idle longer, more). Timed one call at a time, each function ran right after
another runtime's call and measured the two runtimes fighting over two
processors (our two-thread top-k at 10k x 384 took 495 us right after a
simsimd call and 274 us otherwise). The untimed calls outlast the other
runtime's spinning and wake the function's own threads; within a block each
call follows a call of its own function.

    PYTHONPATH=build/release/src/py python bench/py/bench_vector_peers.py [--quick]
"""

import argparse
import itertools
import json
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Results, header, load_average  # noqa: E402

CLOCK = time.perf_counter


ROUNDS = []  # per-round times of the last interleaved() call
BLOCKS = False  # two threads: each function timed in blocks (see the docstring)
WARM = 3  # untimed calls of a function before its block, at least
WARM_S = 0.02  # and for at least this long (libgomp's spin after a call ends sooner)
BLOCK = 5  # timed calls of a block (at least `number`)


def interleaved(fns, repeat=7, number=1):
    """Best time per call of each function over `repeat` rounds, on CLOCK;
    each round's times are kept in ROUNDS (in the order of fns) for the
    ratios' range. One thread: each round times `number` calls of every
    function in turn. Two threads: each round runs every function as a
    block, untimed calls (at least WARM, for at least WARM_S) then
    max(number, BLOCK) timed ones, in an order reversed every other round."""
    best = [float("inf")] * len(fns)
    ROUNDS.clear()
    calls = max(number, BLOCK) if BLOCKS else number
    for r in range(repeat):
        times = [0.0] * len(fns)
        order = range(len(fns) - 1, -1, -1) if BLOCKS and r % 2 else range(len(fns))
        for k in order:
            fn = fns[k]
            if BLOCKS:
                warm_until = time.perf_counter() + WARM_S
                for i in itertools.count():
                    if i >= WARM and time.perf_counter() >= warm_until:
                        break
                    fn()
            start = CLOCK()
            for _ in range(calls):
                fn()
            times[k] = (CLOCK() - start) / calls
            best[k] = min(best[k], times[k])
        ROUNDS.append(times)
    return best


def ratio_range(k):
    """Min and max over rounds of peer k's time / ours (the ours is index 0),
    from the middle half of the rounds ranked by our time."""
    rounds = sorted(ROUNDS, key=lambda r: r[0])
    middle = rounds[: max(1, (len(rounds) + 1) // 2)]
    ratios = [r[k] / r[0] for r in middle]
    return min(ratios), max(ratios)


def peers():
    import simsimd

    try:
        import faiss
    except ImportError:
        faiss = None
    return simsimd, faiss


def cases(threads, quick):
    import pelrin_native as pn

    simsimd, faiss = peers()
    if faiss is not None:
        faiss.omp_set_num_threads(threads)
    rng = np.random.default_rng(0)
    rows = []

    def add(capability, case, ours, peer_times, note=""):
        spans = [ratio_range(i + 1) for i in range(len(peer_times))]
        ranges = ", ".join(f"{k} {lo:.2f}-{hi:.2f}" for k, (lo, hi) in zip(peer_times, spans))
        note = "; ".join(x for x in (note, f"ratio range over the faster half of rounds: {ranges}") if x)
        rows.append(dict(capability=capability, case=case, ours=ours, peers=peer_times, note=note))
        ratios = ", ".join(f"{k} {v / ours:.2f}x ({lo:.2f}-{hi:.2f})"
                           for (k, v), (lo, hi) in zip(peer_times.items(), spans))
        print(f"  [{threads}t] {capability:<36} {case:<22} ours {ours * 1e6:10.1f} us  {ratios}  load {load_average()}",
              flush=True)

    dims = (384, 768) if quick else (384, 768, 1536)
    sizes = (1_000, 10_000) if quick else (1_000, 10_000, 100_000)

    if threads == 1:
        for d in dims:
            a = rng.standard_normal(d).astype(np.float32)
            b = rng.standard_normal(d).astype(np.float32)
            la, lb = a.tolist(), b.tolist()
            assert abs(pn.cosine_similarity(a, b) - (1.0 - simsimd.cosine(a, b))) < 1e-5
            assert pn.cosine_similarity(a, b) == pn.cosine_similarity(la, lb)
            t = interleaved([lambda: pn.cosine_similarity(a, b), lambda: simsimd.cosine(a, b),
                             lambda: pn.cosine_similarity(la, lb)], repeat=9, number=2000)
            add("cosine_similarity (one pair)", f"d={d} arrays", t[0],
                {"simsimd.cosine": t[1], "ours from lists": t[2]})

    for n in sizes:
        for d in dims:
            corpus = rng.standard_normal((n, d)).astype(np.float32)
            q = corpus[n // 3].copy()
            ours = np.array(pn.batch_cosine_similarity(q, corpus), dtype=np.float32)
            peer = 1.0 - np.asarray(simsimd.cdist(q[None, :], corpus, metric="cosine", threads=threads))[0]
            assert np.max(np.abs(ours - peer)) < 1e-5
            reps = 7 if n >= 100_000 else 15
            # The result is a list of n Python floats: NumPy's tolist of as
            # many float32 values (made and freed) is the building's share.
            # The peers return arrays; the same job as ours, a list of
            # Python floats, is the array's tolist (its distances, unshifted,
            # to spare the peer a pass).
            t = interleaved([lambda: pn.batch_cosine_similarity(q, corpus),
                             lambda: simsimd.cdist(q[None, :], corpus, metric="cosine", threads=threads),
                             lambda: corpus @ q,
                             lambda: np.asarray(simsimd.cdist(q[None, :], corpus, metric="cosine",
                                                              threads=threads))[0].tolist(),
                             ours.tolist], repeat=reps)
            add("batch_cosine_similarity", f"{n // 1000}k x {d}", t[0],
                {"simsimd.cdist": t[1], "NumPy matvec": t[2], "simsimd.cdist, then tolist": t[3]},
                note=f"{corpus.nbytes / t[0] / 1e9:.1f} GB/s; of which building the {n} result floats "
                     f"about {t[4] * 1e6:.0f} us ({t[4] / t[0]:.0%})")
            top = pn.top_k_similar(q, corpus, k=10)
            assert top[0][0] == n // 3

            def simsimd_top(q=q, corpus=corpus):
                dist = np.asarray(simsimd.cdist(q[None, :], corpus, metric="cosine", threads=threads))[0]
                idx = np.argpartition(dist, 10)[:10]
                return idx[np.argsort(dist[idx], kind="stable")]

            assert simsimd_top()[0] == n // 3
            t = interleaved([lambda: pn.top_k_similar(q, corpus, k=10), simsimd_top], repeat=reps)
            add("top_k_similar k=10", f"{n // 1000}k x {d}", t[0], {"simsimd.cdist + argpartition": t[1]})

    if faiss is not None:
        for n in ((2_000,) if quick else (2_000, 5_000)):
            x = rng.standard_normal((n, 384)).astype(np.float32)
            graph = pn.knn_graph(x, k=5)

            def faiss_knn(x=x):
                y = x.copy()
                faiss.normalize_L2(y)
                index = faiss.IndexFlatIP(y.shape[1])
                index.add(y)
                return index.search(y, 6)

            _, idx = faiss_knn()
            agree = sum(1 for i in range(50) if graph[i] and graph[i][0][0] == idx[i][1])
            assert agree >= 48, agree
            t = interleaved([lambda: pn.knn_graph(x, k=5), faiss_knn], repeat=3)
            add("knn_graph k=5", f"{n // 1000}k x 384", t[0], {"faiss IndexFlatIP": t[1]})

    # similarity_matrix returns lists of Python floats: the split between the
    # kernel and building the result is reported against NumPy's matrix
    # product (an array) and NumPy's own list building of the same matrix.
    nq, nc = (200, 2_000) if quick else (1_000, 10_000)
    qs = rng.standard_normal((nq, 384)).astype(np.float32)
    cs = rng.standard_normal((nc, 384)).astype(np.float32)

    def np_matrix(qs=qs, cs=cs):
        qn = qs / np.linalg.norm(qs, axis=1, keepdims=True)
        cn = cs / np.linalg.norm(cs, axis=1, keepdims=True)
        return qn @ cn.T

    got = pn.similarity_matrix(qs, cs)
    assert np.max(np.abs(np.array(got, dtype=np.float32) - np_matrix())) < 1e-5
    full = np_matrix()
    t = interleaved([lambda: pn.similarity_matrix(qs, cs), np_matrix, full.tolist], repeat=3)
    add("similarity_matrix", f"{nq} x {nc} x 384", t[0], {"NumPy matmul (array)": t[1]},
        note=f"building {nq * nc} floats as lists (NumPy tolist of the same matrix) {t[2] * 1e3:.0f} ms")

    for n in ((1_000,) if quick else (1_000, 10_000)):
        x = rng.standard_normal((n, 768)).astype(np.float32)

        def np_quantize(x=x):
            scale = np.abs(x).max(axis=1, keepdims=True) / 127.0
            return np.clip(np.round(x / scale), -128, 127).astype(np.int8)

        codes = pn.batch_quantize_embeddings(x)
        want = np_quantize()
        assert sum(int(np.any(np.array(c.data, dtype=np.int8) != w)) for c, w in zip(codes[:50], want[:50])) <= 2
        t = interleaved([lambda: pn.batch_quantize_embeddings(x), np_quantize], repeat=7)
        add("batch_quantize_embeddings", f"{n // 1000}k x 768", t[0], {"NumPy abs-max/round/clip": t[1]})

        q8 = codes[0]
        c8 = np.array([c.data for c in codes], dtype=np.int8)
        ours = np.array(pn.batch_quantized_cosine_similarity(q8, codes))
        peer = 1.0 - np.asarray(simsimd.cdist(c8[:1], c8, metric="cosine", threads=threads))[0]
        assert np.max(np.abs(ours - peer)) < 1e-3
        t = interleaved([lambda: pn.batch_quantized_cosine_similarity(q8, codes),
                         lambda: simsimd.cdist(c8[:1], c8, metric="cosine", threads=threads),
                         lambda: np.asarray(simsimd.cdist(c8[:1], c8, metric="cosine", threads=threads))[0].tolist(),
                         ours.astype(np.float32).tolist], repeat=9)
        add("batch_quantized_cosine_similarity", f"{n // 1000}k x 768", t[0],
            {"simsimd int8 cdist": t[1], "simsimd int8 cdist, then tolist": t[2]},
            note=f"of which building the {n} result floats about {t[3] * 1e6:.0f} us ({t[3] / t[0]:.0%})")
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--child", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        global CLOCK, BLOCKS
        if args.child == 1:
            CLOCK = time.thread_time
        else:
            BLOCKS = True
        print(json.dumps(cases(args.child, args.quick)))
        return
    header("vector functions vs simsimd, faiss and NumPy (float32 arrays)")
    results = Results("bench_vector_peers")
    for threads in (1, 2):
        env = dict(os.environ, PELRIN_NUM_THREADS=str(threads))
        if threads == 1:
            env.update(OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
        cmd = [sys.executable, os.path.abspath(__file__), "--child", str(threads)] + (["--quick"] if args.quick else [])
        out = subprocess.run(cmd, env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
        lines = out.strip().splitlines()
        print("\n".join(lines[:-1]))
        for row in json.loads(lines[-1]):
            clock = ("thread CPU clock" if threads == 1 else
                     f"wall clock, per round each function {WARM_S * 1e3:.0f} ms of untimed calls, then {BLOCK} timed")
            note = "; ".join(x for x in (row["note"], clock) if x)
            results.add(row["capability"], row["case"], ours=row["ours"], peers=row["peers"], threads=threads,
                        note=note)
    print("wrote", results.write())


if __name__ == "__main__":
    main()
