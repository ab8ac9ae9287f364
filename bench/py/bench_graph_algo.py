"""Graph algorithms against plain-Python versions of the same definitions and
against networkx where its definitions agree.

Builds random dependency-like graphs (names of files, a few targets each,
some targets outside the key set), checks every answer first (the plain
Python versions run in the same order as the module, so PageRank and
betweenness must agree to the last bit; networkx must agree to 1e-12 for
betweenness on a simple digraph and exactly for components), then times the
calls. networkx's PageRank spreads the mass of dangling nodes, so it is not
a peer for pagerank; its simple_cycles reports each elementary cycle once,
so it is not a peer for detect_cycles. networkx is timed on a prebuilt
graph (its construction excluded), the module on the dict it is given.

    PYTHONPATH=build/dev/src/py python bench/py/bench_graph_algo.py [--nodes 5000] [--repeat 3]
"""

import argparse
import collections
import math
import os
import random
import sys

import pelrin_native as pn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Results, compare, header, interleaved, report  # noqa: E402

try:
    import networkx as nx
except ImportError:  # the plain-Python peers still run
    nx = None


def random_graph(n, degree, seed):
    rng = random.Random(seed)
    names = [f"src/pkg{i % 97}/module_{i}.py" for i in range(n)]
    outside = [f"site-packages/lib_{i}.py" for i in range(n // 10)]
    graph = {}
    for name in names:
        k = rng.randrange(0, 2 * degree + 1)
        graph[name] = [rng.choice(names) if rng.random() < 0.95 else rng.choice(outside) for _ in range(k)]
    return graph


def pagerank_py(adjacency, damping=0.85, iterations=100, tolerance=1e-6):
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
            if targets:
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


def weighted_pagerank_py(adjacency, damping=0.85, iterations=100):
    nodes = list(adjacency)
    if not nodes:
        return {}
    base = 1.0 / len(nodes)
    teleport = (1.0 - damping) * base
    rank = dict.fromkeys(nodes, base)
    totals = {}
    for u, weights in adjacency.items():
        total = -0.0
        for w in weights.values():
            total += w
        totals[u] = total
    for _ in range(iterations):
        new = dict.fromkeys(nodes, teleport)
        for u in nodes:
            total = totals[u]
            if total <= 0.0:
                continue
            r = rank[u] * damping
            for v, w in adjacency[u].items():
                if v in new:
                    new[v] += (w * r) / total
        rank = new
    return rank


def betweenness_py(adjacency, normalized=True):
    nodes = list(adjacency)
    n = len(nodes)
    centrality = dict.fromkeys(nodes, 0.0)
    for s in nodes:
        sigma = {s: 1}
        dist = {s: 0}
        preds = collections.defaultdict(list)
        queue, stack = collections.deque([s]), []
        while queue:
            v = queue.popleft()
            stack.append(v)
            dv = dist[v] + 1
            for w in adjacency[v]:
                if w not in adjacency:
                    continue
                if w not in dist:
                    dist[w] = dv
                    sigma[w] = 0
                    queue.append(w)
                if dist[w] == dv:
                    sigma[w] += sigma[v]
                    preds[w].append(v)
        delta = dict.fromkeys(stack, 0.0)
        while stack:
            w = stack.pop()
            coeff = delta[w] + 1.0
            sw = float(sigma[w])
            for v in preds[w]:
                delta[v] = (coeff * (float(sigma[v]) / sw)) + delta[v]
            if w != s:
                centrality[w] += delta[w]
    if normalized and n >= 3:
        scale = 1.0 / ((n - 2.0) * (n - 1.0))
        centrality = {k: c * scale for k, c in centrality.items()}
    return centrality


def components_py(adjacency):
    names = sorted({*adjacency, *(v for targets in adjacency.values() for v in targets)}, key=str.encode)
    position = {name: i for i, name in enumerate(names)}
    parent = list(range(len(names)))

    def find(i):
        root = i
        while parent[root] != root:
            root = parent[root]
        while parent[i] != root:
            parent[i], i = root, parent[i]
        return root

    for u, targets in adjacency.items():
        for v in targets:
            a, b = find(position[u]), find(position[v])
            if a != b:
                parent[a] = b
    groups = {}
    for i, name in enumerate(names):
        groups.setdefault(find(i), []).append(name)
    return list(groups.values())


def cycles_py(adjacency):
    colour = dict.fromkeys(adjacency, 0)
    cycles = []
    for k in adjacency:
        if colour[k]:
            continue
        colour[k] = 1
        path, where, stack = [k], {k: 0}, [iter(adjacency[k])]
        while stack:
            v = next(stack[-1], None)
            if v is None:
                stack.pop()
                colour[path.pop()] = 2
                continue
            c = colour.get(v)
            if c == 0:
                colour[v] = 1
                where[v] = len(path)
                path.append(v)
                stack.append(iter(adjacency[v]))
            elif c == 1 and v != path[-1]:
                cycles.append(path[where[v]:])
    return cycles


def groups(result):
    return sorted(map(tuple, result))


def import_graph():
    """The standard library's import graph: each top-level module (file or
    package __init__) to the top-level names it imports, in source order."""
    import ast
    import sysconfig
    root = sysconfig.get_paths()["stdlib"]
    graph = {}
    for entry in sorted(os.listdir(root)):
        path = os.path.join(root, entry)
        if entry.endswith(".py"):
            name = entry[:-3]
        elif os.path.isfile(os.path.join(path, "__init__.py")):
            name, path = entry, os.path.join(path, "__init__.py")
        else:
            continue
        try:
            with open(path, encoding="utf-8") as f:
                tree = ast.parse(f.read())
        except (SyntaxError, UnicodeDecodeError, OSError):
            continue
        targets = []
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                targets += [a.name.split(".")[0] for a in node.names]
            elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
                targets.append(node.module.split(".")[0])
        graph[name] = targets
    return graph


def rustworkx_rows(rounds, repeat):
    """connected_components and pagerank (same iteration count) against
    rustworkx and igraph on graphs they hold pre-built (construction not
    timed); ours is timed on the dict it is given."""
    try:
        import rustworkx as rx
    except ImportError:
        print("rustworkx not installed: rows skipped")
        return
    try:
        import igraph
    except ImportError:
        igraph = None
    results = Results("bench_graph_algo")
    cases = [("stdlib import graph", import_graph())]
    cases += [(f"random {n // 1000}k", random_graph(n, 3, seed=n)) for n in (1000, 10_000, 100_000)]
    iterations = 20
    for label, graph in cases:
        names = list(dict.fromkeys(list(graph) + [t for ts in graph.values() for t in ts]))
        index = {s: i for i, s in enumerate(names)}
        edges = [(index[u], index[v]) for u, ts in graph.items() for v in ts]
        g = rx.PyDiGraph()
        g.add_nodes_from(names)
        g.add_edges_from_no_data(edges)
        case = f"{label}: {len(graph)} keys, {len(names)} names, {len(edges)} edges"
        mine = groups(pn.connected_components(graph))
        theirs = groups(sorted((names[i] for i in c), key=str.encode) for c in rx.weakly_connected_components(g))
        assert mine == theirs, "components differ from rustworkx"
        peers = {"rustworkx": lambda: rx.weakly_connected_components(g)}
        if igraph is not None:
            ig = igraph.Graph(n=len(names), edges=edges, directed=True)
            assert groups(sorted((names[i] for i in c), key=str.encode)
                          for c in ig.connected_components(mode="weak")) == mine
            peers["igraph"] = lambda: ig.connected_components(mode="weak")
        number = max(1, 20_000 // len(names))
        best, times, ranges = compare(lambda: pn.connected_components(graph), peers, rounds=rounds,
                                      repeat=repeat, number=number)
        report(results, "connected_components", case, best, times, ranges)

        # Same iteration count: ours with tolerance 0, rustworkx with a
        # tolerance it cannot reach, stopped by max_iter (it then raises).
        # Its dangling-node rule differs, so only the work is compared.
        def rx_pagerank():
            try:
                rx.pagerank(g, alpha=0.85, max_iter=iterations, tol=1e-300)
            except rx.FailedToConverge:
                pass

        ours = lambda: pn.pagerank(graph, iterations=iterations, tolerance=0.0)  # noqa: E731
        assert len(ours()) == len(graph)
        best, times, ranges = compare(ours, {"rustworkx": rx_pagerank}, rounds=rounds, repeat=repeat, number=number)
        report(results, f"pagerank ({iterations} iterations)", case, best, times, ranges)
    results.write()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=5000)
    ap.add_argument("--centrality-nodes", type=int, default=400)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--peers-only", action="store_true", help="only the rustworkx / igraph rows")
    args = ap.parse_args()

    header("graph algorithms")
    rustworkx_rows(args.rounds, args.repeat)
    if args.peers_only:
        return
    graph = random_graph(args.nodes, 3, seed=1)
    rng = random.Random(2)
    weighted = {u: {v: rng.randrange(1, 10) for v in targets} for u, targets in graph.items()}
    small = random_graph(args.centrality_nodes, 2, seed=3)
    edges = sum(map(len, graph.values()))
    print(f"# graph: {len(graph)} keys, {edges} edges; centrality graph: {len(small)} keys, "
          f"{sum(map(len, small.values()))} edges")

    cases = []
    assert pn.pagerank(graph) == pagerank_py(graph)
    cases.append(("pagerank", lambda: pn.pagerank(graph), [("python", lambda: pagerank_py(graph))]))
    assert pn.weighted_pagerank(weighted, iterations=30) == weighted_pagerank_py(weighted, iterations=30)
    cases.append(("weighted_pagerank (30 iterations)", lambda: pn.weighted_pagerank(weighted, iterations=30),
                  [("python", lambda: weighted_pagerank_py(weighted, iterations=30))]))

    ours = pn.betweenness_centrality(small)
    assert ours == betweenness_py(small)
    peers = [("python", lambda: betweenness_py(small))]
    if nx is not None:
        simple = {u: list(dict.fromkeys(v for v in targets if v in small and v != u)) for u, targets in small.items()}
        g = nx.DiGraph()
        g.add_nodes_from(simple)
        g.add_edges_from((u, v) for u, ts in simple.items() for v in ts)
        theirs = nx.betweenness_centrality(g)
        mine = pn.betweenness_centrality(simple)
        assert all(math.isclose(mine[k], theirs[k], rel_tol=1e-12, abs_tol=1e-12) for k in mine)
        peers.append(("networkx (simple digraph)", lambda: nx.betweenness_centrality(g)))
    cases.append(("betweenness_centrality", lambda: pn.betweenness_centrality(small), peers))

    assert groups(pn.connected_components(graph)) == groups(components_py(graph))
    peers = [("python", lambda: components_py(graph))]
    if nx is not None:
        ug = nx.DiGraph()
        ug.add_nodes_from(graph)
        ug.add_edges_from((u, v) for u, ts in graph.items() for v in ts)
        assert groups(pn.connected_components(graph)) == groups(
            sorted(c, key=str.encode) for c in nx.weakly_connected_components(ug))
        peers.append(("networkx", lambda: list(nx.weakly_connected_components(ug))))
    cases.append(("connected_components", lambda: pn.connected_components(graph), peers))

    assert pn.detect_cycles(graph) == cycles_py(graph)
    cases.append(("detect_cycles", lambda: pn.detect_cycles(graph), [("python", lambda: cycles_py(graph))]))

    print(f"{'function':36} {'peer':28} {'ours ms':>10} {'peer ms':>10} {'ratio':>8}")
    for name, ours_fn, peer_fns in cases:
        times = interleaved([ours_fn] + [fn for _, fn in peer_fns], repeat=args.repeat)
        for (peer, _), t in zip(peer_fns, times[1:]):
            print(f"{name:36} {peer:28} {times[0] * 1e3:10.3f} {t * 1e3:10.3f} {t / times[0]:7.1f}x")


if __name__ == "__main__":
    main()
