"""Secret scanner: catalogue entries, scans, summaries and masking."""

import pytest
from hypothesis import given, settings, strategies as st

import pelrin_native as pn
from leaks import assert_no_growth  # noqa: E402

A20 = "aB3dE5gH7jK9mN1pQ2rS"  # 20 ASCII letters and digits
HEX32 = "0123456789abcdef" * 2
UUID = "12345678-90ab-cdef-1234-567890abcdef"
JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"

# (entry, severity, text holding a realistic fake token, near miss)
CATALOGUE = [
    ("aws_access_key", "high", "key AKIA" + "IOSFODNN7EXAMPLE end", "key AKIA" + "IOSFODNN7EXAMPL"),
    ("aws_secret_key", "critical", 'aws_secret = "' + "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY" + '"',
     'aws_secret = "' + "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKE" + '"'),
    ("openai_api_key", "high", "sk-" + A20 + "T3Blbk" + "FJ" + A20, "sk-" + A20 + "T3BLBK" + "FJ" + A20),
    ("openai_api_key_v2", "high", "sk-proj-" + "a_b-" * 20, "sk-proj-" + "a_b-" * 19 + "a_b"),
    ("anthropic_api_key", "high", "sk-ant-" + "api03-" + A20, "sk-ant-" + A20[:19]),
    ("google_api_key", "high", "AIza" + "SyA-" + A20 + "abcdefghijk", "AIza" + "SyA-" + A20 + "abcdefghij"),
    ("github_token", "high", "ghp_" + A20 + "0123456789ABCDEF", "GHP_" + A20 + "0123456789ABCDEF"),
    ("github_oauth", "high", "gho_" + A20 + "0123456789ABCDEF", "gho_" + A20 + "0123456789ABCDE"),
    ("slack_token", "high", "xoxb-" + "1234567890-1234567890123-AbCdEf", "xoxb-" + "123456789-1234567890-AbC"),
    ("slack_webhook", "medium", "https://hooks.slack.com/services/" + "T0ABC1234/B0DEF5678/" + A20,
     "https://hooks.slack.com/services/" + "t0ABC1234/B0DEF5678/" + A20),
    ("discord_token", "high", "N" + A20 + "123." + "GhIjKl." + "abcdefghijklmnopqrstuvwxy_-",
     "N" + A20 + "12." + "GhIjKl." + "abcdefghijklmnopqrstuvwxy_-"),
    ("private_key", "critical", "-----BEGIN RSA PRIVATE KEY-----\nMIIE...", "-----BEGIN RSA PRIVATE KEY----\n"),
    ("database_url", "critical", "DB=postgres://admin:s3cr3t@db.example.com:5432/app", "postgres://admin@db.example.com/app"),
    ("generic_api_key", "medium", "api_key = '" + A20 + "'", "api_key = '" + A20[:19] + "'"),
    ("generic_password", "medium", "password: hunter2hunter2", "password: hunt2er"),
    ("jwt_token", "medium", "Bearer " + JWT, "Bearer eyJhbGciOiJIUzI1NiJ9.eyJ.sig"),
    ("stripe_key", "high", "sk_" + "live_" + A20 + "WXYZ", "sk_" + "live_" + A20 + "WXY"),
    ("twilio_sid", "medium", "AC" + HEX32, "AC" + HEX32.upper()),
    ("sendgrid_key", "high", "SG." + A20 + "_-." + A20 * 2 + "xyz", "SG." + A20 + "_-." + A20 * 2 + "xy"),
    ("heroku_api_key", "high", 'HEROKU_API_KEY="' + UUID + '"', 'HEROKU_API_KEY=' + UUID),
]


@pytest.mark.parametrize("entry, severity, text, near_miss", CATALOGUE, ids=[c[0] for c in CATALOGUE])
def test_catalogue_entry_found_and_near_miss_not(entry, severity, text, near_miss):
    found = [m for m in pn.scan_secrets(text) if m.secret_type == entry]
    assert len(found) == 1
    assert found[0].severity == severity
    assert found[0].matched_text == text.encode()[found[0].start:found[0].end].decode()
    assert entry in pn.get_secret_types(text)
    assert pn.has_secrets(text)
    assert entry not in pn.get_secret_types(near_miss)
    assert all(m.secret_type != entry for m in pn.scan_secrets(near_miss))


