// The process-wide worker pool: ordered parallel maps over indices.
//
// One pool per process, created on first use, with one worker per processor
// available to the process, or PELRIN_NUM_THREADS workers when that variable
// holds a positive integer (up to 64 per processor; more is clamped). The
// calling thread works on each step too, and waits for the whole step,
// except in speculative_map, which computes a late thread's range again
// rather than wait for it. Items must not touch Python objects. A child made
// by fork() after the pool existed runs every step on its calling thread:
// the pool's threads are not in the child.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/interrupt.h"
#include "core/base/result.h"

namespace pelrin::platform {

// Number of threads that take part in a parallel step (caller included).
std::size_t worker_count();

// Calls body(ctx, begin, end) on disjoint ranges covering [0, n), in
// parallel; ranges hold at least `grain` items except the last. Any
// exception thrown by body (a Panic included) is rethrown in the caller
// after the step has stopped. Between ranges the calling thread polls for
// an interrupt (core/base/interrupt.h), which stops the step the same way.
void parallel_ranges(std::size_t n, std::size_t grain,
                     void (*body)(void* ctx, std::size_t begin, std::size_t end), void* ctx);

// Calls fn(i) for every i in [0, n) on the pool.
template <class F>
void parallel_for(std::size_t n, F&& fn, std::size_t grain = 1) {
  using Fn = std::remove_reference_t<F>;
  parallel_ranges(
      n, grain,
      [](void* ctx, std::size_t begin, std::size_t end) {
        Fn& f = *static_cast<Fn*>(ctx);
        for (std::size_t i = begin; i < end; ++i) f(i);
      },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

// Calls body(begin, end) over [0, n) in consecutive chunks of `chunk` items
// (the last may be shorter): on the pool when `parallel` and there is more
// than one chunk, else in order on this thread.
template <class F>
void for_chunks(std::size_t n, std::size_t chunk, bool parallel, F&& body) {
  if (chunk == 0) chunk = 1;
  const std::size_t chunks = (n + chunk - 1) / chunk;
  auto run = [&](std::size_t c) { body(c * chunk, n - c * chunk < chunk ? n : (c + 1) * chunk); };
  if (parallel && chunks > 1) {
    parallel_for(chunks, run);
  } else {
    for (std::size_t c = 0; c < chunks; ++c) {
      poll_interrupt();
      run(c);
    }
  }
}

// A parallel step whose finished ranges the calling thread takes in order
// while the pool is still computing the rest, so that it can turn results
// into something only it may build (Python objects) alongside the kernel.
// body(ctx, begin, end) must write only the results of [begin, end).
// Ranges are taken in order from one counter by pool threads, which start
// at construction, and by the caller inside compute_until and next.
// Failures and interrupts are as in parallel_ranges: the first exception
// stops ranges not yet taken and is rethrown by compute_until or next once
// the running ones have ended. The destructor stops ranges not yet taken
// and waits for running ones, so body and ctx are never used after it.
// Without `parallel`, in a forked child or on one thread, every range runs
// on the caller, in order, when compute_until or next reaches it.
class RangeStream {
 public:
  RangeStream(std::size_t n, std::size_t range_items, bool parallel,
              void (*body)(void* ctx, std::size_t begin, std::size_t end), void* ctx);
  RangeStream(const RangeStream&) = delete;
  RangeStream& operator=(const RangeStream&) = delete;
  ~RangeStream();

  // Runs ranges on this thread until at most `keep` items are left that no
  // thread has taken. Polls for an interrupt between ranges.
  void compute_until(std::size_t keep);

  // The next range in order, once it has finished (its results are then
  // visible to this thread): computes ranges nobody has taken while it
  // waits, and otherwise waits for the thread running it. False when every
  // range has been returned.
  bool next(std::size_t& begin, std::size_t& end);

  // Whether pool threads take part.
  bool parallel() const noexcept { return parallel_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::size_t n_;
  std::size_t range_;
  std::size_t ranges_;
  std::size_t next_ = 0;  // the next range next() returns
  bool parallel_;
  void (*body_)(void*, std::size_t, std::size_t);
  void* ctx_;
  std::size_t serial_taken_ = 0;  // ranges run so far, without the pool
};

// How a speculative_map cuts its items: range k covers items
// [ends[k - 1], ends[k]) (from 0 for k = 0) and is expected to cost
// weights[k], in any unit of work (bytes of text, items). Ends increase.
struct RangePlan {
  std::vector<std::size_t> ends;
  std::vector<std::size_t> weights;
};

// Ranges of `range_items` items (the last may be shorter), each weighing
// its item count.
RangePlan even_ranges(std::size_t n, std::size_t range_items);

// Ranges of consecutive items whose weights (weight_of(i)) add up to about
// `range_weight`, an item heavier than that alone; one range of everything
// when the items weigh less than `parallel_from` in all.
template <class WeightOf>
RangePlan weighted_ranges(std::size_t n, WeightOf&& weight_of, std::size_t parallel_from,
                          std::size_t range_weight) {
  RangePlan plan;
  std::size_t total = 0;
  std::size_t weight = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t w = weight_of(i);
    total += w;
    weight += w;
    if (weight >= range_weight) {
      plan.ends.push_back(i + 1);
      plan.weights.push_back(weight);
      weight = 0;
    }
  }
  if (plan.ends.empty() || plan.ends.back() != n) {
    if (n > 0) {
      plan.ends.push_back(n);
      plan.weights.push_back(weight);
    }
  }
  if (total < parallel_from && plan.ends.size() > 1) {
    plan.ends.assign(1, n);
    plan.weights.assign(1, total);
  }
  return plan;
}

// weighted_ranges over texts: each weighs its bytes and a little more, so
// that empty texts count too.
inline RangePlan text_ranges(const std::vector<std::string_view>& texts, std::size_t parallel_from,
                             std::size_t range_bytes) {
  constexpr std::size_t kItemBytes = 16;
  return weighted_ranges(
      texts.size(), [&](std::size_t i) { return texts[i].size() + kItemBytes; }, parallel_from,
      range_bytes);
}

// The values of a speculative_map, in item order. Holds the step: a range
// the caller computed again lives in the caller's own copy, never in the
// slots a late thread may still write.
class MapValues {
 public:
  struct Step;
  MapValues(std::shared_ptr<const Step> step, const RangePlan* plan, const std::uint64_t* values,
            std::vector<std::pair<std::size_t, std::size_t>> redone,
            std::vector<std::uint64_t> redo_values)
      : step_(std::move(step)),
        plan_(plan),
        values_(values),
        redone_(std::move(redone)),
        redo_values_(std::move(redo_values)) {}

  // The values of a map run wholly on the calling thread, in one piece.
  explicit MapValues(std::vector<std::uint64_t> values)
      : plan_(nullptr), values_(nullptr), redo_values_(std::move(values)) {}

  std::size_t size() const noexcept {
    if (plan_ == nullptr) return redo_values_.size();
    return plan_->ends.empty() ? 0 : plan_->ends.back();
  }

  // Calls f(begin, end, values) over consecutive ranges covering [0, size()),
  // values[k] being the value of item begin + k.
  template <class F>
  void for_each_range(F&& f) const {
    if (plan_ == nullptr) {
      if (!redo_values_.empty()) f(std::size_t{0}, redo_values_.size(), redo_values_.data());
      return;
    }
    std::size_t next_redo = 0;
    std::size_t begin = 0;
    for (std::size_t r = 0; r < plan_->ends.size(); ++r) {
      const std::size_t end = plan_->ends[r];
      if (next_redo < redone_.size() && redone_[next_redo].first == r) {
        f(begin, end, redo_values_.data() + redone_[next_redo++].second);
      } else {
        f(begin, end, values_ + begin);
      }
      begin = end;
    }
  }

  std::vector<std::uint64_t> to_vector() const {
    std::vector<std::uint64_t> out(size());
    for_each_range([&](std::size_t begin, std::size_t end, const std::uint64_t* v) {
      std::copy(v, v + (end - begin), out.begin() + static_cast<std::ptrdiff_t>(begin));
    });
    return out;
  }

 private:
  std::shared_ptr<const Step> step_;
  const RangePlan* plan_;  // the step's
  const std::uint64_t* values_;
  std::vector<std::pair<std::size_t, std::size_t>> redone_;  // (range, offset in redo_values_)
  std::vector<std::uint64_t> redo_values_;                   // or every value, without a plan
};

// fn(data, begin, end, out) writes the values of items [begin, end) to
// out[0, end - begin).
using SpeculativeFn = void (*)(const void* data, std::size_t begin, std::size_t end,
                               std::uint64_t* out);

// An ordered map of items to 64-bit values that never waits long for a late
// pool thread. The plan's ranges are taken in order by the caller and the
// pool's threads. Once the caller has run out of ranges, a range another
// thread took and has not finished within about twice what the caller's
// own ranges took for its weight is computed again by the caller, which
// then returns without waiting for that thread. Hence:
// - fn must be deterministic (either copy of a range gives the same values);
// - fn must read only what `data` owns: a descheduled thread may still run
//   fn after the call has returned;
// - `data` is let go of by the last thread inside the step, which may be a
//   pool thread after the call has returned.
// A range that throws on a pool thread is computed again by the caller, so
// an exception of fn reaches the caller when it recurs there. The caller
// polls for an interrupt between its ranges; on one (or on fn throwing in
// the caller) the step stops and the exception propagates at once.
MapValues speculative_map(RangePlan plan, SpeculativeFn fn, std::shared_ptr<const void> data);

namespace detail {
template <class R>
struct MapValue {
  using type = R;
};
template <class T>
struct MapValue<Result<T>> {
  using type = T;
};
}  // namespace detail

// Ordered parallel map: element i of the result is fn(i). fn returns a T or
// a Result<T>; when any item fails, the step's result is one of the failing
// items' errors (which one is not fixed) and remaining items are skipped.
template <class F>
auto parallel_map(std::size_t n, F&& fn, std::size_t grain = 1)
    -> Result<std::vector<typename detail::MapValue<std::invoke_result_t<F&, std::size_t>>::type>> {
  using R = std::invoke_result_t<F&, std::size_t>;
  using T = typename detail::MapValue<R>::type;
  std::vector<T> out(n);
  if constexpr (kIsResult<R>) {
    std::atomic<bool> failed{false};
    std::optional<Error> error;
    parallel_for(
        n,
        [&](std::size_t i) {
          if (failed.load(std::memory_order_relaxed)) return;
          R r = fn(i);
          if (r.ok()) {
            out[i] = std::move(r).value();
          } else if (!failed.exchange(true)) {
            error = std::move(r).error();
          }
        },
        grain);
    if (error) return std::move(*error);
  } else {
    parallel_for(n, [&](std::size_t i) { out[i] = fn(i); }, grain);
  }
  return out;
}

}  // namespace pelrin::platform
