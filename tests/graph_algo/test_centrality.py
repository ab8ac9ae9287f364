"""Betweenness centrality, connected components and cycles: exact results, peers and deep graphs."""

import collections
import math
import random
import sys

import networkx as nx
import pytest
from hypothesis import given, settings, strategies as st

import pelrin_native as pn
from leaks import assert_no_growth  # noqa: E402
from sequences import Seq  # noqa: E402


def betweenness_ref(adjacency, normalized=True):
    """Brandes' algorithm as stated, with exact integer path counts."""
    nodes = list(adjacency)
    n = len(nodes)
    centrality = dict.fromkeys(nodes, 0.0)
    for s in nodes:
        sigma = dict.fromkeys(nodes, 0)
        dist = dict.fromkeys(nodes, -1)
        preds = {v: [] for v in nodes}
        sigma[s], dist[s] = 1, 0
        queue, stack = collections.deque([s]), []
        while queue:
            v = queue.popleft()
            stack.append(v)
            for w in adjacency[v]:
                if w not in dist:
                    continue
                if dist[w] < 0:
                    dist[w] = dist[v] + 1
                    queue.append(w)
                if dist[w] == dist[v] + 1:
                    sigma[w] += sigma[v]
                    preds[w].append(v)
        delta = dict.fromkeys(nodes, 0.0)
        while stack:
            w = stack.pop()
            if sigma[w] != 0:
                for v in preds[w]:
                    delta[v] = ((delta[w] + 1.0) * (float(sigma[v]) / float(sigma[w]))) + delta[v]
            if w != s:
                centrality[w] += delta[w]
    if normalized and n >= 3:
        scale = 1.0 / ((float(n) - 2) * (float(n) - 1))
        centrality = {k: c * scale for k, c in centrality.items()}
    return centrality


def cycles_ref(adjacency):
    """The three-colour search, recursive (small graphs only)."""
    colour = dict.fromkeys(adjacency, 0)
    path, cycles = [], []

    def dfs(u):
        colour[u] = 1
        path.append(u)
        for v in adjacency[u]:
            if v not in colour:
                continue
            if colour[v] == 0:
                dfs(v)
            if colour[v] == 1:
                cycle = path[path.index(v):]
                if len(cycle) >= 2:
                    cycles.append(cycle)
        path.pop()
        colour[u] = 2

    for k in adjacency:
        if colour[k] == 0:
            dfs(k)
    return cycles


def as_groups(components):
    return sorted(map(tuple, components))


NAMES = st.sampled_from(["a", "b", "c", "d", "e", "f", "\u00e9", "x"])  # "x" mostly not a key
GRAPHS = st.dictionaries(NAMES, st.lists(NAMES, max_size=5), max_size=7)


BETWEENNESS_CASES = [
    ("empty", {}, True, {}),
    ("chain", {"a": ["b"], "b": ["c"], "c": []}, True, {"a": 0.0, "b": 0.5, "c": 0.0}),
    ("chain-raw", {"a": ["b"], "b": ["c"], "c": []}, False, {"a": 0.0, "b": 1.0, "c": 0.0}),
    ("two-nodes-no-scaling", {"a": ["b"], "b": ["a"]}, True, {"a": 0.0, "b": 0.0}),
    ("two-shortest-paths", {"s": ["a", "b"], "a": ["t"], "b": ["t"], "t": []}, False,
     {"s": 0.0, "a": 0.5, "b": 0.5, "t": 0.0}),
    ("target-not-a-key", {"a": ["x"]}, True, {"a": 0.0}),
    # A parallel edge is a second shortest path: "a" carries 2 of 3 paths s->t.
    ("parallel-edge", {"s": ["a", "a", "b"], "a": ["t"], "b": ["t"], "t": []}, False,
     {"s": 0.0, "a": 2 / 3, "b": 1 / 3, "t": 0.0}),
    ("both-directions-count-twice", {"a": ["b"], "b": ["a", "c"], "c": ["b"]}, False,
     {"a": 0.0, "b": 2.0, "c": 0.0}),
]


@pytest.mark.parametrize("graph, normalized, expected", [c[1:] for c in BETWEENNESS_CASES],
                         ids=[c[0] for c in BETWEENNESS_CASES])
