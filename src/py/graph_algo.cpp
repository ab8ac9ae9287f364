// Graph algorithms: the graph converters, descriptors and docstrings.
#include "py/graph_algo.h"

#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/graph_algo/centrality.h"
#include "core/graph_algo/pagerank.h"
#include "py/frame/gc_pause.h"
#include "py/vector_convert.h"

namespace pelrin::py {
namespace {

enum class Read { kDone, kFailed, kGeneral };

// The interpreter presizes a new dict for at most about this many entries.
constexpr std::size_t kPresizeUpTo = 87'000;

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

// An exact list of exact str, the usual target list, is read in place from
// a tuple snapshot, which holds every name for the call at the cost of one
// copy (the generic path holds them one by one). Anything else in it sends
// that list to the generic converter.
Read read_plain_targets(PyObject* value, std::vector<std::string_view>& targets, KeepAlive& keep) {
  if (!PyList_CheckExact(value)) return Read::kGeneral;
  PyObject* snapshot = PyList_AsTuple(value);
  if (snapshot == nullptr) return Read::kFailed;
  keep.keep(snapshot);
  const std::size_t begin = targets.size();
  const Py_ssize_t n = PyTuple_GET_SIZE(snapshot);
  for (Py_ssize_t j = 0; j < n; ++j) {
    PyObject* name = PyTuple_GET_ITEM(snapshot, j);
    if (!PyUnicode_CheckExact(name)) {
      targets.resize(begin);
      return Read::kGeneral;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
    if (utf8 == nullptr) return Read::kFailed;
    targets.emplace_back(utf8, static_cast<std::size_t>(size));
  }
  return Read::kDone;
}

bool read_general(PyObject* items, graph_algo::Adjacency& out, KeepAlive& keep) {
  std::vector<std::string_view> list;
  const Py_ssize_t n = PyList_GET_SIZE(items);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items, i);
    std::string_view key;
    if (!Converter<std::string_view>::convert(PyTuple_GET_ITEM(pair, 0), key, keep)) return false;
    switch (read_plain_targets(PyTuple_GET_ITEM(pair, 1), out.targets, keep)) {
      case Read::kDone:
        break;
      case Read::kFailed:
        return false;
      case Read::kGeneral:
        if (!Converter<std::vector<std::string_view>>::convert(PyTuple_GET_ITEM(pair, 1), list,
                                                               keep)) {
          clear_failed_indices();  // an index in one entry's list would not say which entry
          return false;
        }
        out.targets.insert(out.targets.end(), list.begin(), list.end());
        break;
    }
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
bool convert_graph(PyObject* o, Graph& out, KeepAlive& keep, std::vector<PyObject*>* key_objects) {
  if (!PyDict_Check(o)) {
    set_conversion_error(o, "dict");
    return false;
  }
  // A snapshot of the items keeps every key and value alive for the call.
  PyObject* items = PyDict_Items(o);
  if (items == nullptr) return false;
  keep.keep(items);
  if (!read_graph(items, out, keep)) return false;
  if (key_objects != nullptr) {
    const Py_ssize_t n = PyList_GET_SIZE(items);
    key_objects->resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      (*key_objects)[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 0);
    }
  }
  return true;
}

// A graph with its key objects (borrowed from the items snapshot, one per
// entry), for results keyed by the graph's keys: those reuse the keys' own
// str objects, whose hashes are cached, instead of making new ones.
template <class Graph>
struct GraphWithKeys {
  Graph graph;
  std::vector<PyObject*> key_objects;
};

// Strong references to strs, dropped with it (the converted argument is
// destroyed with the lock held, after the result is made). Holding them
// here, rather than handing each one to the call's KeepAlive, spares a
// second list of them grown one push at a time.
struct HeldStrs : std::vector<PyObject*> {
  HeldStrs() = default;
  HeldStrs(const HeldStrs&) = delete;
  HeldStrs& operator=(const HeldStrs&) = delete;
  HeldStrs(HeldStrs&&) noexcept = default;
  HeldStrs& operator=(HeldStrs&& other) noexcept {
    drop();
    std::vector<PyObject*>::operator=(std::move(other));
    return *this;
  }
  ~HeldStrs() { drop(); }
  void drop() {
    for (PyObject* s : *this) Py_DECREF(s);
    clear();
  }
};

// A graph with its names resolved to nodes. When every name was an exact
// str, `objects` holds each node's str (held for the call), which results
// reuse; otherwise it is empty and results make new strs.
template <graph_algo::Targets kTargets>
struct NodeGraph {
  graph_algo::KeyGraph graph;
  HeldStrs objects;
  std::size_t names_read = 0;  // keys and targets as given

