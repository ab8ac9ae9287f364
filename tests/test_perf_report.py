"""The performance page generator (bench/report.py): tables from result files,
the hand-written history kept once, charts per capability. No timing."""

import importlib.util
import json
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def report():
    found = importlib.util.spec_from_file_location("perf_report", ROOT / "bench" / "report.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def write_result(directory, name, rows, **extra):
    doc = {"benchmark": name, "date": "2026-12-13 10:00 UTC", "machine": "test box", "commit": "abc1234",
           "load_start": 0.5, "load_end": 0.75, "rows": rows, **extra}
    (directory / f"{name}.json").write_text(json.dumps(doc), encoding="utf-8")


def row(capability, case, ours, peers, note=""):
    return {"capability": capability, "case": case, "ours_s": ours, "peers_s": peers, "threads": 1,
            "note": note, "load": 0.6}


def test_checked_in_results_make_a_table_for_every_capability(report, tmp_path):
    results = ROOT / "bench" / "results"
    docs = report.load_results(results)
    assert docs, "no result files checked in"
    page = tmp_path / "performance.md"
    report.main(["--results", str(results), "--page", str(page), "--no-charts"])
    text = page.read_text(encoding="utf-8")
    for doc in docs:
        assert f"## `{doc['benchmark']}`" in text
        for r in doc["rows"]:
            assert f"### {r['capability']}\n" in text
            assert f"| {report.cell(r['case'])} |" in text


def test_tables_give_peer_over_ours_and_history_is_kept_once(report, tmp_path):
    results = tmp_path / "results"
    results.mkdir()
    write_result(results, "bench_alpha", [
        row("parse", "1 KB", 2e-6, {"peer a": 5e-6, "peer b": 1e-6}),
        row("parse", "1 MB", 1e-3, {"peer a": 0.25}, note="a | b"),
        row("scan", "200 MB", 0.5, {}),
    ])
    page = tmp_path / "docs" / "performance.md"
    page.parent.mkdir()
    history = "## History (2026-12-11)\n\nOld run: 316x.\n\n### Older table\n\n| a | b |\n|---|---|\n"
    page.write_text("# Performance\n\nstale table\n\n" + history, encoding="utf-8")
    for _ in range(2):  # regenerating must not stack history sections
        report.main(["--results", str(results), "--page", str(page), "--no-charts"])
    text = page.read_text(encoding="utf-8")
    assert "stale table" not in text
    assert text.count("## History") == 1 and text.endswith(history)
    assert text.index("### parse") < text.index("### scan") < text.index("## History")
    # ratio = peer / ours; a peer slower than ours is above 1, a faster one below.
    assert "| 1 KB | 1 | 2 us | 5 us (2.50x) | 1 us (0.50x) | 0.60 |  |" in text
    assert "| 1 MB | 1 | 1 ms | 250 ms (250x) |  | 0.60 | a \\| b |" in text
    assert "| 200 MB | 1 | 500 ms | 0.60 |  |" in text and "| no peer |" in text
    assert "run 2026-12-13 10:00 UTC at commit `abc1234` on test box; load 0.50 at start, 0.75 at end" in text


@pytest.mark.parametrize(
    ("seconds", "text"),
    [(2.5, "2.5 s"), (0.0123, "12.3 ms"), (4.56e-5, "45.6 us"), (1.64e-8, "16.4 ns"), (None, "")],
    ids=["s", "ms", "us", "ns", "missing"],
)
def test_time_units(report, seconds, text):
    assert report.fmt_time(seconds) == text


def test_charts_one_per_capability_with_peers_and_stale_ones_removed(report, tmp_path):
    pytest.importorskip("matplotlib")
    results = tmp_path / "results"
    results.mkdir()
    write_result(results, "bench_alpha", [
        row("parse", "1 KB", 2e-6, {"peer a": 5e-6}),
        row("scan", "200 MB", 0.5, {}),
    ])
    page = tmp_path / "docs" / "performance.md"
    charts = tmp_path / "docs" / "perf"
    charts.mkdir(parents=True)
    (charts / "gone__old_capability.png").write_bytes(b"old")
    report.main(["--results", str(results), "--page", str(page)])
    assert sorted(p.name for p in charts.iterdir()) == ["alpha__parse.png"]
    assert (charts / "alpha__parse.png").read_bytes().startswith(b"\x89PNG")
    text = page.read_text(encoding="utf-8")
    assert "![parse: ours against each peer](perf/alpha__parse.png)" in text
    assert "perf/alpha__scan.png" not in text
