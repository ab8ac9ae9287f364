"""examples/distributed.py on a LocalCluster of two worker processes agrees with a local run."""

import importlib.util
import json
import os
import pathlib
import subprocess
import sys

import pelrin_native as pn
import pytest

pytest.importorskip("distributed", reason="dask[distributed] is not installed")

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "distributed.py"


def load_example():
    # Under another name: as "distributed" it would hide Dask's own package.
    found = importlib.util.spec_from_file_location("distributed_example", EXAMPLE)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_the_cluster_returns_what_a_local_run_computes(tmp_path):
    example = load_example()
    paths = example.make_logs(tmp_path, copies=4)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, str(EXAMPLE), "--logs", str(tmp_path), "--partitions", "3", "--json"],
                         capture_output=True, text=True, env=env, timeout=300, check=True)
    got = json.loads(out.stdout)

    local = sorted(pn.scan_usage_files([str(p) for p in paths]), key=lambda s: s.session_id)
    assert got["files"] == 4 and got["session_stats_are_module_objects"]
    assert [tuple(s) for s in got["sessions"]] == [
        (s.session_id, s.task_type, s.tool_calls, s.tool_failures, s.completion_score) for s in local]

    tokenizer = example.build_tokenizer()
    parts = example.corpus(3)
    assert got["tokens_per_partition"] == [sum(tokenizer.count_tokens_batch(p)) for p in parts]
    assert got["tokens_total"] == got["tokens_local"] > 0
    matcher = pn.PatternMatcher(example.MARKERS, case_insensitive=True)
    assert [tuple(m) for m in got["marker_matches"]] == [
        (m.pattern_idx, m.matched_text) for p in parts for m in example.find_markers(matcher, p)]
    assert got["remote_tokenizer"] == ["built-on-a-worker", tokenizer.encode("the thing")]
