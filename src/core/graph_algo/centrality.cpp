// Betweenness centrality, connected components and cycles of directed graphs.
#include "core/graph_algo/centrality.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/base/panic.h"

namespace pelrin::graph_algo {
namespace {
// Scratch written in full before it is read: grown without zeroing it first.
template <class T>
using Scratch = std::vector<T, UninitializedAllocator<T>>;

// Shortest-path counts as 64-bit integers; add() says false on overflow.
struct NarrowCounts {
  std::vector<std::uint64_t> value;

  explicit NarrowCounts(std::size_t n) : value(n, 0) {}
  void set_one(NodeId s) { value[s] = 1; }
  bool add(NodeId w, NodeId v) { return !__builtin_add_overflow(value[w], value[v], &value[w]); }
  bool is_zero(NodeId w) const { return value[w] == 0; }
  double ratio(NodeId v, NodeId w) const {
    return static_cast<double>(value[v]) / static_cast<double>(value[w]);
  }
  void clear(NodeId v) { value[v] = 0; }
};

// Counts of any size, exact: 64-bit words, least significant first, no
// leading zero word (0 is empty). Used only for sources whose counts
// outgrow 64 bits, so their ratios are still those of the exact counts.
struct WideCounts {
  std::vector<std::vector<std::uint64_t>> value;

  explicit WideCounts(std::size_t n) : value(n) {}
  void set_one(NodeId s) { value[s].assign(1, 1); }
  bool add(NodeId w, NodeId v) {
    std::vector<std::uint64_t>& a = value[w];
    const std::vector<std::uint64_t>& b = value[v];
    if (a.size() < b.size()) a.resize(b.size(), 0);
    bool carry = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i >= b.size() && !carry) break;
      const std::uint64_t bi = i < b.size() ? b[i] : 0;
      const bool c1 = __builtin_add_overflow(a[i], bi, &a[i]);
      const bool c2 = carry && __builtin_add_overflow(a[i], std::uint64_t{1}, &a[i]);
      carry = c1 || c2;
    }
    if (carry) a.push_back(1);
    return true;
  }
  bool is_zero(NodeId w) const { return value[w].empty(); }

  // A count as mantissa * 2^exponent, the mantissa being its top 64 bits
  // (the lowest one set if any bit below them is) rounded once to a double:
  // the correctly rounded conversion of the whole count, before scaling.
  struct Scaled {
    double mantissa;
    int exponent;
  };
  static Scaled scaled(const std::vector<std::uint64_t>& x) {
    const std::size_t top = x.size();
    if (top <= 1) return {top == 0 ? 0.0 : static_cast<double>(x[0]), 0};
    const std::uint64_t hi = x[top - 1];
    const int lead = __builtin_clzll(hi);
    const std::uint64_t below = x[top - 2];
    std::uint64_t m = lead == 0 ? hi : (hi << lead) | (below >> (64 - lead));
    bool sticky = (lead == 0 ? below : below << lead) != 0;
    for (std::size_t i = 0; i + 2 < top && !sticky; ++i) sticky = x[i] != 0;
    if (sticky) m |= 1;
    return {static_cast<double>(m), static_cast<int>((top - 1) * 64) - lead};
  }
  // The quotient of the counts converted to doubles. A count too large for
  // a double would make that inf / inf; the ratio of the scaled values is
  // taken then (counts only grow along paths, so it is at most 1).
  double ratio(NodeId v, NodeId w) const {
    const Scaled a = scaled(value[v]);
    const Scaled b = scaled(value[w]);
    const double fb = std::ldexp(b.mantissa, b.exponent);
    if (std::isfinite(fb)) return std::ldexp(a.mantissa, a.exponent) / fb;
    return std::ldexp(a.mantissa / b.mantissa, a.exponent - b.exponent);
  }
  void clear(NodeId v) { value[v].clear(); }
};

// Brandes' algorithm, one source at a time.
//
// The BFS order doubles as the stack: popping the stack is walking that
// order backwards. Predecessors of w are stored in w's slice of one array
// sized by in-degree, in the order they were appended, so the dependency of
// v gathers its terms ((delta[w] + 1) * (sigma[v] / sigma[w])) + delta[v] in
// exactly the pop order of the w's. Only the nodes a source reached are
// reset afterwards.
template <class Counts>
struct BrandesState {
  Counts sigma;
  std::vector<std::int64_t> distance;
  std::vector<double> delta;
  std::vector<std::uint32_t> pred_count;
  std::vector<NodeId> preds;
  std::vector<std::size_t> pred_begin;
  std::vector<NodeId> order;

