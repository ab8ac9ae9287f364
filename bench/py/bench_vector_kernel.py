"""The batch cosine kernel on one thread against the two limits that matter:
simsimd's cdist (one query against a float32 corpus) and the read bandwidth
of one core, measured as a plain vector sum over the very same bytes.

top_k_similar(k=10) stands for the kernel: its result is ten pairs, so its
time is the arithmetic and the walk over the corpus, where
batch_cosine_similarity also makes and frees a Python float per row (noted
per row, and recorded with the peers by bench_vector_peers.py). Everything
is timed interleaved in one process, best of N, on the thread's CPU clock,
after checking the answers against simsimd's. The plain sum (compiled on
the fly; skipped without a C compiler or AVX-512) starts at the corpus's
first 64-byte boundary and takes the better of a plain walk and one that
requests lines ahead, so "of the read bandwidth" is not flattered.

    PYTHONPATH=build/release/src/py python bench/py/bench_vector_kernel.py [--quick]
"""

import argparse
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time

os.environ["PELRIN_NUM_THREADS"] = "1"
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Results, header, interleaved, load_average  # noqa: E402

SUM_SOURCE = r"""
#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>
/* Sums n floats from the first 64-byte boundary at or after x, with four
   independent chains (far from the adds' limit); `ahead` bytes > 0 also
   requests each line that far ahead into the second-level cache. */
__attribute__((target("avx512f"))) float plain_sum(const float* x, size_t n, size_t ahead) {
  size_t skip = ((64 - ((uintptr_t)x & 63)) & 63) / sizeof(float);
  if (skip > n) skip = n;
  x += skip;
  n -= skip;
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (size_t i = 0; i + 64 <= n; i += 64) {
    if (ahead) {
      const char* p = (const char*)(x + i) + ahead;
      _mm_prefetch(p, _MM_HINT_T1);
      _mm_prefetch(p + 64, _MM_HINT_T1);
      _mm_prefetch(p + 128, _MM_HINT_T1);
      _mm_prefetch(p + 192, _MM_HINT_T1);
    }
    a0 = _mm512_add_ps(a0, _mm512_load_ps(x + i));
    a1 = _mm512_add_ps(a1, _mm512_load_ps(x + i + 16));
    a2 = _mm512_add_ps(a2, _mm512_load_ps(x + i + 32));
    a3 = _mm512_add_ps(a3, _mm512_load_ps(x + i + 48));
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
}
"""


def plain_sum_library(tmp):
    """The compiled plain sum, or None without a compiler or AVX-512."""
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    flags = open("/proc/cpuinfo", encoding="utf-8").read() if os.path.exists("/proc/cpuinfo") else ""
    if cc is None or " avx512f" not in flags:
        return None
    src = os.path.join(tmp, "plain_sum.c")
    lib = os.path.join(tmp, "plain_sum.so")
    with open(src, "w", encoding="utf-8") as f:
        f.write(SUM_SOURCE)
    if subprocess.run([cc, "-O2", "-shared", "-fPIC", src, "-o", lib], capture_output=True).returncode != 0:
        return None
    so = ctypes.CDLL(lib)
    so.plain_sum.restype = ctypes.c_float
    so.plain_sum.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t]
    return so


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()

    import pelrin_native as pn
    import simsimd

    header("batch cosine kernel vs simsimd and the read bandwidth of one core (1 thread)")
    results = Results("bench_vector_kernel")
    rng = np.random.default_rng(0)
    sizes = (1_000, 10_000) if args.quick else (1_000, 10_000, 100_000)
    dims = (384, 768) if args.quick else (384, 768, 1536)
    with tempfile.TemporaryDirectory() as tmp:
        so = plain_sum_library(tmp)
        for n in sizes:
            for d in dims:
                corpus = rng.standard_normal((n, d)).astype(np.float32)
                q = corpus[n // 3].copy()
                ours = np.array(pn.batch_cosine_similarity(q, corpus), dtype=np.float32)
                peer = 1.0 - np.asarray(simsimd.cdist(q[None, :], corpus, metric="cosine", threads=1))[0]
                assert np.max(np.abs(ours - peer)) < 1e-5
                top = pn.top_k_similar(q, corpus, k=10)
                assert top[0][0] == n // 3 and [i for i, _ in top] == list(np.argsort(-ours, kind="stable")[:10])
                fns = [lambda: pn.top_k_similar(q, corpus, k=10),
                       lambda: simsimd.cdist(q[None, :], corpus, metric="cosine", threads=1),
                       lambda: pn.batch_cosine_similarity(q, corpus)]
                if so is not None:
                    ptr, count = corpus.ctypes.data, corpus.size
                    fns += [lambda: so.plain_sum(ptr, count, 0), lambda: so.plain_sum(ptr, count, 24576)]
                number = max(1, 20_000_000 // (n * d))
                rounds = args.rounds if n < 100_000 else max(3, args.rounds // 3)
                t = interleaved(fns, repeat=rounds, number=number, clock=time.thread_time)
                peers = {"simsimd.cdist": t[1]}
                gbs = corpus.nbytes / t[0] / 1e9
                note = (f"{gbs:.1f} GB/s; batch_cosine_similarity {t[2] * 1e6:.0f} us "
                        f"({t[1] / t[2]:.2f}x simsimd), its float list the difference")
                line = (f"{n // 1000:>4}k x {d:<5} top_k {t[0] * 1e6:9.1f} us {gbs:5.1f} GB/s, "
                        f"{t[1] / t[0]:.2f}x simsimd; batch {t[2] * 1e6:9.1f} us, {t[1] / t[2]:.2f}x")
                if so is not None:
                    plain = min(t[3], t[4])
                    peers["plain sum of the same bytes (read bandwidth)"] = plain
                    note += f"; read bandwidth of one core here {corpus.nbytes / plain / 1e9:.1f} GB/s"
                    line += f"; {plain / t[0]:.0%} of the read bandwidth ({corpus.nbytes / plain / 1e9:.1f} GB/s)"
                print(f"{line}  load {load_average()}", flush=True)
                results.add("cosine kernel, one query (top_k_similar k=10)", f"{n // 1000}k x {d}", ours=t[0],
                            peers=peers, note=note + "; thread CPU clock")
    print("wrote", results.write())


if __name__ == "__main__":
    main()
