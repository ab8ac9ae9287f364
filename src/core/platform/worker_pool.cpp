// The worker pool on oneTBB: one task arena per process, created lazily.
#include "core/platform/worker_pool.h"

#include <pthread.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "core/base/fork_guard.h"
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

// Ranges per thread a step is cut into at most (fewer when the grain is
// coarser): small enough that the caller can absorb a late thread's share.
constexpr std::size_t kRangesPerThread = 16;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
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

// One parallel step. Ranges are taken in order from an atomic counter by
// the caller and by helper tasks on the pool, so a helper that starts late
// (or never, before the step ends) delays nothing: it finds every range
// taken and leaves. The caller returns once every taken range has finished;
// the state is shared with the helper tasks, which may outlive the call but
// then touch only this state, never `body` or `ctx`.
struct Step;

// Every step alive. A helper task still queued when the process exits holds
// the only pointer to its step, in queue memory that oneTBB's allocator maps
// itself and leak checkers do not scan; listing live steps here keeps them
// reachable from a global, so such a step is not reported as leaked.
struct LiveSteps {
  std::mutex mutex;
  Step* head = nullptr;
};

LiveSteps& live_steps() {
  static LiveSteps* steps = [] {
    auto* l = new LiveSteps;
    hold_across_fork(l->mutex);
    return l;
  }();
  return *steps;
}

struct Step {
  Step(std::size_t items, std::size_t range_items,
       void (*fn)(void* ctx, std::size_t begin, std::size_t end), void* fn_ctx)
      : n(items),
        chunk(range_items),
        chunks((items + range_items - 1) / range_items),
        body(fn),
        ctx(fn_ctx) {
    list();
  }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
  ~Step() {
    unlist();
    pthread_cond_destroy(&done);
  }

  void list() {
    LiveSteps& live = live_steps();
    std::lock_guard<std::mutex> lock(live.mutex);
    next_live = live.head;
    if (next_live != nullptr) next_live->prev_live = this;
    live.head = this;
  }

  void unlist() {
    LiveSteps& live = live_steps();
    std::lock_guard<std::mutex> lock(live.mutex);
    if (prev_live != nullptr) {
      prev_live->next_live = next_live;
    } else {
      live.head = next_live;
    }
    if (next_live != nullptr) next_live->prev_live = prev_live;
  }

  // Runs ranges until none is left. `owner` is the caller's interrupt scope
  // (null on helpers): only the caller polls, between its ranges.
  void work(InterruptScope* owner) {
    for (;;) {
      try {
        if (owner != nullptr) owner->poll();
      } catch (...) {
        fail();
        return;
      }
      const std::size_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return;
      try {
        // Polls inside a range do nothing: a thread may run ranges of
        // another caller's step, whose caller may hold the interpreter lock
        // that a signal check would wait for.
        SuspendInterrupts suspended;
        body(ctx, c * chunk, std::min(n, (c + 1) * chunk));
      } catch (...) {
        fail();
      }
      finish(1);
    }
  }

  // Keeps the first exception and stops the step: ranges nobody has taken
  // are counted as finished without running.
  void fail() {
    if (!failed.exchange(true, std::memory_order_acq_rel)) error = std::current_exception();
    const std::size_t taken = next.exchange(chunks, std::memory_order_relaxed);
    if (taken < chunks) finish(chunks - taken);
  }

  void finish(std::size_t ranges) {
    if (finished.fetch_add(ranges, std::memory_order_acq_rel) + ranges == chunks) {
      // The lock orders this notification after the caller's last check.
      std::lock_guard<std::mutex> lock(mutex);
      pthread_cond_broadcast(&done);
    }
  }

  void wait_finished() {
    // Most steps end within microseconds of the caller's last range: spin
    // briefly before sleeping.
    for (int spin = 0; spin < 256; ++spin) {
      if (finished.load(std::memory_order_acquire) == chunks) return;
      cpu_relax();
    }
    std::unique_lock<std::mutex> lock(mutex);
    while (finished.load(std::memory_order_acquire) != chunks) {
      pthread_cond_wait(&done, mutex.native_handle());
    }
  }

  const std::size_t n;
  const std::size_t chunk;
  const std::size_t chunks;
  void (*const body)(void* ctx, std::size_t begin, std::size_t end);
  void* const ctx;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // written before `finished` is released
  std::mutex mutex;
  // pthread's condition variable, not std::condition_variable: libstdc++ 12
  // versions that one's wait() past what the wheel's manylinux tag allows.
  pthread_cond_t done = PTHREAD_COND_INITIALIZER;
  Step* prev_live = nullptr;
  Step* next_live = nullptr;
};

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
  const auto threads = static_cast<std::size_t>(arena().max_concurrency());
  // Ranges of a sixteenth of a thread's share unless the grain asks for
  // more, so a thread descheduled in the middle of one holds up little.
  const std::size_t chunk = std::max(grain, n / (threads * kRangesPerThread));
  auto step = std::make_shared<Step>(n, chunk, body, ctx);
  const std::size_t helpers = std::min(threads - 1, step->chunks - 1);
  try {
    for (std::size_t h = 0; h < helpers; ++h) arena().enqueue([step] { step->work(nullptr); });
  } catch (...) {
    // Helpers are optional (out of memory for one more task): the caller
    // still finishes the step, and must not leave while enqueued ones run.
  }
  // The caller works on the step from the start, so the step never waits
  // for a worker to wake up or be scheduled: ranges no worker has taken
  // are the caller's.
  step->work(current_interrupt_scope());
  step->wait_finished();
  if (step->error) std::rethrow_exception(step->error);
}

}  // namespace pelrin::platform