  explicit BrandesState(const KeyGraph& g)
      : sigma(g.size()),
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
      sigma.clear(v);
      distance[v] = -1;
      delta[v] = 0.0;
      pred_count[v] = 0;
    }
    order.clear();
  }

  // Adds the dependencies of source s to centrality; false (with nothing
  // added) when a path count does not fit the counts.
  bool accumulate(const KeyGraph& g, NodeId s, std::vector<double>& centrality) {
    sigma.set_one(s);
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
          if (!sigma.add(w, v)) {
            reset();
            return false;
          }
          preds[pred_begin[w] + pred_count[w]++] = v;
        }
      }
    }
    for (std::size_t i = order.size(); i-- > 0;) {
      const NodeId w = order[i];
      if (!sigma.is_zero(w)) {
        const double carried = delta[w] + 1.0;
        const std::size_t begin = pred_begin[w];
        for (std::size_t p = begin; p < begin + pred_count[w]; ++p) {
          const NodeId v = preds[p];
          delta[v] = (carried * sigma.ratio(v, w)) + delta[v];
        }
      }
      if (w != s) centrality[w] += delta[w];
    }
    reset();
    return true;
  }
};

// Root lookup with path halving: every other node on the way is pointed at
// its grandparent, which keeps trees flat without a second pass.
NodeId find(Scratch<NodeId>& parent, NodeId i) {
  // Most nodes point at their root already: two loads and no store.
  const NodeId p = parent[i];
  if (parent[p] == p) return p;
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

constexpr NodeId kNoGroup = std::numeric_limits<NodeId>::max();

// The first `k` (at most 8) bytes at p as a big-endian word, zero-padded.
// Whole loads, overlapping where k is not 4 or 8 (a byte copy into a
// buffer read back as a word would stall on the store).
std::uint64_t big_endian_prefix(const char* p, std::size_t k) {
  if (k >= 4) {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    if (k == 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, p, 8);
      return __builtin_bswap64(w);
    }
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + k - 4, 4);
    return (std::uint64_t{__builtin_bswap32(a)} << 32) |
           (std::uint64_t{__builtin_bswap32(b)} << (64 - 8 * k));
  }
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < k; ++i) {
    w |= std::uint64_t{static_cast<unsigned char>(p[i])} << (56 - 8 * i);
  }
  return w;
}

// Up to seven bytes of `name` from `depth` as a big-endian word in the top
// 56 bits, zero-padded, and how many there were (0..7) in the low byte. One
// integer comparison then orders names on those bytes, a name that ends
// before one that goes on (even with a NUL byte); equal words with 7 in the
// low byte tie only on these bytes.
std::uint64_t sort_key(std::string_view name, std::size_t depth) {
  const std::size_t left = name.size() > depth ? name.size() - depth : 0;
  const char* p = name.data() + depth;
  if (left >= 8) return (big_endian_prefix(p, 8) & ~std::uint64_t{0xFF}) | 7;
  return big_endian_prefix(p, left) | left;
}

constexpr std::uint64_t kKeyGoesOn = 7;  // low byte of a key whose name may go on
constexpr std::size_t kKeyBytes = 7;

struct SortItem {
  std::uint64_t key;  // sort_key at the depth of its range
  NodeId id;
};

// Whether the name of `a` comes before that of `b`, given their keys at 0.
bool name_before(const std::vector<std::string_view>& names, const SortItem& a, const SortItem& b) {
  if (a.key != b.key) return a.key < b.key;
  if ((a.key & 0xFF) != kKeyGoesOn) return false;
  return names[a.id].substr(kKeyBytes) < names[b.id].substr(kKeyBytes);
}

