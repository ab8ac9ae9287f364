"""The tour (examples/tour.py): its --json document, its explanations, no download."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

TOUR = pathlib.Path(__file__).resolve().parents[1] / "examples" / "tour.py"


def _run_tour(home, *args):
    # A fresh HOME: the tour must neither fetch nor cache anything there.
    env = dict(os.environ, HOME=str(home), XDG_CACHE_HOME=str(home / "cache"), PIP_NO_INDEX="1")
    proc = subprocess.run([sys.executable, str(TOUR), *args], capture_output=True, text=True, env=env,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert list(home.iterdir()) == [], "the tour wrote into HOME (a download cache?)"
    return proc.stdout


@pytest.fixture(scope="module")
def document(tmp_path_factory):
    out = _run_tour(tmp_path_factory.mktemp("home"), "--json")

    def refuse(name):
        raise ValueError(f"not strict JSON: {name}")

    return json.loads(out, parse_constant=refuse)


@pytest.fixture(scope="module")
def text_lines(tmp_path_factory):
    return _run_tour(tmp_path_factory.mktemp("home")).splitlines()


def test_json_has_every_section(document):
    assert document["public_names"] == 124
    assert list(document["sections"]) == [
        "token_estimate", "json_repair_and_usage", "semantic_search", "classify_filter_loops",
        "bpe_tokenizer", "secrets", "tool_call", "sanitizer", "context_fitting",
        "signatures_and_duplicates", "chunking", "dependency_graph", "yaml_workflows"]


def test_json_key_values(document):
    s = document["sections"]
    assert s["token_estimate"]["total"] == sum(s["token_estimate"]["counts"]) == 185
    assert [x["session_id"] for x in s["json_repair_and_usage"]["sessions"]] == ["s-404", "s-101", "s-202"]
    call = s["tool_call"]["call"]
    assert (call["tool"], call["confidence"], call["args"]["path"]) == ("write", 0.95, "src/pelrin_demo/slugify.py")
    assert s["sanitizer"]["garbage"] is True
    assert "The file has three sections" in s["sanitizer"]["cleaned"] and "<" not in s["sanitizer"]["cleaned"]
    first, second = s["chunking"]["chunks"][:2]
    assert second["start_offset"] == first["end_offset"] - 40 and second["overlap_prev"] == 40
    assert second["text"].startswith("ort re")
    config = s["yaml_workflows"]["config"]
    assert config["workflows"]["review"]["<<"] == config["defaults"]
    assert config["flags"] == ["yes", True, 31, 1000.0, "inf"]
    assert s["bpe_tokenizer"]["encoded"][-1] == s["bpe_tokenizer"]["ranks"]  # <|endoftext|>
    assert s["dependency_graph"]["cycles"] == [["agent/session.py", "agent/tools.py"]]


@pytest.mark.parametrize("result_prefix", [
    "vocabulary 'tour'",
    "tool=write ",
    "The file has three sections",
    "  chunk 1: ",
    "review workflow: {'<<':",
], ids=["bpe-counts", "write-tool", "garbage-cleaned", "overlap-mid-word", "yaml-merge-key"])
def test_surprising_results_are_explained(text_lines, result_prefix):
    index = next(i for i, line in enumerate(text_lines) if line.startswith(result_prefix))
    assert text_lines[index + 1].startswith("  why: ")
