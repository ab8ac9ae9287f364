// PageRank by power iteration over unweighted and weighted graphs.
//
// Every iteration builds all new ranks from the previous ones, then replaces
// them. Nodes distribute their shares in key order and each share is added
// to its target in list order, so results are reproducible to the last bit.
// An iteration is a fixed function of the previous ranks, so once a state
// repeats the rest of the run is periodic: the loop then skips whole periods
// and runs only the remainder, which gives bit for bit the ranks that every
// iteration would have given (and keeps huge iteration counts from spinning
// on a settled state).
#include "core/graph_algo/pagerank.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelrin::graph_algo {
namespace {

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Up to `iterations` calls of step(rank, next), which fills next from rank
// and says whether the loop ends after this iteration. Once the ranks
// repeat, no later iteration can end the loop (their tests repeat too), so
// only the remainder modulo the period is run. Repeats are found by Brent's
// method: a saved state, replaced at power-of-two distances, is compared
// with every new one. The states live in three buffers (the current one,
// the saved one and one to write into), so saving a state copies nothing;
// the buffers are kept by the thread between calls. Returns finish(ranks).
template <class Step, class Finish>
auto iterate(std::size_t n, double base, std::uint64_t iterations, Step&& step, Finish&& finish) {
  KeptVector<double, 10> first;
  KeptVector<double, 11> second;
  KeptVector<double, 12> third;
  first->assign(n, base);
  second->resize(n);
  third->resize(n);
  std::vector<double>* const buffers[3] = {&*first, &*second, &*third};
  std::size_t current = 0;
  std::size_t saved = 0;
  std::uint64_t saved_at = 0;
  std::uint64_t power = 1;
  // The buffer that holds neither the current nor the saved state.
  auto spare = [&]() -> std::size_t {
    return current != 0 && saved != 0 ? 0 : current != 1 && saved != 1 ? 1 : 2;
  };
  auto advance = [&] {
    const std::size_t out = spare();
    const bool stop = step(std::as_const(*buffers[current]), *buffers[out]);
    const bool unchanged = same_bits(*buffers[current], *buffers[out]);
    current = out;
    return stop || unchanged;
  };
  for (std::uint64_t done = 0; done < iterations;) {
    const bool last = advance();
    ++done;
    if (last) break;
    if (same_bits(*buffers[current], *buffers[saved])) {
      for (std::uint64_t left = (iterations - done) % (done - saved_at); left > 0; --left) {
        advance();
      }
      break;
    }
    if (done - saved_at == power) {
      saved = current;
      saved_at = done;
      power *= 2;
    }
  }
  return finish(std::as_const(*buffers[current]));
}

OrderedMap<std::string_view, double> ranks_by_name(const std::vector<std::string_view>& names,
                                                   const std::vector<double>& rank) {
  OrderedMap<std::string_view, double> out;
  out.entries.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) out.emplace(names[i], rank[i]);
  return out;
}

}  // namespace