// The `n` items at `items`, their keys filled at 0, ordered by the bytes of
// their names.
//
// A range is split by a counting pass on up to eight bits (fewer for a short
// range), from the first bit where its keys differ: one scan finds it, so
// bytes they all share cost no pass, and each bucket then agrees on those
// bits too. A bucket whose keys are equal goes on seven bytes deeper, its
// keys filled again there. Short ranges are ordered by comparing keys. The
// order is exactly that of comparing the bytes.
void sort_range(const std::vector<std::string_view>& names, SortItem* items, std::size_t n,
                Scratch<SortItem>& tmp) {
  struct Range {
    std::size_t begin, end, depth;
    bool filled;
  };
  constexpr std::size_t kCompareUpTo = 16;
  constexpr unsigned kMaxDigitBits = 8;
  if (n < 2) return;
  std::vector<Range> todo{{0, n, 0, true}};
  std::uint32_t counts[1u << kMaxDigitBits] = {};  // zero between passes
  if (tmp.size() < n) tmp.resize(n);
  while (!todo.empty()) {
    Range r = todo.back();
    todo.pop_back();
    SortItem* const first = items + r.begin;
    const std::size_t m = r.end - r.begin;
    std::uint64_t diff = 0;
    for (;;) {
      if (!r.filled) {
        for (std::size_t i = 0; i < m; ++i) first[i].key = sort_key(names[first[i].id], r.depth);
      }
      diff = 0;
      for (std::size_t i = 0; i < m; ++i) diff |= first[i].key ^ first[0].key;
      // Equal keys that end here would be equal names: never for distinct ones.
      if (diff != 0 || (first[0].key & 0xFF) != kKeyGoesOn) break;
      r.depth += kKeyBytes;
      r.filled = false;
    }
    if (diff == 0) continue;
    if (m <= kCompareUpTo) {
      std::sort(first, first + m,
                [](const SortItem& a, const SortItem& b) { return a.key < b.key; });
      for (std::size_t i = 0; i < m;) {
        std::size_t j = i + 1;
        while (j < m && first[j].key == first[i].key) ++j;
        if (j - i > 1 && (first[i].key & 0xFF) == kKeyGoesOn) {
          todo.push_back({r.begin + i, r.begin + j, r.depth + kKeyBytes, false});
        }
        i = j;
      }
      continue;
    }
    const auto bit = static_cast<unsigned>(__builtin_clzll(diff));
    const unsigned bits =
        std::min({static_cast<unsigned>(std::bit_width(m)) - 1, kMaxDigitBits, 64 - bit});
    const unsigned shift = 64 - bit - bits;
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    auto digit = [&](const SortItem& it) {
      return static_cast<std::uint32_t>((it.key >> shift) & mask);
    };
    // Only the digits between the least and the greatest present are summed
    // and walked.
    std::uint32_t low = ~0u;
    std::uint32_t high = 0;
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint32_t d = digit(first[i]);
      ++counts[d];
      low = std::min(low, d);
      high = std::max(high, d);
    }
    std::uint32_t sum = 0;
    for (std::uint32_t d = low; d <= high; ++d) {
      const std::uint32_t c = counts[d];
      counts[d] = sum;
      sum += c;
    }
    for (std::size_t i = 0; i < m; ++i) tmp[counts[digit(first[i])]++] = first[i];
    std::copy(tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(m), first);
    // counts[d] is now the end of bucket d. Keys equal to their last bit go
    // deeper; others stay at this depth, agreeing on more bits.
    const bool whole_key = shift == 0;
    std::size_t lo = 0;
    for (std::uint32_t d = low; d <= high; ++d) {
      const std::size_t hi = counts[d];
      counts[d] = 0;
      if (hi - lo > 1 && (!whole_key || (first[lo].key & 0xFF) == kKeyGoesOn)) {
        todo.push_back(
            {r.begin + lo, r.begin + hi, r.depth + (whole_key ? kKeyBytes : 0), !whole_key});
      }
      lo = hi;
    }
  }
}

// Node ids 0..names.size()-1 in ascending byte order of their names.
// Names in node order often begin with a run already in order (the keys of
// a dict built from a sorted listing): that run is kept and only the rest is
// sorted, then merged into it.
Scratch<NodeId> sort_by_bytes(const std::vector<std::string_view>& names) {
  const std::size_t n = names.size();
  Scratch<SortItem> items(n);
  for (std::size_t i = 0; i < n; ++i) items[i] = {sort_key(names[i], 0), static_cast<NodeId>(i)};
  std::size_t run = std::min<std::size_t>(n, 1);
  while (run < n && name_before(names, items[run - 1], items[run])) ++run;
  Scratch<SortItem> tmp;
  Scratch<NodeId> ids(n);
  if (run < n / 4) {
    sort_range(names, items.data(), n, tmp);
    for (std::size_t i = 0; i < n; ++i) ids[i] = items[i].id;
    return ids;
  }
  // The rest sorted on its own (its keys are refilled deeper there, so they
  // are made again at 0 for the merge).
  SortItem* const rest = items.data() + run;
  sort_range(names, rest, n - run, tmp);
  for (std::size_t i = 0; i < n - run; ++i) rest[i].key = sort_key(names[rest[i].id], 0);
  std::size_t a = 0;
  std::size_t b = run;
  for (std::size_t i = 0; i < n; ++i) {
    const bool take_b = b < n && (a == run || name_before(names, items[b], items[a]));
    ids[i] = take_b ? items[b++].id : items[a++].id;
  }
  return ids;
}

