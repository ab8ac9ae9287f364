// Conversion of vectors and lists of vectors: direct list reads, buffers,
// and the general sequence rule.
#include "py/vector_convert.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

namespace pelrin::py {
namespace {

using similarity::VectorList;

// The element type of a buffer format we read directly: 'f' or 'd', with at
// most a native or little-endian prefix; 0 for anything else.
char native_float_format(const char* format) {
  if (format == nullptr) return 0;
  if (*format == '@' || *format == '=' || *format == '<') {
    if (*format != '@' && std::endian::native != std::endian::little) return 0;
    ++format;
  }
  if ((format[0] == 'f' || format[0] == 'd') && format[1] == '\0') return format[0];
  return 0;
}

// PyBuffer_IsContiguous(view, 'C'), with its rules, without the call: no
// suboffsets; an empty buffer, or one without strides, is contiguous;
// otherwise every dimension longer than 1 has the stride of packed rows.
bool c_contiguous(const Py_buffer& view) {
  if (view.suboffsets != nullptr) return false;
  if (view.len == 0 || view.strides == nullptr) return true;
  Py_ssize_t expected = view.itemsize;
  for (int i = view.ndim - 1; i >= 0; --i) {
    if (view.shape[i] > 1 && view.strides[i] != expected) return false;
    expected *= view.shape[i];
  }
  return true;
}

// True when o exports a C-contiguous float32/float64 buffer of `ndim`
// dimensions: `view` then holds the export (the caller releases it) and
// `kind` its element type; false with no exception set otherwise. The
// request is a memoryview's own (PyBUF_FULL_RO), so exporters answer as they
// would to memoryview(o).
bool float_buffer(PyObject* o, int ndim, Py_buffer& view, char& kind) {
  // bytes and bytearray export bytes, which the sequence rule reads; the
  // exact-type test spares a subtype walk on every array argument.
  if (!PyObject_CheckBuffer(o) || PyBytes_Check(o) || PyByteArray_CheckExact(o)) return false;
  if (PyObject_GetBuffer(o, &view, PyBUF_FULL_RO) != 0) {
    PyErr_Clear();  // an exporter that refuses: the sequence rule decides
    return false;
  }
  kind = native_float_format(view.format);
  const Py_ssize_t want = kind == 'f' ? 4 : 8;
  if (kind == 0 || view.ndim != ndim || view.itemsize != want || !c_contiguous(view)) {
    PyBuffer_Release(&view);
    return false;
  }
  return true;
}

void copy_floats(const void* src, char kind, std::size_t n, float* dst) {
  if (kind == 'f') {
    std::memcpy(dst, src, n * sizeof(float));
  } else {
    const auto* d = static_cast<const double*>(src);
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(d[i]);
  }
}

// Appends a vector buffer's n values as one row of `out` (float64 rounded),
// releasing the export whatever happens.
void append_buffer_row(Py_buffer& view, char kind, std::size_t n, VectorList& out) {
  try {
    copy_floats(view.buf, kind, n, out.append_row(n));
  } catch (...) {
    PyBuffer_Release(&view);
    throw;
  }
  PyBuffer_Release(&view);
}

// Exact list or tuple of exact floats and ints: -1 when an item needs the
// general rule (nothing appended), 0 on a conversion error, 1 when done.
// Ints are read by the interpreter's own conversion, which runs no Python
// code, so the container cannot change under us.
int append_direct(PyObject* o, VectorList& out) {
  const bool is_list = PyList_CheckExact(o);
  const Py_ssize_t n = is_list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
  PyObject* const* items = PySequence_Fast_ITEMS(o);
  float* dst = out.append_row(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    if (PyFloat_CheckExact(item)) {
      dst[i] = static_cast<float>(PyFloat_AS_DOUBLE(item));
    } else if (PyLong_CheckExact(item)) {
      const double v = PyLong_AsDouble(item);
      if (v == -1.0 && PyErr_Occurred()) {
        out.pop_row();
        record_failed_index(static_cast<std::size_t>(i));
        return 0;
      }
      dst[i] = static_cast<float>(v);
    } else {
      out.pop_row();
      return -1;
    }
  }
  return 1;
}

}  // namespace

bool append_vector(PyObject* o, VectorList& out, KeepAlive& keep) {
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    const int r = append_direct(o, out);
    if (r >= 0) return r == 1;
  } else {
    char kind = 0;
    Py_buffer view;
    if (float_buffer(o, 1, view, kind)) {
      append_buffer_row(view, kind, static_cast<std::size_t>(view.shape[0]), out);
      return true;
    }
  }
  std::vector<float> values;
  if (!Converter<std::vector<float>>::convert(o, values, keep)) return false;
  out.append_row(values);
  return true;
}

