// Locks held across fork(): one at-fork handler for every registered lock.
#include "core/base/fork_guard.h"

#include <pthread.h>

#include <new>
#include <vector>

namespace pelrin {
namespace {

struct HeldLock {
  void* lock;
  void (*acquire)(void*);
  void (*release)(void*);
  void (*renew)(void*);  // in the child: a fresh, unlocked lock in place
};

struct ForkLocks {
  std::mutex mu;  // guards `locks`; itself held across fork
  std::vector<HeldLock> locks;
};

ForkLocks& fork_locks();

void before_fork() {
  ForkLocks& f = fork_locks();
  f.mu.lock();
  // The registered sections never nest, so taking them in one order cannot
  // deadlock with their users.
  for (const HeldLock& l : f.locks) l.acquire(l.lock);
}

void after_fork_in_parent() {
  ForkLocks& f = fork_locks();
  for (auto it = f.locks.rbegin(); it != f.locks.rend(); ++it) it->release(it->lock);
  f.mu.unlock();
}

// The child has one thread, so nothing else can use the locks; a reader-writer
// lock taken by the parent's thread cannot always be unlocked by the child's
// (the owner differs), so each lock is made anew.
void after_fork_in_child() {
  ForkLocks& f = fork_locks();
  for (const HeldLock& l : f.locks) l.renew(l.lock);
  new (&f.mu) std::mutex();
}

ForkLocks& fork_locks() {
  static ForkLocks* const f = [] {
    auto* locks = new ForkLocks();  // lives until the process ends
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    return locks;
  }();
  return *f;
}

void add(HeldLock l) {
  ForkLocks& f = fork_locks();
  std::lock_guard<std::mutex> guard(f.mu);
  f.locks.push_back(l);
}

template <class Mutex>
HeldLock held_lock(Mutex& mu) {
  return {&mu, [](void* m) { static_cast<Mutex*>(m)->lock(); },
          [](void* m) { static_cast<Mutex*>(m)->unlock(); }, [](void* m) { new (m) Mutex(); }};
}

}  // namespace

void hold_across_fork(std::mutex& mu) { add(held_lock(mu)); }
void hold_across_fork(std::shared_mutex& mu) { add(held_lock(mu)); }

}  // namespace pelrin
