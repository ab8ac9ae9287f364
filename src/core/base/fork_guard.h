// Locks that fork() must not copy while another thread holds them.
//
// A child made by fork() has only the forking thread; a lock that another
// thread held at that moment stays held in the child for ever, and the
// child's first use of it hangs. Process-wide caches register their lock
// here: every registered lock is taken just before fork() and let go just
// after it, in the parent and in the child. The registered critical sections
// must be short and must never take another registered lock.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace pelrin {

// Registers a lock that lives until the process ends.
void hold_across_fork(std::mutex& mu);
void hold_across_fork(std::shared_mutex& mu);

}  // namespace pelrin
