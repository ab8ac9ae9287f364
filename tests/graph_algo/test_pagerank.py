"""PageRank and weighted PageRank: exact results, the stopping rule, lost mass and graph input."""

import math
import random
import sys

import pytest
from hypothesis import given, settings, strategies as st

import pelrin_native as pn
from leaks import assert_no_growth  # noqa: E402
from sequences import Seq  # noqa: E402


def pagerank_ref(adjacency, damping=0.85, iterations=100, tolerance=1e-6):
    """The power iteration step by step, distributing in key order."""
    nodes = list(adjacency)
    if not nodes:
        return {}
    base = 1.0 / len(nodes)
    teleport = (1.0 - damping) * base
    rank = dict.fromkeys(nodes, base)
    for _ in range(iterations):
        new = dict.fromkeys(nodes, teleport)
        for u in nodes:
            targets = adjacency[u]
            if not targets:
                continue
            share = (rank[u] * damping) / len(targets)
            for v in targets:
                if v in new:
                    new[v] += share
        diff = 0.0
        for k in nodes:
            d = abs(rank[k] - new[k])
            if d > diff:
                diff = d
        rank = new
        if tolerance > diff:
            break
    return rank


def weighted_pagerank_ref(adjacency, damping=0.85, iterations=100):
    nodes = list(adjacency)
    if not nodes:
        return {}
    base = 1.0 / len(nodes)
    teleport = (1.0 - damping) * base
    rank = dict.fromkeys(nodes, base)
    for _ in range(iterations):
        new = dict.fromkeys(nodes, teleport)
        for u in nodes:
            weights = adjacency[u]
            total = -0.0
            for w in weights.values():
                total += w
            if not weights or total <= 0.0:
                continue
            r = rank[u] * damping
            for v, w in weights.items():
                if v in new:
                    new[v] += (w * r) / total
        rank = new
    return rank


def same(a, b):
    """Equal keys and bit-equal values (NaN equal to NaN)."""
    return a.keys() == b.keys() and all(
        a[k] == b[k] or (math.isnan(a[k]) and math.isnan(b[k])) for k in a
    )


PAGERANK_CASES = [
    ("empty", {}, {}, {}),
    ("lone-node", {"a": []}, {}, {"a": 0.15000000000000002}),
    ("two-cycle", {"a": ["b"], "b": ["a"]}, {}, {"a": 0.5, "b": 0.5}),
    ("target-not-a-key", {"a": ["x"]}, {}, {"a": 0.15000000000000002}),
    ("no-iterations", {"a": ["b"], "b": []}, {"iterations": 0}, {"a": 0.5, "b": 0.5}),
    ("no-damping", {"a": ["b"], "b": ["a", "a"]}, {"damping": 0.0}, {"a": 0.5, "b": 0.5}),
]


@pytest.mark.parametrize("graph, kwargs, expected", [c[1:] for c in PAGERANK_CASES],
                         ids=[c[0] for c in PAGERANK_CASES])
def test_pagerank_exact_values(graph, kwargs, expected):
    assert pn.pagerank(graph, **kwargs) == expected


WEIGHTED_CASES = [
    ("empty", {}, {}, {}),
    ("split-one-to-three", {"a": {"b": 1, "c": 3}, "b": {}, "c": {}}, {},
     {"a": 0.05, "b": 0.060625000000000005, "c": 0.081875}),
    ("split-one-iteration", {"a": {"b": 1, "c": 3}, "b": {}, "c": {}}, {"iterations": 1},
     {"a": 0.05, "b": 0.12083333333333333, "c": 0.2625}),
    ("zero-total", {"a": {"b": 0}, "b": {}}, {}, {"a": 0.07500000000000001, "b": 0.07500000000000001}),
]


@pytest.mark.parametrize("graph, kwargs, expected", [c[1:] for c in WEIGHTED_CASES],
                         ids=[c[0] for c in WEIGHTED_CASES])
def test_weighted_pagerank_exact_values(graph, kwargs, expected):
    assert pn.weighted_pagerank(graph, **kwargs) == expected