bool convert_float_vector(PyObject* o, FloatVector& out, KeepAlive& keep) {
  out.row.reset();
  if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) {
    char kind = 0;
    Py_buffer view;
    if (float_buffer(o, 1, view, kind)) {
      const auto n = static_cast<std::size_t>(view.shape[0]);
      if (kind == 'f') {
        out.values = {static_cast<const float*>(view.buf), n};
        keep.keep_buffer(view);  // holds the export for the whole call
        return true;
      }
      append_buffer_row(view, kind, n, out.row.emplace());
      out.values = (*out.row)[0];
      return true;
    }
  }
  if (!append_vector(o, out.row.emplace(), keep)) return false;
  out.values = (*out.row)[0];
  return true;
}

bool convert_vector_list(PyObject* o, VectorList& out, KeepAlive& keep) {
  out = VectorList();
  if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) {
    char kind = 0;
    Py_buffer view;
    if (float_buffer(o, 2, view, kind)) {
      const auto rows = static_cast<std::size_t>(view.shape[0]);
      const auto cols = static_cast<std::size_t>(view.shape[1]);
      if (kind == 'f') {
        out = VectorList::view(static_cast<const float*>(view.buf), rows, cols);
        keep.keep_buffer(view);  // holds the export for the whole call
        return true;
      }
      try {
        out.reserve(rows, rows * cols);
        const auto* src = static_cast<const double*>(view.buf);
        for (std::size_t r = 0; r < rows; ++r) {
          copy_floats(src + r * cols, kind, cols, out.append_row(cols));
        }
      } catch (...) {
        PyBuffer_Release(&view);
        throw;
      }
      PyBuffer_Release(&view);
      return true;
    }
  }
  if (!check_sequence(o)) return false;
  const Py_ssize_t hint = length_hint(o);
  // Rows usually share one length: room for hint rows like the first saves
  // the buffer's regrowth.
  std::size_t values_hint = 0;
  if (hint > 0 && (PyList_CheckExact(o) || PyTuple_CheckExact(o))) {
    PyObject* first = PySequence_Fast_ITEMS(o)[0];
    if (PyList_CheckExact(first) || PyTuple_CheckExact(first)) {
      values_hint = static_cast<std::size_t>(hint) * static_cast<std::size_t>(Py_SIZE(first));
    }
  }
  // Only a hint (the first row may be the one long row), so it is capped and
  // a refused reservation is no error.
  constexpr std::size_t kMaxValuesHint = std::size_t{1} << 27;
  try {
    out.reserve(static_cast<std::size_t>(hint), std::min(values_hint, kMaxValuesHint));
  } catch (const std::bad_alloc&) {
  }
  return for_each_item(o, [&](PyObject* item) {
    const bool ok = append_vector(item, out, keep);
    Py_DECREF(item);
    if (!ok) record_failed_index(out.size());
    return ok;
  });
}

PyObject* new_float(double v) noexcept {
  auto* f = static_cast<PyFloatObject*>(PyObject_Malloc(sizeof(PyFloatObject)));
  if (f == nullptr) return PyErr_NoMemory();
  PyObject* o = PyObject_Init(reinterpret_cast<PyObject*>(f), &PyFloat_Type);
  f->ob_fval = v;
  return o;
}

namespace {

// Fills list slots [begin, begin + count) with new floats of `values`;
// false (with the error set) when one cannot be made. Slots left empty are
// null, which the list's deallocation skips.
bool set_floats(PyObject* list, std::size_t begin, const float* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* f = new_float(static_cast<double>(values[i]));
    if (f == nullptr) return false;
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(begin + i), f);
  }
  return true;
}

}  // namespace

bool FloatListSink::take(std::size_t begin, const float* scores, std::size_t count) {
  return set_floats(list_, begin, scores, count);
}

PyObject* ToPython<FloatList>::convert(const FloatList& v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.values.size()));
  if (list == nullptr) return nullptr;
  if (!set_floats(list, 0, v.values.data(), v.values.size())) {
    Py_DECREF(list);
    return nullptr;
  }
  return list;
}

PyObject* ToPython<similarity::VectorList>::convert(const similarity::VectorList& v) {
  PyObject* rows = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (rows == nullptr) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::span<const float> r = v[i];
    PyObject* row = PyList_New(static_cast<Py_ssize_t>(r.size()));
    if (row == nullptr) {
      Py_DECREF(rows);
      return nullptr;
    }
    PyList_SET_ITEM(rows, static_cast<Py_ssize_t>(i), row);
    if (!set_floats(row, 0, r.data(), r.size())) {
      Py_DECREF(rows);
      return nullptr;
    }
  }
  return rows;
}

}  // namespace pelrin::py
