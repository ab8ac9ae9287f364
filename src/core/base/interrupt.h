// Cooperative interruption of long calls.
//
// Loops that can run for seconds call poll_interrupt() between blocks of
// work (a line, a file, a batch item, a few kilobytes of text). When the
// caller of the current call has installed an InterruptScope on this thread
// and its check says stop, poll_interrupt throws Interrupted, which unwinds
// the call. Only calls without side effects poll, so nothing is left half
// done. The check runs at most once per `interval` on the thread that
// installed the scope; polls on other threads (pool workers) do nothing, and
// an exception thrown in a parallel step reaches the caller when it ends.
#pragma once

#include <chrono>

namespace pelrin {

// Thrown by poll_interrupt; whoever installed the scope knows why (for
// Python, the exception its check raised is pending).
struct Interrupted {};

class InterruptScope {
 public:
  // check(ctx) returns true when the call should stop.
  using Check = bool (*)(void* ctx);

  InterruptScope(Check check, void* ctx, std::chrono::steady_clock::duration interval) noexcept;
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
  ~InterruptScope();

  // Runs the check when its interval has passed; throws Interrupted when it
  // says stop.
  void poll();

 private:
  Check check_;
  void* ctx_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point next_;
  InterruptScope* outer_;
};

namespace detail {
extern thread_local InterruptScope* t_interrupt_scope;
}  // namespace detail

// The scope of the call this thread runs, or nullptr.
inline InterruptScope* current_interrupt_scope() { return detail::t_interrupt_scope; }

// Polls on this thread do nothing while it lives (work run on behalf of
// another call, such as a range of another caller's pool step).
class SuspendInterrupts {
 public:
  SuspendInterrupts() noexcept : saved_(detail::t_interrupt_scope) {
    detail::t_interrupt_scope = nullptr;
  }
  SuspendInterrupts(const SuspendInterrupts&) = delete;
  SuspendInterrupts& operator=(const SuspendInterrupts&) = delete;
  ~SuspendInterrupts() { detail::t_interrupt_scope = saved_; }

 private:
  InterruptScope* saved_;
};

// A point where the current call may be stopped; costs a thread-local read
// when no scope is installed, and a clock read when one is.
inline void poll_interrupt() {
  if (InterruptScope* s = detail::t_interrupt_scope; s != nullptr) s->poll();
}

}  // namespace pelrin