NAMES = st.sampled_from(["a", "b", "c", "d", "e", "\u00e9t\u00e9", "x"])  # "x" mostly not a key
GRAPHS = st.dictionaries(NAMES, st.lists(NAMES, max_size=6), max_size=6)
WEIGHTED = st.dictionaries(
    NAMES,
    st.dictionaries(NAMES, st.one_of(st.integers(-3, 5), st.floats(-2.0, 4.0, allow_nan=False)), max_size=5),
    max_size=6,
)
DAMPING = st.one_of(st.just(0.85), st.floats(0.0, 1.0))


@settings(max_examples=300, deadline=None)
@given(GRAPHS, DAMPING, st.integers(0, 60), st.sampled_from([1e-6, 0.0, -1.0, 1e-3, math.nan]))
def test_pagerank_matches_the_step_by_step_iteration(graph, damping, iterations, tolerance):
    assert same(pn.pagerank(graph, damping, iterations, tolerance),
                pagerank_ref(graph, damping, iterations, tolerance))


@settings(max_examples=300, deadline=None)
@given(WEIGHTED, DAMPING, st.integers(0, 40))
def test_weighted_pagerank_matches_the_step_by_step_iteration(graph, damping, iterations):
    assert same(pn.weighted_pagerank(graph, damping, iterations),
                weighted_pagerank_ref(graph, damping, iterations))


