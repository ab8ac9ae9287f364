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
#include <utility>
#include <vector>

namespace pelrin::graph_algo {
namespace {

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Brent's cycle finding over the rank vectors: a saved state, replaced at
// power-of-two distances, is compared with every new one.
class RepeatFinder {
 public:
  explicit RepeatFinder(const std::vector<double>& start) : saved_(start) {}

  // The period when the ranks after `done` iterations equal the saved
  // state, else 0.
  std::uint64_t period(const std::vector<double>& rank, std::uint64_t done) {
    if (same_bits(rank, saved_)) return done - saved_at_;
    if (done - saved_at_ == power_) {
      saved_ = rank;
      saved_at_ = done;
      power_ *= 2;
    }
    return 0;
  }

 private:
  std::vector<double> saved_;
  std::uint64_t saved_at_ = 0;
  std::uint64_t power_ = 1;
};

// Up to `iterations` calls of step(rank, next), which fills next from rank
// and says whether the loop ends after this iteration. Once the ranks
// repeat, no later iteration can end the loop (their tests repeat too), so
// only the remainder modulo the period is run.
template <class Step>
std::vector<double> iterate(std::size_t n, double base, std::uint64_t iterations, Step&& step) {
  std::vector<double> rank(n, base);
  std::vector<double> next(n);
  RepeatFinder finder(rank);
  for (std::uint64_t done = 0; done < iterations;) {
    const bool stop = step(rank, next);
    const bool unchanged = same_bits(rank, next);
    rank.swap(next);
    ++done;
    if (stop || unchanged) break;
    const std::uint64_t period = finder.period(rank, done);
    if (period != 0) {
      for (std::uint64_t left = (iterations - done) % period; left > 0; --left) {
        step(rank, next);
        rank.swap(next);
      }
      break;
    }
  }
  return rank;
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
// bit, while the loads do not wait on each other. Nodes are visited grouped
// by in-degree (each new rank depends only on the previous ones, and the
// largest change is the same in any order), so the inner loop runs the same
// number of times for a whole group and its end is predicted.
std::vector<double> pagerank(const KeyGraph& g, double damping, std::uint64_t iterations,
                             double tolerance) {
  const std::size_t n = g.size();
  if (n == 0) return {};
  std::vector<std::size_t> in_degree(n, 0);
  for (NodeId v : g.targets) ++in_degree[v];
  const std::size_t max_degree = *std::max_element(in_degree.begin(), in_degree.end());
  // Nodes by in-degree (a counting sort); each node's sources, in key
  // order, go to its place in that order.
  std::vector<std::size_t> degree_end(max_degree + 1, 0);
  for (std::size_t v = 0; v < n; ++v) ++degree_end[in_degree[v]];
  for (std::size_t d = 1; d <= max_degree; ++d) degree_end[d] += degree_end[d - 1];
  std::vector<NodeId> order(n);
  {
    std::vector<std::size_t> fill(max_degree + 1, 0);
    for (std::size_t d = 1; d <= max_degree; ++d) fill[d] = degree_end[d - 1];
    for (NodeId v = 0; v < n; ++v) order[fill[in_degree[v]]++] = v;
  }
  std::vector<std::size_t>& at = in_degree;  // from here: where v's next source goes
  {
    std::size_t offset = 0;
    for (const NodeId v : order) {
      const std::size_t degree = at[v];
      at[v] = offset;
      offset += degree;
    }
  }
  std::vector<NodeId> sources(g.targets.size());
  for (NodeId u = 0; u < n; ++u) {
    for (NodeId v : g.targets_of(u)) sources[at[v]++] = u;
  }
  // The divisors as doubles; a node without targets divides by 1, and its
  // share is never read (it has no out-edges).
  std::vector<double> divisor(n);
  for (std::size_t u = 0; u < n; ++u) {
    divisor[u] = g.list_length[u] != 0 ? static_cast<double>(g.list_length[u]) : 1.0;
  }
  std::vector<double> share(n, 0.0);
  const double base = 1.0 / static_cast<double>(n);
  const double teleport = (1.0 - damping) * base;
  return iterate(n, base, iterations,
                 [&](const std::vector<double>& prev, std::vector<double>& next) {
                   for (std::size_t u = 0; u < n; ++u) share[u] = (prev[u] * damping) / divisor[u];
                   double diff = 0.0;
                   const NodeId* src = sources.data();
                   std::size_t i = 0;
                   for (std::size_t d = 0; d <= max_degree; ++d) {
                     for (; i < degree_end[d]; ++i) {
                       const NodeId v = order[i];
                       double sum = teleport;
                       for (std::size_t k = 0; k < d; ++k) sum += share[src[k]];
                       src += d;
                       next[v] = sum;
                       const double change = std::fabs(prev[v] - sum);
                       if (change > diff) diff = change;  // false for NaN: skipped
                     }
                   }
                   return tolerance > diff;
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
  return iterate(n, base, iterations,
                 [&](const std::vector<double>& prev, std::vector<double>& next) {
                   next.assign(n, teleport);
                   for (std::size_t u = 0; u < n; ++u) {
                     const double r = prev[u] * damping;
                     for (std::size_t i = g.begin[u]; i < g.begin[u + 1]; ++i) {
                       next[g.targets[i]] += (g.weights[i] * r) / g.total[u];
                     }
                   }
                   return false;
                 });
}

}  // namespace pelrin::graph_algo
