// The context fitter's fast paths against plain references: truncation
// (table word counts, estimates from per-line sums) against building and
// counting every candidate text; fitting (radix sort of scores, overflow-free
// greedy fill) against std::stable_sort and exact 128-bit sums; scoring
// against a comparison sort.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "core/context_fitter/fitter.h"
#include "fuzz/fuzz_text.h"

namespace {

namespace cf = pelrin::context_fitter;
// 128-bit sums and products keep the reference exact where up to 700 full-range uint64 token
// counts, or max_tokens * 10, would overflow 64 bits.
__extension__ typedef unsigned __int128 Wide;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

void check(bool ok) {
  if (!ok) std::abort();
}

std::string text_from(FuzzedDataProvider& in) {
  static constexpr std::string_view kPieces[] = {
      "a",      "bb",     " ",      "\n",     "\r\n",   "\r",     "\t",     "\u3000",
      "\u00a0", "\u0085", "\u2028", "\u205f", "\u200b", "\u180e", "\u1680", "\x1c"};
  // The text length limit also comes from the input, from 0 to 600.
  const std::size_t limit = in.ConsumeIntegralInRange<std::size_t>(0, 600);
  return pelrin::fuzz::text_from_pieces(in, kPieces, limit, 7);
}

// Splits on runs of white space as measured by white_space_length at each position. It returns
// only the maximal non-white runs, so leading, trailing or repeated white space adds no empty
// word.
std::vector<std::string_view> plain_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t ws = pelrin::unicode::white_space_length(text, i);
    if (ws > 0) {
      i += ws;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && pelrin::unicode::white_space_length(text, i) == 0) ++i;
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Estimate = floor(words * 13 / 10). For example, 7 words give 91 / 10 = 9 tokens.
std::uint64_t plain_estimate(std::string_view text) {
  return static_cast<std::uint64_t>(static_cast<Wide>(plain_words(text).size()) * 13 / 10);
}

// Reference truncation. Content within the estimate is returned unchanged. With more than 2p+1
// lines, it keeps the first and last p lines around a marker that counts the dropped lines,
// lowering p until the result fits or p < 2. Otherwise it keeps as many leading words as
// max_tokens allows, joined by single spaces, plus a marker.
std::string plain_truncate(std::string_view content, std::uint64_t max_tokens, std::uint64_t p) {
  if (plain_estimate(content) <= max_tokens) return std::string(content);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= content.size()) {
    const std::size_t nl = content.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? content.size() : nl;
    std::string line(content.substr(start, end - start));
    if (nl == std::string_view::npos && line.empty()) break;  // no piece after a final "\n"
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  const Wide count = lines.size();
  // The comparison is done in 128 bits so 2 * p cannot overflow for a full-range p. For example,
  // with p = 2 and 6 lines, 6 > 5 keeps 2 + 2 lines around "truncated 2 lines". Lowering p keeps
  // the condition true, and the p < 2 exit stops p from wrapping.
  if (count > Wide{2} * p + 1) {
    for (;; --p) {
      std::string text;
      for (std::uint64_t i = 0; i < p; ++i) text += (i > 0 ? "\n" : "") + lines[i];
      text += "\n[...truncated " + std::to_string(lines.size() - 2 * p) + " lines...]\n";
      for (std::uint64_t i = 0; i < p; ++i) {
        text += (i > 0 ? "\n" : "") + lines[lines.size() - p + i];
      }
      // At p = 1 or p = 0 the text is returned even when it is still over max_tokens.
      if (p < 2 || plain_estimate(text) <= max_tokens) return text;
    }
  }
  const std::vector<std::string_view> words = plain_words(content);
  // Keeps min(max_tokens * 10 / 13, word count) words. For example, max_tokens 4 gives 40 / 13 = 3
  // words.
  const auto keep = static_cast<std::size_t>(
      std::min<Wide>(static_cast<Wide>(max_tokens) * 10 / 13, words.size()));
  std::string out;
  for (std::size_t i = 0; i < keep; ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out + "\n[...truncated...]";
}

void check_truncate(FuzzedDataProvider& in) {
  const std::string content = text_from(in);
  // max_tokens and p are either small, to hit the boundaries, or anywhere in the 64-bit range, to
  // reach the overflow paths.
  const std::uint64_t max_tokens = in.ConsumeBool()
                                       ? in.ConsumeIntegralInRange<std::uint64_t>(0, 40)
                                       : in.ConsumeIntegral<std::uint64_t>();
  const std::uint64_t p = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 12)
                                           : in.ConsumeIntegral<std::uint64_t>();
  check(cf::truncate_message(content, max_tokens, p) == plain_truncate(content, max_tokens, p));
}

// Highest score first, stable; only called without NaN scores.
template <class T, class Score>
void plain_sort(std::vector<T>& items, Score score) {
  // Orders by descending score, and stability keeps equal scores in their input order.
  std::stable_sort(items.begin(), items.end(),
                   [&](const T& a, const T& b) { return score(a) > score(b); });
}

// Greedy fill: each message in order is taken if it still fits the remaining budget. One that does
// not fit is skipped, and later smaller ones may still be taken.
std::vector<std::size_t> plain_fill(const std::vector<cf::MessageSlot>& ms,
                                    const std::vector<std::size_t>& order, Wide remaining) {
  std::vector<std::size_t> kept;
  Wide used = 0;
  for (const std::size_t pos : order) {
    if (used + ms[pos].token_count <= remaining) {
      used += ms[pos].token_count;
      kept.push_back(pos);
    }
  }
  return kept;
}

void check_fit(FuzzedDataProvider& in) {
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, in.ConsumeBool() ? 8 : 700);
  static constexpr float kRecency[] = {
      0.0f, -0.0f, 0.5f, 1.0f, -1.0f, 2.5f, 1e30f, -1e30f, std::numeric_limits<float>::infinity()};
  static constexpr const char* kRoles[] = {"system", "user", "assistant", "System", "user "};
  const bool big = in.ConsumeBool();
  std::vector<cf::MessageSlot> ms(n);
  for (std::size_t i = 0; i < n; ++i) {
    cf::MessageSlot& m = ms[i];
    m.index = (i * 7919 + 13) % 100003;  // distinct
    // With big set, about half the counts are full-range, so the total exceeds 64 bits and the
    // saturating outputs get exercised.
    m.token_count = big && in.ConsumeBool() ? in.ConsumeIntegral<std::uint64_t>()
                                            : in.ConsumeIntegralInRange<std::uint64_t>(0, 30);
    m.priority = in.ConsumeIntegral<std::uint8_t>();
    m.role = kRoles[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kRoles) - 1)];
    // No NaN here: the reference sort needs a strict weak order.
    m.recency = in.ConsumeBool()
                    ? kRecency[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kRecency) - 1)]
                    : in.ConsumeFloatingPointInRange<float>(-2.0f, 2.0f);
  }
  Wide all = 0;
  for (const auto& m : ms) all += m.token_count;
  // The budget is either a third of the exact total (clamped), which usually forces drops, or an
  // arbitrary 64-bit value.
  const std::uint64_t budget = in.ConsumeBool()
                                   ? static_cast<std::uint64_t>(std::min<Wide>(all / 3, kMax))
                                   : in.ConsumeIntegral<std::uint64_t>();
  static constexpr std::string_view kStrategies[] = {"fifo", "priority", "smart"};
  const std::string_view strategy = kStrategies[in.ConsumeIntegralInRange<std::size_t>(0, 2)];
  const bool preserve = in.ConsumeBool();

  std::vector<const cf::MessageSlot*> ptrs;
  for (const auto& m : ms) ptrs.push_back(&m);
  const auto got = cf::fit_context(ptrs, budget, strategy, preserve);
  check(got.ok());
  const cf::FitResult& r = got.value();

  std::vector<std::size_t> kept;
  // Expected result. No messages keeps nothing. If everything fits, every message is kept in input
  // order. Otherwise the forced messages are kept, then the rest fill what budget remains.
  if (n == 0) {
    // nothing kept
  } else if (all <= budget) {
    for (std::size_t i = 0; i < n; ++i) kept.push_back(i);
  } else {
    const auto score = [&](std::size_t pos) { return cf::message_score(ms[pos]); };
    std::vector<bool> forced(n, false);
    // smart forces every system message, the first user message, and the last two messages. Roles
    // match exactly, so "System" and "user " are never forced.
    if (strategy == "smart") {
      bool user = false;
      for (std::size_t i = 0; i < n; ++i) {
        if (ms[i].role == "system") forced[i] = true;
        if (!user && ms[i].role == "user") forced[i] = user = true;
      }
      forced[n - 1] = true;
      if (n >= 2) forced[n - 2] = true;
    } else if (preserve) {
      for (std::size_t i = 0; i < n; ++i) forced[i] = ms[i].role == "system";
    }
    Wide forced_tokens = 0;
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < n; ++i) {
      if (forced[i]) {
        kept.push_back(i);
        forced_tokens += ms[i].token_count;
      } else {
        rest.push_back(i);
      }
    }
    // smart skips the fill once the forced tokens reach the budget. Other strategies still fill
    // with a remaining budget clamped to 0, where only zero-token messages fit.
    const bool fill = strategy != "smart" || forced_tokens < budget;
    if (fill) {
      const Wide remaining = budget > forced_tokens ? budget - forced_tokens : 0;
      // fifo tries the newest messages first, and the other strategies try them by descending
      // message_score.
      if (strategy == "fifo") {
        std::reverse(rest.begin(), rest.end());
      } else {
        plain_sort(rest, score);
      }
      for (const std::size_t pos : plain_fill(ms, rest, remaining)) kept.push_back(pos);
    }
  }
  std::vector<std::uint64_t> indices;
  Wide kept_tokens = 0;
  for (const std::size_t pos : kept) {
    indices.push_back(ms[pos].index);
    kept_tokens += ms[pos].token_count;
  }
  // When not everything fits, the indices are expected in ascending order. When everything fits,
  // they stay in input order, which the index formula does not keep sorted (i = 13 maps to 2957).
  if (!(all <= budget)) std::sort(indices.begin(), indices.end());
  check(r.kept_indices == indices);
  // The reported totals saturate at the 64-bit maximum, while the reference sums stay exact in 128
  // bits.
  check(r.total_tokens == static_cast<std::uint64_t>(std::min<Wide>(kept_tokens, kMax)));
  check(r.dropped_count == n - kept.size());
  check(r.freed_tokens == static_cast<std::uint64_t>(std::min<Wide>(all - kept_tokens, kMax)));
}

