// Node numbering shared by the graph algorithms.
#include "core/graph_algo/graph.h"

#include <limits>

#include "core/base/panic.h"

namespace pelrin::graph_algo {

KeyNodes number_keys(std::span<const std::string_view> keys) {
  PELRIN_CHECK(keys.size() < std::numeric_limits<NodeId>::max());
  KeyNodes nodes;
  nodes.names.reserve(keys.size());
  nodes.entry.reserve(keys.size());
  nodes.position.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto [it, inserted] =
        nodes.position.try_emplace(keys[i], static_cast<NodeId>(nodes.names.size()));
    if (inserted) {
      nodes.names.push_back(keys[i]);
      nodes.entry.push_back(i);
    } else {
      nodes.entry[it->second] = i;
    }
  }
  return nodes;
}

KeyGraph key_graph(const Adjacency& adjacency) {
  KeyNodes nodes = number_keys(adjacency.keys);
  KeyGraph g;
  const std::size_t n = nodes.names.size();
  g.begin.reserve(n + 1);
  g.list_length.reserve(n);
  g.targets.reserve(adjacency.targets.size());
  g.begin.push_back(0);
  for (std::size_t u = 0; u < n; ++u) {
    const auto list = adjacency.targets_of(nodes.entry[u]);
    for (std::string_view name : list) {
      const auto it = nodes.position.find(name);
      if (it != nodes.position.end()) g.targets.push_back(it->second);
    }
    g.begin.push_back(g.targets.size());
    g.list_length.push_back(list.size());
  }
  g.names = std::move(nodes.names);
  return g;
}

}  // namespace pelrin::graph_algo
