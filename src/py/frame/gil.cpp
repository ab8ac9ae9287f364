// The interpreter lock around core calls, and signal checks from core loops.
#include "py/frame/gil.h"

#include <pthread.h>

#include <atomic>
#include <new>

namespace pelrin::py {
namespace {

// The thread state saved by the innermost ReleasedGil on this thread, so a
// signal check from core code knows whether it holds the lock.
thread_local PyThreadState* t_saved_state = nullptr;

// With the lock held the check is a flag read; taking the lock back is
// dearer (it may wait for another thread's switch interval), so it is done
// less often.
constexpr auto kHeldInterval = std::chrono::milliseconds(10);
constexpr auto kReleasedInterval = std::chrono::milliseconds(50);

thread_local std::chrono::steady_clock::time_point t_next_released_check;

bool signal_raised(void*) {
  if (t_saved_state == nullptr) return PyErr_CheckSignals() != 0;
  const auto now = std::chrono::steady_clock::now();
  if (now < t_next_released_check) return false;
  PyEval_RestoreThread(t_saved_state);
  const bool raised = PyErr_CheckSignals() != 0;
  t_saved_state = PyEval_SaveThread();
  t_next_released_check = std::chrono::steady_clock::now() + kReleasedInterval;
  return raised;
}

// The identity of the thread that runs signal handlers, read from the
// interpreter on first use (0 when that fails: then no scope is active).
// Not a function-local static: the import may let go of the lock, and a
// second thread would then wait for the static's guard while holding it.
constexpr unsigned long kUnknownIdent = ~0UL;
std::atomic<unsigned long> g_main_ident{kUnknownIdent};

unsigned long main_thread_ident() {
  unsigned long id = g_main_ident.load(std::memory_order_relaxed);
  if (id != kUnknownIdent) return id;
  id = 0;
  if (PyObject* thread = PyImport_ImportModule("_thread")) {
    if (PyObject* r = PyObject_CallMethod(thread, "_get_main_thread_ident", nullptr)) {
      id = PyLong_AsUnsignedLong(r);
      Py_DECREF(r);
    }
    Py_DECREF(thread);
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    id = 0;
  }
  // A child made by fork() from another thread has that thread as its main.
  static const bool forget_in_child = [] {
    return pthread_atfork(nullptr, nullptr, [] {
             g_main_ident.store(kUnknownIdent, std::memory_order_relaxed);
           }) == 0;
  }();
  static_cast<void>(forget_in_child);
  g_main_ident.store(id, std::memory_order_relaxed);
  return id;
}

}  // namespace

ReleasedGil::ReleasedGil() noexcept : outer_saved_(t_saved_state) {
  t_saved_state = PyEval_SaveThread();
}

ReleasedGil::~ReleasedGil() {
  PyEval_RestoreThread(t_saved_state);
  t_saved_state = outer_saved_;
}

SignalScope::SignalScope() noexcept {
  const unsigned long main = main_thread_ident();
  if (main == 0 || PyThread_get_thread_ident() != main) return;
  new (storage_) InterruptScope(&signal_raised, nullptr, kHeldInterval);
  active_ = true;
}

SignalScope::~SignalScope() {
  if (active_) std::launder(reinterpret_cast<InterruptScope*>(storage_))->~InterruptScope();
}

}  // namespace pelrin::py
