"""A large document under an address-space limit: the reader either succeeds
or raises MemoryError, never a verdict on the text."""

import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import resource, sys
    import pelrin_native as pn
    text = "[" + ", ".join(str(i) for i in range(1_200_000)) + "]"  # about 10 MB
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * resource.getpagesize()
    limit = used + (int(sys.argv[1]) << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    for call in (pn.validate_yaml, pn.parse_yaml):
        try:
            got = call(text)
        except MemoryError:
            print(call.__name__, "MemoryError")
            continue
        except BaseException as e:
            print(call.__name__, "raised", type(e).__name__, str(e)[:200])
            continue
        ok = got is True if call is pn.validate_yaml else got == list(range(1_200_000))
        print(call.__name__, "ok" if ok else "wrong result")
""")


@pytest.mark.parametrize("headroom_mib", [256, 384, 448, 1024])
def test_large_flow_list_under_an_address_space_limit(headroom_mib):
    out = subprocess.run([sys.executable, "-c", CHILD, str(headroom_mib)],
                         capture_output=True, text=True, timeout=120)
    lines = out.stdout.split("\n")[:2]
    assert out.returncode == 0, out.stderr[-2000:]
    for line in lines:
        assert line.split(" ", 1)[1] in ("ok", "MemoryError"), line