def dependency_graph(n, seed, copies):
    """A file-like dependency graph with duplicate targets, self-loops and
    targets that are not keys; with `copies` True, every target is an equal
    str that is a different object from its key, with "later", the targets
    of all but the first quarter of the keys are."""
    rng = random.Random(seed)
    names = [f"src/pkg{i % 7}/module_{i}.py" for i in range(n)]
    outside = [f"site/{i}.py" for i in range(50)]
    graph = {}
    for i, name in enumerate(names):
        targets = [rng.choice(names) if rng.random() < 0.9 else rng.choice(outside)
                   for _ in range(rng.randrange(0, 7))]
        if rng.random() < 0.1:
            targets += [name, name]
        copied = copies is True or (copies == "later" and i >= n // 4)
        graph[name] = ["".join(list(t)) for t in targets] if copied else targets
    return graph


COPIES = pytest.mark.parametrize("copies", [False, True, "later"], ids=["same-objects", "equal-copies", "copies-later"])


@COPIES
@pytest.mark.parametrize("n", [300, 3000])
def test_large_graphs_match_the_step_by_step_iteration(n, copies):
    graph = dependency_graph(n, seed=4, copies=copies)
    for kwargs in ({"iterations": 15, "tolerance": 0.0}, {}, {"damping": 0.3, "iterations": 7}):
        ours = pn.pagerank(graph, **kwargs)
        assert same(ours, pagerank_ref(graph, **kwargs))
        assert list(ours) == list(graph)
        # The general reader (tuples) gives the same bits.
        assert same(pn.pagerank({k: tuple(v) for k, v in graph.items()}, **kwargs), ours)



def test_calls_from_several_threads_match_the_calls_one_by_one():
    # Large enough to run without the lock, so the calls overlap; sizes
    # differ so that scratch memory shared between threads or left over from
    # a larger call would show in the bits.
    import concurrent.futures

    graphs = [dependency_graph(n, seed=n, copies=False) for n in (5000, 300, 4000, 7000)]
    expected = [pn.pagerank(g, iterations=30, tolerance=0.0) for g in graphs]
    assert same(expected[1], pagerank_ref(graphs[1], iterations=30, tolerance=0.0))
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for _ in range(3):
            results = list(pool.map(lambda g: pn.pagerank(g, iterations=30, tolerance=0.0), graphs * 2))
            assert all(same(r, e) for r, e in zip(results, expected * 2))


def graph_with_deleted_keys():
    graph = dependency_graph(300, seed=9, copies=False)
    for key in list(graph)[::3]:
        del graph[key]
    return graph


@pytest.mark.parametrize("make", [
    lambda: dependency_graph(300, seed=8, copies=False),
    graph_with_deleted_keys,
    lambda: dependency_graph(90_000, seed=8, copies=False),
], ids=["small", "deleted-keys", "past-presizing-cap"])
def test_results_are_a_new_dict_of_the_graph_keys(make):
    # The result is built from a copy of the graph dict: the graph, its lists
    # and their references must stay as they were, and a dict with deleted
    # keys gives only the keys it has.
    graph = make()
    some = list(graph.values())[:: max(1, len(graph) // 10)]
    before = [(list(ts), sys.getrefcount(ts)) for ts in some]
    ours = pn.pagerank(graph, iterations=2, tolerance=0.0)
    assert ours is not graph and type(ours) is dict
    assert same(ours, pagerank_ref(graph, iterations=2, tolerance=0.0))
    assert len(ours) == len(graph) and all(a is b for a, b in zip(ours, graph))
    assert all(type(v) is float for v in ours.values())
    assert [(list(ts), sys.getrefcount(ts)) for ts in some] == before
    ours["extra"] = 1.0
    assert "extra" not in graph


def test_every_list_entry_is_an_edge():
    # Duplicates and self-loops count in the share's divisor and in the sum.
    graph = {"a": ["b", "b", "a", "x"], "b": ["a"]}
    assert pn.pagerank(graph) == pagerank_ref(graph)
    one = pn.pagerank(graph, iterations=1)
    teleport, share = (1 - 0.85) * 0.5, (0.5 * 0.85) / 4
    assert one == {"a": (teleport + share) + 0.5 * 0.85, "b": (teleport + share) + share}


def test_dangling_nodes_and_missing_targets_lose_mass():
    graph = {"a": ["b", "gone"], "b": [], "c": ["a"]}
    ranks = pn.pagerank(graph)
    assert set(ranks) == {"a", "b", "c"}
    assert sum(ranks.values()) < 0.5
    closed = {"a": ["b"], "b": ["c"], "c": ["a"]}
    assert math.isclose(sum(pn.pagerank(closed).values()), 1.0)


def test_tolerance_decides_when_to_stop():
    graph = {"a": ["b"], "b": ["c"], "c": ["a", "b"], "d": ["a"]}
    loose = pn.pagerank(graph, tolerance=0.1)
    assert loose == pagerank_ref(graph, tolerance=0.1) != pagerank_ref(graph, tolerance=1e-12)
    # A NaN or negative tolerance never stops early: every iteration runs.
    for tolerance in (math.nan, -1.0):
        assert pn.pagerank(graph, iterations=37, tolerance=tolerance) == pagerank_ref(graph, iterations=37, tolerance=-1)


# Rounding can leave the iteration cycling through a few states for good:
# period 3 and period 2 from well before 400 iterations.
CYCLING = {"a": ["f", "b"], "b": ["f"], "c": ["b"], "d": ["b"], "e": [], "f": ["b", "c", "a", "f"]}
CYCLING_WEIGHTED = {"a": {"e": 2, "c": 4}, "b": {}, "c": {"d": 4, "c": 5}, "d": {"e": 1}, "e": {"d": 3}}
LONG_RUNS = [
    ("settled", lambda k: pn.pagerank({"a": ["b"], "b": ["a", "c"], "c": []}, 0.85, k, -1.0),
     lambda k: pagerank_ref({"a": ["b"], "b": ["a", "c"], "c": []}, 0.85, k, -1.0), 1),
    ("period-3", lambda k: pn.pagerank(CYCLING, 0.85, k, -1.0),
     lambda k: pagerank_ref(CYCLING, 0.85, k, -1.0), 3),
    ("weighted-period-2", lambda k: pn.weighted_pagerank(CYCLING_WEIGHTED, 0.85, k),
     lambda k: weighted_pagerank_ref(CYCLING_WEIGHTED, 0.85, k), 2),
]


@pytest.mark.parametrize("run, ref, period", [r[1:] for r in LONG_RUNS], ids=[r[0] for r in LONG_RUNS])
def test_long_runs_give_every_iteration_its_own_result(run, ref, period):
    states = [ref(k) for k in range(400, 406)]
    assert states[0] == states[period] and (period == 1 or states[0] != states[1])
    for k, state in zip(range(400, 406), states):
        assert run(k) == state
    # Huge counts end at once, with the state the full run would reach.
    assert run(2**64 - 1) == states[(2**64 - 1 - 400) % period]


def test_weights_are_used_as_given():
    # A negative weight with a positive total subtracts; ints and floats mix.
    graph = {"a": {"b": 3, "c": -1.0, "x": 2}, "b": {}, "c": {}}
    ranks = pn.weighted_pagerank(graph, iterations=1)
    third = 1.0 / 3
    r = third * 0.85
    assert ranks["b"] == (1 - 0.85) * third + (3 * r) / 4.0
    assert ranks["c"] == (1 - 0.85) * third + (-1.0 * r) / 4.0
    assert ranks == weighted_pagerank_ref(graph, iterations=1)


def test_weighted_sum_follows_the_inner_dict_order():
    # 1e16 - 1e16 + 1 is 1, 1e16 + 1 - 1e16 is 0: only the first distributes.
    first = {"a": {"b": 1e16, "d": -1e16, "c": 1.0}, "b": {}, "c": {}, "d": {}}
    second = {"a": {"b": 1e16, "c": 1.0, "d": -1e16}, "b": {}, "c": {}, "d": {}}
    assert pn.weighted_pagerank(first, iterations=1) == weighted_pagerank_ref(first, iterations=1)
    assert pn.weighted_pagerank(second, iterations=1) == weighted_pagerank_ref(second, iterations=1)
    assert pn.weighted_pagerank(first, iterations=1) != pn.weighted_pagerank(second, iterations=1)


def test_unusual_parameters_are_computed_through():
    graph = {"a": ["b"], "b": ["a", "b"]}
    for damping in (1.5, -0.5, math.inf):
        assert same(pn.pagerank(graph, damping, 30), pagerank_ref(graph, damping, 30))
        assert same(pn.weighted_pagerank({"a": {"b": 1}, "b": {"a": 1}}, damping, 30),
                    weighted_pagerank_ref({"a": {"b": 1}, "b": {"a": 1}}, damping, 30))
    nan_weight = {"a": {"b": math.nan}, "b": {}}
    assert same(pn.weighted_pagerank(nan_weight), weighted_pagerank_ref(nan_weight))
    assert math.isnan(pn.weighted_pagerank(nan_weight)["b"])


class Weight:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class StrName(str):
    pass


class DictSub(dict):
    def items(self):  # never consulted: entries are read in the dict's own order
        raise AssertionError


def test_other_sequences_mappings_and_numbers_read_like_plain_ones():
    plain = {"a": ["b", "c"], "b": ["c"], "c": ["a"]}
    forms = [
        {"a": ("b", "c"), "b": ("c",), "c": ("a",)},
        {"a": Seq(["b", "c"]), "b": ["c"], "c": Seq(["a"])},
        DictSub(plain),
        {StrName("a"): [StrName("b"), "c"], "b": ["c"], "c": ["a"]},
    ]
    for form in forms:
        assert pn.pagerank(form) == pn.pagerank(plain)
    weighted = {"a": {"b": 2.0, "c": 1}, "b": {"c": True}, "c": {"a": 0.5}}
    assert pn.weighted_pagerank({"a": {"b": Weight(2.0), "c": 1}, "b": {"c": True}, "c": {"a": Weight(0.5)}}) \
        == pn.weighted_pagerank(DictSub(weighted)) == pn.weighted_pagerank(weighted)


def fresh(name):
    return "".join(["n", "ode-", name])  # a str that nothing else holds


def test_a_graph_changed_while_it_is_read_gives_the_graph_as_called():
    class Vandal:
        """A sequence whose reading empties the graph and its earlier lists."""

        def __init__(self, graph, items):
            self.graph, self.items = graph, items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            if i == 0:
                for value in self.graph.values():
                    if isinstance(value, list):
                        value.clear()
                self.graph.clear()
            return self.items[i]

    def build():
        graph = {fresh("a"): [fresh("b"), fresh("c")], fresh("b"): [fresh("c")]}
        graph[fresh("c")] = Vandal(graph, [fresh("a")])
        return graph

    expected = pn.pagerank({"node-a": ["node-b", "node-c"], "node-b": ["node-c"], "node-c": ["node-a"]})
    assert pn.pagerank(build()) == expected

    class MutatingWeight:
        def __init__(self, inner):
            self.inner = inner

        def __float__(self):
            self.inner.clear()
            return 1.0

    inner = {fresh("b"): 2.0, fresh("c"): 3.0}
    inner[fresh("d")] = MutatingWeight(inner)
    graph = {fresh("a"): inner, fresh("b"): {}, fresh("c"): {}, fresh("d"): {}}
    ref = {"node-a": {"node-b": 2.0, "node-c": 3.0, "node-d": 1.0}, "node-b": {}, "node-c": {}, "node-d": {}}
    assert pn.weighted_pagerank(graph) == pn.weighted_pagerank(ref)


def test_a_graph_emptied_by_a_later_parameter_gives_the_graph_as_called():
    class Damping:
        """Empties every list and inner dict, then reuses the freed memory."""

        def __init__(self, graph):
            self.graph = graph

        def __float__(self):
            for value in self.graph.values():
                value.clear()
            self.junk = ["q" * 60 + str(i) for i in range(5000)]
            return 0.85

    def build(weighted):
        names = [fresh(k) for k in "abc"]
        if weighted:
            return {"node-a": {names[1]: 1.0, names[2]: 2.0}, "node-b": {names[0]: 1}, "node-c": {}}
        return {"node-a": [names[1], names[2]], "node-b": [names[0]], "node-c": []}

    graph = build(False)
    assert pn.pagerank(graph, Damping(graph)) == pn.pagerank(build(False))
    graph = build(True)
    assert pn.weighted_pagerank(graph, Damping(graph)) == pn.weighted_pagerank(build(True))


def test_repeated_key_names_give_one_node():
    class Twin(str):
        """Equal text, distinct dict keys."""

        def __hash__(self):
            return id(self)

        def __eq__(self, other):
            return self is other

    graph = {Twin("a"): ["b"], "b": ["a"], Twin("a"): ["a"]}
    assert len(graph) == 3
    ranks = pn.pagerank(graph)
    # One node "a" with the last entry's targets.
    assert ranks == pn.pagerank({"a": ["a"], "b": ["a"]})
    # Likewise a target named twice in one weight dict: its last weight, at its first place.
    inner = {Twin("b"): 1.0, "c": 4.0, Twin("b"): 3.0}
    assert len(inner) == 3
    plain = {"a": {"b": 3.0, "c": 4.0}, "b": {}, "c": {}}
    assert pn.weighted_pagerank({"a": inner, "b": {}, "c": {}}, iterations=1) == pn.weighted_pagerank(plain, iterations=1)
    inner[Twin("d")] = Weight(1.0)  # read by the general path
    plain["a"]["d"] = 1.0
    assert pn.weighted_pagerank({"a": inner, "b": {}, "c": {}, "d": {}}, iterations=1) \
        == pn.weighted_pagerank({**plain, "d": {}}, iterations=1)


ERRORS = [
    ("not-a-dict", pn.pagerank, [["a"]], TypeError, "'list' object is not an instance of 'dict'"),
    ("str-value", pn.pagerank, {"a": "bc"}, TypeError, "cannot be converted to a list"),
    ("set-value", pn.pagerank, {"a": {"b"}}, TypeError, "'set' object is not an instance of 'Sequence'"),
    ("int-key", pn.pagerank, {1: []}, TypeError, "'int' object is not an instance of 'str'"),
    ("none-target", pn.pagerank, {"a": ["b", None]}, TypeError, "'None' is not an instance of 'str'"),
    ("bad-in-sequence", pn.pagerank, {"a": Seq(["b", 3])}, TypeError, "'int' object is not an instance of 'str'"),
    ("surrogate", pn.pagerank, {"a": ["\ud800"]}, UnicodeEncodeError, "surrogates not allowed"),
    ("weighted-not-a-dict", pn.weighted_pagerank, None, TypeError, "'None' is not an instance of 'dict'"),
    ("weighted-list-value", pn.weighted_pagerank, {"a": ["b"]}, TypeError,
     "'list' object is not an instance of 'dict'"),
    ("weighted-str-weight", pn.weighted_pagerank, {"a": {"b": "1"}}, TypeError, "must be real number, not str"),
    ("weighted-int-name", pn.weighted_pagerank, {"a": {2: 1.0}}, TypeError, "'int' object is not an instance of 'str'"),
    ("weighted-huge-int", pn.weighted_pagerank, {"a": {"b": 10**400}}, OverflowError, "too large"),
]


@pytest.mark.parametrize("fn, graph, exc, message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_bad_graphs_are_conversion_errors(fn, graph, exc, message):
    with pytest.raises(exc, match=message) as info:
        fn(graph)
    assert info.value.__notes__ == ["while processing 'adjacency'"]


@pytest.mark.parametrize("kwargs, exc, param", [
    ({"damping": "0.85"}, TypeError, "damping"),
    ({"iterations": -1}, OverflowError, "iterations"),
    ({"iterations": 1.0}, TypeError, "iterations"),
    ({"tolerance": None}, TypeError, "tolerance"),
], ids=["damping-str", "iterations-negative", "iterations-float", "tolerance-none"])
def test_bad_parameters_are_conversion_errors(kwargs, exc, param):
    with pytest.raises(exc) as info:
        pn.pagerank({"a": []}, **kwargs)
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_weighted_graphs_read_in_place_match_the_general_reading():
    """Exact strs, dicts and plain numbers are read in place; a float subclass
    anywhere sends the graph to the general path: same ranks, bit for bit."""
    rng = random.Random(11)
    names = [f"n{i}" for i in range(300)] + ["caf\u00e9", "\U0001f600", ""]
    graph = {k: {rng.choice(names + ["outside"]): rng.choice([1, 2.5, True, 0, -1.0, 3 * 10**5])
                 for _ in range(rng.randrange(0, 6))} for k in names}
    general = {k: dict(v) for k, v in graph.items()}
    general["n0"]["n1"] = Weight(1.5)
    graph["n0"]["n1"] = 1.5
    for damping, iterations in [(0.85, 30), (0.5, 3), (1.0, 0)]:
        ours = pn.weighted_pagerank(graph, damping, iterations)
        assert same(ours, pn.weighted_pagerank(general, damping, iterations))
        assert same(ours, weighted_pagerank_ref(graph, damping, iterations))
        assert list(ours) == names and all(type(k) is str for k in ours)


@pytest.mark.parametrize("bad, exc, message", [
    (10**400, OverflowError, "too large"),
    ("1", TypeError, "must be real number, not str"),
    (None, TypeError, "must be real number, not NoneType"),
], ids=["huge-int", "str", "none"])
def test_a_bad_weight_after_many_plain_ones_raises_as_alone(bad, exc, message):
    graph = {f"k{i}": {f"k{i + 1}": 1.0, "x": 2} for i in range(500)}
    graph["k400"]["k7"] = bad
    with pytest.raises(exc, match=message) as info:
        pn.weighted_pagerank(graph)
    assert info.value.__notes__ == ["while processing 'adjacency'"]


def test_no_leaks():
    plain = {"a": ["b", "c"], "b": ("c",), "c": Seq(["a", "z"])}
    weighted = {"a": {"b": 1, "c": Weight(2.0)}, "b": {}, "c": {"a": 1.5}}
    in_place = {"a": {"b": 1, "c": 2.0, "z": True}, "b": {}, "c": {"a": 1.5}}
    assert_no_growth(lambda: (pn.pagerank(plain), pn.weighted_pagerank(weighted), pn.weighted_pagerank(in_place)))

    def failing():
        try:
            pn.pagerank({"a": ["b", 3]})
        except TypeError:
            pass
    assert_no_growth(failing)


class Name(str):
    pass


@pytest.mark.parametrize(
    "fn", [pn.pagerank, pn.weighted_pagerank, pn.betweenness_centrality], ids=["pagerank", "weighted", "betweenness"])
def test_result_keys_are_plain_str_equal_to_the_graph_keys(fn):
    keys = ["a" + "x" * 20, Name("b"), "c\u00e9"]
    graph = {keys[0]: [keys[1]], keys[1]: [keys[2]], keys[2]: [keys[0], "outside"]}
    if fn is pn.weighted_pagerank:
        graph = {u: {v: 1 for v in ts} for u, ts in graph.items()}
    result = fn(graph)
    assert list(result) == keys
    assert all(type(k) is str for k in result)  # a subclass key too
