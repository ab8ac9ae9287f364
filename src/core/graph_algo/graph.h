// Graphs as read from a dict of node name to targets, and their node numbering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/default_init.h"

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

// A vector that a thread keeps between calls: taken (empty, its memory
// kept) when constructed, handed back when destroyed unless it outgrew
// kKeptBytes. Repeated calls on small graphs then reuse warm memory instead
// of asking the allocator, which is slow right after other code has freed
// much; larger vectors are freed as usual (PageRank's scratch, kept up to
// megabytes, measured slower: the interpreter's own large allocations then
// take fresh memory instead).
// `kUse` tells the vectors of different uses apart; a use already taken on
// this thread just starts without memory.
template <class T, int kUse, class Alloc = std::allocator<T>,
          std::size_t kKeptBytes = std::size_t{64} << 10>
class KeptVector {
 public:
  using Vector = std::vector<T, Alloc>;
  KeptVector() {
    v_.swap(kept());
    v_.clear();
  }
  ~KeptVector() {
    Vector& k = kept();
    if (v_.capacity() * sizeof(T) <= kKeptBytes && v_.capacity() >= k.capacity()) k.swap(v_);
  }
  KeptVector(const KeptVector&) = delete;
  KeptVector& operator=(const KeptVector&) = delete;

  Vector& operator*() { return v_; }
  Vector* operator->() { return &v_; }

 private:
  static Vector& kept() {
    thread_local Vector k;
    return k;
  }
  Vector v_;
};

// The graph readers' vectors and the name tables' slots are kept up to this
// size: graphs of some ten thousand names are then read without touching
// fresh pages (about a tenth of such a call went to page faults), while
// PageRank's own scratch stays at the default (kept larger, it measured no
// faster).
inline constexpr std::size_t kReaderKeptBytes = std::size_t{1} << 20;
template <class T, int kUse>
using ReaderKeptVector = KeptVector<T, kUse, std::allocator<T>, kReaderKeptBytes>;

// Up to this many edges, loops over a graph's lists avoid branches on the
// data (the predictor is cold when other code ran between calls, and a
// branch per list or node then costs a misprediction each); past it the
// loops are bound by memory, and the extra pass that avoiding the branches
// takes costs more than the mispredictions.
inline constexpr std::size_t kBranchFreeEdgesUpTo = 4096;

using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = 0xFFFFFFFFu;

// The seeded word-wise hash of a name's bytes, mixed with a per-process
// random seed so that chosen names cannot force collisions.
std::uint64_t name_hash(std::string_view name) noexcept;
// The per-process random seed of the name hashes.
std::uint64_t hash_seed() noexcept;
// A hash the caller already has for a name (equal for equal names), mixed
// with the seed: every bit of it then decides the slot, so names that
// collide only in the low bits of the given hash spread out.
inline std::uint64_t seeded_hash(std::uint64_t hash, std::uint64_t seed) noexcept {
  auto mix = [](std::uint64_t h) {
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93u;
    h ^= h >> 32;
    return h;
  };
  return mix(mix(hash ^ seed) + seed);
}

// Names numbered densely in order of first appearance, in one open-addressing
// table over caller-given hashes (from name_hash or seeded_hash, one kind
// per table). A name is matched by the address of its bytes first (the
// views of one str share it, so most lookups never read the bytes), then by
// its bytes. Ids stay below kNoNode.
class NameTable {
 public:
  explicit NameTable(std::size_t expected);

  // The id of `name`, numbering it next when it is new. A name found by its
  // bytes under another address takes that address as its own, so that
  // repeats of the same object match by address; every view passed in must
  // stay valid while the table is used.
  // Inline: it runs once per name read, and the hit path is a few loads.
  [[gnu::always_inline]] NodeId intern(std::uint64_t hash, std::string_view name) {
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.id == kNoNode) return insert(slot, hash, name);
      if (matches(slot, tag, name)) return slot.id;
    }
  }
  // The id of `name`, or kNoNode when it was never interned.
  [[gnu::always_inline]] NodeId find(std::uint64_t hash, std::string_view name) {
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.id == kNoNode) return kNoNode;
      if (matches(slot, tag, name)) return slot.id;
    }
  }
  // Starts loading the slot where a lookup of `hash` begins.
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }
  std::size_t size() const { return names_.size(); }
  const std::vector<std::string_view>& names() const { return names_; }
  std::vector<std::string_view> take_names() { return std::move(names_); }

 private:
  struct Slot {
    const char* data;
    NodeId id;  // kNoNode: empty
    std::uint32_t tag;
  };
  [[gnu::always_inline]] bool matches(Slot& slot, std::uint32_t tag, std::string_view name) const {
    if (slot.tag != tag) return false;
    if (slot.data == name.data()) return true;
    const std::string_view other = names_[slot.id];
    if (other.size() != name.size() || !same_bytes(other.data(), name.data(), name.size())) {
      return false;
    }
    slot.data = name.data();
    return true;
  }
  // Short names (most of them) compared with a few overlapping word loads
  // inside both buffers, longer ones by memcmp.
  static bool same_bytes(const char* a, const char* b, std::size_t n) {
    auto load8 = [](const char* p) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      return w;
    };
    auto load4 = [](const char* p) {
      std::uint32_t w;
      std::memcpy(&w, p, 4);
      return w;
    };
    if (n >= 8 && n <= 16) {
      return ((load8(a) ^ load8(b)) | (load8(a + n - 8) ^ load8(b + n - 8))) == 0;
    }
    if (n >= 4 && n < 8)
      return ((load4(a) ^ load4(b)) | (load4(a + n - 4) ^ load4(b + n - 4))) == 0;
    if (n < 4) {
      for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
      }
      return true;
    }
    return std::memcmp(a, b, n) == 0;
  }
  // Numbers `name` in the empty `slot` its probe ended at.
  NodeId insert(Slot& slot, std::uint64_t hash, std::string_view name);
  void grow();
  void clear_slots(std::size_t capacity);

  KeptVector<Slot, 0, UninitializedAllocator<Slot>, kReaderKeptBytes> kept_slots_;
  std::vector<Slot, UninitializedAllocator<Slot>>& slots_ = *kept_slots_;
  std::size_t mask_ = 0;
  std::vector<std::string_view> names_;
  std::vector<std::uint64_t> hashes_;  // by id, to place names again when growing
};

