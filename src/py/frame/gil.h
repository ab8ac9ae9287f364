// The interpreter lock around core calls: letting it go for long calls, and
// answering signals from inside a call.
#pragma once

#include "py/python.h"

#include <chrono>
#include <cstddef>
#include <utility>

#include "core/base/interrupt.h"

namespace pelrin::py {

// Inputs of at least this many bytes (text bytes, vector element bytes) make
// a call long enough to run without the interpreter lock. Releasing and
// taking it back costs about 0.2 us uncontended; 64 KiB takes 10 us or more
// in the fastest core function, so the release costs at most about 2%.
inline constexpr std::size_t kReleaseFromBytes = 64 * 1024;

// Lets go of the interpreter lock for its lifetime. Borrow flags stay as
// they were: they are taken and released only while the lock is held, so a
// borrow taken before the release keeps other threads' conflicting borrows
// out, and they see "Already borrowed" instead of a race.
class ReleasedGil {
 public:
  ReleasedGil() noexcept;
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;
  ~ReleasedGil();

 private:
  PyThreadState* outer_saved_;
};

// Runs f() (a core computation inside a hand-written entry) without the
// interpreter lock when `input_bytes` reaches kReleaseFromBytes, and lets a
// pending signal stop it then (f must have no side effects).
template <class F>
decltype(auto) run_large(std::size_t input_bytes, F&& f);

// Runs f() without the interpreter lock whatever its input (file reads),
// and lets a pending signal stop it.
template <class F>
decltype(auto) run_released(F&& f);

// While it lives, core code on this thread that calls poll_interrupt() stops
// with Interrupted once a signal is pending and its Python handler has
// raised (KeyboardInterrupt for SIGINT); the exception is left set for the
// entry to return. Signals are handled only on the main thread, so on any
// other thread the scope does nothing. The check takes the lock back
// briefly when the call runs without it.
class SignalScope {
 public:
  SignalScope() noexcept;
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;
  ~SignalScope();

 private:
  alignas(InterruptScope) unsigned char storage_[sizeof(InterruptScope)];
  bool active_ = false;
};

template <class F>
decltype(auto) run_large(std::size_t input_bytes, F&& f) {
  if (input_bytes < kReleaseFromBytes) return std::forward<F>(f)();
  SignalScope signals;
  ReleasedGil released;
  return std::forward<F>(f)();
}

template <class F>
decltype(auto) run_released(F&& f) {
  SignalScope signals;
  ReleasedGil released;
  return std::forward<F>(f)();
}

}  // namespace pelrin::py
