// Field tuples of records, compared and hashed.
#include "py/frame/value_record.h"

namespace pelrin::py {
namespace {

// A new tuple of the record's property values, or nullptr with an exception.
PyObject* field_tuple(PyObject* self) {
  const PyGetSetDef* getset = Py_TYPE(self)->tp_getset;
  Py_ssize_t n = 0;
  for (const PyGetSetDef* g = getset; g != nullptr && g->name != nullptr; ++g) ++n;
  PyObject* tuple = PyTuple_New(n);
  if (tuple == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* value = getset[i].get(self, getset[i].closure);
    if (value == nullptr) {
      Py_DECREF(tuple);
      return nullptr;
    }
    PyTuple_SET_ITEM(tuple, i, value);
  }
  return tuple;
}

}  // namespace

PyObject* record_richcompare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  // Like a dataclass, whose fields are the same objects: a record equals
  // itself even when a field is NaN.
  if (self == other) return PyBool_FromLong(op == Py_EQ);
  PyObject* a = field_tuple(self);
  if (a == nullptr) return nullptr;
  PyObject* b = field_tuple(other);
  if (b == nullptr) {
    Py_DECREF(a);
    return nullptr;
  }
  PyObject* result = PyObject_RichCompare(a, b, op);
  Py_DECREF(a);
  Py_DECREF(b);
  return result;
}

Py_hash_t record_hash(PyObject* self) {
  PyObject* fields = field_tuple(self);
  if (fields == nullptr) return -1;
  const Py_hash_t h = PyObject_Hash(fields);
  Py_DECREF(fields);
  return h;
}

const PyType_Slot kValueRecordSlots[2] = {
    {Py_tp_richcompare, reinterpret_cast<void*>(&record_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(&record_hash)}};

}  // namespace pelrin::py