def test_betweenness_exact_values(graph, normalized, expected):
    assert pn.betweenness_centrality(graph, normalized) == expected


@settings(max_examples=300, deadline=None)
@given(GRAPHS, st.booleans())
def test_betweenness_matches_the_stated_algorithm(graph, normalized):
    assert pn.betweenness_centrality(graph, normalized) == betweenness_ref(graph, normalized)


@settings(max_examples=100, deadline=None)
@given(st.dictionaries(NAMES, st.lists(NAMES, max_size=5, unique=True), max_size=7))
def test_betweenness_agrees_with_networkx_on_simple_digraphs(graph):
    g = nx.DiGraph()
    g.add_nodes_from(graph)
    g.add_edges_from((u, v) for u, targets in graph.items() for v in targets if v in graph)
    ours = pn.betweenness_centrality(graph)
    theirs = nx.betweenness_centrality(g, normalized=len(graph) >= 3)
    assert ours.keys() == theirs.keys()
    for k in ours:
        assert math.isclose(ours[k], theirs[k], rel_tol=1e-12, abs_tol=1e-12)


def layered(width, depth):
    """Layers fully joined to the next: width**(depth-1) shortest paths end to end."""
    graph = {"s": [f"0.{j}" for j in range(width)]}
    for i in range(depth):
        nxt = [f"{i + 1}.{j}" for j in range(width)] if i + 1 < depth else ["t"]
        for j in range(width):
            graph[f"{i}.{j}"] = list(nxt)
    graph["t"] = []
    return graph


def tangled(seed, depth):
    """Layers of 2 to 5 nodes, each joined to a random part of the next (some edges doubled)."""
    rnd = random.Random(seed)
    widths = [rnd.randint(2, 5) for _ in range(depth)]
    graph = {"s": [f"0.{j}" for j in range(widths[0])]}
    for i in range(depth):
        nxt = [f"{i + 1}.{j}" for j in range(widths[i + 1])] if i + 1 < depth else ["t"]
        for j in range(widths[i]):
            graph[f"{i}.{j}"] = rnd.sample(nxt, rnd.randint(1, len(nxt))) * rnd.randint(1, 2)
    graph["t"] = []
    return graph


@pytest.mark.parametrize("graph", [layered(2, 72), layered(3, 45), tangled(1, 70), tangled(2, 70)],
                         ids=["powers-of-two", "powers-of-three", "tangled-1", "tangled-2"])
def test_path_counts_beyond_64_bits_are_exact(graph):
    # Counts past 2**64: every ratio must still be that of the exact counts
    # converted to doubles, as the integer reference computes it.
    ours = pn.betweenness_centrality(graph, False)
    assert ours == betweenness_ref(graph, False)
    assert max(ours.values()) > 0


def test_path_counts_beyond_the_double_range_stay_finite():
    # 2**1029 shortest paths end to end; every node of layer i carries half
    # of the paths between the 2i + 1 nodes before it and the 2(D - 1 - i) + 1
    # after it.
    depth = 1030
    ours = pn.betweenness_centrality(layered(2, depth), False)
    assert ours["s"] == ours["t"] == 0.0
    for i in (0, 1, 500, depth - 1):
        assert ours[f"{i}.0"] == ours[f"{i}.1"] == (2 * i + 1) * (2 * (depth - 1 - i) + 1) / 2


def test_long_chain():
    n = 3000
    graph = {f"n{i}": [f"n{i + 1}"] for i in range(n - 1)}
    graph[f"n{n - 1}"] = []
    raw = pn.betweenness_centrality(graph, False)
    assert all(raw[f"n{i}"] == i * (n - 1 - i) for i in range(n))
    scaled = pn.betweenness_centrality(graph)
    assert scaled["n1500"] == (1500 * 1499) * (1.0 / ((n - 2.0) * (n - 1.0)))


COMPONENT_CASES = [
    ("empty", {}, []),
    ("key-and-target", {"a": ["b"], "c": []}, [("a", "b"), ("c",)]),
    ("target-only-names-count", {"b": ["a"]}, [("a", "b")]),
    ("direction-ignored", {"c": ["a"], "b": ["a"], "d": ["e"], "e": []}, [("a", "b", "c"), ("d", "e")]),
    ("byte-order", {"\u00e9": ["Z"], "z": ["a"]}, [("Z", "\u00e9"), ("a", "z")]),
    ("self-loop", {"a": ["a"]}, [("a",)]),
]


