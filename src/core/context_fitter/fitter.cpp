// Context fitting: the three strategies, truncation and message scoring.
#include "core/context_fitter/fitter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "core/base/unicode.h"

namespace pelrin::context_fitter {
namespace {

// Token sums of many 64-bit counts cannot overflow 128 bits.
__extension__ typedef unsigned __int128 Wide;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturate(Wide v) noexcept { return v > kMax ? kMax : static_cast<std::uint64_t>(v); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kMax : sum;
}

bool is_system(const MessageSlot& m) noexcept { return m.role == "system"; }
bool is_user(const MessageSlot& m) noexcept { return m.role == "user"; }

// Greedy fill: keeps each candidate, in order, whose count fits what is left.
// Invariant: used <= remaining, so `remaining - used` never wraps and a huge
// count can never appear to fit through an overflowing sum.
void greedy_fill(std::span<const MessageSlot* const> messages, std::span<const std::size_t> order,
                 std::uint64_t remaining, std::vector<std::size_t>& kept) {
  std::uint64_t used = 0;
  for (const std::size_t pos : order) {
    const std::uint64_t count = messages[pos]->token_count;
    if (count <= remaining - used) {
      used += count;
      kept.push_back(pos);
    }
  }
}

// A key whose ascending order is the descending order of `score` (not NaN);
// -0.0 and 0.0 get one key, since they compare equal.
template <class Float, class Key>
Key descending_key(Float score) noexcept {
  const Key bits = std::bit_cast<Key>(score + Float{0});  // -0.0 + 0.0 is 0.0
  constexpr Key kSign = Key{1} << (sizeof(Key) * 8 - 1);
  const Key ascending = (bits & kSign) != 0 ? ~bits : bits | kSign;
  return ~ascending;
}

// Sorts (key, value) pairs by key, ascending and stable. Short lists use a
// merge sort; longer ones an LSD radix sort on bytes (stable by construction),
// skipping bytes that every key shares.
template <class Key, class Value>
void stable_sort_by_key(std::vector<std::pair<Key, Value>>& items) {
  constexpr std::size_t kDigits = sizeof(Key);
  if (items.size() < 256) {
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return;
  }
  std::vector<std::array<std::size_t, 256>> counts(kDigits);
  for (auto& c : counts) c.fill(0);
  for (const auto& item : items) {
    for (std::size_t d = 0; d < kDigits; ++d) ++counts[d][(item.first >> (8 * d)) & 0xFF];
  }
  std::vector<std::pair<Key, Value>> scratch(items.size());
  for (std::size_t d = 0; d < kDigits; ++d) {
    auto& c = counts[d];
    if (c[(items.front().first >> (8 * d)) & 0xFF] == items.size()) continue;
    std::size_t offset = 0;
    for (std::size_t& n : c) {
      const std::size_t here = n;
      n = offset;
      offset += here;
    }
    for (const auto& item : items) scratch[c[(item.first >> (8 * d)) & 0xFF]++] = item;
    items.swap(scratch);
  }
}

// Highest score first; equal scores keep their order. A NaN score compares
// equal to everything, which is no order at all, so NaN scores go last (in
// list order) and the rest are sorted by a strict weak ordering.
void sort_by_score(std::span<const MessageSlot* const> messages,
                   std::vector<std::size_t>& candidates) {
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
  std::vector<std::size_t> unordered;
  keyed.reserve(candidates.size());
  for (const std::size_t pos : candidates) {
    const double s = message_score(*messages[pos]);
    if (std::isnan(s)) {
      unordered.push_back(pos);
    } else {
      keyed.emplace_back(descending_key<double, std::uint64_t>(s), pos);
    }
  }
  stable_sort_by_key(keyed);
  candidates.clear();
  for (const auto& [key, pos] : keyed) candidates.push_back(pos);
  candidates.insert(candidates.end(), unordered.begin(), unordered.end());
}

// The candidates and the budget left for them after the preserved system
// messages (which go straight into `kept`).
std::vector<std::size_t> split_system(std::span<const MessageSlot* const> messages,
                                      std::uint64_t budget, bool preserve_system,
                                      std::vector<std::size_t>& kept, std::uint64_t& remaining) {
  std::vector<std::size_t> candidates;
  candidates.reserve(messages.size());
  std::uint64_t system_tokens = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (preserve_system && is_system(*messages[i])) {
      kept.push_back(i);
      system_tokens = saturating_add(system_tokens, messages[i]->token_count);
    } else {
      candidates.push_back(i);
    }
  }
  remaining = budget > system_tokens ? budget - system_tokens : 0;
  return candidates;
}

// floor(words * 13 / 10) without overflow.
std::uint64_t estimate_from_words(std::uint64_t words) noexcept {
  return words / 10 * 13 + words % 10 * 13 / 10;
}

// Calls emit(word) for each maximal run without White_Space, in order, until
// emit returns false; returns the number of runs seen.
template <class Emit>
std::uint64_t for_each_word(std::string_view text, Emit&& emit) {
  std::uint64_t words = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t ws = 0;
    while (i < n && (ws = unicode::white_space_length(text, i)) > 0) i += ws;
    if (i >= n) break;
    const std::size_t start = i;
    // A word ends at white space; continuation bytes never start white space.
    while (i < n && unicode::white_space_length(text, i) == 0) ++i;
    ++words;
    if (!emit(text.substr(start, i - start))) break;
  }
  return words;
}

