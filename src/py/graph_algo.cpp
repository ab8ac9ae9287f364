// Graph algorithms: the graph converters, descriptors and docstrings.
#include "py/graph_algo.h"

#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/graph_algo/centrality.h"
#include "core/graph_algo/pagerank.h"

namespace pelrin::py {
namespace {

enum class Read { kDone, kFailed, kGeneral };

// Lists of names go through the generic converters: each name is held for
// the call, since converting a later parameter (a damping with __float__)
// may empty the lists. Weighted graphs of plain values are read in place
// (the generic path costs about 1.6x there); the first weight whose reading
// could run code (a float subclass) sends the whole conversion to the
// general path.
bool read_name(PyObject* o, std::string_view& out) {
  KeepAlive unused;
  return Converter<std::string_view>::convert(o, out, unused);
}

bool read_target(PyObject* o, std::string_view& out, KeepAlive& keep) {
  if (!read_name(o, out)) return false;
  keep.keep(Py_NewRef(o));
  return true;
}

bool read_general(PyObject* items, graph_algo::Adjacency& out, KeepAlive& keep) {
  std::vector<std::string_view> list;
  const Py_ssize_t n = PyList_GET_SIZE(items);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items, i);
    std::string_view key;
    if (!Converter<std::string_view>::convert(PyTuple_GET_ITEM(pair, 0), key, keep)) return false;
    if (!Converter<std::vector<std::string_view>>::convert(PyTuple_GET_ITEM(pair, 1), list, keep)) {
      clear_failed_indices();  // an index in one entry's list would not say which entry
      return false;
    }
    out.targets.insert(out.targets.end(), list.begin(), list.end());
    out.end_entry(key);
  }
  return true;
}

bool read_weight(PyObject* o, double& out) {
  KeepAlive unused;
  return Converter<double>::convert(o, out, unused);
}

// Exact floats, ints and bools convert without running Python code.
bool plain_weight(PyObject* o) {
  return PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o);
}

// Only str subclasses with their own equality let an inner dict hold one
// name twice. Such a name is one target, at its first place with its last
// weight, as in a mapping from name to weight (and as repeated keys of the
// graph itself are read).
void merge_repeated_names(graph_algo::WeightedAdjacency& out, std::size_t begin) {
  absl::flat_hash_map<std::string_view, std::size_t> first;
  std::size_t kept = begin;
  for (std::size_t i = begin; i < out.targets.size(); ++i) {
    const auto [it, inserted] = first.try_emplace(out.targets[i], kept);
    if (inserted) {
      out.targets[kept] = out.targets[i];
      out.weights[kept] = out.weights[i];
      ++kept;
    } else {
      out.weights[it->second] = out.weights[i];
    }
  }
  out.targets.resize(kept);
  out.weights.resize(kept);
}

Read read_plain(PyObject* items, graph_algo::WeightedAdjacency& out, KeepAlive& keep) {
  const Py_ssize_t n = PyList_GET_SIZE(items);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items, i);
    std::string_view key;
    if (!read_name(PyTuple_GET_ITEM(pair, 0), key)) return Read::kFailed;
    PyObject* inner = PyTuple_GET_ITEM(pair, 1);
    if (!PyDict_Check(inner)) {
      set_conversion_error(inner, "dict");
      return Read::kFailed;
    }
    Py_ssize_t pos = 0;
    PyObject* name_obj = nullptr;
    PyObject* weight_obj = nullptr;
    const std::size_t begin = out.targets.size();
    bool subclassed = false;
    while (PyDict_Next(inner, &pos, &name_obj, &weight_obj)) {
      std::string_view name;
      if (!read_target(name_obj, name, keep)) return Read::kFailed;
      if (!plain_weight(weight_obj)) return Read::kGeneral;
      double weight = 0.0;
      if (!read_weight(weight_obj, weight)) return Read::kFailed;
      subclassed = subclassed || !PyUnicode_CheckExact(name_obj);
      out.targets.push_back(name);
      out.weights.push_back(weight);
    }
    if (subclassed) merge_repeated_names(out, begin);
    out.end_entry(key);
  }
  return Read::kDone;
}

bool read_general(PyObject* items, graph_algo::WeightedAdjacency& out, KeepAlive& keep) {
  const Py_ssize_t n = PyList_GET_SIZE(items);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items, i);
    std::string_view key;
    if (!Converter<std::string_view>::convert(PyTuple_GET_ITEM(pair, 0), key, keep)) return false;
    PyObject* inner = PyTuple_GET_ITEM(pair, 1);
    if (!PyDict_Check(inner)) {
      set_conversion_error(inner, "dict");
      return false;
    }
    // A snapshot: converting a weight may run code that changes the dict.
    PyObject* inner_items = PyDict_Items(inner);
    if (inner_items == nullptr) return false;
    keep.keep(inner_items);
    const Py_ssize_t m = PyList_GET_SIZE(inner_items);
    const std::size_t begin = out.targets.size();
    bool subclassed = false;
    for (Py_ssize_t j = 0; j < m; ++j) {
      PyObject* entry = PyList_GET_ITEM(inner_items, j);
      std::string_view name;
      double weight = 0.0;
      if (!Converter<std::string_view>::convert(PyTuple_GET_ITEM(entry, 0), name, keep) ||
          !Converter<double>::convert(PyTuple_GET_ITEM(entry, 1), weight, keep)) {
        return false;
      }
      subclassed = subclassed || !PyUnicode_CheckExact(PyTuple_GET_ITEM(entry, 0));
      out.targets.push_back(name);
      out.weights.push_back(weight);
    }
    if (subclassed) merge_repeated_names(out, begin);
    out.end_entry(key);
  }
  return true;
}