@pytest.mark.parametrize("graph, expected", [c[1:] for c in COMPONENT_CASES], ids=[c[0] for c in COMPONENT_CASES])
def test_components_exact_groups(graph, expected):
    groups = pn.connected_components(graph)
    assert all(g == sorted(g, key=str.encode) for g in groups)
    assert as_groups(groups) == sorted(expected)


@settings(max_examples=200, deadline=None)
@given(GRAPHS)
def test_components_agree_with_networkx(graph):
    g = nx.Graph()
    g.add_nodes_from(graph)
    g.add_edges_from((u, v) for u, targets in graph.items() for v in targets)
    groups = pn.connected_components(graph)
    assert all(g == sorted(g, key=str.encode) for g in groups)
    assert as_groups(groups) == sorted(tuple(sorted(c, key=str.encode)) for c in nx.connected_components(g))


# Names that agree on whole 7- or 8-byte words, end inside one, end one byte
# before or after a 7-, 14-, 16- or 32-byte boundary, or hold NUL bytes: the
# edges of ordering by bytes word by word.
WORDY_NAMES = st.sampled_from(["", "a", "a\0", "a\0b", "abcdefgh", "abcdefgh\0", "abcdefghi", "abcdefgh" * 2,
                               "abcdefgh" * 2 + "\0", "abcdefgh" * 2 + "a", "abcdefga", "abcdefgi" + "z" * 9,
                               "abcdef", "abcdefg", "abcdefg\0", "abcdefg" * 2, "abcdefg" * 2 + "\0",
                               "abcdefg" * 2 + "a", "abcdefgabcdef", "abcdefg\0bcdefg", "abcdefg\xff",
                               "\u00e9" * 5, "\u00e9" * 4 + "e", "\uffff", "\U0001f600", "src/pkg1/module_10.py",
                               "src/pkg1/module_1.py", "src/pkg10/module_1.py", "y" * 15, "y" * 17, "y" * 31,
                               "y" * 32 + "\0", "y" * 33, "y" * 16 + "\u00e9"])


def components_oracle(graph):
    parent = {}

    def find(x):
        parent.setdefault(x, x)
        while parent[x] != x:
            x = parent[x]
        return x

    for u, targets in graph.items():
        find(u)
        for v in targets:
            a, b = find(u), find(v)
            if a != b:
                parent[a] = b
    members = {}
    for name in parent:
        members.setdefault(find(name), []).append(name)
    groups = [sorted(g, key=str.encode) for g in members.values()]
    return sorted(groups, key=lambda g: g[0].encode())


def in_key_order(graph, order):
    """The graph with its keys as given, in byte order, or in byte order but
    for the last key (names already in order are kept as a run)."""
    if order == "given":
        return graph
    keys = sorted(graph, key=str.encode)
    if order == "sorted-but-last" and len(keys) > 2:
        keys.insert(len(keys) - 1, keys.pop(0))
    return {k: graph[k] for k in keys}


KEY_ORDERS = ["given", "sorted", "sorted-but-last"]


@settings(max_examples=300, deadline=None)
@given(st.dictionaries(WORDY_NAMES, st.lists(WORDY_NAMES, max_size=4), max_size=12), st.sampled_from(KEY_ORDERS))
def test_components_order_is_byte_order(graph, order):
    graph = in_key_order(graph, order)
    assert pn.connected_components(graph) == components_oracle(graph)


def padded_names():
    """Names that agree on seven bytes once a shorter one is padded with NUL
    bytes (their lengths alone tell them apart there), in runs longer than
    the shortest ranges the sort splits by counting."""
    names = ["abcdef", "abcdef\0", "abcdefg"]
    names += [f"abcdef\0{i}" for i in range(40)] + [f"abcdefg{i}" for i in range(40)]
    names += ["ab\0\0\0\0\0" * k for k in range(1, 4)] + ["ab" + "\0" * k for k in range(9)]
    return list(dict.fromkeys(names))


