// Value equality for immutable records, as frozen dataclasses have it.
#pragma once

#include "py/python.h"

#include <span>

namespace pelrin::py {

// The record's fields are its properties in declaration order. Two records
// of the same class are equal when their field tuples are; another type
// gives NotImplemented; there is no ordering. The hash is the hash of the
// field tuple, so a record with an unhashable field (a list, a Role) is
// unhashable with the interpreter's own TypeError.
PyObject* record_richcompare(PyObject* self, PyObject* other, int op);
Py_hash_t record_hash(PyObject* self);

// The two slots, for a record with no other slots; a record with others
// lists the two functions itself.
extern const PyType_Slot kValueRecordSlots[2];

}  // namespace pelrin::py
