// The worker pool on oneTBB: one task arena per process, created lazily.
#include "core/platform/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "core/base/fork_guard.h"
#include "core/base/interrupt.h"
#include "core/base/panic.h"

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

// Work a lingering pool thread can join: a step with ranges left.
struct Job {
  virtual ~Job() = default;
  // Takes and runs ranges until none is left; never throws.
  virtual void help() noexcept = 0;
  virtual bool has_work() const noexcept = 0;
};

// Waking a sleeping pool thread through the arena takes 30-130 us on a
// 2-processor virtual machine, longer than a whole step of a 30-60 us call,
// which then runs on the caller alone. So a pool thread that has finished
// its task stays awake a little (kLinger) and watches this board, where
// every step is listed while it runs: a step that starts meanwhile is
// joined within a microsecond, without a task. The wait spins on pause
// instructions, as OpenMP runtimes do after a parallel region, but for a
// bounded 200 us (libgomp's default spins for milliseconds). Yielding the
// processor between pauses was tried: on a machine with other runnable
// threads the lingering thread then lost its processor for a whole
// scheduler tick (4 ms) and never joined a short step.
constexpr auto kLinger = std::chrono::microseconds(200);

struct Board {
  static constexpr std::size_t kSlots = 8;
  std::mutex mutex;
  std::shared_ptr<Job> jobs[kSlots];
  std::size_t next_slot = 0;
  // Bumped on every new listing; read by lingering threads without the lock.
  std::atomic<std::uint64_t> version{0};
  // Pool threads lingering now. A caller that sees enough of them lets them
  // take its step instead of enqueueing tasks (which would wait behind them).
  std::atomic<std::size_t> lingering{0};
  // When a step was last listed or ended (steady clock, ns): threads linger
  // until kLinger after it, so a task that starts long after its step (one
  // of several queued behind a lingering thread) does not spin again.
  std::atomic<std::int64_t> last_activity_ns{0};
};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Board& board() {
  // Leaked like the arena: pool threads may read it until the process ends.
  static Board* const b = new Board;
  return *b;
}

// Lists a job on the board; returns how many pool threads linger now (read
// after the listing, so one that stops lingering later sees the job).
std::size_t post(const std::shared_ptr<Job>& job) {
  Board& b = board();
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    // A full board drops its oldest listing: that step goes on without
    // lingering threads (its caller finishes it in any case).
    b.jobs[b.next_slot] = job;
    b.next_slot = (b.next_slot + 1) % Board::kSlots;
  }
  b.last_activity_ns.store(steady_ns(), std::memory_order_relaxed);
  b.version.fetch_add(1, std::memory_order_seq_cst);
  return b.lingering.load(std::memory_order_seq_cst);
}

void withdraw(const Job* job) noexcept {
  Board& b = board();
  b.last_activity_ns.store(steady_ns(), std::memory_order_relaxed);
  try {
    std::lock_guard<std::mutex> lock(b.mutex);
    for (auto& slot : b.jobs) {
      if (slot.get() == job) slot.reset();
    }
  } catch (...) {
    // A listing left behind only holds the step until it is replaced.
  }
}

// Helps every listed job that has work; true when there was one.
bool help_listed() {
  Board& b = board();
  std::shared_ptr<Job> open[Board::kSlots];
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    for (const auto& slot : b.jobs) {
      if (slot && slot->has_work()) open[count++] = slot;
    }
  }
  for (std::size_t i = 0; i < count; ++i) open[i]->help();
  return count > 0;
}

// The end of every pool task: join listed steps until kLinger has passed
// since this thread last ran a range or a step was last listed or ended. A
// `late` task (its step had no range left when it started) counts only the
// latter, so tasks queued behind a lingering thread do not each spin again.
void linger(bool late) {
  Board& b = board();
  b.lingering.fetch_add(1, std::memory_order_seq_cst);
  std::uint64_t seen = b.version.load(std::memory_order_seq_cst);
  const std::int64_t linger_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kLinger).count();
  std::int64_t own_until = late ? 0 : steady_ns() + linger_ns;
  if (help_listed()) own_until = steady_ns() + linger_ns;
  for (;;) {
    for (int spin = 0; spin < 32; ++spin) {
      if (b.version.load(std::memory_order_relaxed) != seen) break;
      cpu_relax();
    }
    const std::uint64_t now_version = b.version.load(std::memory_order_seq_cst);
    if (now_version != seen) {
      seen = now_version;
      if (help_listed()) own_until = steady_ns() + linger_ns;
      continue;
    }
    const std::int64_t now = steady_ns();
    if (now >= own_until && now >= b.last_activity_ns.load(std::memory_order_relaxed) + linger_ns) {
      b.lingering.fetch_sub(1, std::memory_order_seq_cst);
      // A job listed just before the count fell was counted on: take it.
      if (b.version.load(std::memory_order_seq_cst) == seen) return;
      b.lingering.fetch_add(1, std::memory_order_seq_cst);
      continue;
    }
  }
}