def test_list_secret_patterns_is_the_catalogue_order():
    names = pn.list_secret_patterns()
    assert names == [c[0] for c in CATALOGUE]
    with pytest.raises(TypeError):
        pn.list_secret_patterns(1)


def test_unicode_classes_in_discord_token():
    # Digits and word characters are Unicode: Arabic-Indic digits and "é" count.
    token = "M" + A20 + "\u0661\u0662\u0663." + "ab\u00e9d-1." + "\u00e9" * 27
    assert [m.secret_type for m in pn.scan_secrets(token)] == ["discord_token"]


def test_match_position_line_and_severity():
    text = "é first\nsecond\nurl mysql://u:p@h/db here"
    [m] = pn.scan_secrets(text)
    assert (m.secret_type, m.severity, m.line_number) == ("database_url", "critical", 3)
    assert text.encode()[m.start:m.end] == b"mysql://u:p@h/db"
    assert m.start == len("é first\nsecond\nurl ") + 1  # "é" takes two bytes
    assert repr(m) == "SecretMatch(type='database_url', severity='critical', line=3)"
    with pytest.raises(AttributeError):
        m.start = 0
    with pytest.raises(TypeError):
        pn.SecretMatch()


def test_generic_password_match_includes_keyword_and_separators():
    [m] = pn.scan_secrets("password: abcdefghij")
    assert (m.secret_type, m.matched_text) == ("generic_password", "password: abcdefghij")


def test_overlapping_entries_are_all_reported_in_catalogue_order():
    token = "gho_" + A20 + "0123456789ABCDEF"
    text = f"a {token}\nb {token}"
    types = [(m.secret_type, m.line_number) for m in pn.scan_secrets(text)]
    assert types == [("github_token", 1), ("github_token", 2), ("github_oauth", 1), ("github_oauth", 2)]


def test_summary():
    assert pn.scan_secrets_summary("") == {"total_matches": 0, "has_secrets": False, "by_type": {}, "by_severity": {}}
    token = "gho_" + A20 + "0123456789ABCDEF"
    s = pn.scan_secrets_summary(f"{token} password=hunter2hunter2")
    assert list(s) == ["total_matches", "has_secrets", "by_type", "by_severity"]
    assert s["total_matches"] == 3 and s["has_secrets"] is True
    assert s["by_type"] == {"github_token": 1, "github_oauth": 1, "generic_password": 1}
    assert s["by_severity"] == {"high": 2, "medium": 1}


@pytest.mark.parametrize(
    "text, kwargs, want",
    [
        ("password=abcdefghij", {}, "pass" + "*" * 11 + "ghij"),
        ("password=abcdefghij", {"mask_char": "#"}, "pass" + "#" * 11 + "ghij"),
        ("password=abcdefghij", {"visible_chars": 0}, "*" * 19),
        ("password=abcdefghij", {"visible_chars": 10}, "*" * 19),  # 19 <= 2 * 10: masked whole
        ("password=abcdefghij", {"visible_chars": 2**64 - 1}, "*" * 19),
        ("password=abcdefghij", {"mask_char": "•"}, "pass" + "•" * 11 + "ghij"),  # repeated per byte
        ("", {}, ""),
        ("nothing here", {}, "nothing here"),
    ],
    ids=["defaults", "hash", "visible-0", "short-match", "huge-visible", "multibyte-mask", "empty", "no-secret"],
)
def test_mask_secrets(text, kwargs, want):
    assert pn.mask_secrets(text, **kwargs) == want


def test_mask_replaces_every_occurrence_of_a_secret():
    token = "AKIA" + "IOSFODNN7EXAMPLE"
    text = f"k1={token}\nk2={token}\nnote: id{token}x"
    masked = pn.mask_secrets(text)
    assert token not in masked
    assert masked.count("AKIA" + "*" * 12 + "MPLE") == 3


def test_mask_never_splits_a_character():
    # The visible parts of a match with non-ASCII at the cut stay whole characters.
    text = "password=ééééééééé"  # value of 9 two-byte characters
    masked = pn.mask_secrets(text, visible_chars=5)
    assert masked.startswith("passw") and masked.endswith("éé")
    masked.encode()  # valid UTF-8 all the way
    assert masked == "passw" + "*" * (len(text.encode()) - 5 - 4) + "éé"


