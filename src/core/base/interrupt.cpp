// Cooperative interruption of long calls: the per-thread scope.
#include "core/base/interrupt.h"

namespace pelrin {

namespace detail {
thread_local InterruptScope* t_interrupt_scope = nullptr;
}  // namespace detail

InterruptScope::InterruptScope(Check check, void* ctx,
                               std::chrono::steady_clock::duration interval) noexcept
    : check_(check),
      ctx_(ctx),
      interval_(interval),
      next_(std::chrono::steady_clock::now() + interval),
      outer_(detail::t_interrupt_scope) {
  detail::t_interrupt_scope = this;
}

InterruptScope::~InterruptScope() { detail::t_interrupt_scope = outer_; }

void InterruptScope::poll() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return;
  // The check may take a while (a lock to take back): time the next one
  // from when it ends.
  const bool stop = check_(ctx_);
  next_ = std::chrono::steady_clock::now() + interval_;
  if (stop) throw Interrupted{};
}

}  // namespace pelrin
