"""Secret scanning against the same 20 expressions run with Python's re, and
against detect-secrets where its detectors cover the same kinds.

First, has_secrets and get_secret_types on clean text (1 KB and 1 MB of
prose and of Python source, no secret in either) against the 20 expressions
run one after another with google-re2 (when installed) and re.

Builds about 10 MB of Python-like source with a few secrets, checks that
both give the same matches (spans compared as UTF-8 byte offsets) and the
same masked text, then times scan_secrets, has_secrets, get_secret_types
and mask_secrets. detect-secrets (when installed) scans a file with only its
detectors for the catalogue's kinds (no entropy detectors); it is slow, so
it runs once on the first --ds-mb megabytes, after a check that it flags the
planted secrets and nothing that scan_secrets misses, and scan_secrets is
timed on the same prefix.

    PYTHONPATH=build/dev/src/py python bench/py/bench_secrets.py [--mb 10] [--repeat 3] [--ds-mb 1]
"""

import argparse
import datetime
import inspect
import os
import sys
import re
import tempfile
import time

import pelrin_native as pn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Results, best_of, compare, english_prose, machine, report  # noqa: E402
from importlib.metadata import version  # noqa: E402

# The catalogue, in order, as Python expressions (re's \s \d \w are Unicode,
# like the module's dialect).
PATTERNS = [
    ("aws_access_key", r"(?i)AKIA[0-9A-Z]{16}"),
    ("aws_secret_key", r"""(?i)(?:aws|amazon).{0,20}['"][0-9a-zA-Z/+]{40}['"]"""),
    ("openai_api_key", r"sk-[a-zA-Z0-9]{20,}T3BlbkFJ[a-zA-Z0-9]{20,}"),
    ("openai_api_key_v2", r"sk-proj-[a-zA-Z0-9_-]{80,}"),
    ("anthropic_api_key", r"sk-ant-[a-zA-Z0-9_-]{20,}"),
    ("google_api_key", r"AIza[0-9A-Za-z_-]{35}"),
    ("github_token", r"gh[pousr]_[A-Za-z0-9_]{36,}"),
    ("github_oauth", r"gho_[A-Za-z0-9]{36}"),
    ("slack_token", r"xox[baprs]-[0-9]{10,13}-[0-9]{10,13}[a-zA-Z0-9-]*"),
    ("slack_webhook", r"https://hooks\.slack\.com/services/T[A-Z0-9]+/B[A-Z0-9]+/[a-zA-Z0-9]+"),
    ("discord_token", r"[MN][a-zA-Z\d]{23,}\.[\w-]{6}\.[\w-]{27}"),
    ("private_key", r"-----BEGIN (?:RSA |EC |DSA |OPENSSH )?PRIVATE KEY-----"),
    ("database_url", r"""(?i)(?:postgres|mysql|mongodb|redis)://[^\s'"]+:[^\s'"]+@[^\s'"]+"""),
    ("generic_api_key", r"""(?i)(?:api[_-]?key|apikey|api[_-]?secret)['":\s=]+['"]?([a-zA-Z0-9_-]{20,})['"]?"""),
    ("generic_password", r"""(?i)(?:password|passwd|pwd|secret)['":\s=]+['"]?([^\s'"]{8,})['"]?"""),
    ("jwt_token", r"eyJ[a-zA-Z0-9_-]+\.eyJ[a-zA-Z0-9_-]+\.[a-zA-Z0-9_-]+"),
    ("stripe_key", r"(?:sk|pk)_(?:live|test)_[a-zA-Z0-9]{24,}"),
    ("twilio_sid", r"AC[0-9a-f]{32}"),
    ("sendgrid_key", r"SG\.[a-zA-Z0-9_-]{22}\.[a-zA-Z0-9_-]{43}"),
    ("heroku_api_key", r"""(?i)heroku.{0,20}['"][0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}['"]"""),
]
COMPILED = [(name, re.compile(p)) for name, p in PATTERNS]

SECRETS = [
    'aws_key = "AKIA' + 'IOSFODNN7EXAMPLE"\n',
    "DATABASE_URL = 'postgres://app:hunter2hunter2@db:5432/x'\n",
    "token = 'ghp_" + "aB3dE5gH7jK9mN1pQ2rS0123456789ABCDEF'\n",
    "password = 'correct-horse-battery'\n",
]


def build_source(mb):
    import argparse as ap, dataclasses, json, pathlib
    src = "".join(inspect.getsource(m) for m in (inspect, json.decoder, ap, dataclasses, pathlib))
    chunks, size, i = [], 0, 0
    while size < mb << 20:
        chunks.append(src)
        chunks.append(SECRETS[i % len(SECRETS)])
        size += len(src)
        i += 1
    return "".join(chunks)


def re_scan(text):
    """(type, start, end) in code points, grouped by entry like scan_secrets."""
    return [(name, m.start(), m.end()) for name, rx in COMPILED for m in rx.finditer(text)]


def re_mask(text, mask_char="*", visible=4):
    """mask_secrets by its definition: every match of every entry, in scan
    order, replaced wherever it occurs in the result (ASCII text: bytes are
    characters)."""
    result = text
    for _, rx in COMPILED:
        for m in rx.finditer(text):
            s = m.group(0)
            n = len(s)
            masked = s[:visible] + mask_char * (n - 2 * visible) + s[n - visible:] if n > 2 * visible else mask_char * n
            result = result.replace(s, masked)
    return result


