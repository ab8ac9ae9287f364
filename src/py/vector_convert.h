// Conversion of vectors and lists of vectors at the boundary.
//
// A vector parameter follows the list-of-float32 rule, a list of vectors the
// list-of-list-of-float32 rule, with two faster ways in that give the same
// values:
//   - exact lists and tuples whose items are exact floats or ints are read
//     directly, without the per-item protocol calls;
//   - an object exposing a C-contiguous buffer of float32 or float64 in
//     native byte order (a NumPy array, array.array('f'/'d'), a memoryview),
//     1-D for a vector or 2-D for a list of vectors, is read straight from
//     memory; float64 values are rounded to float32 as the list rule rounds
//     them. A float32 list of vectors is used in place, without a copy, for
//     the duration of the call (the export keeps the buffer from being
//     resized; a buffer that another thread writes during a call that runs
//     without the interpreter lock gives unspecified numbers, as in NumPy).
// Every other object (other buffer formats, strided buffers) takes the
// general sequence rule.
#pragma once

#include "py/python.h"

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/similarity/cosine.h"
#include "core/similarity/vector_list.h"
#include "py/frame/convert.h"
#include "py/frame/errors.h"
#include "py/frame/gil.h"
#include "py/frame/to_python.h"

namespace pelrin::py {

// A list of float32 parameter read by the rules above. A 1-D float32 buffer
// is read in place for the duration of the call; other forms are copied
// into `row`.
struct FloatVector {
  // The values when they were copied; absent for a buffer read in place,
  // which then costs no allocation (one-pair calls are mostly fixed cost).
  std::optional<similarity::VectorList> row;
  std::span<const float> values;  // the vector, in `row` or in the buffer
  std::span<const float> span() const noexcept { return values; }
};

// Appends o, converted by the vector rule, as one row of `out`; false with a
// Python exception set on failure (out unchanged).
bool append_vector(PyObject* o, similarity::VectorList& out, KeepAlive& keep);

// Converts o by the list-of-vectors rule into `out`.
bool convert_vector_list(PyObject* o, similarity::VectorList& out, KeepAlive& keep);

// Converts o by the vector rule into `out`.
bool convert_float_vector(PyObject* o, FloatVector& out, KeepAlive& keep);

template <>
struct Converter<FloatVector> {
  static bool convert(PyObject* o, FloatVector& out, KeepAlive& keep) {
    return convert_float_vector(o, out, keep);
  }
};

template <>
struct Converter<similarity::VectorList> {
  static bool convert(PyObject* o, similarity::VectorList& out, KeepAlive& keep) {
    return convert_vector_list(o, out, keep);
  }
};

template <>
struct InputBytes<FloatVector> {
  static std::size_t of(const FloatVector& v) {
    return v.row ? v.row->total_values() * sizeof(float) : 0;
  }
};

template <>
struct InputBytes<similarity::VectorList> {
  static std::size_t of(const similarity::VectorList& v) {
    return v.total_values() * sizeof(float);
  }
};

// The float results of the batch vector functions, returned as a list of
// Python floats made by new_float.
struct FloatList {
  std::vector<float> values;
};

// A new float holding v, made as PyFloat_FromDouble makes one minus its probe
// of the float free list (empty during a long run of new floats): memory
// from PyObject_Malloc, which float's deallocator returns to PyObject_Free,
// and PyObject_Init. Measured 7.3 against 9.3 ns per float. Null with
// MemoryError set on failure.
PyObject* new_float(double v) noexcept;

template <>
struct ToPython<FloatList> {
  static PyObject* convert(const FloatList& v);
};

// Nanoseconds new_float takes per score, as measured: how much of a batch
// the pool is left to compute while the calling thread makes the floats.
inline constexpr double kNewFloatNs = 8.0;

// Takes a batch's scores into a list of Python floats (new_float). The
// interpreter lock, let go for the computation when `released` holds it,
// is taken back when taking starts.
class FloatListSink final : public similarity::ScoreSink {
 public:
  FloatListSink(PyObject* list, std::optional<ReleasedGil>& released)
      : list_(list), released_(released) {}
  void start_taking() override { released_.reset(); }
  bool take(std::size_t begin, const float* scores, std::size_t count) override;

 private:
  PyObject* list_;
  std::optional<ReleasedGil>& released_;
};

// The list of floats of a batch of n scores, built while the batch runs:
// run(sink) streams them into `sink` (similarity::stream_scores) and
// returns false when a take failed, or a Result error. Inputs of
// `input_bytes` from kReleaseFromBytes run without the interpreter lock
// until taking starts, and can be interrupted, as kLargeInput calls. A new
// reference, or null with an exception set.
template <class Run>
PyObject* stream_float_list(std::size_t n, std::size_t input_bytes, Run&& run) {
  struct ListRef {
    PyObject* list;
    ~ListRef() { Py_XDECREF(list); }
  } ref{PyList_New(static_cast<Py_ssize_t>(n))};
  if (ref.list == nullptr) return nullptr;
  const bool large = input_bytes >= kReleaseFromBytes;
  std::optional<SignalScope> signals;
  if (large) signals.emplace();
  std::optional<ReleasedGil> released;
  if (large) released.emplace();
  FloatListSink sink(ref.list, released);
  auto r = run(static_cast<similarity::ScoreSink&>(sink));
  released.reset();
  if constexpr (kIsResult<decltype(r)>) {
    if (!r.ok()) {
      raise_error(r.error());
      return nullptr;
    }
    if (!*r) return nullptr;
  } else {
    if (!r) return nullptr;
  }
  return std::exchange(ref.list, nullptr);
}

// Result<std::vector<float>> as Result<FloatList>.
inline Result<FloatList> as_float_list(Result<std::vector<float>> r) {
  if (!r.ok()) return std::move(r).error();
  return FloatList{std::move(r).value()};
}

// A list of vectors becomes a list of lists of floats.
template <>
struct ToPython<similarity::VectorList> {
  static PyObject* convert(const similarity::VectorList& v);
};

}  // namespace pelrin::py
