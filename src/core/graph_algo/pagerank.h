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

// A weighted graph with its keys numbered 0..n-1 in order: per node, its
// edges to keys in inner-dict order and the sum of all its weights (targets
// that are not keys included) in that order from -0.0. A node whose sum is
// 0 or less keeps no edges (close it with end_node).
struct WeightedKeyGraph {
  std::vector<std::size_t> begin{0};  // n + 1 offsets into targets
  std::vector<NodeId> targets;
  std::vector<double> weights;  // parallel to targets
  std::vector<double> total;    // by node

  std::size_t size() const { return total.size(); }
  // Closes the node whose edges were appended since the last one.
  void end_node(double sum) {
    // An empty dict (sum -0.0), or a sum of 0 or less, distributes nothing;
    // a NaN sum is not "0 or less" and spreads NaN shares.
    if (sum <= 0.0) {
      targets.resize(begin.back());
      weights.resize(begin.back());
    }
    total.push_back(sum);
    begin.push_back(targets.size());
  }
};

// The ranks of weighted_pagerank, by node.
std::vector<double> weighted_pagerank(const WeightedKeyGraph& g, double damping,
                                      std::uint64_t iterations);

}  // namespace pelrin::graph_algo