bool read_graph(PyObject* items, graph_algo::Adjacency& out, KeepAlive& keep) {
  return read_general(items, out, keep);
}

bool read_graph(PyObject* items, graph_algo::WeightedAdjacency& out, KeepAlive& keep) {
  switch (read_plain(items, out, keep)) {
    case Read::kDone:
      return true;
    case Read::kFailed:
      return false;
    case Read::kGeneral:
      break;
  }
  out = graph_algo::WeightedAdjacency{};
  return read_general(items, out, keep);
}

template <class Graph>
bool convert_graph(PyObject* o, Graph& out, KeepAlive& keep) {
  if (!PyDict_Check(o)) {
    set_conversion_error(o, "dict");
    return false;
  }
  // A snapshot of the items keeps every key and value alive for the call.
  PyObject* items = PyDict_Items(o);
  if (items == nullptr) return false;
  keep.keep(items);
  return read_graph(items, out, keep);
}

}  // namespace

// The graph parameter types: a dict read in its own order (the generic dict
// converter keeps no order).
// Graph work grows faster than the input, so every name counts as a small
// text whatever its length.
constexpr std::size_t kNameBytes = 16;
template <>
struct InputBytes<graph_algo::Adjacency> {
  static std::size_t of(const graph_algo::Adjacency& g) {
    return (g.keys.size() + g.targets.size()) * kNameBytes;
  }
};
template <>
struct InputBytes<graph_algo::WeightedAdjacency> {
  static std::size_t of(const graph_algo::WeightedAdjacency& g) {
    return (g.keys.size() + g.targets.size()) * kNameBytes;
  }
};

template <>
struct Converter<graph_algo::Adjacency> {
  static bool convert(PyObject* o, graph_algo::Adjacency& out, KeepAlive& keep) {
    return convert_graph(o, out, keep);
  }
};

template <>
struct Converter<graph_algo::WeightedAdjacency> {
  static bool convert(PyObject* o, graph_algo::WeightedAdjacency& out, KeepAlive& keep) {
    return convert_graph(o, out, keep);
  }
};

// Lists of names: one str per node, shared by every list it appears in.
template <>
struct ToPython<graph_algo::NodeGroups> {
  static PyObject* convert(const graph_algo::NodeGroups& groups) {
    std::vector<PyObject*> strs(groups.names.size(), nullptr);
    PyObject* out = build(groups, strs);
    for (PyObject* s : strs) Py_XDECREF(s);
    return out;
  }

 private:
  static PyObject* build(const graph_algo::NodeGroups& groups, std::vector<PyObject*>& strs) {
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(groups.size()));
    if (out == nullptr) return nullptr;
    std::size_t begin = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const std::size_t end = groups.ends[g];
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(end - begin));
      if (list == nullptr) {
        Py_DECREF(out);
        return nullptr;
      }
      PyList_SET_ITEM(out, static_cast<Py_ssize_t>(g), list);
      for (std::size_t i = begin; i < end; ++i) {
        const graph_algo::NodeId node = groups.members[i];
        if (strs[node] == nullptr) {
          strs[node] = str_from_utf8(groups.names[node]);
          if (strs[node] == nullptr) {
            Py_DECREF(out);
            return nullptr;
          }
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i - begin), Py_NewRef(strs[node]));
      }
      begin = end;
    }
    return out;
  }
};

namespace {

// The text signature shows the tolerance as written, not as its repr 1e-06.
constexpr Param shown_float(const char* name, double value, const char* shown) {
  Param p(name, value);
  p.def.shown = shown;
  return p;
}

constexpr Param kPagerankParams[] = {
    {"adjacency"}, {"damping", 0.85}, {"iterations", 100}, shown_float("tolerance", 1e-6, "1e-6")};
constexpr Signature kPagerankSig{"pagerank", nullptr, kPagerankParams,
                                 "PageRank via power iteration."};
constexpr Param kWeightedPagerankParams[] = {{"adjacency"}, {"damping", 0.85}, {"iterations", 100}};
constexpr Signature kWeightedPagerankSig{
    "weighted_pagerank", nullptr, kWeightedPagerankParams,
    "Weighted PageRank where adjacency is Dict[str, Dict[str, int]]."};
constexpr Param kBetweennessParams[] = {{"adjacency"}, {"normalized", true}};
constexpr Signature kBetweennessSig{"betweenness_centrality", nullptr, kBetweennessParams,
                                    "Betweenness centrality using Brandes algorithm."};
constexpr Param kAdjacencyParam[] = {{"adjacency"}};
constexpr Signature kComponentsSig{"connected_components", nullptr, kAdjacencyParam,
                                   "Find connected components using union-find."};
constexpr Signature kCyclesSig{"detect_cycles", nullptr, kAdjacencyParam,
                               "Detect cycles using DFS coloring."};

}  // namespace

const FunctionDef kPagerank = function<&graph_algo::pagerank, kPagerankSig, kLargeInput>();
const FunctionDef kWeightedPagerank =
    function<&graph_algo::weighted_pagerank, kWeightedPagerankSig, kLargeInput>();
const FunctionDef kBetweennessCentrality =
    function<&graph_algo::betweenness_centrality, kBetweennessSig, kLargeInput>();
const FunctionDef kConnectedComponents =
    function<&graph_algo::connected_components, kComponentsSig, kLargeInput>();
const FunctionDef kDetectCycles = function<&graph_algo::detect_cycles, kCyclesSig, kLargeInput>();

}  // namespace pelrin::py