// The three-colour search: colour 0 not visited, 1 on the current path, 2
// finished. dfs keeps the path on the heap with, per node on it, the next
// target to look at, so the depth of the graph does not reach the native
// stack.
struct CycleSearch {
  const KeyGraph& g;
  std::vector<std::uint8_t> colour;
  std::vector<std::size_t> path_index;
  std::vector<NodeId> path;
  std::vector<std::size_t> next_target;
  NodeGroups out;

  explicit CycleSearch(const KeyGraph& graph)
      : g(graph), colour(graph.size(), 0), path_index(graph.size(), 0) {}

  void dfs(NodeId start) {
    enter(start);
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
        enter(v);
      } else if (colour[v] == 1 && v != u) {
        // A back edge: the path from v to its end, unless it is a self-loop.
        out.members.insert(out.members.end(),
                           path.begin() + static_cast<std::ptrdiff_t>(path_index[v]), path.end());
        out.ends.push_back(out.members.size());
      }
    }
  }

 private:
  void enter(NodeId u) {
    colour[u] = 1;
    path_index[u] = path.size();
    path.push_back(u);
    next_target.push_back(g.begin[u]);
  }
};

}  // namespace

std::vector<double> betweenness_centrality(const KeyGraph& g, bool normalized) {
  const std::size_t n = g.size();
  std::vector<double> centrality(n, 0.0);
  if (n > 0) {
    BrandesState<NarrowCounts> exact(g);
    std::vector<BrandesState<WideCounts>> wide;  // built on the first overflow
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
  return centrality;
}

NodeGroups connected_components(const KeyGraph& g) {
  // Union by size over every edge; groups do not depend on the numbering or
  // the union order.
  const std::size_t n = g.names.size();
  Scratch<NodeId> parent(n);
  std::vector<NodeId> size(n, 1);
  for (std::size_t i = 0; i < n; ++i) parent[i] = static_cast<NodeId>(i);
  for (NodeId u = 0; u < g.size(); ++u) {
    NodeId a = find(parent, u);  // u's root, kept current across its edges
    for (const NodeId v : g.targets_of(u)) {
      const NodeId b = find(parent, v);
      if (a == b) continue;
      if (size[a] > size[b]) {
        parent[b] = a;
        size[a] += size[b];
      } else {
        parent[a] = b;
        size[b] += size[a];
        a = b;
      }
    }
  }
  // Every node pointed at its root, in node order (the walks stay local);
  // a root's size is its group's size.
  for (NodeId i = 0; i < n; ++i) parent[i] = find(parent, i);

  // Names in ascending byte order; each group collects its members in that
  // order, and groups come in the order of their first member, which places
  // the group's whole run at once.
  const Scratch<NodeId> sorted = sort_by_bytes(g.names);
  std::vector<NodeId> group_of_root(n, kNoGroup);
  std::vector<std::size_t> fill;
  NodeGroups out;
  out.members.resize(n);
  std::size_t end = 0;
  for (const NodeId i : sorted) {
    const NodeId r = parent[i];
    NodeId& group = group_of_root[r];
    if (group == kNoGroup) {
      group = static_cast<NodeId>(fill.size());
      fill.push_back(end);
      end += size[r];
      out.ends.push_back(end);
    }
    out.members[fill[group]++] = i;
  }
  return out;
}

NodeGroups detect_cycles(const KeyGraph& g) {
  CycleSearch search(g);
  for (NodeId k = 0; k < g.size(); ++k) {
    if (search.colour[k] == 0) search.dfs(k);
  }
  return std::move(search.out);
}

}  // namespace pelrin::graph_algo
