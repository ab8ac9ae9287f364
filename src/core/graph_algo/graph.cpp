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

std::uint64_t name_hash(std::string_view name) noexcept {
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
  return mix(mix(h) ^ seed);
}

std::uint64_t hash_seed() noexcept { return process_seed(); }

// The table stays at most half full: linear probing then needs about 1.5
// probes for a hit.
NameTable::NameTable(std::size_t expected) {
  std::size_t capacity = 16;
  while (capacity < 2 * expected) capacity *= 2;
  clear_slots(capacity);
  mask_ = capacity - 1;
  names_.reserve(expected);
  hashes_.reserve(expected);
}

// All-one bytes make an empty slot (its id is kNoNode; nothing else of an
// empty slot is read), so a kept vector is cleared by one memset.
void NameTable::clear_slots(std::size_t capacity) {
  slots_.resize(capacity);
  std::memset(static_cast<void*>(slots_.data()), 0xFF, capacity * sizeof(Slot));
}

NodeId NameTable::insert(Slot& slot, std::uint64_t hash, std::string_view name) {
  PELRIN_CHECK(names_.size() < kNoNode - 1);
  const auto id = static_cast<NodeId>(names_.size());
  slot = Slot{name.data(), id, static_cast<std::uint32_t>(hash >> 32)};
  names_.push_back(name);
  hashes_.push_back(hash);
  if (2 * names_.size() > slots_.size()) grow();
  return id;
}

// Doubles the table, placing every name again from its kept hash.
void NameTable::grow() {
  clear_slots(slots_.size() * 2);
  mask_ = slots_.size() - 1;
  for (std::size_t id = 0; id < names_.size(); ++id) {
    std::size_t i = hashes_[id] & mask_;
    while (slots_[i].id != kNoNode) i = (i + 1) & mask_;
    slots_[i] = Slot{names_[id].data(), static_cast<NodeId>(id),
                     static_cast<std::uint32_t>(hashes_[id] >> 32)};
  }
}

AddressTable::AddressTable(std::size_t expected) {
  std::size_t capacity = 16;
  unsigned bits = 4;
  while (capacity < 2 * expected) {
    capacity *= 2;
    ++bits;
  }
  // All-zero bytes are an empty slot.
  slots_.resize(capacity);
  std::memset(static_cast<void*>(slots_.data()), 0, capacity * sizeof(Slot));
  mask_ = capacity - 1;
  shift_ = 64 - bits;
}

std::vector<std::size_t> number_keys(std::span<const std::string_view> keys, NameTable& table) {
  PELRIN_CHECK(keys.size() < kNoNode);
  std::vector<std::size_t> entry;
  entry.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const NodeId id = table.intern(name_hash(keys[i]), keys[i]);
    if (id == entry.size()) {
      entry.push_back(i);
    } else {
      entry[id] = i;
    }
  }
  return entry;
}

KeyGraph key_graph(const Adjacency& adjacency, Targets targets) {
  NameTable table(adjacency.size() + (targets == Targets::kAll ? adjacency.size() / 4 : 0));
  const std::vector<std::size_t> entry = number_keys(adjacency.keys, table);
  KeyGraph g;
  const std::size_t n = entry.size();
  g.keys = n;
  g.begin.reserve(n + 1);
  g.list_length.reserve(n);
  g.targets.reserve(adjacency.targets.size());
  g.begin.push_back(0);
  for (std::size_t u = 0; u < n; ++u) {
    const auto list = adjacency.targets_of(entry[u]);
    for (std::string_view name : list) {
      const std::uint64_t h = name_hash(name);
      const NodeId v = targets == Targets::kAll ? table.intern(h, name) : table.find(h, name);
      if (v != kNoNode) g.targets.push_back(v);
    }
    g.begin.push_back(g.targets.size());
    g.list_length.push_back(list.size());
  }
  g.names = table.take_names();
  return g;
}

}  // namespace pelrin::graph_algo
