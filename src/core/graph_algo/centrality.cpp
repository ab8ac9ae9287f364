// Betweenness centrality, connected components and cycles of directed graphs.
#include "core/graph_algo/centrality.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/panic.h"

namespace pelrin::graph_algo {
namespace {

// Brandes' algorithm, one source at a time.
//
// The BFS order doubles as the stack: popping the stack is walking that
// order backwards. Predecessors of w are stored in w's slice of one array
// sized by in-degree, in the order they were appended, so the dependency of
// v gathers its terms ((delta[w] + 1) * (sigma[v] / sigma[w])) + delta[v] in
// exactly the pop order of the w's. Only the nodes a source reached are
// reset afterwards.
template <class Count>
struct BrandesState {
  std::vector<Count> sigma;
  std::vector<std::int64_t> distance;
  std::vector<double> delta;
  std::vector<std::uint32_t> pred_count;
  std::vector<NodeId> preds;
  std::vector<std::size_t> pred_begin;
  std::vector<NodeId> order;

  explicit BrandesState(const KeyGraph& g)
      : sigma(g.size(), Count{0}),
        distance(g.size(), -1),
        delta(g.size(), 0.0),
        pred_count(g.size(), 0),
        preds(g.targets.size()),
        pred_begin(g.size() + 1, 0) {
    for (NodeId w : g.targets) ++pred_begin[w + 1];
    for (std::size_t i = 0; i < g.size(); ++i) pred_begin[i + 1] += pred_begin[i];
    order.reserve(g.size());
  }

  void reset() {
    for (NodeId v : order) {
      sigma[v] = Count{0};
      distance[v] = -1;
      delta[v] = 0.0;
      pred_count[v] = 0;
    }
    order.clear();
  }

  static double ratio(Count a, Count b) {
    if constexpr (std::is_same_v<Count, std::uint64_t>) {
      return static_cast<double>(a) / static_cast<double>(b);
    } else {
      return static_cast<double>(a / b);
    }
  }

