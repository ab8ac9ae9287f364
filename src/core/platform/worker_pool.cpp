// The worker pool on oneTBB: one task arena per process, created lazily.
#include "core/platform/worker_pool.h"

#include <pthread.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "core/base/interrupt.h"

namespace pelrin::platform {
namespace {

// Beyond this many threads per processor a larger request is clamped.
constexpr int kMaxThreadsPerProcessor = 64;

int configured_threads() {
  // default_concurrency honours the process's CPU affinity mask, so it is the
  // number of processors available to us rather than the machine's count.
  const int available = tbb::info::default_concurrency();
  const char* env = std::getenv("PELRIN_NUM_THREADS");
  if (env == nullptr || *env == '\0') return available;
  errno = 0;
  char* end = nullptr;
  const long requested = std::strtol(env, &end, 10);
  if (errno != 0 || end == env || *end != '\0' || requested < 1 || requested > 4096) {
    return available;  // an unusable override is ignored rather than failing every call
  }
  return std::min(static_cast<int>(requested), available * kMaxThreadsPerProcessor);
}

// Set in a child made by fork() after the arena existed. oneTBB's scheduler
// state (its worker threads, their locks) is not copied sanely by fork: a
// worker that was inside a step in the parent leaves state the child can
// wait on forever. Such a child runs every step on its calling thread.
std::atomic<bool> g_forked_child{false};

void mark_forked_child() { g_forked_child.store(true, std::memory_order_relaxed); }

tbb::task_arena& arena() {
  // Leaked on purpose: the pool lives until the process ends, and joining
  // workers from a static destructor at exit can deadlock.
  static tbb::task_arena* const pool = [] {
    const int threads = configured_threads();
    // oneTBB allows as many workers as processors unless told otherwise, and
    // says so on stderr when an arena asks for more; the control raises the
    // limit for a request above the processor count.
    if (threads > tbb::info::default_concurrency()) {
      new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                              static_cast<std::size_t>(threads));
    }
    auto* a = new tbb::task_arena(threads);
    a->initialize();
    pthread_atfork(nullptr, nullptr, &mark_forked_child);
    return a;
  }();
  return *pool;
}

bool serial_only() { return g_forked_child.load(std::memory_order_relaxed); }

// One range, or pieces of at least `grain` items with an interrupt poll
// before each when the call can be interrupted.
void run_serially(std::size_t n, std::size_t grain,
                  void (*body)(void* ctx, std::size_t begin, std::size_t end), void* ctx) {
  constexpr std::size_t kPieces = 64;
  if (current_interrupt_scope() == nullptr || n <= grain) {
    body(ctx, 0, n);
    return;
  }
  const std::size_t piece = std::max(grain, (n + kPieces - 1) / kPieces);
  for (std::size_t begin = 0; begin < n; begin += piece) {
    poll_interrupt();
    body(ctx, begin, std::min(n, begin + piece));
  }
}

}  // namespace

std::size_t worker_count() {
  if (serial_only()) return 1;
  return static_cast<std::size_t>(arena().max_concurrency());
}

void parallel_ranges(std::size_t n, std::size_t grain,
                     void (*body)(void* ctx, std::size_t begin, std::size_t end), void* ctx) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  if (serial_only() || n <= grain || arena().max_concurrency() <= 1) {
    run_serially(n, grain, body, ctx);
    return;
  }
  tbb::task_arena& pool = arena();
  // Only the calling thread can stop the step (the pool carries the
  // exception out), and only between ranges of this step: a thread waiting
  // for its own step may run ranges of another caller's step, and that
  // caller may hold the interpreter lock that a signal check would wait for.
  // So polls inside any range (nested steps, chunk loops) do nothing.
  InterruptScope* const owner = current_interrupt_scope();
  pool.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        if (owner != nullptr && current_interrupt_scope() == owner) owner->poll();
                        SuspendInterrupts suspended;
                        body(ctx, r.begin(), r.end());
                      });
  });
}

}  // namespace pelrin::platform
