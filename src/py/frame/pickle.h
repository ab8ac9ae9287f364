// Pickling and copying of the module's classes.
//
// An instance reduces to (pelrin_native._reconstruct, (class name, state
// version, state)): pickle stores the reconstructor by name, and unpickling
// imports the module and rebuilds the instance from its state. The classes
// keep __module__ "builtins", where pickle could not find them, so the class
// itself is never stored. A state is a tuple of plain values (str, int,
// float, bool, bytes, None, lists and tuples of those) exported by the core;
// importing one validates it in the core, and every failure, a wrong type
// included, is a ValueError.
#pragma once

#include "py/python.h"

#include <functional>
#include <type_traits>
#include <utility>

#include "py/frame/convert.h"
#include "py/frame/entry.h"
#include "py/frame/heap_type.h"
#include "py/frame/to_python.h"

namespace pelrin::py {

struct PickleDef {
  unsigned version;                    // of the state layout; another version is refused
  PyObject* (*state)(PyObject* self);  // a new reference to the state, or nullptr
  // A new instance from a state, or nullptr with an exception set.
  PyObject* (*rebuild)(const ClassSpec& cls, PyObject* state);
  // Immutable objects are their own copies.
  bool immutable;
};

// The reconstructor (registered on the module as "_reconstruct", outside
// __all__): _reconstruct(name, version, state).
extern const FunctionDef kReconstruct;

// The methods added to a class with a PickleDef.
PyObject* pickle_reduce(PyObject* self, PyObject* unused);
PyObject* copy_self(PyObject* self, PyObject* unused);
PyObject* deepcopy_self(PyObject* self, PyObject* memo);

// Replaces the exception being raised (a failed conversion of a state) by
// ValueError "invalid pickled state of NAME: <its message>", chained to it.
// MemoryError and exceptions that are not Exceptions pass unchanged.
void set_state_error(const char* class_name);

namespace detail {

template <class T, auto Export>
PyObject* export_state(PyObject* self) {
  return guarded([&]() -> PyObject* {
    Borrow<T, false> borrow(self);
    if (!borrow.ok()) return nullptr;
    return to_python(std::invoke(Export, borrow.get()));
  });
}

template <class T, class State, auto Import>
PyObject* import_state(const ClassSpec& cls, PyObject* state) {
  return guarded([&]() -> PyObject* {
    KeepAlive keep;
    State plain{};
    if (!Converter<State>::convert(state, plain, keep)) {
      set_state_error(cls.name);
      return nullptr;
    }
    auto r = Import(std::move(plain));
    if (!r.ok()) {
      PyErr_Format(PyExc_ValueError, "invalid pickled state of %s: %s", cls.name,
                   r.error().message.c_str());
      return nullptr;
    }
    PyTypeObject* type = class_type<T>();
    if (type == nullptr) return nullptr;
    return new_object<T>(type, std::move(r).value());
  });
}

// The parameter type of an import function, the state as it is read.
template <class F>
struct ImportedState;
template <class R, class S>
struct ImportedState<R (*)(S)> {
  using type = std::remove_cvref_t<S>;
};

}  // namespace detail

// The PickleDef of class T: Export(const T&) gives its state as plain values
// (a std::tuple), Import(State) rebuilds it as a Result<T>, failing with a
// message when the state is inconsistent. The two state types may differ
// where Python values cross as themselves (a str exported as a str object
// and read back as a view).
template <class T, auto Export, auto Import>
constexpr PickleDef pickle_def(unsigned version, bool immutable) {
  using State = typename detail::ImportedState<decltype(Import)>::type;
  return PickleDef{version, &detail::export_state<T, Export>,
                   &detail::import_state<T, State, Import>, immutable};
}

}  // namespace pelrin::py
