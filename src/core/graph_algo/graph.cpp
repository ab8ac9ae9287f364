// Node numbering shared by the graph algorithms.
#include "core/graph_algo/graph.h"

#include <limits>
#include <random>

#include "core/base/panic.h"

namespace pelrin::graph_algo {
namespace {

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93u;
  h ^= h >> 32;
  return h;
}

std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ 0x9E3779B97F4A7C15u;
  }();
  return seed;
}

}  // namespace

std::size_t NameHash::operator()(std::string_view name) const noexcept {
  static const std::uint64_t seed = process_seed();
  const char* p = name.data();
  const std::size_t n = name.size();
  std::uint64_t h = seed ^ (n * 0x9E3779B97F4A7C15u);
  auto load = [](const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
  };
  if (n >= 8) {
    // Whole words, then the last eight bytes (overlapping the previous word).
    for (std::size_t i = 0; i + 8 < n; i += 8) h = mix(h ^ load(p + i)) + 0x9E3779B97F4A7C15u;
    h ^= load(p + n - 8);
  } else {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i)
      w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    h ^= w;
  }
  return static_cast<std::size_t>(mix(mix(h) ^ seed));
}

KeyNodes number_keys(std::span<const std::string_view> keys) {
  PELRIN_CHECK(keys.size() < std::numeric_limits<NodeId>::max());
  KeyNodes nodes;
  nodes.names.reserve(keys.size());
  nodes.entry.reserve(keys.size());
  nodes.position.reserve(keys.size());
  nodes.by_address.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto [it, inserted] =
        nodes.position.try_emplace(keys[i], static_cast<NodeId>(nodes.names.size()));
    nodes.by_address.try_emplace(keys[i].data(), it->second);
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
      if (const auto v = nodes.find(name)) g.targets.push_back(*v);
    }
    g.begin.push_back(g.targets.size());
    g.list_length.push_back(list.size());
  }
  g.names = std::move(nodes.names);
  return g;
}

}  // namespace pelrin::graph_algo