// Byte classes for counting words: 0 inside a word, 1 ASCII white space, 2 a
// lead byte that may start multi-byte white space (U+0085, U+00A0, U+1680,
// U+2000.., U+3000).
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (const std::size_t c : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u}) t[c] = 1;
  for (const std::size_t c : {0xC2u, 0xE1u, 0xE2u, 0xE3u}) t[c] = 2;
  return t;
}();

// Counts word starts (a non-white-space byte after white space or at the
// start) with one table lookup per byte; continuation bytes never start
// white space, so stepping byte by byte inside a character is safe.
std::uint64_t count_words(std::string_view text) {
  std::uint64_t words = 0;
  bool after_space = true;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const std::uint8_t cls = kByteClass[static_cast<unsigned char>(text[i])];
    std::size_t step = 1;
    bool space = cls == 1;
    if (cls == 2) {
      const std::size_t len = unicode::white_space_length(text, i);
      space = len > 0;
      if (space) step = len;
    }
    words += static_cast<std::uint64_t>(after_space && !space);
    after_space = space;
    i += step;
  }
  return words;
}

// Lines split at "\n", each without one trailing "\r"; no empty last piece
// after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

void append_joined(std::string& out, std::span<const std::string_view> lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
}

// The line marker "\n[...truncated N lines...]\n" holds three words.
constexpr std::uint64_t kLineMarkerWords = 3;

}  // namespace

double message_score(const MessageSlot& m) noexcept {
  return static_cast<double>(m.recency) * 0.6 + (static_cast<double>(m.priority) / 100.0) * 0.4;
}

std::vector<std::size_t> fit_fifo(std::span<const MessageSlot* const> messages,
                                  std::uint64_t budget, bool preserve_system) {
  std::vector<std::size_t> kept;
  std::uint64_t remaining = 0;
  std::vector<std::size_t> candidates =
      split_system(messages, budget, preserve_system, kept, remaining);
  std::reverse(candidates.begin(), candidates.end());
  greedy_fill(messages, candidates, remaining, kept);
  return kept;
}

std::vector<std::size_t> fit_priority(std::span<const MessageSlot* const> messages,
                                      std::uint64_t budget, bool preserve_system) {
  std::vector<std::size_t> kept;
  std::uint64_t remaining = 0;
  std::vector<std::size_t> candidates =
      split_system(messages, budget, preserve_system, kept, remaining);
  sort_by_score(messages, candidates);
  greedy_fill(messages, candidates, remaining, kept);
  return kept;
}

std::vector<std::size_t> fit_smart(std::span<const MessageSlot* const> messages,
                                   std::uint64_t budget) {
  const std::size_t n = messages.size();
  std::vector<std::size_t> kept;
  if (n == 0) return kept;
  std::vector<bool> must(n, false);
  bool seen_user = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (is_system(*messages[i])) must[i] = true;
    if (!seen_user && is_user(*messages[i])) {
      must[i] = true;
      seen_user = true;
    }
  }
  must[n - 1] = true;
  if (n >= 2) must[n - 2] = true;

  std::uint64_t must_tokens = 0;
  std::vector<std::size_t> candidates;
  candidates.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (must[i]) {
      kept.push_back(i);
      must_tokens = saturating_add(must_tokens, messages[i]->token_count);
    } else {
      candidates.push_back(i);
    }
  }
  if (must_tokens >= budget) return kept;
  sort_by_score(messages, candidates);
  greedy_fill(messages, candidates, budget - must_tokens, kept);
  return kept;
}

Result<FitResult> fit_context(std::span<const MessageSlot* const> messages, std::uint64_t budget,
                              std::string_view strategy, bool preserve_system) {
  if (strategy != "fifo" && strategy != "priority" && strategy != "smart") {
    return Error::value("unknown fit strategy '" + std::string(strategy) +
                        "' (expected 'fifo', 'priority', or 'smart')");
  }
  FitResult result;
  if (messages.empty()) return result;

  Wide all_tokens = 0;
  for (const MessageSlot* m : messages) all_tokens += m->token_count;
  if (all_tokens <= budget) {
    result.kept_indices.reserve(messages.size());
    for (const MessageSlot* m : messages) result.kept_indices.push_back(m->index);
    result.total_tokens = static_cast<std::uint64_t>(all_tokens);
    return result;
  }

  std::vector<std::size_t> kept;
  if (strategy == "fifo") {
    kept = fit_fifo(messages, budget, preserve_system);
  } else if (strategy == "priority") {
    kept = fit_priority(messages, budget, preserve_system);
  } else {
    kept = fit_smart(messages, budget);
  }

  // Totals come from the kept messages themselves (not a lookup by index), so
  // a repeated index cannot make the kept total exceed the whole.
  Wide kept_tokens = 0;
  result.kept_indices.reserve(kept.size());
  for (const std::size_t pos : kept) {
    result.kept_indices.push_back(messages[pos]->index);
    kept_tokens += messages[pos]->token_count;
  }
  std::sort(result.kept_indices.begin(), result.kept_indices.end());
  result.total_tokens = saturate(kept_tokens);
  result.dropped_count = messages.size() - kept.size();
  result.freed_tokens = saturate(all_tokens - kept_tokens);
  return result;
}

