// Python exceptions of the calling conventions, and the panic guard.
#pragma once

#include "py/python.h"

#include <cstddef>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "core/base/interrupt.h"
#include "core/base/panic.h"
#include "core/base/result.h"

namespace pelrin::py {

// TypeError "'T' object is not an instance of 'U'" (T the qualified type name
// of `given`), or "'None' is not an instance of 'U'" for None.
void set_conversion_error(PyObject* given, const char* expected);

// TypeError refusing a str where a list is expected.
void set_str_as_list_error();

// Adds the note "while processing 'NAME'" to the exception being raised; if
// that fails the exception is kept without the note. When a list item's
// conversion failed (record_failed_index), a second note names it: "at index
// 4817", or for lists of lists "at index 3, inner index 5".
void add_processing_note(const char* name);

namespace detail {
// Indices of failed list items on this thread, innermost first (plain data,
// so that clearing it costs one store on every argument).
struct FailedIndices {
  static constexpr std::size_t kMaxDepth = 8;
  std::size_t count = 0;
  std::size_t index[kMaxDepth] = {};
};
extern constinit thread_local FailedIndices t_failed_indices;
}  // namespace detail

// Records that converting the item at `index` of a list failed (inner lists
// record first; beyond eight levels the outer ones are dropped); the next
// processing note names it and forgets it.
inline void record_failed_index(std::size_t index) {
  detail::FailedIndices& f = detail::t_failed_indices;
  if (f.count < detail::FailedIndices::kMaxDepth) f.index[f.count++] = index;
}

// Forgets recorded indices (a failure that was handled without raising).
inline void clear_failed_indices() noexcept { detail::t_failed_indices.count = 0; }

// Raises a core Error as the Python exception of its kind.
void raise_error(const Error& error);

// The InternalPanic class (a BaseException), created once per process; a
// borrowed reference, or nullptr with an exception set.
PyObject* internal_panic_type();

// Raises InternalPanic with `message`, or a fixed text when it is null.
void raise_internal_panic(const char* message);

// Runs body and turns anything thrown into the right Python exception:
// Panic and other C++ exceptions into InternalPanic, allocation failure into
// MemoryError; `failure` is then what the caller hands back to the
// interpreter.
template <class Body, class R = std::invoke_result_t<Body>>
R guarded_or(Body&& body, R failure) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const Interrupted&) {
    // A signal handler raised while the call polled; its exception is set.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const Panic& p) {
    raise_internal_panic(p.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_panic(e.what());
  } catch (...) {
    raise_internal_panic(nullptr);
  }
  return failure;
}

// For bodies returning a new reference, or nullptr with an exception set.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  return guarded_or<Body, PyObject*>(std::forward<Body>(body), nullptr);
}

// For slots returning int (-1 on error).
template <class Body>
int guarded_int(Body&& body) noexcept {
  return guarded_or<Body, int>(std::forward<Body>(body), -1);
}

}  // namespace pelrin::py
