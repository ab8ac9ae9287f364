// Tool-call signatures: descriptors, and the reading of argument dicts into
// the typed values that the canonical text is written from.
#include "py/hashing.h"

#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "core/hashing/signature.h"

namespace pelrin::py {
namespace {

using hashing::Argument;
using hashing::ArgValue;

// Strong references held while views into them are used; released in bulk
// so one buffer serves a whole batch.
class HeldRefs {
 public:
  HeldRefs() = default;
  HeldRefs(const HeldRefs&) = delete;
  HeldRefs& operator=(const HeldRefs&) = delete;
  ~HeldRefs() { release(); }

  void hold(PyObject* owned) { refs_.push_back(owned); }  // steals the reference
  std::size_t size() const { return refs_.size(); }
  PyObject* operator[](std::size_t i) const { return refs_[i]; }
  void release() {
    for (PyObject* o : refs_) Py_DECREF(o);
    refs_.clear();
  }

 private:
  absl::InlinedVector<PyObject*, 32> refs_;
};

using Arguments = absl::InlinedVector<Argument, 16>;

// A failed attempt at one writing rule is silent: an ordinary exception is
// cleared and the next rule tried. Interrupts and exits (BaseException
// outside Exception) are not swallowed, so Ctrl-C inside a __float__ still
// stops the caller.
bool clear_ordinary_error() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

// The value as the first rule that applies writes it: str, 64-bit integer
// (int, bool, __index__), float (__float__, larger ints), bool-like, None,
// else repr(). False with an exception set when repr() fails or an attempt
// was interrupted.
bool read_value(PyObject* v, ArgValue& out, HeldRefs& held) {
  if (PyUnicode_Check(v)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v, &n);
    if (s != nullptr) {
      out = ArgValue::str(std::string_view(s, static_cast<std::size_t>(n)));
      return true;
    }
    if (!clear_ordinary_error()) return false;
  }
  if (PyFloat_CheckExact(v)) {
    out = ArgValue::float_value(PyFloat_AS_DOUBLE(v));
    return true;
  }
  if (v == Py_None) {  // refused by the integer, float and bool rules
    out = ArgValue::null();
    return true;
  }
  const PyNumberMethods* nm = Py_TYPE(v)->tp_as_number;
  const bool has_index = nm != nullptr && nm->nb_index != nullptr;
  if (PyLong_Check(v) || has_index) {
    PyObject* index = PyLong_Check(v) ? Py_NewRef(v) : PyNumber_Index(v);
    if (index != nullptr) {
      int overflow = 0;
      const long long x = PyLong_AsLongLongAndOverflow(index, &overflow);
      Py_DECREF(index);
      if (overflow == 0 && !(x == -1 && PyErr_Occurred())) {
        out = ArgValue::integer_value(x);
        return true;
      }
    }
    if (PyErr_Occurred() && !clear_ordinary_error()) return false;
  }
  // Objects without either number slot would only raise TypeError here.
  if (PyFloat_Check(v) || (nm != nullptr && (nm->nb_float != nullptr || has_index))) {
    const double d = PyFloat_AsDouble(v);
    if (!(d == -1.0 && PyErr_Occurred())) {
      out = ArgValue::float_value(d);
      return true;
    }
    if (!clear_ordinary_error()) return false;
  }
  if (is_numpy_bool(v)) {
    const int t = PyObject_IsTrue(v);
    if (t < 0) return false;
    out = ArgValue::bool_value(t != 0);
    return true;
  }
  PyObject* repr = PyObject_Repr(v);
  if (repr == nullptr) return false;
  held.hold(repr);
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(repr, &n);
  if (s == nullptr) return false;
  out = ArgValue::repr(std::string_view(s, static_cast<std::size_t>(n)));
  return true;
}

// Reads every entry of `dict` in its own order into `out`. The entries are
// held first: writing a value may run Python code (__index__, __repr__)
// that changes the dict. A key that is not a str is refused with the
// conversion error and the note for `param`; a failing repr() propagates
// as it is.
bool read_arguments(PyObject* dict, const char* param, Arguments& out, HeldRefs& held) {
  const std::size_t first = held.size();
  Py_ssize_t i = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // No Python code runs while the entries are taken; the critical section
  // keeps other threads out where there is no interpreter lock.
  Py_BEGIN_CRITICAL_SECTION(dict);
  while (PyDict_Next(dict, &i, &key, &value)) {
    held.hold(Py_NewRef(key));
    held.hold(Py_NewRef(value));
  }
  Py_END_CRITICAL_SECTION();
  const std::size_t end = held.size();  // repr texts are held after the entries
  out.clear();
  out.reserve((end - first) / 2);
  for (std::size_t e = first; e < end; e += 2) {
    PyObject* k = held[e];
    Argument a;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_Check(k) ? PyUnicode_AsUTF8AndSize(k, &n) : nullptr;
    if (s == nullptr) {
      if (!PyErr_Occurred()) set_conversion_error(k, "str");
      add_processing_note(param);
      return false;
    }
    a.key = std::string_view(s, static_cast<std::size_t>(n));
    if (!read_value(held[e + 1], a.value, held)) return false;
    out.push_back(a);
  }
  return true;
}

// The value when reading it runs no Python code and cannot fail: an exact
// str (whose UTF-8 form exists), exact float, None, bool, or exact int
// within 64 bits. False otherwise, with no exception set.
inline bool read_plain_value(PyObject* v, ArgValue& out) {
  PyTypeObject* type = Py_TYPE(v);
  if (type == &PyUnicode_Type) {
    out.kind = hashing::ValueKind::kStr;
    return str_utf8_or_false(v, out.text);
  }
  if (type == &PyFloat_Type) {
    out.kind = hashing::ValueKind::kFloat;
    out.number = PyFloat_AS_DOUBLE(v);
    return true;
  }
  if (v == Py_None) {
    out.kind = hashing::ValueKind::kNull;
    return true;
  }
  if (type == &PyBool_Type) {  // written as the integer it is
    out.kind = hashing::ValueKind::kInt;
    out.integer = v == Py_True ? 1 : 0;
    return true;
  }
  if (type == &PyLong_Type) {
    out.kind = hashing::ValueKind::kInt;
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(v))) {
      out.integer = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(v));
      return true;
    }
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow != 0) return false;
    out.integer = x;
    return true;
  }
  return false;
}