@pytest.mark.parametrize("order", KEY_ORDERS)
def test_components_of_names_alike_but_for_nul_padding(order):
    names = padded_names()
    random.Random(5).shuffle(names)
    graph = in_key_order({k: [names[(i * 7) % len(names)]] for i, k in enumerate(names)}, order)
    assert pn.connected_components(graph) == components_oracle(graph)
    lone = in_key_order(dict.fromkeys(names, []), order)
    assert pn.connected_components(lone) == [[n] for n in sorted(names, key=str.encode)]


def large_wordy_graph(seed, copies):
    """Thousands of names built from the word-edge pieces (long shared
    prefixes, names ending inside a word, NUL bytes, non-ASCII), enough for
    the sort's long-run passes; with `copies` True, targets are equal strs
    that are distinct objects from the keys, with "later", the targets of
    all but the first quarter of the keys are."""
    rng = random.Random(seed)
    pieces = ["", "a", "a\0", "\0", "abcdefg", "abcdefgh", "abcdefghi", "abcdefg" * 2, "abcdefgh" * 2,
              "abcdefgh" * 4 + "\0", "\u00e9" * 3, "\U0001f600", "src/pkg1/module_", "src/pkg10/module_", "z" * 40,
              "y" * 13, "y" * 14, "y" * 15, "y" * 17, "y" * 31 + "\u00e9", "y" * 33]
    names = sorted({rng.choice(pieces) + rng.choice(pieces) + rng.choice(["", "\0", str(rng.randrange(300))])
                    for _ in range(4000)})
    outside = [n + "/x" for n in names[:200]]
    keys = names[: len(names) * 3 // 4]
    rng.shuffle(keys)
    graph = {}
    for i, k in enumerate(keys):
        targets = [rng.choice(names if rng.random() < 0.9 else outside) for _ in range(rng.randrange(0, 3))]
        copied = copies is True or (copies == "later" and i >= len(keys) // 4)
        graph[k] = ["".join(list(t)) for t in targets] if copied else targets
    return graph


COPIES = pytest.mark.parametrize("copies", [False, True, "later"], ids=["same-objects", "equal-copies", "copies-later"])


@pytest.mark.parametrize("order", KEY_ORDERS)
@COPIES
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_components_of_large_graphs_are_in_byte_order(seed, copies, order):
    graph = in_key_order(large_wordy_graph(seed, copies), order)
    assert pn.connected_components(graph) == components_oracle(graph)
    # The same graph through the general reader (tuples) gives the same groups.
    assert pn.connected_components({k: tuple(v) for k, v in graph.items()}) == components_oracle(graph)


@COPIES
def test_cycles_and_betweenness_of_larger_graphs_match_the_references(copies):
    graph = large_wordy_graph(4, copies)
    cycles = pn.detect_cycles(graph)
    assert cycles == cycles_ref(graph)
    assert pn.detect_cycles({k: tuple(v) for k, v in graph.items()}) == cycles
    small = dict(list(graph.items())[:250])
    ours = pn.betweenness_centrality(small)
    assert list(ours) == list(small) and ours == betweenness_ref(small)


class Text(str):
    pass


def with_last_target(graph, target):
    graph = dict(graph)
    last = list(graph)[-1]
    graph[last] = [*graph[last], target]
    return graph


@pytest.mark.parametrize("make", [
    lambda: large_wordy_graph(5, False),
    lambda: large_wordy_graph(5, True),
    lambda: dict(list(large_wordy_graph(5, "later").items())[:300]),
    lambda: with_last_target(large_wordy_graph(5, True), Text("late subclass")),
    lambda: with_last_target(large_wordy_graph(5, False), 7),
], ids=["same-objects", "equal-copies", "small", "subclass-after-reading", "error-after-reading"])
@pytest.mark.parametrize("fn", [pn.connected_components, pn.detect_cycles, pn.pagerank],
                         ids=["components", "cycles", "pagerank"])
def test_names_held_for_the_call_are_let_go(fn, make):
    # Every name read in place is held until the result is made, then let go
    # once, also when the reading gives up on the graph or fails.
    graph = make()
    strs = list({id(s): s for s in [*graph, *(t for ts in graph.values() for t in ts)]}.values())
    before = [sys.getrefcount(s) for s in strs]
    try:
        result = fn(graph)
    except TypeError:
        result = None
    if result is not None and fn is pn.connected_components:
        assert result == components_oracle({k: [t for t in ts] for k, ts in graph.items()})
    del result
    assert [sys.getrefcount(s) for s in strs] == before


@pytest.mark.parametrize("enabled", [True, False], ids=["gc-enabled", "gc-disabled"])
@pytest.mark.parametrize("fn", [pn.connected_components, pn.detect_cycles], ids=["components", "cycles"])
def test_list_results_leave_the_collector_as_it_was(fn, enabled):
    # The lists are made with the collector held off; its state must come back.
    import gc

    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        fn({"a": ["b"], "b": ["a"]})
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()


CYCLE_CASES = [
    ("empty", {}, []),
    ("triangle", {"a": ["b"], "b": ["c"], "c": ["a"]}, [["a", "b", "c"]]),
    ("self-loop-not-reported", {"a": ["a"]}, []),
    ("two-back-edges", {"a": ["b"], "b": ["a", "c"], "c": ["b"]}, [["a", "b"], ["b", "c"]]),
    ("finished-node-reached-again", {"a": ["b"], "b": ["c"], "c": ["a"], "d": ["c"]}, [["a", "b", "c"]]),
    ("parallel-back-edges-repeat", {"a": ["b"], "b": ["a", "a"]}, [["a", "b"], ["a", "b"]]),
    ("targets-not-keys-skipped", {"a": ["x", "b"], "b": ["y", "a"]}, [["a", "b"]]),
    ("starts-mid-path", {"a": ["b"], "b": ["c"], "c": ["b"]}, [["b", "c"]]),
]


@pytest.mark.parametrize("graph, expected", [c[1:] for c in CYCLE_CASES], ids=[c[0] for c in CYCLE_CASES])
def test_cycles_exact(graph, expected):
    assert pn.detect_cycles(graph) == expected


@settings(max_examples=300, deadline=None)
@given(GRAPHS)
def test_cycles_match_the_stated_search(graph):
    cycles = pn.detect_cycles(graph)
    assert cycles == cycles_ref(graph)
    for cycle in cycles:
        assert all(cycle[i + 1] in graph[cycle[i]] for i in range(len(cycle) - 1))
        assert cycle[0] in graph[cycle[-1]]


DEEP = 200_000


def test_deep_graphs_do_not_exhaust_the_stack():
    chain = {f"n{i}": [f"n{i + 1}"] for i in range(DEEP)}
    chain[f"n{DEEP}"] = ["n0"]
    (cycle,) = pn.detect_cycles(chain)
    assert len(cycle) == DEEP + 1 and cycle[0] == "n0" and cycle[-1] == f"n{DEEP}"
    # Listed backwards, every union hangs the chain one step deeper.
    backwards = {f"n{i}": [f"n{i - 1}"] for i in range(DEEP, 0, -1)}
    (group,) = pn.connected_components(backwards)
    assert len(group) == DEEP + 1
    assert pn.detect_cycles(backwards) == []


@pytest.mark.parametrize("fn", [pn.betweenness_centrality, pn.connected_components, pn.detect_cycles],
                         ids=["betweenness", "components", "cycles"])
def test_graph_input_and_its_errors(fn):
    plain = {"a": ["b"], "b": ["c", "a"], "c": ["a"]}
    assert fn({"a": ("b",), "b": Seq(["c", "a"]), "c": ["a"]}) == fn(plain)
    for bad, message in [([], "'list' object is not an instance of 'dict'"),
                         ({"a": "b"}, "cannot be converted to a list"),
                         ({"a": ["b", 1]}, "'int' object is not an instance of 'str'")]:
        with pytest.raises(TypeError, match=message) as info:
            fn(bad)
        assert info.value.__notes__ == ["while processing 'adjacency'"]


def test_normalized_must_be_a_bool():
    with pytest.raises(TypeError, match="'int' object is not an instance of 'bool'") as info:
        pn.betweenness_centrality({}, 1)
    assert info.value.__notes__ == ["while processing 'normalized'"]


def test_no_leaks():
    graph = {"a": ["b", "x"], "b": ("c", "a"), "c": Seq(["a"])}
    assert_no_growth(lambda: (pn.betweenness_centrality(graph), pn.connected_components(graph),
                              pn.detect_cycles(graph)))