// Node ids by the address of the object that holds a name, in front of a
// NameTable, for callers whose names repeat as the same objects: a repeat
// is then found without reading the object. Addresses are only compared,
// never followed. The table holds at most half its slots; past that,
// insert() drops new addresses (lookups of them just miss).
class AddressTable {
 public:
  explicit AddressTable(std::size_t expected);

  // The id stored for `address` into `id`; false when there is none.
  [[gnu::always_inline]] bool find(const void* address, NodeId& id) const {
    for (std::size_t i = slot_of(address);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.address == address) {
        id = slot.id;
        return true;
      }
      if (slot.address == nullptr) return false;
    }
  }
  // Stores `id` for an address not stored yet.
  [[gnu::always_inline]] void insert(const void* address, NodeId id) {
    if (2 * (size_ + 1) > slots_.size()) return;
    std::size_t i = slot_of(address);
    while (slots_[i].address != nullptr) i = (i + 1) & mask_;
    slots_[i] = Slot{address, id};
    ++size_;
  }

 private:
  struct Slot {
    const void* address;  // null: empty
    NodeId id;
  };
  // Fibonacci hashing of the address: its top bits pick the slot, so the
  // low bits that alignment leaves at zero do not matter.
  std::size_t slot_of(const void* address) const {
    return static_cast<std::size_t>(
        (reinterpret_cast<std::uintptr_t>(address) * 0x9E3779B97F4A7C15u) >> shift_);
  }

  KeptVector<Slot, 0, UninitializedAllocator<Slot>, kReaderKeptBytes> kept_slots_;
  std::vector<Slot, UninitializedAllocator<Slot>>& slots_ = *kept_slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 0;
  std::size_t size_ = 0;
};

// Numbers `keys` in `table` (by name_hash) and returns, per node, the
// position of the entry whose targets it has: a name that occurs as a key
// more than once (possible only with str subclasses) is one node at its
// first place, holding the targets of its last entry, as a dict converted
// into a map would.
std::vector<std::size_t> number_keys(std::span<const std::string_view> keys, NameTable& table);

// The key graph with targets resolved to node numbers: the keys are nodes
// 0..keys-1 in order of first appearance. With Targets::kKeys, targets that
// are not keys are dropped (list order and duplicates kept); with
// Targets::kAll they are numbered too, from `keys` on as first seen.
enum class Targets { kKeys, kAll };
struct KeyGraph {
  std::vector<std::string_view> names;  // every node's name
  std::size_t keys = 0;
  std::vector<std::size_t> begin;  // keys + 1 offsets into targets
  std::vector<NodeId> targets;
  // Length of each key's target list, as given (left empty by readers of
  // graphs for connected_components, which does not read it).
  std::vector<std::size_t> list_length;

  std::size_t size() const { return keys; }
  std::span<const NodeId> targets_of(NodeId u) const {
    return std::span<const NodeId>(targets).subspan(begin[u], begin[u + 1] - begin[u]);
  }
};
// Keys numbered as by number_keys.
KeyGraph key_graph(const Adjacency& adjacency, Targets targets = Targets::kKeys);

// Lists of nodes (components, cycles) flattened: group i is
// members[ends[i - 1] .. ends[i]) (from 0 for the first), as node numbers of
// the graph they came from.
struct NodeGroups {
  std::vector<NodeId> members;
  std::vector<std::size_t> ends;

  std::size_t size() const { return ends.size(); }
};

}  // namespace pelrin::graph_algo