// The key orders of the last few plain dicts of a batch, and their key
// objects, held so that none can be freed and another str take its
// address. Calls of a batch are usually built alike, from the same key
// objects in the same order, often in a few shapes (an optional argument
// present or not); such a dict reuses its shape's order instead of sorting
// its keys again.
class KeyOrderCache {
 public:
  KeyOrderCache() = default;
  KeyOrderCache(const KeyOrderCache&) = delete;
  KeyOrderCache& operator=(const KeyOrderCache&) = delete;
  ~KeyOrderCache() {
    for (Shape& s : shapes_) s.clear();
  }

  // The order remembered for `keys` (the same key objects in the same
  // places), or null.
  const hashing::KeyOrder* find(PyObject* const* keys, std::size_t n) {
    for (std::size_t s = 0; s < kShapes; ++s) {
      if (shapes_[s].matches(keys, n)) return &shapes_[s].order;
    }
    return nullptr;
  }

  // Takes the place of the oldest remembered shape.
  void remember(PyObject* const* keys, std::size_t n, const hashing::KeyOrder& order) {
    Shape& s = shapes_[next_];
    next_ = (next_ + 1) % kShapes;
    s.clear();
    for (std::size_t i = 0; i < n; ++i) s.keys[i] = Py_NewRef(keys[i]);
    s.order = order;
  }

 private:
  struct Shape {
    PyObject* keys[std::tuple_size_v<decltype(hashing::KeyOrder::index)>] = {};
    hashing::KeyOrder order;

    bool matches(PyObject* const* k, std::size_t n) const {
      if (n != order.size || n == 0) return false;
      for (std::size_t i = 0; i < n; ++i) {
        if (k[i] != keys[i]) return false;
      }
      return true;
    }
    void clear() {
      for (std::size_t i = 0; i < order.size; ++i) Py_DECREF(keys[i]);
      order.size = 0;
    }
  };

  static constexpr std::size_t kShapes = 4;
  Shape shapes_[kShapes];
  std::size_t next_ = 0;
};

