// Python source indexing: descriptors and docstrings.
#include "py/ast_indexer.h"

#include <cstring>
#include <vector>

#include "core/ast_indexer/source_index.h"
#include "py/frame/gc_pause.h"

namespace pelrin::py {
namespace {

constexpr Param kModuleNameParam[] = {{"module_name"}};
constexpr Param kModuleNamesParam[] = {{"module_names"}};
constexpr Param kImportsParam[] = {{"imports"}};
constexpr Param kSourceParam[] = {{"source"}};
constexpr Signature kIsStdlibSig{"is_stdlib_module", nullptr, kModuleNameParam,
                                 "Check if a module name is a standard library module.\n\n"
                                 "A dotted name counts when its top-level package does."};
constexpr Signature kBatchSig{"batch_is_stdlib_modules", nullptr, kModuleNamesParam,
                              "Check multiple module names for stdlib membership."};
constexpr Signature kFilterSig{"filter_stdlib_imports", nullptr, kImportsParam,
                               "Partition imports into stdlib and non-stdlib.\n\n"
                               "Returns (stdlib, non_stdlib), each in input order."};
constexpr Signature kIdentifiersSig{"extract_identifiers", nullptr, kSourceParam,
                                    "Extract all unique identifier references from source code.\n\n"
                                    "The order of the result is not defined."};
constexpr Signature kPositionsSig{
    "extract_identifiers_with_positions", nullptr, kSourceParam,
    "Extract identifiers with their positions.\n\n"
    "Returns (name, start, end) tuples in text order; offsets are UTF-8 bytes."};

// An offset within a str as an int. PyLong_FromLong makes a one-digit int
// (below 2**30) directly, where the other conversions count digits first.
PyObject* offset_int(std::uint64_t offset) {
  if constexpr (sizeof(long) >= sizeof(Py_ssize_t)) {
    return PyLong_FromLong(static_cast<long>(offset));
  } else {
    return PyLong_FromSsize_t(static_cast<Py_ssize_t>(offset));
  }
}

}  // namespace

// Identifiers repeat a lot: one str per distinct name, shared by all its
// tuples (names are ASCII, so each str is filled directly).
template <>
struct ToPython<ast_indexer::IdentifierPositions> {
  static PyObject* convert(const ast_indexer::IdentifierPositions& found) {
    std::vector<PyObject*> names;
    names.reserve(found.names.size());
    auto drop_names = [&] {
      for (PyObject* o : names) Py_DECREF(o);
    };
    for (const std::string_view name : found.names) {
      PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(name.size()), 127);
      if (s == nullptr) {
        drop_names();
        return nullptr;
      }
      std::memcpy(PyUnicode_DATA(s), name.data(), name.size());
      names.push_back(s);
    }
    // A tuple per occurrence: every 2,000 of them would set off a collection,
    // run as soon as the call returns, that walks the whole list; a result
    // that is dropped at once then costs none.
    const GcPause pause;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(found.occurrences.size()));
    if (list == nullptr) {
      drop_names();
      return nullptr;
    }
    Py_ssize_t k = 0;
    for (const auto& o : found.occurrences) {
      PyObject* start = offset_int(o.start);
      PyObject* end = start != nullptr ? offset_int(o.end) : nullptr;
      PyObject* t = end != nullptr ? PyTuple_New(3) : nullptr;
      if (t == nullptr) {
        Py_XDECREF(start);
        Py_XDECREF(end);
        Py_DECREF(list);  // unfilled slots are NULL, which the list skips
        drop_names();
        return nullptr;
      }
      PyObject* name = names[o.name];
      Py_INCREF(name);
      PyTuple_SET_ITEM(t, 0, name);
      PyTuple_SET_ITEM(t, 1, start);
      PyTuple_SET_ITEM(t, 2, end);
      // A str and two ints can never be part of a cycle; untracked now, the
      // tuples cost the collections their allocations trigger nothing.
      PyObject_GC_UnTrack(t);
      PyList_SET_ITEM(list, k++, t);
    }
    drop_names();
    return list;
  }
};

const FunctionDef kIsStdlibModule =
    function<&ast_indexer::is_stdlib_module, kIsStdlibSig, kLargeInput>();
const FunctionDef kBatchIsStdlibModules =
    function<&ast_indexer::batch_is_stdlib_modules, kBatchSig, kLargeInput>();
const FunctionDef kFilterStdlibImports =
    function<&ast_indexer::filter_stdlib_imports, kFilterSig, kLargeInput>();
const FunctionDef kExtractIdentifiers =
    function<&ast_indexer::extract_identifiers, kIdentifiersSig, kLargeInput>();
const FunctionDef kExtractIdentifiersWithPositions =
    function<&ast_indexer::extract_identifiers_with_positions, kPositionsSig, kLargeInput>();

}  // namespace pelrin::py