// One parallel step. Ranges are taken in order from an atomic counter by
// the caller and by helper tasks on the pool, so a helper that starts late
// (or never, before the step ends) delays nothing: it finds every range
// taken and leaves. The caller returns once every taken range has finished;
// the state is shared with the helper tasks, which may outlive the call but
// then touch only this state, never `body` or `ctx`.
//
// Every step alive is listed. A helper task still queued when the process
// exits holds the only pointer to its step, in queue memory that oneTBB's
// allocator maps itself and leak checkers do not scan; listing live steps
// from a global keeps them reachable, so such a step is not reported as
// leaked.
struct Listed;

struct LiveSteps {
  std::mutex mutex;
  Listed* head = nullptr;
};

LiveSteps& live_steps() {
  static LiveSteps* steps = [] {
    auto* l = new LiveSteps;
    hold_across_fork(l->mutex);
    return l;
  }();
  return *steps;
}

struct Listed {
  Listed() {
    LiveSteps& live = live_steps();
    std::lock_guard<std::mutex> lock(live.mutex);
    next_live = live.head;
    if (next_live != nullptr) next_live->prev_live = this;
    live.head = this;
  }
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;
  ~Listed() {
    LiveSteps& live = live_steps();
    std::lock_guard<std::mutex> lock(live.mutex);
    if (prev_live != nullptr) {
      prev_live->next_live = next_live;
    } else {
      live.head = next_live;
    }
    if (next_live != nullptr) next_live->prev_live = prev_live;
  }

  Listed* prev_live = nullptr;
  Listed* next_live = nullptr;
};

struct Step : Listed, Job {
  Step(std::size_t items, std::size_t range_items,
       void (*fn)(void* ctx, std::size_t begin, std::size_t end), void* fn_ctx)
      : n(items),
        chunk(range_items),
        chunks((items + range_items - 1) / range_items),
        body(fn),
        ctx(fn_ctx) {}
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
  ~Step() override { pthread_cond_destroy(&done); }

  void help() noexcept override { work(nullptr); }
  bool has_work() const noexcept override { return next.load(std::memory_order_relaxed) < chunks; }

  // Runs ranges until none is left. `owner` is the caller's interrupt scope
  // (null on helpers): only the caller polls, between its ranges.
  void work(InterruptScope* owner) {
    while (work_one(owner)) {
    }
  }

  // Takes and runs one range; false when none was left or the poll
  // stopped the step.
  bool work_one(InterruptScope* owner) {
    try {
      if (owner != nullptr) owner->poll();
    } catch (...) {
      fail();
      return false;
    }
    const std::size_t c = next.fetch_add(1, std::memory_order_relaxed);
    if (c >= chunks) return false;
    try {
      // Polls inside a range do nothing: a thread may run ranges of
      // another caller's step, whose caller may hold the interpreter lock
      // that a signal check would wait for.
      SuspendInterrupts suspended;
      body(ctx, c * chunk, std::min(n, (c + 1) * chunk));
      if (done_flags != nullptr) done_flags[c].store(1, std::memory_order_release);
    } catch (...) {
      fail();
    }
    finish(1);
    return true;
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
  // Per range, set once its body has returned (a RangeStream's; else null).
  std::atomic<std::uint8_t>* done_flags = nullptr;
  std::exception_ptr error;  // written before `finished` is released
  std::mutex mutex;
  // pthread's condition variable, not std::condition_variable: libstdc++ 12
  // versions that one's wait() past what the wheel's manylinux tag allows.
  pthread_cond_t done = PTHREAD_COND_INITIALIZER;
};

}  // namespace