  PyObject* new_str(graph_algo::NodeId node) const {
    return objects.empty() ? str_from_utf8(graph.names[node]) : Py_NewRef(objects[node]);
  }
};

// An exact str, read without running any code: its UTF-8 bytes and its
// hash (cached in the str, so a name is hashed at most once in its life).
// False for anything the general path must read.
inline __attribute__((always_inline)) bool plain_name(PyObject* o, std::uint64_t seed,
                                                      std::string_view& name, std::uint64_t& hash) {
  if (!PyUnicode_CheckExact(o)) return false;
  // The usual ASCII name here, so that this stays inline in the loops.
  if (PyUnicode_IS_COMPACT_ASCII(o)) {
    name = std::string_view(static_cast<const char*>(PyUnicode_DATA(o)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)));
  } else if (!str_utf8_or_false(o, name)) {
    return false;
  }
  // A str's hash is cached in it once computed (always, for a dict key).
  Py_hash_t h = _PyASCIIObject_CAST(o)->hash;
  if (h == -1) h = PyObject_Hash(o);
  hash = graph_algo::seeded_hash(static_cast<std::uint64_t>(h), seed);
  return true;
}

// Names are read this many places ahead in graphs of at least
// kPrefetchFrom of them (a smaller graph stays in the cache: nothing to
// overlap).
constexpr std::size_t kAhead = 16;
constexpr std::size_t kPrefetchFrom = 4096;

// Calls visit(j, name, hash) for each str in `strs` from `first` on, in
// order; false (at once) when one is not a plain name. Names are read a few
// places ahead and their table slots prefetched, and the strs further
// ahead, so that the cache misses of a large graph (strs and slots are
// scattered) overlap instead of following one another.
// Inline, as its visits are: they run once per name.
template <class Visit>
inline __attribute__((always_inline)) bool visit_names(const std::vector<PyObject*>& strs,
                                                       std::size_t first,
                                                       const graph_algo::NameTable& table,
                                                       Visit&& visit) {
  struct Pending {
    std::string_view name;
    std::uint64_t hash;
  };
  Pending ring[kAhead];
  const std::size_t m = strs.size();
  const std::uint64_t seed = graph_algo::hash_seed();
  if (m - first < kPrefetchFrom) {
    std::string_view name;
    std::uint64_t hash = 0;
    for (std::size_t j = first; j < m; ++j) {
      if (!plain_name(strs[j], seed, name, hash)) return false;
      visit(j, name, hash);
    }
    return true;
  }
  auto stage = [&](std::size_t j) {
    Pending& p = ring[j % kAhead];
    if (!plain_name(strs[j], seed, p.name, p.hash)) return false;
    table.prefetch(p.hash);
    return true;
  };
  for (std::size_t j = first; j < std::min(m, first + kAhead); ++j) {
    if (!stage(j)) return false;
  }
  for (std::size_t j = first; j < m; ++j) {
    if (j + 2 * kAhead < m) __builtin_prefetch(strs[j + 2 * kAhead]);
    const Pending p = ring[j % kAhead];
    if (j + kAhead < m && !stage(j + kAhead)) return false;
    visit(j, p.name, p.hash);
  }
  return true;
}

// Whether the targets of a graph are looked up by address first: in a large
// graph the address table is one more scattered table (with the strs and
// the name table, its misses overlap less), and measured slower.
constexpr bool by_address(std::size_t targets) { return targets < kPrefetchFrom; }

// Targets resolved to nodes, first by the address of their str (in small
// graphs): a list item is most often the key object itself or a repeat of
// one str (an interned identifier), and those are found without reading
// the str.
// resolve(j, name, hash, known) gives the node of a str met for the first
// time, setting `known` when its name was met before under another str;
// visit(j, node) then takes each target in order. False (at once) when a
// target is not a plain name. Where most strs met for the first time are
// known names (equal copies, as parsed text gives), addresses do not pay:
// the rest goes by name alone.
template <class Resolve, class Visit>
inline __attribute__((always_inline)) bool visit_targets(const std::vector<PyObject*>& strs,
                                                         graph_algo::AddressTable& addresses,
                                                         const graph_algo::NameTable& table,
                                                         Resolve&& resolve, Visit&& visit) {
  constexpr std::size_t kCopiesFirst = 64;
  const std::size_t m = by_address(strs.size()) ? strs.size() : 0;
  const std::uint64_t seed = graph_algo::hash_seed();
  std::size_t misses = 0;
  std::size_t copies = 0;
  std::size_t j = 0;
  while (j < m) {
    PyObject* const o = strs[j];
    graph_algo::NodeId v = 0;
    if (!addresses.find(o, v)) {
      std::string_view name;
      std::uint64_t hash = 0;
      if (!plain_name(o, seed, name, hash)) return false;
      bool known = false;
      v = resolve(j, name, hash, known);
      addresses.insert(o, v);
      ++misses;
      if (known && ++copies > j + 1 - misses + kCopiesFirst) {
        visit(j++, v);
        break;
      }
    }
    visit(j++, v);
  }
  return visit_names(strs, j, table,
                     [&](std::size_t k, std::string_view name, std::uint64_t hash)
                         __attribute__((always_inline)) {
                           bool known = false;
                           visit(k, resolve(k, name, hash, known));
                         });
}

// The usual graph, exact str keys to exact lists of exact str, read in
// place: no code runs while it is read, so the dict and its lists cannot
// change under the walk, and each distinct name is held once instead of
// snapshotting every list. Equal exact strs have equal hashes, so str's own
// cached hash, seeded again, resolves names (a target that is the key
// object itself matches by address). Anything else leaves the whole graph
// to the general path, which raises any error in its usual place.
// Flattened: its loops run once per name, and what they call must not stay
// a call (left to itself, the compiler stops inlining them here).
template <graph_algo::Targets kTargets>
[[gnu::flatten]] Read read_exact(PyObject* dict, NodeGraph<kTargets>& out) {
  using graph_algo::kNoNode;
  using graph_algo::NodeId;
  const auto n = static_cast<std::size_t>(PyDict_GET_SIZE(dict));
  graph_algo::ReaderKeptVector<PyObject*, 0> keys_kept;
  graph_algo::ReaderKeptVector<PyObject*, 1> targets_kept;
  graph_algo::ReaderKeptVector<std::size_t, 0> list_end_kept;
  std::vector<PyObject*>& keys = *keys_kept;
  std::vector<PyObject*>& targets = *targets_kept;  // every list's items, one list after another
  std::vector<std::size_t>& list_end = *list_end_kept;
  keys.reserve(n);
  list_end.reserve(n);
  // Dependency lists are short: room for a few targets per key saves the
  // copies of growing from empty.
  targets.reserve(4 * n);
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyList_CheckExact(value) || !PyUnicode_CheckExact(key)) return Read::kGeneral;
    keys.push_back(key);
    PyObject** items = PySequence_Fast_ITEMS(value);
    targets.insert(targets.end(), items, items + PyList_GET_SIZE(value));
    list_end.push_back(targets.size());
  }

  // Targets that are not keys are usually a fraction of the keys.
  const std::size_t table_size = n + std::min(targets.size(), n / 4 + 256);
  graph_algo::NameTable table(kTargets == graph_algo::Targets::kAll ? table_size : n);
  graph_algo::AddressTable addresses(by_address(targets.size()) ? table_size : 0);
  bool distinct = true;
  if (!visit_names(keys, 0, table,
                   [&](std::size_t j, std::string_view name, std::uint64_t hash) __attribute__((
                       always_inline)) { distinct = table.intern(hash, name) == j && distinct; }) ||
      !distinct) {
    return Read::kGeneral;
  }
  if (by_address(targets.size())) {
    for (std::size_t j = 0; j < n; ++j) addresses.insert(keys[j], static_cast<NodeId>(j));
  }
  // Every distinct name is held for the call, taken while its str is at
  // hand.
  HeldStrs& objects = out.objects;
  // Room for the targets that are not keys as the table counts them, so
  // that appending them seldom moves the list.
  objects.reserve(kTargets == graph_algo::Targets::kAll ? table_size : n);
  objects.assign(keys.begin(), keys.end());
  for (PyObject* o : objects) Py_INCREF(o);
  graph_algo::KeyGraph& g = out.graph;
  g.keys = n;
  if constexpr (kTargets == graph_algo::Targets::kKeys) {  // only PageRank reads them
    g.list_length.resize(n);
    for (std::size_t u = 0; u < n; ++u)
      g.list_length[u] = list_end[u] - (u == 0 ? 0 : list_end[u - 1]);
  }
  g.targets.reserve(targets.size());
  bool read = false;
  // A target found by its name: a node, and whether that name was met before.
  auto intern = [&](std::size_t j, std::string_view name, std::uint64_t hash, bool& known)
                    __attribute__((always_inline)) {
                      const NodeId v = table.intern(hash, name);
                      known = v != objects.size();
                      if (!known) objects.push_back(Py_NewRef(targets[j]));
                      return v;
                    };
  auto find = [&](std::size_t, std::string_view name, std::uint64_t hash, bool& known)
                  __attribute__((always_inline)) {
                    const NodeId v = table.find(hash, name);
                    known = v != kNoNode;
                    return v;
                  };
  if constexpr (kTargets == graph_algo::Targets::kAll) {
    read = visit_targets(targets, addresses, table, intern,
                         [&](std::size_t, NodeId v)
                             __attribute__((always_inline)) { g.targets.push_back(v); });
    g.begin.reserve(n + 1);
    g.begin.push_back(0);
    g.begin.insert(g.begin.end(), list_end.begin(), list_end.end());
  } else if (targets.size() <= graph_algo::kBranchFreeEdgesUpTo) {
    // Targets that are not keys are dropped without a branch (each is
    // written, and kept by counting it), and each list's end is looked up
    // afterwards.
    g.targets.resize(targets.size());
    NodeId* const kept_targets = g.targets.data();
    graph_algo::ReaderKeptVector<std::size_t, 1> kept_before_kept;
    std::vector<std::size_t>& kept_before = *kept_before_kept;
    kept_before.resize(targets.size() + 1);
    kept_before[0] = 0;
    std::size_t kept = 0;
    read = visit_targets(targets, addresses, table, find,
                         [&](std::size_t j, NodeId v) __attribute__((always_inline)) {
                           kept_targets[kept] = v;
                           kept += v != kNoNode;
                           kept_before[j + 1] = kept;
                         });
    g.targets.resize(kept);
    g.begin.resize(n + 1);
    g.begin[0] = 0;
    for (std::size_t u = 0; u < n; ++u) g.begin[u + 1] = kept_before[list_end[u]];
  } else {
    g.begin.assign(n + 1, 0);
    std::size_t u = 0;
    read = visit_targets(targets, addresses, table, find,
                         [&](std::size_t j, NodeId v) __attribute__((always_inline)) {
                           while (list_end[u] == j) g.begin[++u] = g.targets.size();
                           if (v != kNoNode) g.targets.push_back(v);
                         });
    while (u < n) g.begin[++u] = g.targets.size();
  }
  if (!read) {
    objects.drop();
    return Read::kGeneral;
  }
  g.names = table.take_names();
  out.names_read = n + targets.size();
  return Read::kDone;
}