void check_scores(FuzzedDataProvider& in) {
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, in.ConsumeBool() ? 8 : 600);
  std::vector<std::uint8_t> priorities(n);
  // timestamps may hold up to two entries beyond the priorities. Only the first n are scored, and
  // the result must have exactly n entries.
  std::vector<double> timestamps(n + in.ConsumeIntegralInRange<std::size_t>(0, 2));
  for (auto& p : priorities) p = in.ConsumeIntegral<std::uint8_t>();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  static constexpr double kTimes[] = {
      0.0,    1.0,   -1.0, 1e-300, 1e308,
      -1e308, 1.7e9, kInf, -kInf,  std::numeric_limits<double>::quiet_NaN()};
  for (auto& t : timestamps) {
    t = in.ConsumeBool() ? kTimes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kTimes) - 1)]
                         : in.ConsumeFloatingPointInRange<double>(-1e6, 1e6);
  }
  const auto got = cf::batch_score_messages(priorities, timestamps);
  check(got.size() == n);
  // NaN timestamps and ages are skipped: std::max keeps its first argument
  // when a comparison is false.
  // The unsorted scores by the formula, then a comparison sort of the
  // comparable ones; NaN scores must each appear once, anywhere.
  double max_ts = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) max_ts = std::max(max_ts, timestamps[i]);
  double max_age = 0.0;
  for (std::size_t i = 0; i < n; ++i) max_age = std::max(max_age, max_ts - timestamps[i]);
  // The floor of 1e-9 stops equal timestamps from dividing by zero. There max_age is 0, each age
  // is 0, and recency is 1.
  const auto divisor = static_cast<float>(std::max(max_age, 1e-9));
  std::vector<std::pair<std::uint64_t, float>> want;
  std::size_t nans = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float recency = 1.0f - static_cast<float>(max_ts - timestamps[i]) / divisor;
    // For example, the newest message with priority 50 scores 1 * 0.6 + 0.5 * 0.4 = 0.8.
    const float s = recency * 0.6f + static_cast<float>(priorities[i]) / 100.0f * 0.4f;
    if (std::isnan(s)) {
      ++nans;
    } else {
      want.emplace_back(i, s);
    }
  }
  plain_sort(want, [](const auto& e) { return e.second; });
  std::vector<std::pair<std::uint64_t, float>> comparable;
  std::vector<bool> seen(n, false);
  // Every index must appear once and be below n. NaN scores are set aside and only counted.
  for (const auto& e : got) {
    check(e.first < n && !seen[e.first]);
    seen[e.first] = true;
    if (!std::isnan(e.second)) comparable.push_back(e);
  }
  check(comparable == want && got.size() - comparable.size() == nans);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The first value chooses which of the three checks this input drives.
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      check_truncate(in);
      break;
    case 1:
      check_fit(in);
      break;
    default:
      check_scores(in);
      break;
  }
  return 0;
}