// The state of one speculative_map, shared by the caller, the helper tasks
// and the MapValues it returns. Each range's values are written to `values`
// by the one thread that took it, which then sets the range's `done` flag
// (release); the caller reads a range's slots only after seeing its flag.
//
// `data` is let go of as soon as no thread can read it any more, not with
// the step: a helper task may start long after the call (or hold the step
// in the pool's queue until then) and must not keep the caller's inputs
// alive. `users` counts the caller and the helpers inside help(); whoever
// takes it to zero lets go. A helper that enters after that finds every
// range taken (the caller leaves only then) and reads nothing.
struct MapValues::Step : Listed, Job {
  Step(RangePlan range_plan, SpeculativeFn compute, std::shared_ptr<const void> owned)
      : plan(std::move(range_plan)),
        n(plan.ends.empty() ? 0 : plan.ends.back()),
        ranges(plan.ends.size()),
        fn(compute),
        data_ptr(owned.get()),
        values(new std::uint64_t[n]),
        done(std::make_unique<std::atomic<std::uint8_t>[]>(ranges)),
        data(std::move(owned)) {}

  std::size_t begin_of(std::size_t r) const { return r == 0 ? 0 : plan.ends[r - 1]; }
  std::size_t end_of(std::size_t r) const { return plan.ends[r]; }

  // Runs range r into out (the range's own slots or the caller's copy).
  void run(std::size_t r, std::uint64_t* out) const {
    // Polls inside a range do nothing: see Step::work.
    SuspendInterrupts suspended;
    fn(data_ptr, begin_of(r), end_of(r), out);
  }

  // A helper task: ranges until none is left. A range that throws here is
  // left unfinished for the caller to compute again.
  void help() noexcept override {
    users.fetch_add(1, std::memory_order_acq_rel);
    for (;;) {
      const std::size_t r = next.fetch_add(1, std::memory_order_relaxed);
      if (r >= ranges) break;
      try {
        run(r, values.get() + begin_of(r));
        done[r].store(1, std::memory_order_release);
      } catch (...) {
      }
    }
    leave();
  }

  bool has_work() const noexcept override { return next.load(std::memory_order_relaxed) < ranges; }

  void leave() noexcept {
    if (users.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
        !data_released.exchange(true, std::memory_order_acq_rel)) {
      data.reset();
    }
  }

  const RangePlan plan;
  const std::size_t n;
  const std::size_t ranges;
  const SpeculativeFn fn;
  const void* const data_ptr;
  const std::unique_ptr<std::uint64_t[]> values;
  const std::unique_ptr<std::atomic<std::uint8_t>[]> done;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> users{1};  // the caller, until it leaves
  std::atomic<bool> data_released{false};
  std::shared_ptr<const void> data;
};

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
    // Lingering pool threads join from the board; tasks are enqueued only
    // for the helpers they do not make up.
    const std::size_t awake = post(step);
    for (std::size_t h = std::min(awake, helpers); h < helpers; ++h) {
      arena().enqueue([step] {
        const bool late = !step->has_work();
        step->work(nullptr);
        linger(late);
      });
    }
  } catch (...) {
    // Helpers are optional (out of memory for one more task): the caller
    // still finishes the step, and must not leave while enqueued ones run.
  }
  // The caller works on the step from the start, so the step never waits
  // for a worker to wake up or be scheduled: ranges no worker has taken
  // are the caller's.
  step->work(current_interrupt_scope());
  step->wait_finished();
  withdraw(step.get());
  if (step->error) std::rethrow_exception(step->error);
}

struct RangeStream::State : Step {
  State(std::size_t items, std::size_t range_items,
        void (*fn)(void* ctx, std::size_t begin, std::size_t end), void* fn_ctx)
      : Step(items, range_items, fn, fn_ctx),
        done(std::make_unique<std::atomic<std::uint8_t>[]>(chunks)) {
    done_flags = done.get();
  }

  // After a failure: waits for the running ranges, then throws the error.
  [[noreturn]] void rethrow() {
    wait_finished();
    withdraw(this);
    std::rethrow_exception(error);
  }

  const std::unique_ptr<std::atomic<std::uint8_t>[]> done;
};