// Each node's new rank is gathered from its in-edges, sorted by source and
// kept in list order for one source: the teleport share plus the shares in
// exactly the order the push form (every source in key order adding to its
// targets in list order) would add them, so the sums are the same to the
// bit, while the loads do not wait on each other.
//
// The ranks are kept in slots, an order of the nodes chosen for the loop and
// undone at the end: nodes whose list length is not a power of two, then
// those whose length is, then those without targets among the keys (their
// share is never read); each group by in-degree. A node's share is then one
// product and one quotient, and for a power-of-two length the quotient is
// the product by its exact inverse (the same real number, so the same
// rounding); the shares of a group are computed side by side. Nodes of one
// in-degree follow one another, so the inner loop runs the same number of
// times for a whole run and its end is predicted, and the new ranks are
// written in order. Each new rank depends only on the previous ones and the
// largest change is the same in any order, so the order changes no bit.
std::vector<double> pagerank(const KeyGraph& g, double damping, std::uint64_t iterations,
                             double tolerance) {
  const std::size_t n = g.size();
  if (n == 0) return {};
  enum Group : std::size_t { kDivide, kMultiply, kSilent, kGroups };
  KeptVector<std::size_t, 0> in_degree_kept;
  std::vector<std::size_t>& in_degree = *in_degree_kept;
  in_degree.assign(n, 0);
  for (NodeId v : g.targets) ++in_degree[v];
  const std::size_t max_degree = *std::max_element(in_degree.begin(), in_degree.end());
  const std::size_t per_group = max_degree + 1;
  // Arithmetic rather than branches: the groups follow the data, and a
  // branch per node would be mispredicted about as often as not.
  auto bucket_of = [&](std::size_t u) {
    const std::size_t length = g.list_length[u];
    const std::size_t silent = g.begin[u + 1] == g.begin[u];
    const std::size_t power_of_two = (length & (length - 1)) == 0;
    return (kSilent * silent + kMultiply * (power_of_two & (silent ^ 1))) * per_group +
           in_degree[u];
  };
  // Slots by (group, in-degree), in key order within one (a counting sort).
  std::vector<std::size_t> bucket_start(kGroups * per_group + 1, 0);
  for (std::size_t u = 0; u < n; ++u) ++bucket_start[bucket_of(u) + 1];
  for (std::size_t b = 1; b < bucket_start.size(); ++b) bucket_start[b] += bucket_start[b - 1];
  // Runs of one in-degree: where each ends, and the degree.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t b = 0; b + 1 < bucket_start.size(); ++b) {
    if (bucket_start[b + 1] != bucket_start[b])
      runs.emplace_back(bucket_start[b + 1], b % per_group);
  }
  const std::size_t divide_end = bucket_start[kMultiply * per_group];
  const std::size_t multiply_end = bucket_start[kSilent * per_group];
  KeptVector<NodeId, 0> slot_kept;
  std::vector<NodeId>& slot = *slot_kept;
  slot.resize(n);
  // The divisors of the first group and the exact inverses of the second
  // (the third's factors are never read).
  KeptVector<double, 0> factor_kept;
  std::vector<double>& factor = *factor_kept;
  factor.resize(n);
  for (std::size_t u = 0; u < n; ++u) {
    const auto s = static_cast<NodeId>(bucket_start[bucket_of(u)]++);
    slot[u] = s;
    const auto length = static_cast<double>(g.list_length[u]);
    const double inverse = 1.0 / length;
    factor[s] = s < divide_end ? length : inverse;
  }
  // Each slot's sources, in key order, from where the slots before it end.
  KeptVector<std::size_t, 1> at_kept;
  std::vector<std::size_t>& at = *at_kept;
  at.assign(n + 1, 0);
  for (std::size_t u = 0; u < n; ++u) at[slot[u] + 1] = in_degree[u];
  for (std::size_t s = 1; s <= n; ++s) at[s] += at[s - 1];
  const std::size_t m = g.targets.size();
  KeptVector<NodeId, 2> sources_kept;
  std::vector<NodeId>& sources = *sources_kept;
  sources.resize(m);
  if (m <= kBranchFreeEdgesUpTo) {
    // One pass over the edges in order, each edge's source counted from the
    // lists that end at or before it: no loop per node.
    KeptVector<NodeId, 1> lists_ending_kept;
    std::vector<NodeId>& lists_ending = *lists_ending_kept;
    lists_ending.assign(m + 1, 0);
    for (std::size_t u = 0; u < n; ++u) ++lists_ending[g.begin[u + 1]];
    std::size_t source = 0;
    for (std::size_t e = 0; e < m; ++e) {
      source += lists_ending[e];
      sources[at[slot[g.targets[e]]]++] = slot[source];
    }
  } else {
    for (NodeId u = 0; u < n; ++u) {
      for (NodeId v : g.targets_of(u)) sources[at[slot[v]]++] = slot[u];
    }
  }
  KeptVector<double, 1> share_kept;
  std::vector<double>& share = *share_kept;
  share.assign(multiply_end, 0.0);
  const double base = 1.0 / static_cast<double>(n);
  const double teleport = (1.0 - damping) * base;
  return iterate(
      n, base, iterations,
      [&](const std::vector<double>& prev, std::vector<double>& next) {
        for (std::size_t s = 0; s < divide_end; ++s) share[s] = (prev[s] * damping) / factor[s];
        for (std::size_t s = divide_end; s < multiply_end; ++s) {
          share[s] = (prev[s] * damping) * factor[s];
        }
        double diff = 0.0;
        const NodeId* src = sources.data();
        std::size_t s = 0;
        // One run of nodes with `degree` sources each; the usual small
        // degrees as constants, so the sums are unrolled.
        auto gather = [&](std::size_t end, auto degree) {
          for (; s < end; ++s) {
            double sum = teleport;
            for (std::size_t k = 0; k < degree; ++k) sum += share[src[k]];
            src += degree;
            next[s] = sum;
            const double change = std::fabs(prev[s] - sum);
            if (change > diff) diff = change;  // false for NaN: skipped
          }
        };
        for (const auto& [end, degree] : runs) {
          switch (degree) {
            case 0:
              gather(end, std::integral_constant<std::size_t, 0>{});
              break;
            case 1:
              gather(end, std::integral_constant<std::size_t, 1>{});
              break;
            case 2:
              gather(end, std::integral_constant<std::size_t, 2>{});
              break;
            case 3:
              gather(end, std::integral_constant<std::size_t, 3>{});
              break;
            case 4:
              gather(end, std::integral_constant<std::size_t, 4>{});
              break;
            case 5:
              gather(end, std::integral_constant<std::size_t, 5>{});
              break;
            default:
              gather(end, degree);
              break;
          }
        }
        return tolerance > diff;
      },
      [&](const std::vector<double>& rank) {
        std::vector<double> by_node(n);
        for (std::size_t u = 0; u < n; ++u) by_node[u] = rank[slot[u]];
        return by_node;
      });
}

