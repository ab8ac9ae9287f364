// __reduce__, the copy methods and the module's reconstructor.
#include "py/frame/pickle.h"

#include "py/frame/errors.h"

namespace pelrin::py {
namespace {

constexpr char kModuleName[] = "pelrin_native";
constexpr char kReconstructName[] = "_reconstruct";

// pickle stores a function by its module and name and checks that the name
// finds the same object, so the reconstructor is taken from the module.
PyObject* reconstructor() {
  PyObject* module = PyImport_ImportModule(kModuleName);
  if (module == nullptr) return nullptr;
  PyObject* fn = PyObject_GetAttrString(module, kReconstructName);
  Py_DECREF(module);
  return fn;
}

// The picklable class `name` of the module, or nullptr with ValueError set.
const ClassSpec* picklable_class(PyObject* module, PyObject* name, PyTypeObject*& type) {
  if (PyUnicode_Check(name)) {
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttr(module, name, &found) < 0) return nullptr;
    if (found != nullptr) {
      const ClassSpec* cls =
          PyType_Check(found) ? class_spec_of(reinterpret_cast<PyTypeObject*>(found)) : nullptr;
      type = reinterpret_cast<PyTypeObject*>(found);
      Py_DECREF(found);  // the module keeps the class alive
      if (cls != nullptr && cls->pickle != nullptr) return cls;
    }
  }
  PyErr_Format(PyExc_ValueError, "%s has no picklable class %R", kModuleName, name);
  return nullptr;
}

// reconstruct(name, version, state): checked by hand, since every failure,
// a wrong type included, must be the ValueError of a corrupt pickle.
PyObject* reconstruct_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept;

constexpr Param kReconstructParams[] = {{"name"}, {"version"}, {"state"}};
constexpr Signature kReconstructSig{kReconstructName, nullptr, kReconstructParams,
                                    "Rebuild a pickled object from its class name and state."};

PyObject* reconstruct_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    PyObject* slots[3];
    if (!match_vector(kReconstructSig, args, nargs, kwnames, slots)) return nullptr;
    PyTypeObject* type = nullptr;
    const ClassSpec* cls = picklable_class(module, slots[0], type);
    if (cls == nullptr) return nullptr;
    const PickleDef& def = *cls->pickle;
    int overflow = 0;
    const long long version =
        PyLong_Check(slots[1]) ? PyLong_AsLongLongAndOverflow(slots[1], &overflow) : -1;
    if (version == -1 && PyErr_Occurred()) return nullptr;
    if (overflow != 0 || version != static_cast<long long>(def.version)) {
      PyErr_Format(PyExc_ValueError,
                   "unsupported pickled state version %R of %s (this build reads version %u)",
                   slots[1], cls->name, def.version);
      return nullptr;
    }
    return def.rebuild(*cls, slots[2]);
  });
}

}  // namespace

const FunctionDef kReconstruct{&kReconstructSig, &reconstruct_entry};

void set_state_error(const char* class_name) {
  PyObject* cause = PyErr_GetRaisedException();
  if (cause == nullptr) return;
  if (!PyErr_GivenExceptionMatches(cause, PyExc_Exception) ||
      PyErr_GivenExceptionMatches(cause, PyExc_MemoryError)) {
    PyErr_SetRaisedException(cause);
    return;
  }
  PyErr_Format(PyExc_ValueError, "invalid pickled state of %s: %S", class_name, cause);
  PyObject* error = PyErr_GetRaisedException();
  PyException_SetCause(error, cause);  // steals cause
  PyErr_SetRaisedException(error);
}

PyObject* pickle_reduce(PyObject* self, PyObject*) {
  const ClassSpec* cls = class_spec_of(Py_TYPE(self));
  if (cls == nullptr || cls->pickle == nullptr) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
    return nullptr;
  }
  PyObject* fn = reconstructor();
  if (fn == nullptr) return nullptr;
  PyObject* state = cls->pickle->state(self);
  if (state == nullptr) {
    Py_DECREF(fn);
    return nullptr;
  }
  return Py_BuildValue("(N(sIN))", fn, cls->name, cls->pickle->version, state);
}

PyObject* copy_self(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* deepcopy_self(PyObject* self, PyObject*) { return Py_NewRef(self); }

}  // namespace pelrin::py