template <graph_algo::Targets kTargets>
bool convert_node_graph(PyObject* o, NodeGraph<kTargets>& out, KeepAlive& keep);

// A key graph whose result is a value per key. A copy of the graph dict,
// taken while it is read, becomes the result with its values replaced: it
// already has the keys in their order, their hashes and its full size, so
// each value is one lookup that finds its key (a new dict inserts each key,
// and past the presizing cap grows step by step, a tenth of a large call).
struct KeyValueGraph {
  NodeGraph<graph_algo::Targets::kKeys> nodes;
  PyObject* copy = nullptr;  // held for the call; null when not read in place
};

bool convert_key_value_graph(PyObject* o, KeyValueGraph& out, KeepAlive& keep) {
  if (!convert_node_graph(o, out.nodes, keep)) return false;
  // Read in place (so no code ran since the dict was read, and its keys are
  // the nodes in order) and an exact dict (so copying runs no code either).
  if (!out.nodes.objects.empty() && PyDict_CheckExact(o)) {
    out.copy = PyDict_Copy(o);
    if (out.copy == nullptr) return false;
    keep.keep(out.copy);
  }
  return true;
}

template <graph_algo::Targets kTargets>
bool convert_node_graph(PyObject* o, NodeGraph<kTargets>& out, KeepAlive& keep) {
  if (!PyDict_Check(o)) {
    set_conversion_error(o, "dict");
    return false;
  }
  if (read_exact(o, out) == Read::kDone) return true;
  out = NodeGraph<kTargets>{};
  graph_algo::Adjacency adjacency;
  if (!convert_graph(o, adjacency, keep, nullptr)) return false;
  out.graph = graph_algo::key_graph(adjacency, kTargets);
  out.names_read = adjacency.keys.size() + adjacency.targets.size();
  return true;
}