std::string truncate_message(std::string_view content, std::uint64_t max_tokens,
                             std::uint64_t preserve_lines) {
  if (estimate_from_words(count_words(content)) <= max_tokens) return std::string(content);

  const std::vector<std::string_view> lines = split_lines(content);
  const std::uint64_t line_count = lines.size();
  std::uint64_t p = preserve_lines;
  // p < line_count first, so 2 * p cannot overflow.
  if (p < line_count && line_count - 1 > 2 * p) {
    // Words never span lines ("\n" is white space), so the estimate of each
    // candidate text follows from per-line counts without building it.
    std::vector<std::uint64_t> head(p + 1, 0), tail(p + 1, 0);
    for (std::uint64_t i = 0; i < p; ++i) {
      head[i + 1] = head[i] + count_words(lines[i]);
      tail[i + 1] = tail[i] + count_words(lines[line_count - 1 - i]);
    }
    while (p >= 2 && estimate_from_words(head[p] + kLineMarkerWords + tail[p]) > max_tokens) --p;

    std::string out;
    const std::span<const std::string_view> all(lines);
    append_joined(out, all.first(p));
    out += "\n[...truncated ";
    out += std::to_string(line_count - 2 * p);
    out += " lines...]\n";
    append_joined(out, all.last(p));
    return out;
  }

  // floor(max_tokens * 10 / 13) without overflow.
  const std::uint64_t keep_words = max_tokens / 13 * 10 + max_tokens % 13 * 10 / 13;
  std::string out;
  std::uint64_t taken = 0;
  if (keep_words > 0) {
    for_each_word(content, [&](std::string_view word) {
      if (taken > 0) out.push_back(' ');
      out.append(word);
      return ++taken < keep_words;
    });
  }
  out += "\n[...truncated...]";
  return out;
}

std::vector<std::pair<std::uint64_t, float>> batch_score_messages(
    std::span<const std::uint8_t> priorities, std::span<const double> timestamps) {
  const std::size_t n = std::min(priorities.size(), timestamps.size());
  std::vector<std::pair<std::uint64_t, float>> out;
  if (n == 0) return out;

  // Comparisons with NaN are false, so NaN timestamps and ages are skipped.
  double max_ts = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    if (timestamps[i] > max_ts) max_ts = timestamps[i];
  }
  double max_age = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double age = max_ts - timestamps[i];
    if (age > max_age) max_age = age;
  }
  const auto divisor = static_cast<float>(std::max(max_age, 1e-9));

  // As in the fitting strategies: stable, highest first, NaN scores last.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> keyed;
  std::vector<std::pair<std::uint64_t, float>> unordered;
  std::vector<float> scores(n);
  keyed.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto age = static_cast<float>(max_ts - timestamps[i]);
    const float score =
        (1.0f - age / divisor) * 0.6f + (static_cast<float>(priorities[i]) / 100.0f) * 0.4f;
    scores[i] = score;
    if (std::isnan(score)) {
      unordered.emplace_back(i, score);
    } else {
      keyed.emplace_back(descending_key<float, std::uint32_t>(score), i);
    }
  }
  stable_sort_by_key(keyed);
  out.reserve(n);
  for (const auto& [key, i] : keyed) out.emplace_back(i, scores[i]);
  out.insert(out.end(), unordered.begin(), unordered.end());
  return out;
}

MessageSlotState message_slot_state(const MessageSlot& m) {
  return {m.role, m.index, m.token_count, m.recency, m.priority};
}

Result<MessageSlot> message_slot_from_state(MessageSlotState state) {
  auto& [role, index, tokens, recency, priority] = state;
  return MessageSlot{std::move(role), index, tokens, recency, priority};
}

FitResultState fit_result_state(const FitResult& r) {
  return {r.kept_indices, r.total_tokens, r.dropped_count, r.freed_tokens};
}

Result<FitResult> fit_result_from_state(FitResultState state) {
  auto& [kept, total, dropped, freed] = state;
  return FitResult{std::move(kept), total, dropped, freed};
}

}  // namespace pelrin::context_fitter
