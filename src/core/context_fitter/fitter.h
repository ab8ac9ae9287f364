// Context fitting: which messages of a conversation stay under a token
// budget, message truncation and message scoring.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace pelrin::context_fitter {

// One message as the caller describes it. A message is a system message when
// `role` is exactly "system", a user message when it is exactly "user".
struct MessageSlot {
  std::string role;
  std::uint64_t index = 0;        // the message's place in the conversation
  std::uint64_t token_count = 0;  // supplied by the caller, never counted here
  float recency = 0.0f;           // 0.0 = oldest, 1.0 = newest
  std::uint8_t priority = 0;      // 0 = lowest, 255 = highest
};

struct FitResult {
  std::vector<std::uint64_t> kept_indices;  // ascending after a strategy ran
  std::uint64_t total_tokens = 0;
  std::uint64_t dropped_count = 0;
  std::uint64_t freed_tokens = 0;
};

// Pickled states: role, index, token count, recency, priority; and kept
// indices, total tokens, dropped count, freed tokens.
using MessageSlotState = std::tuple<std::string, std::uint64_t, std::uint64_t, float, std::uint8_t>;
MessageSlotState message_slot_state(const MessageSlot& m);
Result<MessageSlot> message_slot_from_state(MessageSlotState state);
using FitResultState =
    std::tuple<std::vector<std::uint64_t>, std::uint64_t, std::uint64_t, std::uint64_t>;
FitResultState fit_result_state(const FitResult& r);
Result<FitResult> fit_result_from_state(FitResultState state);

// score = recency * 0.6 + (priority / 100) * 0.4, in doubles.
double message_score(const MessageSlot& m) noexcept;

// The strategies: the positions (in `messages`) of the kept messages, in no
// particular order. Every one selects by greedy fill: candidates are walked in
// order and each one whose count still fits the remaining budget is kept; one
// that does not fit is skipped and the walk goes on.
//
// fit_fifo: newest first. fit_priority: highest score first (stable; NaN
// scores last). With preserve_system, system messages are always kept and
// their tokens come off the budget first (saturating at 0).
// fit_smart: always keeps every system message, the first user message and
// the last two messages; the rest fill what they leave, highest score first.
std::vector<std::size_t> fit_fifo(std::span<const MessageSlot* const> messages,
                                  std::uint64_t budget, bool preserve_system);
std::vector<std::size_t> fit_priority(std::span<const MessageSlot* const> messages,
                                      std::uint64_t budget, bool preserve_system);
std::vector<std::size_t> fit_smart(std::span<const MessageSlot* const> messages,
                                   std::uint64_t budget);

// Fits `messages` into `budget` with strategy "fifo", "priority" or "smart".
// When all of them fit, every index is kept in list order and no strategy
// runs; otherwise kept_indices holds the `index` of every kept message,
// ascending. Each message counts as kept or dropped on its own, so totals stay
// consistent even when indices repeat; sums saturate at 2^64 - 1.
// Errors: ValueError "unknown fit strategy '<name>' (expected 'fifo',
// 'priority', or 'smart')", checked before anything else.
Result<FitResult> fit_context(std::span<const MessageSlot* const> messages, std::uint64_t budget,
                              std::string_view strategy, bool preserve_system);

// Shortens `content` (valid UTF-8) to about `max_tokens`, estimated as
// words * 13 / 10 (words: runs without Unicode White_Space). Text within the
// budget comes back unchanged. A text of more than 2P + 1 lines keeps its
// first and last P lines around "\n[...truncated N lines...]\n", P shrinking
// by one while the result is over budget (P = 1 is final); shorter texts keep
// their first max_tokens * 10 / 13 words and end in "\n[...truncated...]".
std::string truncate_message(std::string_view content, std::uint64_t max_tokens,
                             std::uint64_t preserve_lines);

// (position, score) for the first min(len) entries, highest score first
// (stable; NaN scores last). Recency is the timestamp's distance from the
// newest relative to the largest distance; all in 32-bit floats.
std::vector<std::pair<std::uint64_t, float>> batch_score_messages(
    std::span<const std::uint8_t> priorities, std::span<const double> timestamps);

}  // namespace pelrin::context_fitter