RangeStream::RangeStream(std::size_t n, std::size_t range_items, bool parallel,
                         void (*body)(void* ctx, std::size_t begin, std::size_t end), void* ctx)
    : n_(n),
      range_(std::max<std::size_t>(range_items, 1)),
      ranges_((n + range_ - 1) / range_),
      parallel_(false),
      body_(body),
      ctx_(ctx) {
  if (!parallel || ranges_ < 2 || serial_only() || arena().max_concurrency() <= 1) return;
  state_ = std::make_shared<State>(n, range_, body, ctx);
  parallel_ = true;
  const auto threads = static_cast<std::size_t>(arena().max_concurrency());
  const std::size_t helpers = std::min(threads - 1, ranges_ - 1);
  try {
    const std::size_t awake = post(state_);
    for (std::size_t h = std::min(awake, helpers); h < helpers; ++h) {
      std::shared_ptr<State> step = state_;
      arena().enqueue([step] {
        const bool late = !step->has_work();
        step->work(nullptr);
        linger(late);
      });
    }
  } catch (...) {
    // Helpers are optional: the caller computes whatever they do not.
  }
}

RangeStream::~RangeStream() {
  if (!state_) return;
  State& s = *state_;
  // Ranges nobody has taken (the caller stopped early) never run.
  const std::size_t taken = s.next.exchange(s.chunks, std::memory_order_relaxed);
  if (taken < s.chunks) s.finish(s.chunks - taken);
  s.wait_finished();
  withdraw(&s);
}

void RangeStream::compute_until(std::size_t keep) {
  if (!parallel_) {
    while (serial_taken_ < ranges_ && n_ - serial_taken_ * range_ > keep) {
      poll_interrupt();
      body_(ctx_, serial_taken_ * range_, std::min(n_, (serial_taken_ + 1) * range_));
      ++serial_taken_;
    }
    return;
  }
  State& s = *state_;
  InterruptScope* const owner = current_interrupt_scope();
  for (;;) {
    const std::size_t taken = std::min(s.next.load(std::memory_order_relaxed), ranges_);
    if (n_ - std::min(n_, taken * range_) <= keep) break;
    if (!s.work_one(owner)) break;
    if (s.failed.load(std::memory_order_acquire)) break;
  }
  if (s.failed.load(std::memory_order_acquire)) s.rethrow();
}

bool RangeStream::next(std::size_t& begin, std::size_t& end) {
  if (next_ >= ranges_) return false;
  const std::size_t b = next_ * range_;
  const std::size_t e = std::min(n_, b + range_);
  if (!parallel_) {
    if (serial_taken_ == next_) {
      poll_interrupt();
      body_(ctx_, b, e);
      ++serial_taken_;
    }
  } else {
    State& s = *state_;
    InterruptScope* const owner = current_interrupt_scope();
    for (unsigned waits = 0;;) {
      if (s.failed.load(std::memory_order_acquire)) s.rethrow();
      if (s.done[next_].load(std::memory_order_acquire) != 0) break;
      // A range nobody has taken is this thread's meanwhile; otherwise the
      // range is running on another thread, which is waited for (yielding
      // the processor after a while: that thread may be waiting for it).
      // The counter is only read while waiting, so the running thread's
      // line is not taken from it on every turn.
      if (s.next.load(std::memory_order_relaxed) < s.chunks && s.work_one(owner)) continue;
      ++waits;
      if (waits % 256 == 0 && owner != nullptr) {
        try {
          owner->poll();
        } catch (...) {
          s.fail();
          s.rethrow();
        }
      }
      if (waits < 256) {
        cpu_relax();
      } else {
        sched_yield();
      }
    }
  }
  begin = b;
  end = e;
  ++next_;
  return true;
}

RangePlan even_ranges(std::size_t n, std::size_t range_items) {
  if (range_items == 0) range_items = 1;
  RangePlan plan;
  for (std::size_t begin = 0; begin < n; begin += range_items) {
    const std::size_t end = n - begin < range_items ? n : begin + range_items;
    plan.ends.push_back(end);
    plan.weights.push_back(end - begin);
  }
  return plan;
}

