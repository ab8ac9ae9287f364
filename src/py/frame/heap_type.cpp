// Building heap types from ClassSpec data.
#include "py/frame/heap_type.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "core/base/panic.h"
#include "py/frame/errors.h"
#include "py/frame/pickle.h"

namespace pelrin::py {
namespace {

// Types built from specs, for class_spec_of. Written once per class and only
// appended to, so readers need no lock: an entry is published by its type.
struct SpecEntry {
  // Stored last, with release, so a reader that finds its type here also sees cls.
  std::atomic<PyTypeObject*> type{nullptr};
  const ClassSpec* cls = nullptr;
};
// At most 128 classes can be remembered; remembering a 129th fails PELRIN_CHECK.
std::array<SpecEntry, 128> g_specs;
std::atomic<std::size_t> g_spec_count{0};

void remember_spec(PyTypeObject* type, const ClassSpec& cls) {
  // Each call claims its own slot; relaxed is enough because the entry is only visible once the
  // type is stored with release.
  const std::size_t i = g_spec_count.fetch_add(1, std::memory_order_relaxed);
  PELRIN_CHECK(i < g_specs.size());
  g_specs[i].cls = &cls;
  g_specs[i].type.store(type, std::memory_order_release);
}

constexpr char kReduceDoc[] = "Return state information for pickling.";
constexpr char kCopyDoc[] = "Return self: the object is immutable.";

}  // namespace

const ClassSpec* class_spec_of(PyTypeObject* type) noexcept {
  // The count can pass the array size after a failed check, hence the min; claimed slots not yet
  // published hold nullptr and match no real type.
  const std::size_t n = std::min(g_spec_count.load(std::memory_order_acquire), g_specs.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (g_specs[i].type.load(std::memory_order_acquire) == type) return g_specs[i].cls;
  }
  return nullptr;
}

PyTypeObject* ClassDef::type() {
  return type_.get_or_init([this]() -> PyTypeObject* {
    const ClassSpec& s = spec_;
    // The tables handed to the interpreter must outlive the type, which lives
    // for the process: they are allocated once and never freed.
    auto* methods = new std::vector<PyMethodDef>();
    // The cast through void (*)() turns a FastMethod into a PyCFunction; the METH_FASTCALL |
    // METH_KEYWORDS flags tell the interpreter to call it with the fast signature.
    for (const MethodDef& m : s.methods) {
      methods->push_back(PyMethodDef{
          m.sig->name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m.entry)),
          METH_FASTCALL | METH_KEYWORDS, signature_docstring(*m.sig, m.sig->name, true)});
    }
    if (s.pickle != nullptr) {
      methods->push_back(PyMethodDef{"__reduce__", &pickle_reduce, METH_NOARGS, kReduceDoc});
      // Returning self counts as a copy only when the object cannot change.
      if (s.pickle->immutable) {
        methods->push_back(PyMethodDef{"__copy__", &copy_self, METH_NOARGS, kCopyDoc});
        methods->push_back(PyMethodDef{"__deepcopy__", &deepcopy_self, METH_O, kCopyDoc});
      }
    }
    // The interpreter reads the table up to this entry with a null name.
    methods->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    auto* getset = new std::vector<PyGetSetDef>();
    for (const PropertyDef& p : s.properties) {
      getset->push_back(PyGetSetDef{p.name, p.get, p.set, p.doc, const_cast<char*>(p.name)});
    }
    getset->push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

    auto* slots = new std::vector<PyType_Slot>(s.slots.begin(), s.slots.end());
    // With a constructor, the docstring is built from the constructor's signature under the class
    // name; otherwise it is the spec's description.
    const char* doc = s.ctor != nullptr ? signature_docstring(*s.ctor, s.name, false) : s.doc;
    slots->push_back({Py_tp_doc, const_cast<char*>(doc)});
    slots->push_back({Py_tp_dealloc, reinterpret_cast<void*>(s.dealloc)});
    if (s.tp_new != nullptr) slots->push_back({Py_tp_new, reinterpret_cast<void*>(s.tp_new)});
    // More than one entry means there is at least one real method besides the terminator.
    if (methods->size() > 1) slots->push_back({Py_tp_methods, methods->data()});
    if (!s.properties.empty()) slots->push_back({Py_tp_getset, getset->data()});
    slots->push_back({0, nullptr});

    unsigned int flags = Py_TPFLAGS_DEFAULT;
    // Py_TPFLAGS_DEFAULT lacks Py_TPFLAGS_BASETYPE, so no class can be subclassed.
    if (s.ctor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    auto* type_spec = new PyType_Spec{keep_text(std::string("builtins.") + s.name),
                                      static_cast<int>(s.basicsize), 0, flags, slots->data()};
    PyObject* type = PyType_FromSpec(type_spec);
    if (type == nullptr) return nullptr;
    // A failing hook drops the only reference, and the type is never remembered, so class_spec_of
    // cannot return its spec.
    if (s.after_create != nullptr &&
        !s.after_create(reinterpret_cast<PyTypeObject*>(type), s.context)) {
      Py_DECREF(type);
      return nullptr;
    }
    remember_spec(reinterpret_cast<PyTypeObject*>(type), s);
    return reinterpret_cast<PyTypeObject*>(type);  // one reference kept for the process
  });
}

int read_only_setter(PyObject* self, PyObject* value, void* closure) {
  // A null value means deletion, which every property refuses.
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "property has no deleter");
    return -1;
  }
  // The interpreter's own text for a property without a setter.
  PyErr_Format(PyExc_AttributeError, "attribute '%s' of '%s' objects is not writable",
               static_cast<const char*>(closure), Py_TYPE(self)->tp_name);
  return -1;
}

}  // namespace pelrin::py