// A weighted graph read in place, or (when `objects` is empty) through
// the general path into `general`.
struct WeightedGraph {
  graph_algo::WeightedKeyGraph graph;
  std::vector<PyObject*> objects;  // each key's str, held for the call
  std::size_t names_read = 0;
  GraphWithKeys<graph_algo::WeightedAdjacency> general;
};

// The usual weighted graph, exact str keys to exact dicts of exact str to
// exact floats, ints or bools, read in place as read_exact reads lists: no
// code runs while it is read, keys resolve by their str's cached hash, and
// targets straight to key nodes. Anything else, or a weight that does not
// convert, leaves the whole graph to the general path, which raises every
// error in its usual place.
Read read_weighted_exact(PyObject* dict, WeightedGraph& out) {
  using graph_algo::kNoNode;
  using graph_algo::NodeId;
  const auto n = static_cast<std::size_t>(PyDict_GET_SIZE(dict));
  const std::uint64_t seed = graph_algo::hash_seed();
  graph_algo::NameTable table(n);
  std::vector<PyObject*>& keys = out.objects;
  std::vector<PyObject*> inners;
  keys.reserve(n);
  inners.reserve(n);
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  std::string_view name;
  std::uint64_t hash = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyDict_CheckExact(value) || !plain_name(key, seed, name, hash) ||
        table.intern(hash, name) != keys.size()) {
      keys.clear();
      return Read::kGeneral;
    }
    keys.push_back(key);
    inners.push_back(value);
  }
  graph_algo::WeightedKeyGraph& g = out.graph;
  g.begin.reserve(n + 1);
  g.total.reserve(n);
  std::size_t read = n;
  for (PyObject* inner : inners) {
    Py_ssize_t inner_pos = 0;
    PyObject* target = nullptr;
    PyObject* weight_obj = nullptr;
    double sum = -0.0;
    while (PyDict_Next(inner, &inner_pos, &target, &weight_obj)) {
      double weight = 0.0;
      if (PyFloat_CheckExact(weight_obj)) {
        weight = PyFloat_AS_DOUBLE(weight_obj);
      } else if (!(PyLong_CheckExact(weight_obj) || PyBool_Check(weight_obj)) ||
                 !read_weight(weight_obj, weight)) {
        PyErr_Clear();
        keys.clear();
        return Read::kGeneral;
      }
      if (!plain_name(target, seed, name, hash)) {
        keys.clear();
        return Read::kGeneral;
      }
      ++read;
      sum += weight;
      const NodeId v = table.find(hash, name);
      if (v == kNoNode) continue;
      g.targets.push_back(v);
      g.weights.push_back(weight);
    }
    g.end_node(sum);
  }
  out.names_read = read;
  return Read::kDone;
}