@pytest.mark.parametrize(
    "kwargs, exc, message, note",
    [
        ({"mask_char": "ab"}, ValueError, "expected a string of length 1", "mask_char"),
        ({"mask_char": ""}, ValueError, "expected a string of length 1", "mask_char"),
        ({"mask_char": 1}, TypeError, "'int' object is not an instance of 'str'", "mask_char"),
        ({"mask_char": "\ud800"}, UnicodeEncodeError, None, "mask_char"),
        ({"visible_chars": -1}, OverflowError, None, "visible_chars"),
        ({"visible_chars": 1.0}, TypeError, None, "visible_chars"),
    ],
    ids=["long-mask", "empty-mask", "mask-type", "surrogate-mask", "negative-visible", "float-visible"],
)
def test_mask_argument_errors(kwargs, exc, message, note):
    with pytest.raises(exc) as info:
        pn.mask_secrets("x", **kwargs)
    if message:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_signatures():
    assert pn.mask_secrets.__text_signature__ == "(text, mask_char='*', visible_chars=4)"
    assert pn.scan_secrets.__doc__.endswith("Scan text for secrets")


# ---- masking against the obvious sequential replacement ----

def _cut(m: bytes, visible: int) -> tuple[int, int]:
    n = len(m)
    if n <= 2 * visible:
        return 0, n
    head, tail = visible, n - visible
    while head > 0 and (m[head] & 0xC0) == 0x80:
        head -= 1
    while tail < n and (m[tail] & 0xC0) == 0x80:
        tail += 1
    return head, tail


def reference_mask(text: str, mask: str, visible: int) -> str:
    """Each match, in scan order, replaces every occurrence in the result so far."""
    out, mb = text.encode(), mask.encode()
    for m in pn.scan_secrets(text):
        mt = m.matched_text.encode()
        head, tail = _cut(mt, visible)
        out = out.replace(mt, mt[:head] + mb * (tail - head) + mt[tail:])
    return out.decode()


FRAGMENTS = [c[2] for c in CATALOGUE] + [
    "password=", "pwd: ", "secret=", "api_key=", "aws '", '"', "'", " ", "\n", "é", "中", "x", "abcdefghij",
    "0123456789", "gho_", "AKIA", "-", "_", "postgres://", "@", ":", "pwd: gho_api_key=",
]


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(FRAGMENTS), max_size=25).map("".join), st.sampled_from([0, 1, 4, 9, 30]),
       st.sampled_from(["#", "•"]))
def test_mask_matches_sequential_replacement(text, visible, mask):
    assert pn.mask_secrets(text, mask, visible) == reference_mask(text, mask, visible)


def test_mask_many_distinct_secrets_in_one_pass():
    # Tens of thousands of distinct secrets: each is masked, and the call
    # does not rescan the text once per secret.
    text = "".join(f"password={i:08d}x\n" for i in range(60000))
    masked = pn.mask_secrets(text)
    assert masked.count("pass**********" ) == 60000


# ---- 1 MB adversarial inputs: every function returns, in linear time ----

from adversarial import ADVERSARIAL, MB  # noqa: E402,F401


@pytest.mark.parametrize("text", ADVERSARIAL.values(), ids=ADVERSARIAL.keys())
def test_adversarial_inputs(text):
    matches = pn.scan_secrets(text)
    assert pn.has_secrets(text) == bool(matches)
    assert pn.get_secret_types(text) == list(dict.fromkeys(m.secret_type for m in matches))
    assert pn.scan_secrets_summary(text)["total_matches"] == len(matches)
    assert isinstance(pn.mask_secrets(text), str)


def test_hand_built_results_do_not_leak():
    import sys

    text = "password=abcdefghij\ngho_" + A20 + "0123456789ABCDEF"

    def run():
        for _ in range(2000):
            pn.scan_secrets_summary(text)
            repr(pn.scan_secrets(text)[0])
            pn.list_secret_patterns()

    assert_no_growth(run, iterations=1, warmup=1, slack=100)
