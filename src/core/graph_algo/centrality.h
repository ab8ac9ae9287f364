// Betweenness centrality, connected components and cycles of directed graphs.
#pragma once

#include <string_view>
#include <vector>

#include "core/base/ordered_map.h"
#include "core/graph_algo/graph.h"

namespace pelrin::graph_algo {

// Brandes' betweenness of the keys of `g` (by node) over the
// directed edges key -> target; targets that are not keys are skipped, a
// repeated target is a parallel edge. With `normalized` and at least three
// nodes every value is multiplied by 1 / ((n - 2) * (n - 1)) (no halving).
// Shortest-path counts are exact 64-bit integers; a source whose counts
// would overflow them is counted exactly in wider integers instead of
// wrapping, and each ratio is that of the counts converted to doubles
// (scaled alike first when a count is beyond the double range).
// Never fails; the work per source uses explicit queues, never recursion.
std::vector<double> betweenness_centrality(const KeyGraph& g, bool normalized);

// Weakly connected components over every node of `g`, which numbers every
// name that occurs (keys and targets: Targets::kAll). Each group lists its names in ascending byte
// order; groups come in the order of their smallest names. Never fails.
NodeGroups connected_components(const KeyGraph& g);

// Cycles found by a depth-first search from each unvisited key in key order,
// following targets in list order (targets that are not keys skipped): every
// edge to a node on the current path yields the path from that node to the
// end, unless it is a self-loop. In the order found, not deduplicated.
// Never fails; the search keeps its path on the heap, so depth is unbounded.
NodeGroups detect_cycles(const KeyGraph& g);

}  // namespace pelrin::graph_algo