MapValues speculative_map(RangePlan plan, SpeculativeFn fn, std::shared_ptr<const void> data) {
  using Clock = std::chrono::steady_clock;
  PELRIN_CHECK(plan.weights.size() == plan.ends.size());
  const std::size_t n = plan.ends.empty() ? 0 : plan.ends.back();
  if (serial_only() || plan.ends.size() < 2 || arena().max_concurrency() <= 1) {
    // On this thread alone: no step to share, so small batches pay for none.
    std::vector<std::uint64_t> all(n);
    InterruptScope* const owner = current_interrupt_scope();
    std::size_t begin = 0;
    for (const std::size_t end : plan.ends) {
      if (owner != nullptr) owner->poll();
      SuspendInterrupts suspended;
      fn(data.get(), begin, end, all.data() + begin);
      begin = end;
    }
    return MapValues(std::move(all));
  }
  auto step = std::make_shared<MapValues::Step>(std::move(plan), fn, std::move(data));
  const RangePlan* const ranges_of = &step->plan;
  std::uint64_t* const values = step->values.get();
  InterruptScope* const owner = current_interrupt_scope();
  const std::size_t ranges = step->ranges;
  // The caller leaves the step, and takes it off the board, however this
  // ends.
  struct Leave {
    MapValues::Step& step;
    ~Leave() {
      withdraw(&step);
      step.leave();
    }
  } leave{*step};
  const auto threads = static_cast<std::size_t>(arena().max_concurrency());
  const std::size_t helpers = std::min(threads - 1, ranges - 1);
  try {
    const std::size_t awake = post(step);
    for (std::size_t h = std::min(awake, helpers); h < helpers; ++h) {
      arena().enqueue([step] {
        const bool late = !step->has_work();
        step->help();
        linger(late);
      });
    }
  } catch (...) {
    // Helpers are optional: the caller computes whatever they do not.
  }
  // On an interrupt or an exception of fn the step stops: no range starts
  // any more, and the caller leaves at once (the step owns what late
  // threads touch).
  auto stop = [&] { step->next.store(ranges, std::memory_order_relaxed); };
  const Clock::time_point started = Clock::now();
  std::size_t own_weight = 0;
  bool own_any = false;
  try {
    for (;;) {
      if (owner != nullptr) owner->poll();
      const std::size_t r = step->next.fetch_add(1, std::memory_order_relaxed);
      if (r >= ranges) break;
      step->run(r, values + step->begin_of(r));
      step->done[r].store(1, std::memory_order_relaxed);
      own_weight += ranges_of->weights[r];
      own_any = true;
    }
  } catch (...) {
    stop();
    throw;
  }
  // A thread still inside a range after twice what the caller's ranges took
  // for that weight (counted from when the caller ran out, later than the
  // range started) is taken as descheduled, and its range is computed again
  // here. With no range of its own to go by the caller allows 50 us.
  const Clock::time_point ran_out = Clock::now();
  const double per_weight = own_any ? static_cast<double>((ran_out - started).count()) /
                                          static_cast<double>(std::max<std::size_t>(own_weight, 1))
                                    : 0.0;
  auto allowed = [&](std::size_t r) {
    if (!own_any) return Clock::duration(std::chrono::microseconds(50));
    const double ticks = 2.0 * per_weight * static_cast<double>(ranges_of->weights[r]);
    return Clock::duration(static_cast<Clock::rep>(ticks)) + std::chrono::microseconds(5);
  };
  std::vector<std::pair<std::size_t, std::size_t>> redone;
  std::vector<std::uint64_t> redo_values;
  for (std::size_t r = 0; r < ranges; ++r) {
    if (step->done[r].load(std::memory_order_acquire) != 0) continue;
    const Clock::time_point deadline = ran_out + allowed(r);
    while (Clock::now() < deadline) {
      for (int spin = 0; spin < 16; ++spin) cpu_relax();
      if (step->done[r].load(std::memory_order_acquire) != 0) break;
    }
    if (step->done[r].load(std::memory_order_acquire) != 0) continue;
    const std::size_t offset = redo_values.size();
    redo_values.resize(offset + (step->end_of(r) - step->begin_of(r)));
    redone.emplace_back(r, offset);
    try {
      step->run(r, redo_values.data() + offset);
    } catch (...) {
      stop();
      throw;
    }
  }
  return MapValues(step, ranges_of, values, std::move(redone), std::move(redo_values));
}

}  // namespace pelrin::platform