# detect-secrets detectors for the catalogue's kinds (it has none for the
# Anthropic, Google and Heroku entries; BasicAuth covers database URLs,
# Keyword the generic password and API-key entries).
DS_PLUGINS = ["AWSKeyDetector", "OpenAIDetector", "GitHubTokenDetector", "SlackDetector",
              "DiscordBotTokenDetector", "PrivateKeyDetector", "BasicAuthDetector", "KeywordDetector",
              "JwtTokenDetector", "StripeDetector", "TwilioKeyDetector", "SendGridDetector"]


def detect_secrets_row(text, repeat):
    try:
        from detect_secrets.core.scan import scan_file
        from detect_secrets.settings import transient_settings
    except ImportError:
        print("detect-secrets not installed: row skipped")
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "source.py")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        with transient_settings({"plugins_used": [{"name": p} for p in DS_PLUGINS]}):
            start = time.perf_counter()
            found = list(scan_file(path))
            theirs_s = time.perf_counter() - start
    their_lines = {s.line_number for s in found}
    our_lines = {m.line_number for m in pn.scan_secrets(text)}
    planted = {text.count("\n", 0, text.index(s)) + 1 for s in SECRETS if s in text}
    assert planted <= their_lines and planted <= our_lines, "a planted secret was missed"
    assert their_lines <= our_lines, f"detect-secrets flags lines scan_secrets does not: {their_lines - our_lines}"
    ours_s = best_of(lambda: pn.scan_secrets(text), repeat)
    mb = len(text.encode()) / (1 << 20)
    print(f"# scan_secrets vs detect-secrets {version('detect-secrets')} ({len(DS_PLUGINS)} detectors, "
          f"file scan), {mb:.1f} MB, {len(found)} findings")
    print(f"{'scan_secrets':<18} {ours_s * 1000:>9.1f} {theirs_s * 1000:>9.1f} {theirs_s / ours_s:>6.0f}x")



def clean_rows(results, rounds):
    try:
        import re2
    except ImportError:
        re2 = None
        print("google-re2 not installed: only re compared")
    peers_rx = {"re": [rx for _, rx in COMPILED]}
    if re2 is not None:
        peers_rx["google-re2"] = [re2.compile(p) for _, p in PATTERNS]
    import json.decoder, dataclasses, pathlib
    src = "".join(inspect.getsource(m) for m in (inspect, json.decoder, argparse, dataclasses, pathlib))
    texts = [("prose", english_prose(1 << 20)), ("Python source", (src * (1 + (1 << 20) // len(src)))[: 1 << 20])]
    print(f"# has_secrets / get_secret_types on clean text; {datetime.date.today()}, {machine()}")
    for kind, big in texts:
        for size, label in ((1 << 10, "1 KB"), (1 << 20, "1 MB")):
            text = big[:size]
            assert not pn.has_secrets(text) and pn.get_secret_types(text) == []
            for rxs in peers_rx.values():
                assert not any(rx.search(text) for rx in rxs)
            number = 2000 if size < 4096 else 1
            has_peers = {n: (lambda rxs=rxs: any(rx.search(text) for rx in rxs)) for n, rxs in peers_rx.items()}
            best, peers, ranges = compare(lambda: pn.has_secrets(text), has_peers, rounds=rounds, number=number)
            report(results, "has_secrets (clean)", f"{label} {kind}", best, peers, ranges)
            types_peers = {n: (lambda rxs=rxs: [rx.pattern for rx in rxs if rx.search(text)])
                           for n, rxs in peers_rx.items()}
            best, peers, ranges = compare(lambda: pn.get_secret_types(text), types_peers, rounds=rounds,
                                          number=number)
            report(results, "get_secret_types (clean)", f"{label} {kind}", best, peers, ranges)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--ds-mb", type=float, default=1.0, help="prefix size for detect-secrets")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--clean-only", action="store_true")
    args = parser.parse_args()
    results = Results("bench_secrets")
    clean_rows(results, args.rounds)
    results.write()
    if args.clean_only:
        return
    text = build_source(args.mb)
    mb = len(text.encode()) / (1 << 20)

    ours = [(m.secret_type, m.start, m.end) for m in pn.scan_secrets(text)]
    if text.isascii():
        assert ours == re_scan(text), "matches differ from re"
    assert pn.has_secrets(text) == any(rx.search(text) for _, rx in COMPILED)
    if text.isascii():
        assert pn.mask_secrets(text) == re_mask(text), "masked text differs from re"

    rows = [
        ("scan_secrets", lambda: pn.scan_secrets(text), lambda: re_scan(text)),
        ("has_secrets", lambda: pn.has_secrets(text), lambda: any(rx.search(text) for _, rx in COMPILED)),
        ("get_secret_types", lambda: pn.get_secret_types(text),
         lambda: [n for n, rx in COMPILED if rx.search(text)]),
    ]
    print(f"# secrets vs Python re, {mb:.1f} MB of source, {len(ours)} matches; "
          f"{datetime.date.today()}, {machine()}")
    print(f"{'function':<18} {'ours ms':>9} {'re ms':>9} {'ratio':>7}")
    for name, mine, peer in rows:
        a, b = best_of(mine, args.repeat), best_of(peer, args.repeat)
        print(f"{name:<18} {a * 1000:>9.1f} {b * 1000:>9.1f} {b / a:>6.1f}x")
    a, b = best_of(lambda: pn.mask_secrets(text), args.repeat), best_of(lambda: re_mask(text), args.repeat)
    print(f"{'mask_secrets':<18} {a * 1000:>9.1f} {b * 1000:>9.1f} {b / a:>6.1f}x")
    prefix = text[:text.rfind("\n", 0, int(args.ds_mb * (1 << 20))) + 1]
    detect_secrets_row(prefix, args.repeat)


if __name__ == "__main__":
    main()
