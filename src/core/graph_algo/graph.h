// Graphs as read from a dict of node name to targets, and their node numbering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace pelrin::graph_algo {

// One entry per dict item, in the dict's order: a key and its target names
// (duplicates and the key itself included). The views stay valid for the call.
struct Adjacency {
  std::vector<std::string_view> keys;
  std::vector<std::size_t> ends;  // targets of entry i: [ends[i - 1], ends[i])
  std::vector<std::string_view> targets;

  std::size_t size() const { return keys.size(); }
  std::span<const std::string_view> targets_of(std::size_t entry) const {
    const std::size_t begin = entry == 0 ? 0 : ends[entry - 1];
    return std::span<const std::string_view>(targets).subspan(begin, ends[entry] - begin);
  }
  // Closes the entry of `key`, whose targets were appended before.
  void end_entry(std::string_view key) {
    keys.push_back(key);
    ends.push_back(targets.size());
  }
};

// The same with a weight per target, in the inner dict's order.
struct WeightedAdjacency {
  std::vector<std::string_view> keys;
  std::vector<std::size_t> ends;
  std::vector<std::string_view> targets;
  std::vector<double> weights;  // parallel to targets

  std::size_t size() const { return keys.size(); }
  std::size_t begin_of(std::size_t entry) const { return entry == 0 ? 0 : ends[entry - 1]; }
  void end_entry(std::string_view key) {
    keys.push_back(key);
    ends.push_back(targets.size());
  }
};

using NodeId = std::uint32_t;

// Hashing and equality of node names in the lookup tables. Names usually
// reach the tables as views of the very same str (a target that is a key
// object shares its buffer), so equality tests the address first and
// compares bytes only for different buffers. The hash reads the name eight
// bytes at a time, mixed with a per-process random seed so that chosen
// names cannot force collisions.
struct NameHash {
  std::size_t operator()(std::string_view name) const noexcept;
};
struct NameEq {
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    return a.size() == b.size() &&
           (a.data() == b.data() || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }
};
template <class V>
using NameMap = absl::flat_hash_map<std::string_view, V, NameHash, NameEq>;

// The keys as nodes numbered 0..n-1 in dict order. A name that occurs as a
// key more than once (possible only with str subclasses) is one node at its
// first place, holding the targets of its last entry, as a dict converted
// into a map would.
struct KeyNodes {
  std::vector<std::string_view> names;  // by position
  std::vector<std::size_t> entry;       // the entry whose targets a node has
  NameMap<NodeId> position;
  // The same nodes by the address of the key's bytes: a target that is a
  // key object has the very same view, so it is found without reading its
  // bytes (which are scattered over memory in a large graph).
  absl::flat_hash_map<const char*, NodeId> by_address;

  // The node named `name`, or nullopt when it is not a key.
  std::optional<NodeId> find(std::string_view name) const {
    const auto a = by_address.find(name.data());
    if (a != by_address.end() && names[a->second].size() == name.size()) return a->second;
    const auto it = position.find(name);
    if (it == position.end()) return std::nullopt;
    return it->second;
  }
};
KeyNodes number_keys(std::span<const std::string_view> keys);

// The key graph with targets resolved to positions; targets that are not
// keys are dropped, list order and duplicates kept.
struct KeyGraph {
  std::vector<std::string_view> names;
  std::vector<std::size_t> begin;  // n + 1 offsets into targets
  std::vector<NodeId> targets;
  std::vector<std::size_t> list_length;  // length of each node's target list, as given

  std::size_t size() const { return names.size(); }
  std::span<const NodeId> targets_of(NodeId u) const {
    return std::span<const NodeId>(targets).subspan(begin[u], begin[u + 1] - begin[u]);
  }
};
KeyGraph key_graph(const Adjacency& adjacency);

// Lists of nodes (components, cycles) flattened: group i is
// members[ends[i - 1] .. ends[i]) (from 0 for the first), as positions into names.
struct NodeGroups {
  std::vector<std::string_view> names;
  std::vector<NodeId> members;
  std::vector<std::size_t> ends;

  std::size_t size() const { return ends.size(); }
};

}  // namespace pelrin::graph_algo