bool convert_weighted_graph(PyObject* o, WeightedGraph& out, KeepAlive& keep) {
  if (!PyDict_Check(o)) {
    set_conversion_error(o, "dict");
    return false;
  }
  if (read_weighted_exact(o, out) == Read::kDone) {
    for (PyObject* k : out.objects) keep.keep(Py_NewRef(k));
    return true;
  }
  out = WeightedGraph{};
  return convert_graph(o, out.general.graph, keep, &out.general.key_objects);
}

// Values by key node, and lists of nodes, with the graph they were computed
// from (alive for the call).
struct NodeValues {
  std::vector<double> values;
  const KeyValueGraph* graph;
};
template <graph_algo::Targets kTargets>
struct NamedGroups {
  graph_algo::NodeGroups groups;
  const NodeGraph<kTargets>* graph;
};

// Weighted ranks: by node when the graph was read in place (`by_node`),
// else by name.
struct WeightedRanks {
  std::vector<double> by_node;
  OrderedMap<std::string_view, double> by_name;
  const WeightedGraph* graph;
};

// A dict of `count` entries from key(i) (a new reference, null on failure)
// to the float value(i), in that order.
template <class Key, class Value>
PyObject* float_dict(std::size_t count, Key&& key, Value&& value) {
  // Sized at once where the interpreter allows it (past its cap, growing
  // from empty is no slower).
  PyObject* d =
      count <= kPresizeUpTo ? _PyDict_NewPresized(static_cast<Py_ssize_t>(count)) : PyDict_New();
  if (d == nullptr) return nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* k = key(i);
    PyObject* v = k != nullptr ? new_float(value(i)) : nullptr;
    const bool ok = v != nullptr && PyDict_SetItem(d, k, v) == 0;
    Py_XDECREF(k);
    Py_XDECREF(v);
    if (!ok) {
      Py_DECREF(d);
      return nullptr;
    }
  }
  return d;
}

