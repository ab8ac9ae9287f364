// The worker pool: order of results, error and panic transport.
#include "core/platform/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/base/panic.h"

namespace pelrin::platform {
namespace {

// Sizes 0 and 1 are covered, and 100003 is a size no grain divides evenly. Grains range from 1 to
// one larger than most sizes. Value i must be the result of call i, whatever the chunking.
TEST(WorkerPool, MapKeepsInputOrder) {
  for (std::size_t n : {0u, 1u, 2u, 7u, 1000u, 100003u}) {
    for (std::size_t grain : {1u, 3u, 4096u}) {
      auto r = parallel_map(n, [](std::size_t i) { return i * 3 + 1; }, grain);
      ASSERT_TRUE(r.ok());
      ASSERT_EQ(r->size(), n);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ((*r)[i], i * 3 + 1);
    }
  }
}

TEST(WorkerPool, EveryIndexRunsOnce) {
  constexpr std::size_t n = 50000;
  // One atomic counter per index lets a duplicate run on another thread show up as a count of 2
  // instead of a data race.
  std::vector<std::atomic<int>> hits(n);
  parallel_for(n, [&](std::size_t i) { hits[i].fetch_add(1); });
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
}

TEST(WorkerPool, ErrorOfAnyItemIsTheResult) {
  // Items 500, 1497, 2494, … fail, and any of them may be the one reported. So only the kind and
  // the "bad " prefix are checked, not the index.
  auto r = parallel_map(10000, [](std::size_t i) -> Result<int> {
    if (i % 997 == 500) return Error::value("bad " + std::to_string(i));
    return static_cast<int>(i);
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::kValue);
  EXPECT_EQ(r.error().message.rfind("bad ", 0), 0u);
}

TEST(WorkerPool, PanicReachesTheCaller) {
  // A failed PELRIN_CHECK on a worker thread must come back as a Panic thrown on the caller's
  // thread.
  EXPECT_THROW(parallel_for(100000, [](std::size_t i) { PELRIN_CHECK(i != 4242); }), Panic);
  try {
    parallel_for(100000, [](std::size_t i) {
      // The failure is on the very last index, so the panic must be carried even from the final
      // chunk.
      if (i == 99999) panic("last item");
    });
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "last item");
  }
  // Still usable afterwards.
  auto r = parallel_map(100, [](std::size_t i) { return i; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::accumulate(r->begin(), r->end(), std::size_t{0}), 4950u);
}

// Both with and without parallelism, every chunk must be non-empty, at most 64 long, and cover
// each index once. The call count is the rounded-up quotient, e.g. 1001 items give 15 full chunks
// plus one of 41, which is 16 calls.
TEST(WorkerPool, ChunksCoverTheRangeOnce) {
  for (bool parallel : {false, true}) {
    for (std::size_t n : {0u, 1u, 7u, 64u, 1001u}) {
      std::vector<std::atomic<int>> hits(n);
      std::atomic<std::size_t> calls{0};
      for_chunks(n, 64, parallel, [&](std::size_t begin, std::size_t end) {
        ASSERT_LT(begin, end);
        ASSERT_LE(end - begin, 64u);
        calls.fetch_add(1);
        for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
      });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1);
      EXPECT_EQ(calls.load(), (n + 63) / 64);
    }
  }
}

// Each item sleeps 2 ms with grain 1, so the step lasts long enough for pool threads to take
// items. Two distinct thread ids show that work left the caller.
TEST(WorkerPool, UsesMoreThanTheCallerWhenProcessorsAllowIt) {
  if (worker_count() < 2) GTEST_SKIP() << "one processor";
  std::mutex mu;
  std::set<std::thread::id> ids;
  parallel_for(
      64,
      [&](std::size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard<std::mutex> lock(mu);
        ids.insert(std::this_thread::get_id());
      },
      1);
  EXPECT_GE(ids.size(), 2u);
}

TEST(WorkerPool, StepEndsWhileEveryWorkerIsBusyElsewhere) {
  // Another caller's step holds every pool thread until released (or until
  // it gives up); a step started meanwhile must not wait for a worker.
  std::atomic<bool> release{false};
  std::atomic<bool> gave_up{false};
  const std::size_t threads = worker_count();
  // This step has four items per pool thread, each spinning until release or a 5-second deadline,
  // so it can occupy every worker.
  std::thread other([&] {
    parallel_for(
        threads * 4,
        [&](std::size_t) {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (!release.load()) {
            if (std::chrono::steady_clock::now() > deadline) {
              gave_up.store(true);
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        },
        1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it take the workers
  std::vector<int> out(100000);
  // Suppose this step could only finish through a pool worker. It would then return only after the
  // other step's items hit their deadline and set gave_up. Reading gave_up before release is
  // stored therefore tells whether this step waited.
  parallel_for(out.size(), [&](std::size_t i) { out[i] = static_cast<int>(i); }, 64);
  const bool waited_for_other = gave_up.load();
  release.store(true);
  other.join();
  EXPECT_FALSE(waited_for_other);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<int>(i));
}

// Item 0 decrements running before it panics, so running counts only items still sleeping. A
// non-zero value in the catch means parallel_for rethrew while ranges were still running. Fewer
// than 4096 starts shows that ranges not yet taken were dropped.
TEST(WorkerPool, ExceptionStopsRangesNotYetTaken) {
  // After a failure no new range starts; every range that did start ends
  // before the caller sees the exception.
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> running{0};
  std::atomic<bool> running_at_throw_seen{false};
  try {
    parallel_for(
        4096,
        [&](std::size_t i) {
          started.fetch_add(1);
          running.fetch_add(1);
          if (i == 0) {
            running.fetch_sub(1);
            panic("first");
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          running.fetch_sub(1);
        },
        1);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "first");
    running_at_throw_seen.store(running.load() != 0);
  }
  EXPECT_FALSE(running_at_throw_seen.load());
  EXPECT_LT(started.load(), 4096u);
}

// A stream's ranges come back in order, each once and after its body ran,
// however much the caller computes first; off the pool too.
TEST(RangeStream, RangesComeInOrderAfterTheirBodies) {
  for (const bool parallel : {false, true}) {
    for (const std::size_t n : {0u, 1u, 63u, 64u, 1000u, 100003u}) {
      // keep is 0, a third of n, or all of n: the caller computes up to that point before draining
      // the stream.
      for (const std::size_t keep : {std::size_t{0}, n / 3, n}) {
        std::vector<std::uint64_t> out(n, 0);
        // A captureless lambda converts to the plain function pointer the stream takes; the output
        // vector travels through the void* context.
        auto body = [](void* ctx, std::size_t begin, std::size_t end) {
          auto& o = *static_cast<std::vector<std::uint64_t>*>(ctx);
          for (std::size_t i = begin; i < end; ++i) o[i] = i * 5 + 1;
        };
        RangeStream stream(n, 64, parallel, body, &out);
        stream.compute_until(keep);
        std::size_t begin = 0;
        std::size_t end = 0;
        std::size_t expected = 0;
        // The ranges must be contiguous: each begin equals the previous end, and the body has
        // already filled every value in the range.
        while (stream.next(begin, end)) {
          ASSERT_EQ(begin, expected);
          ASSERT_GT(end, begin);
          ASSERT_LE(end - begin, 64u);
          for (std::size_t i = begin; i < end; ++i) ASSERT_EQ(out[i], i * 5 + 1) << i;
          expected = end;
        }
        EXPECT_EQ(expected, n);
        // An exhausted stream keeps reporting no more ranges.
        EXPECT_FALSE(stream.next(begin, end));
      }
    }
  }
}

// A failing range reaches the caller through next() once the running ones
// have ended; a stream left early runs no range after its end.
TEST(RangeStream, FailuresReachTheCallerAndAnEarlyEndStopsTheRest) {
  std::atomic<std::size_t> running{0};
  // With ranges of 16 only the range [7776, 7792) panics. The counter is decremented first, so
  // running counts only ranges still in their sleep.
  auto failing = [](void* ctx, std::size_t begin, std::size_t end) {
    auto& r = *static_cast<std::atomic<std::size_t>*>(ctx);
    r.fetch_add(1);
    for (std::size_t i = begin; i < end; ++i) {
      if (i == 7777) {
        r.fetch_sub(1);
        panic("item 7777");
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    r.fetch_sub(1);
  };
  try {
    RangeStream stream(20000, 16, true, failing, &running);
    std::size_t begin = 0;
    std::size_t end = 0;
    while (stream.next(begin, end)) {
    }
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "item 7777");
    // Zero at the catch shows that next() rethrew only after every range already in progress had
    // ended.
    EXPECT_EQ(running.load(), 0u);
  }

  std::atomic<std::size_t> ran{0};
  {
    // There are 100000 items in ranges of 10, which is 10000 ranges. The scope takes one range and
    // then destroys the stream.
    RangeStream stream(
        100000, 10, true,
        [](void* ctx, std::size_t, std::size_t) {
          static_cast<std::atomic<std::size_t>*>(ctx)->fetch_add(1);
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        },
        &ran);
    std::size_t begin = 0;
    std::size_t end = 0;
    ASSERT_TRUE(stream.next(begin, end));
  }
  // Fewer than 10000 runs at destruction shows the rest were not all computed. An unchanged count
  // after 20 ms shows no range started after the stream ended.
  const std::size_t at_end = ran.load();
  EXPECT_LT(at_end, 10000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ran.load(), at_end);
}

// Many callers at once, more than the pool lists at a time, with steps of
// every kind back to back (pool threads join listed steps as they linger):
// every result stays right.
TEST(WorkerPool, ConcurrentCallersOfEveryKindGetTheirOwnResults) {
  std::vector<std::thread> callers;
  // Mismatches are counted in one atomic so that the main thread makes the single assertion after
  // the join.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 12; ++t) {
    callers.emplace_back([t, &wrong] {
      for (int round = 0; round < 60; ++round) {
        // n stays between 200 and 3199 and varies by thread and round.
        const std::size_t n = 200 + static_cast<std::size_t>((t * 131 + round * 17) % 3000);
        // The salt is distinct for every thread and round, e.g. t = 2 and round = 5 give 2000011.
        // A result handed to the wrong caller therefore fails the comparison.
        const std::uint64_t salt = static_cast<std::uint64_t>(t) * 1000003u + round;
        switch (round % 3) {
          case 0: {
            auto r = parallel_map(n, [salt](std::size_t i) { return i ^ salt; });
            for (std::size_t i = 0; i < n; ++i) {
              if ((*r)[i] != (i ^ salt)) wrong.fetch_add(1);
            }
            break;
          }
          case 1: {
            const auto values = speculative_map(
                even_ranges(n, 37),
                [](const void* data, std::size_t begin, std::size_t end, std::uint64_t* out) {
                  const auto s = *static_cast<const std::uint64_t*>(data);
                  for (std::size_t i = begin; i < end; ++i) *out++ = i * s;
                },
                std::make_shared<std::uint64_t>(salt));
            const auto v = values.to_vector();
            for (std::size_t i = 0; i < n; ++i) {
              if (v[i] != i * salt) wrong.fetch_add(1);
            }
            break;
          }
          default: {
            std::vector<std::uint64_t> out(n, 0);
            // The stream body receives a single pointer, so the output and the salt are bundled in
            // one struct.
            struct Ctx {
              std::vector<std::uint64_t>* out;
              std::uint64_t salt;
            } ctx{&out, salt};
            RangeStream stream(
                n, 16, true,
                [](void* c, std::size_t begin, std::size_t end) {
                  auto& x = *static_cast<Ctx*>(c);
                  for (std::size_t i = begin; i < end; ++i) (*x.out)[i] = i + x.salt;
                },
                &ctx);
            stream.compute_until(n / 2);
            std::size_t begin = 0;
            std::size_t end = 0;
            while (stream.next(begin, end)) {
              for (std::size_t i = begin; i < end; ++i) {
                if (out[i] != i + salt) wrong.fetch_add(1);
              }
            }
          }
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Values of item i in the speculative-map tests.
std::uint64_t spec_value(std::size_t i) { return i * 7 + 3; }

TEST(SpeculativeMap, ValuesInOrderForEveryPlan) {
  auto check = [](RangePlan plan, std::size_t n) {
    // A plan's last end must equal n, and only an empty plan may describe zero items.
    ASSERT_EQ(plan.ends.empty() ? 0 : plan.ends.back(), n);
    const auto values = speculative_map(
        std::move(plan),
        [](const void*, std::size_t begin, std::size_t end, std::uint64_t* out) {
          for (std::size_t i = begin; i < end; ++i) *out++ = spec_value(i);
        },
        nullptr);
    ASSERT_EQ(values.size(), n);
    const auto v = values.to_vector();
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(v[i], spec_value(i)) << i;
  };
  for (std::size_t n : {0u, 1u, 2u, 7u, 1000u, 100003u}) {
    // 200000 is larger than every n, so that plan is a single range.
    for (std::size_t range_items : {1u, 3u, 64u, 4096u, 200000u}) {
      check(even_ranges(n, range_items), n);
    }
    // Uneven weights, one item far heavier than a range; and all of it
    // below the parallel size (one range).
    auto weight = [](std::size_t i) -> std::size_t { return i == 5 ? 1000000 : i % 37; };
    check(weighted_ranges(n, weight, 0, 500), n);
    // With a threshold of 2^40, the test requires at most one range.
    const RangePlan one = weighted_ranges(n, weight, std::size_t{1} << 40, 500);
    EXPECT_LE(one.ends.size(), 1u);
    check(one, n);
  }
}

// A helper thread that stops in the middle of a range: the caller computes
// that range again and returns while the helper is still stopped; the late
// helper then finishes into the step's memory, and the data is released
// once, by it, after the call.
TEST(SpeculativeMap, CallerDoesNotWaitForAStoppedHelper) {
  if (worker_count() < 2) GTEST_SKIP() << "one processor";
  struct Data {
    std::thread::id caller;
    std::atomic<bool> helper_in_range{false};
    std::atomic<bool> resume{false};
    std::atomic<bool> gave_up{false};
    std::atomic<bool> caller_returned{false};
    std::atomic<int>* released;
    std::atomic<bool>* released_after_return;
    // The destructor records whether it ran after the caller returned and counts how often it ran.
    ~Data() {
      released_after_return->store(caller_returned.load());
      released->fetch_add(1);
    }
  };
  std::atomic<int> released{0};
  std::atomic<bool> released_after_return{false};
  auto data = std::make_shared<Data>();
  data->caller = std::this_thread::get_id();
  data->released = &released;
  data->released_after_return = &released_after_return;
  // raw is kept because data is moved into the call; the test reads and sets flags through it
  // afterwards.
  Data* const raw = data.get();
  constexpr std::size_t n = 4000;
  std::optional<MapValues> values = speculative_map(
      even_ranges(n, 10),
      [](const void* p, std::size_t begin, std::size_t end, std::uint64_t* out) {
        auto& d = *const_cast<Data*>(static_cast<const Data*>(p));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        if (std::this_thread::get_id() != d.caller) {
          // The first range a helper takes stops until the test resumes it.
          if (!d.helper_in_range.exchange(true)) {
            while (!d.resume.load()) {
              if (std::chrono::steady_clock::now() > deadline) {
                d.gave_up.store(true);
                break;
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          }
        } else if (begin == 0) {
          // The caller's first range waits until a helper holds a range.
          while (!d.helper_in_range.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
        for (std::size_t i = begin; i < end; ++i) *out++ = spec_value(i);
      },
      std::move(data));
  // This is stored right after the return, so the destructor can tell whether the release came
  // after it.
  raw->caller_returned.store(true);
  // gave_up is set only when the helper's 10-second deadline expires. That means the call returned
  // only after the helper had given up.
  EXPECT_FALSE(raw->gave_up.load()) << "the caller waited for the stopped helper";
  EXPECT_TRUE(raw->helper_in_range.load());
  auto check = [&] {
    const auto v = values->to_vector();
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(v[i], spec_value(i)) << i;
  };
  check();
  // Resuming lets the helper write the range the caller already computed. The values are computed
  // by the same function, so the checks below must keep passing.
  raw->resume.store(true);
  // The values stay right while and after the late helper writes its range.
  for (int k = 0; k < 100; ++k) check();
  // Dropping the values leaves the late helper as the last holder, and the loop waits for it to
  // release the data.
  values.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (released.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(released.load(), 1);
  EXPECT_TRUE(released_after_return.load());
}

// A range that throws on a helper is computed again by the caller: a
// passing failure leaves right values, a lasting one reaches the caller.
TEST(SpeculativeMap, HelperFailuresAreRedoneByTheCaller) {
  struct Data {
    std::thread::id caller;
    std::atomic<int> helper_throws{0};
  };
  auto data = std::make_shared<Data>();
  data->caller = std::this_thread::get_id();
  const auto values = speculative_map(
      even_ranges(100000, 100),
      [](const void* p, std::size_t begin, std::size_t end, std::uint64_t* out) {
        auto& d = *const_cast<Data*>(static_cast<const Data*>(p));
        // The first three helper calls panic. The caller must redo those ranges, so the final
        // values still match.
        if (std::this_thread::get_id() != d.caller && d.helper_throws.fetch_add(1) < 3) {
          panic("passing");
        }
        for (std::size_t i = begin; i < end; ++i) *out++ = spec_value(i);
      },
      data);
  const auto v = values.to_vector();
  for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], spec_value(i)) << i;
  // Item 77777 fails wherever it runs, so the caller's own redo throws as well, and the panic
  // reaches the caller.
  try {
    (void)speculative_map(
        even_ranges(100000, 100),
        [](const void*, std::size_t begin, std::size_t end, std::uint64_t* out) {
          for (std::size_t i = begin; i < end; ++i) {
            if (i == 77777) panic("item 77777");
            *out++ = spec_value(i);
          }
        },
        nullptr);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "item 77777");
  }
}

}  // namespace
}  // namespace pelrin::platform
