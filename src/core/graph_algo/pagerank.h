// PageRank by power iteration over unweighted and weighted graphs.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base/ordered_map.h"
#include "core/graph_algo/graph.h"

namespace pelrin::graph_algo {

// Ranks of the keys of `g` (g.keys of them, by node) after power iteration:
// every node starts at 1/n; each iteration gives every node the teleport
// share (1 - damping) / n plus, from each node u with a non-empty list,
// rank[u] * damping / len(list) per list entry. Shares to names that are
// not keys, and the rank of nodes without targets, are lost. At most
// `iterations` iterations; the loop ends after the first whose largest rank
// change (NaN changes ignored) is below `tolerance`. Never fails; unusual
// parameters are computed through.
std::vector<double> pagerank(const KeyGraph& g, double damping, std::uint64_t iterations,
                             double tolerance);

// The same with weighted edges and exactly `iterations` iterations: node u
// passes (w * rank[u] * damping) / total to each target, total being the sum
// of u's weights in order from -0.0; a node whose total is 0 or less passes
// nothing.
OrderedMap<std::string_view, double> weighted_pagerank(const WeightedAdjacency& adjacency,
                                                       double damping, std::uint64_t iterations);

}  // namespace pelrin::graph_algo