// A dict of ranks keyed by nodes in the order of their first entry. Each
// name is a view of its key's buffer, so a walk along the entries finds the
// key object; only exact str keys are reused (a subclass key still gives a
// plain str, as before).
PyObject* ranks_dict(const OrderedMap<std::string_view, double>& ranks,
                     const std::vector<std::string_view>& keys,
                     const std::vector<PyObject*>& key_objects) {
  std::size_t j = 0;
  return float_dict(
      ranks.size(),
      [&](std::size_t i) {
        const std::string_view name = ranks.entries[i].first;
        while (j < keys.size() && keys[j].data() != name.data()) ++j;
        return j < keys.size() && PyUnicode_CheckExact(key_objects[j]) ? Py_NewRef(key_objects[j])
                                                                       : str_from_utf8(name);
      },
      [&](std::size_t i) { return ranks.entries[i].second; });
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

template <graph_algo::Targets kTargets>
struct InputBytes<NodeGraph<kTargets>> {
  static std::size_t of(const NodeGraph<kTargets>& g) { return g.names_read * kNameBytes; }
};

template <graph_algo::Targets kTargets>
struct Converter<NodeGraph<kTargets>> {
  static bool convert(PyObject* o, NodeGraph<kTargets>& out, KeepAlive& keep) {
    return convert_node_graph(o, out, keep);
  }
};

template <>
struct InputBytes<KeyValueGraph> {
  static std::size_t of(const KeyValueGraph& g) {
    return InputBytes<decltype(g.nodes)>::of(g.nodes);
  }
};

template <>
struct Converter<KeyValueGraph> {
  static bool convert(PyObject* o, KeyValueGraph& out, KeepAlive& keep) {
    return convert_key_value_graph(o, out, keep);
  }
};

template <>
struct InputBytes<WeightedGraph> {
  static std::size_t of(const WeightedGraph& g) {
    return g.objects.empty() ? InputBytes<graph_algo::WeightedAdjacency>::of(g.general.graph)
                             : g.names_read * kNameBytes;
  }
};

template <>
struct Converter<WeightedGraph> {
  static bool convert(PyObject* o, WeightedGraph& out, KeepAlive& keep) {
    return convert_weighted_graph(o, out, keep);
  }
};

template <>
struct Converter<graph_algo::WeightedAdjacency> {
  static bool convert(PyObject* o, graph_algo::WeightedAdjacency& out, KeepAlive& keep) {
    return convert_graph(o, out, keep, nullptr);
  }
};

// A dict from each key node's str (a new reference from new_str(i)) to its
// value, in node order.
template <class NewStr>
PyObject* values_dict(const std::vector<double>& values, NewStr&& new_str) {
  return float_dict(values.size(), new_str, [&](std::size_t i) { return values[i]; });
}

template <>
struct ToPython<WeightedRanks> {
  static PyObject* convert(const WeightedRanks& r) {
    if (r.graph->objects.empty()) {
      return ranks_dict(r.by_name, r.graph->general.graph.keys, r.graph->general.key_objects);
    }
    return values_dict(r.by_node, [&](std::size_t i) { return Py_NewRef(r.graph->objects[i]); });
  }
};

template <>
struct ToPython<NodeValues> {
  static PyObject* convert(const NodeValues& r) {
    const NodeGraph<graph_algo::Targets::kKeys>& g = r.graph->nodes;
    if (r.graph->copy == nullptr) {
      return values_dict(
          r.values, [&](std::size_t i) { return g.new_str(static_cast<graph_algo::NodeId>(i)); });
    }
    // No one else sees the copy, so its values can be replaced in place.
    PyObject* d = Py_NewRef(r.graph->copy);
    for (std::size_t i = 0; i < r.values.size(); ++i) {
      PyObject* v = new_float(r.values[i]);
      const bool ok = v != nullptr && PyDict_SetItem(d, g.objects[i], v) == 0;
      Py_XDECREF(v);
      if (!ok) {
        Py_DECREF(d);
        return nullptr;
      }
    }
    return d;
  }
};

// Lists of names: one str per node, shared by every list it appears in
// (the graph's own strs when it has them).
template <graph_algo::Targets kTargets>
struct ToPython<NamedGroups<kTargets>> {
  static PyObject* convert(const NamedGroups<kTargets>& r) {
    std::vector<PyObject*> strs;
    if (r.graph->objects.empty()) strs.assign(r.graph->graph.names.size(), nullptr);
    PyObject* out = nullptr;
    {
      const GcPause pause;
      out = build(r, strs);
    }
    for (PyObject* s : strs) Py_XDECREF(s);
    return out;
  }

 private:
  static PyObject* build(const NamedGroups<kTargets>& r, std::vector<PyObject*>& strs) {
    const graph_algo::NodeGroups& groups = r.groups;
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
        PyObject* name = nullptr;
        if (strs.empty()) {
          name = Py_NewRef(r.graph->objects[node]);
        } else {
          if (strs[node] == nullptr) {
            strs[node] = str_from_utf8(r.graph->graph.names[node]);
            if (strs[node] == nullptr) {
              Py_DECREF(out);
              return nullptr;
            }
          }
          name = Py_NewRef(strs[node]);
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i - begin), name);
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

// The bodies only compute (no Python objects), so they may run without the
// lock; the dicts and lists are made by the result conversion.
using KeyNodeGraph = NodeGraph<graph_algo::Targets::kKeys>;
using AllNodeGraph = NodeGraph<graph_algo::Targets::kAll>;

NodeValues pagerank_entry(const KeyValueGraph& g, double damping, std::uint64_t iterations,
                          double tolerance) {
  return {graph_algo::pagerank(g.nodes.graph, damping, iterations, tolerance), &g};
}

WeightedRanks weighted_pagerank_entry(const WeightedGraph& g, double damping,
                                      std::uint64_t iterations) {
  if (g.objects.empty()) {
    return {{}, graph_algo::weighted_pagerank(g.general.graph, damping, iterations), &g};
  }
  return {graph_algo::weighted_pagerank(g.graph, damping, iterations), {}, &g};
}

NodeValues betweenness_entry(const KeyValueGraph& g, bool normalized) {
  return {graph_algo::betweenness_centrality(g.nodes.graph, normalized), &g};
}

NamedGroups<graph_algo::Targets::kAll> components_entry(const AllNodeGraph& g) {
  return {graph_algo::connected_components(g.graph), &g};
}

NamedGroups<graph_algo::Targets::kKeys> cycles_entry(const KeyNodeGraph& g) {
  return {graph_algo::detect_cycles(g.graph), &g};
}

}  // namespace

const FunctionDef kPagerank = function<&pagerank_entry, kPagerankSig, kLargeInput>();
const FunctionDef kWeightedPagerank =
    function<&weighted_pagerank_entry, kWeightedPagerankSig, kLargeInput>();
const FunctionDef kBetweennessCentrality =
    function<&betweenness_entry, kBetweennessSig, kLargeInput>();
const FunctionDef kConnectedComponents = function<&components_entry, kComponentsSig, kLargeInput>();
const FunctionDef kDetectCycles = function<&cycles_entry, kCyclesSig, kLargeInput>();

}  // namespace pelrin::py
