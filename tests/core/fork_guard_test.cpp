// Locks held across fork(): a child never inherits a registered lock held.
#include "core/base/fork_guard.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace pelrin {
namespace {

// Forks while another thread holds `mu` for a while; the child's exit code
// says whether it could take the lock.
template <class Mutex>
int fork_while_held(Mutex& mu) {
  std::atomic<bool> held{false};
  std::thread holder([&] {
    std::lock_guard<Mutex> lock(mu);
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  while (!held) std::this_thread::yield();
  const pid_t pid = fork();
  if (pid == 0) _exit(mu.try_lock() ? 0 : 1);
  holder.join();
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ForkGuard, ChildGetsRegisteredLocksFree) {
  static auto* mu = new std::mutex();
  static auto* shared = new std::shared_mutex();
  hold_across_fork(*mu);
  hold_across_fork(*shared);
  EXPECT_EQ(fork_while_held(*mu), 0);
  EXPECT_EQ(fork_while_held(*shared), 0);
}

TEST(ForkGuard, UnregisteredLockShowsTheFault) {
  std::mutex mu;
  EXPECT_EQ(fork_while_held(mu), 1);
}

}  // namespace
}  // namespace pelrin