OrderedMap<std::string_view, double> weighted_pagerank(const WeightedAdjacency& adjacency,
                                                       double damping, std::uint64_t iterations) {
  NameTable table(adjacency.size());
  const std::vector<std::size_t> entry = number_keys(adjacency.keys, table);
  const std::size_t n = entry.size();
  if (n == 0) return {};

  // Per node: its total weight and its edges to keys, in inner-dict order.
  WeightedKeyGraph g;
  g.begin.reserve(n + 1);
  g.total.reserve(n);
  g.targets.reserve(adjacency.targets.size());
  g.weights.reserve(adjacency.targets.size());
  for (std::size_t u = 0; u < n; ++u) {
    double sum = -0.0;
    for (std::size_t i = adjacency.begin_of(entry[u]); i < adjacency.ends[entry[u]]; ++i) {
      sum += adjacency.weights[i];
      const std::string_view name = adjacency.targets[i];
      const NodeId found = table.find(name_hash(name), name);
      if (found == kNoNode) continue;
      g.targets.push_back(found);
      g.weights.push_back(adjacency.weights[i]);
    }
    g.end_node(sum);
  }
  return ranks_by_name(table.names(), weighted_pagerank(g, damping, iterations));
}

std::vector<double> weighted_pagerank(const WeightedKeyGraph& g, double damping,
                                      std::uint64_t iterations) {
  const std::size_t n = g.size();
  if (n == 0) return {};
  const double base = 1.0 / static_cast<double>(n);
  const double teleport = (1.0 - damping) * base;
  return iterate(
      n, base, iterations,
      [&](const std::vector<double>& prev, std::vector<double>& next) {
        next.assign(n, teleport);
        for (std::size_t u = 0; u < n; ++u) {
          const double r = prev[u] * damping;
          for (std::size_t i = g.begin[u]; i < g.begin[u + 1]; ++i) {
            next[g.targets[i]] += (g.weights[i] * r) / g.total[u];
          }
        }
        return false;
      },
      [](const std::vector<double>& rank) { return rank; });
}

}  // namespace pelrin::graph_algo