  // Adds the dependencies of source s to centrality; false (with nothing
  // added) when a 64-bit path count would overflow.
  bool accumulate(const KeyGraph& g, NodeId s, std::vector<double>& centrality) {
    sigma[s] = Count{1};
    distance[s] = 0;
    order.push_back(s);
    for (std::size_t head = 0; head < order.size(); ++head) {
      const NodeId v = order[head];
      const std::int64_t next_distance = distance[v] + 1;
      for (NodeId w : g.targets_of(v)) {
        if (distance[w] < 0) {
          distance[w] = next_distance;
          order.push_back(w);
        }
        if (distance[w] == next_distance) {
          if constexpr (std::is_same_v<Count, std::uint64_t>) {
            if (__builtin_add_overflow(sigma[w], sigma[v], &sigma[w])) {
              reset();
              return false;
            }
          } else {
            sigma[w] += sigma[v];
          }
          preds[pred_begin[w] + pred_count[w]++] = v;
        }
      }
    }
    for (std::size_t i = order.size(); i-- > 0;) {
      const NodeId w = order[i];
      if (sigma[w] != Count{0}) {
        const double carried = delta[w] + 1.0;
        const std::size_t begin = pred_begin[w];
        for (std::size_t p = begin; p < begin + pred_count[w]; ++p) {
          const NodeId v = preds[p];
          delta[v] = (carried * ratio(sigma[v], sigma[w])) + delta[v];
        }
      }
      if (w != s) centrality[w] += delta[w];
    }
    reset();
    return true;
  }
};

// Root lookup with path compression, iterative: every node on the way ends
// up pointing at the root, as the recursive form would leave it.
NodeId find_root(std::vector<NodeId>& parent, NodeId i) {
  NodeId root = i;
  while (parent[root] != root) root = parent[root];
  while (parent[i] != root) {
    const NodeId up = parent[i];
    parent[i] = root;
    i = up;
  }
  return root;
}

constexpr NodeId kNoGroup = std::numeric_limits<NodeId>::max();

}  // namespace

OrderedMap<std::string_view, double> betweenness_centrality(const Adjacency& adjacency,
                                                            bool normalized) {
  const KeyGraph g = key_graph(adjacency);
  const std::size_t n = g.size();
  std::vector<double> centrality(n, 0.0);
  if (n > 0) {
    BrandesState<std::uint64_t> exact(g);
    std::vector<BrandesState<long double>> wide;  // built on the first overflow
    for (NodeId s = 0; s < n; ++s) {
      if (exact.accumulate(g, s, centrality)) continue;
      if (wide.empty()) wide.emplace_back(g);
      wide.front().accumulate(g, s, centrality);
    }
  }
  if (normalized && n >= 3) {
    const double nd = static_cast<double>(n);
    const double scale = 1.0 / ((nd - 2.0) * (nd - 1.0));
    for (double& c : centrality) c *= scale;
  }
  OrderedMap<std::string_view, double> out;
  out.entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace(g.names[i], centrality[i]);
  return out;
}

NodeGroups connected_components(const Adjacency& adjacency) {
  const KeyNodes keys = number_keys(adjacency.keys);

  // Every name that occurs, numbered as first seen; each edge is joined as
  // it is read. Groups do not depend on the numbering or the union order.
  absl::flat_hash_map<std::string_view, NodeId> id;
  NodeGroups out;
  auto intern = [&](std::string_view name) {
    const auto [it, inserted] = id.try_emplace(name, static_cast<NodeId>(out.names.size()));
    if (inserted) {
      PELRIN_CHECK(out.names.size() < std::numeric_limits<NodeId>::max() - 1);
      out.names.push_back(name);
    }
    return it->second;
  };
  std::vector<NodeId> parent;
  auto add = [&](std::string_view name) {
    const NodeId i = intern(name);
    if (i == parent.size()) parent.push_back(i);
    return i;
  };
  for (std::size_t u = 0; u < keys.names.size(); ++u) {
    const NodeId pu = add(keys.names[u]);
    for (std::string_view t : adjacency.targets_of(keys.entry[u])) {
      const NodeId pv = add(t);
      const NodeId a = find_root(parent, pu);
      const NodeId b = find_root(parent, pv);
      if (a != b) parent[a] = b;
    }
  }

  // Names in ascending byte order; each group collects its members in that
  // order, and groups come in the order of their first member.
  const std::size_t n = out.names.size();
  std::vector<std::pair<std::string_view, NodeId>> sorted(n);
  for (std::size_t i = 0; i < n; ++i) sorted[i] = {out.names[i], static_cast<NodeId>(i)};
  std::sort(sorted.begin(), sorted.end());
  std::vector<NodeId> group_of_root(n, kNoGroup);
  std::vector<std::size_t> group_size;
  std::vector<NodeId> group(n);
  for (const auto& [name, i] : sorted) {
    const NodeId root = find_root(parent, i);
    if (group_of_root[root] == kNoGroup) {
      group_of_root[root] = static_cast<NodeId>(group_size.size());
      group_size.push_back(0);
    }
    group[i] = group_of_root[root];
    ++group_size[group[i]];
  }
  std::vector<std::size_t> fill(group_size.size());
  std::size_t end = 0;
  out.ends.reserve(group_size.size());
  for (std::size_t k = 0; k < group_size.size(); ++k) {
    fill[k] = end;
    end += group_size[k];
    out.ends.push_back(end);
  }
  out.members.resize(n);
  for (const auto& [name, i] : sorted) out.members[fill[group[i]]++] = i;
  return out;
}

NodeGroups detect_cycles(const Adjacency& adjacency) {
  const KeyGraph g = key_graph(adjacency);
  const std::size_t n = g.size();
  NodeGroups out;

  // colour: 0 not visited, 1 on the current path, 2 finished. The explicit
  // stack holds, per node on the path, the next target to look at.
  std::vector<std::uint8_t> colour(n, 0);
  std::vector<std::size_t> path_index(n, 0);
  std::vector<NodeId> path;
  std::vector<std::size_t> next_target;
  for (NodeId k = 0; k < n; ++k) {
    if (colour[k] != 0) continue;
    colour[k] = 1;
    path_index[k] = 0;
    path.push_back(k);
    next_target.push_back(g.begin[k]);
    while (!path.empty()) {
      const NodeId u = path.back();
      std::size_t& next = next_target.back();
      if (next == g.begin[u + 1]) {
        colour[u] = 2;
        path.pop_back();
        next_target.pop_back();
        continue;
      }
      const NodeId v = g.targets[next++];
      if (colour[v] == 0) {
        colour[v] = 1;
        path_index[v] = path.size();
        path.push_back(v);
        next_target.push_back(g.begin[v]);
      } else if (colour[v] == 1 && v != u) {
        out.members.insert(out.members.end(),
                           path.begin() + static_cast<std::ptrdiff_t>(path_index[v]), path.end());
        out.ends.push_back(out.members.size());
      }
    }
  }
  out.names = g.names;
  return out;
}

}  // namespace pelrin::graph_algo