// The signature of a dict whose keys are exact str and whose values are all
// plain, read in place: nothing is held, since no Python code runs between
// reading and hashing (the critical section keeps other threads out where
// there is no interpreter lock). False, with nothing set, for any other
// dict. With a cache, a dict with the cached key objects reuses their
// order.
bool plain_signature(std::string_view tool_name, PyObject* dict, Arguments& args,
                     hashing::SignatureDigits& digits, KeyOrderCache* cache = nullptr) {
  bool plain = true;
  Py_BEGIN_CRITICAL_SECTION(dict);
  // Filled in place: each entry is written once, where the sort reads it.
  const auto size = static_cast<std::size_t>(PyDict_GET_SIZE(dict));
  if (args.size() != size) args.resize(size);
  Argument* const out = args.data();
  PyObject* keys[std::tuple_size_v<decltype(hashing::KeyOrder::index)>];
  const bool few = size <= std::size(keys);
  std::size_t k = 0;
  Py_ssize_t i = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &i, &key, &value)) {
    if (few) keys[k] = key;
    Argument& a = out[k++];  // read_plain_value sets the kind and its field
    if (!PyUnicode_CheckExact(key) || !str_utf8_or_false(key, a.key) ||
        !read_plain_value(value, a.value)) {
      plain = false;
      break;
    }
  }
  if (plain) {
    const std::span<const Argument> read(args.data(), k);
    hashing::KeyOrder order;
    if (cache == nullptr || !few) {
      digits = hashing::compute_signature_digits(tool_name, read);
    } else if (const hashing::KeyOrder* known = cache->find(keys, k); known != nullptr) {
      digits = hashing::compute_signature_digits(tool_name, read, *known);
    } else if (hashing::distinct_key_order(read, order)) {
      cache->remember(keys, k, order);
      digits = hashing::compute_signature_digits(tool_name, read, order);
    } else {
      digits = hashing::compute_signature_digits(tool_name, read);
    }
  }
  Py_END_CRITICAL_SECTION();
  return plain;
}

// A new str of the 16 ASCII digits.
PyObject* digits_to_str(const hashing::SignatureDigits& d) {
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(d.size()), 127);
  if (s == nullptr) return nullptr;
  std::memcpy(PyUnicode_1BYTE_DATA(s), d.data(), d.size());
  return s;
}

Owned compute_signature_py(std::string_view tool_name, DictObject arguments) {
  Arguments args;
  hashing::SignatureDigits digits;
  if (plain_signature(tool_name, arguments.dict, args, digits)) return {digits_to_str(digits)};
  HeldRefs held;
  if (!read_arguments(arguments.dict, "arguments", args, held)) return {nullptr};
  return {digits_to_str(hashing::compute_signature_digits(tool_name, args))};
}

// Every element is converted (tuple shape and types) before the first
// signature is written, so a malformed element fails the call first.
Owned compute_batch_signatures_py(
    std::vector<std::tuple<std::string_view, DictObject>> tool_calls) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(tool_calls.size()));
  if (list == nullptr) return {nullptr};
  HeldRefs held;
  Arguments args;
  KeyOrderCache key_order;
  for (std::size_t i = 0; i < tool_calls.size(); ++i) {
    const auto& [tool_name, arguments] = tool_calls[i];
    PyObject* sig = nullptr;
    hashing::SignatureDigits digits;
    if (plain_signature(tool_name, arguments.dict, args, digits, &key_order)) {
      sig = digits_to_str(digits);
    } else if (read_arguments(arguments.dict, "tool_calls", args, held)) {
      sig = digits_to_str(hashing::compute_signature_digits(tool_name, args));
    }
    held.release();
    if (sig == nullptr) {
      Py_DECREF(list);
      return {nullptr};
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), sig);
  }
  return {list};
}

constexpr Param kComputeSignatureParams[] = {{"tool_name"}, {"arguments"}};
constexpr Signature kComputeSignatureSig{
    "compute_signature", nullptr, kComputeSignatureParams,
    "Compute a signature hash for a tool call.\n\n"
    "The arguments are written in a canonical form sorted by key, so the signature does\n"
    "not depend on the order in which the dict was built. The result is 16 lowercase\n"
    "hexadecimal digits."};
constexpr Param kToolCallsParams[] = {{"tool_calls"}};
constexpr Signature kComputeBatchSignaturesSig{
    "compute_batch_signatures", nullptr, kToolCallsParams,
    "Compute signatures for multiple tool calls in batch.\n\n"
    "Each element is a (tool_name, arguments) tuple; the result holds one signature per\n"
    "element, in input order, each equal to compute_signature's."};
constexpr Param kSignatureSimilarityParams[] = {{"sig1"}, {"sig2"}};
constexpr Signature kSignatureSimilaritySig{
    "signature_similarity", nullptr, kSignatureSimilarityParams,
    "Compute similarity between two signatures.\n\n"
    "The fraction of positions at which the two agree: 0.0 when their lengths differ,\n"
    "1.0 when they are equal."};

}  // namespace

const FunctionDef kComputeSignature = function<&compute_signature_py, kComputeSignatureSig>();
const FunctionDef kComputeBatchSignatures =
    function<&compute_batch_signatures_py, kComputeBatchSignaturesSig>();
const FunctionDef kSignatureSimilarity =
    function<&hashing::signature_similarity, kSignatureSimilaritySig, kLargeInput>();

}  // namespace pelrin::py
