// Context fitting: descriptors, docstrings and the MessageSlot and FitResult
// classes.
#include "py/context_fitter.h"

#include <string>
#include <utility>
#include <vector>

#include "py/frame/pickle.h"
#include "py/frame/value_record.h"

namespace pelrin::py {
namespace {

using context_fitter::FitResult;
using context_fitter::MessageSlot;

// Reorders the Python argument order (index, token_count, priority, role, recency) into
// MessageSlot's field order, role first, moving the string into the record. priority is a uint8_t,
// so it holds 0 to 255.
MessageSlot make_message_slot(std::uint64_t index, std::uint64_t token_count, std::uint8_t priority,
                              std::string role, float recency) {
  return MessageSlot{std::move(role), index, token_count, recency, priority};
}

// Must stay in make_message_slot's parameter order, which differs from MessageSlot's field order.
constexpr Param kMessageSlotParams[] = {
    {"index"}, {"token_count"}, {"priority"}, {"role"}, {"recency"}};
constexpr Signature kMessageSlotNew{
    "__new__", "MessageSlot", kMessageSlotParams,
    "A single message slot with metadata used by the fitting algorithm."};
// Every property is read-only, so a slot cannot change once made; the in-place borrowing in
// fit_context below depends on this.
const PropertyDef kMessageSlotProperties[] = {
    read_only<&MessageSlot::role>("role",
                                  "Message role (e.g. \"system\", \"user\", \"assistant\")"),
    read_only<&MessageSlot::index>("index", "Original index in the conversation"),
    read_only<&MessageSlot::token_count>("token_count", "Number of tokens in this message"),
    read_only<&MessageSlot::recency>("recency", "Recency score (0.0 = oldest, 1.0 = newest)"),
    read_only<&MessageSlot::priority>("priority", "Priority level (0 = lowest, 255 = highest)"),
};
// message_slot_state and message_slot_from_state must agree on the order of the pickled fields.
constexpr PickleDef kMessageSlotPickle =
    pickle_def<MessageSlot, &context_fitter::message_slot_state,
               &context_fitter::message_slot_from_state>(1, true);
// Construction goes through make_message_slot; the shared value-record slots and
// kMessageSlotPickle supply the rest.
const ClassSpec kMessageSlotSpec{"MessageSlot",
                                 kMessageSlotNew.doc,
                                 &kMessageSlotNew,
                                 &constructor_entry<&make_message_slot, kMessageSlotNew>,
                                 object_size<MessageSlot>(),
                                 &dealloc_object<MessageSlot>,
                                 {},
                                 kMessageSlotProperties,
                                 kValueRecordSlots,
                                 &kMessageSlotPickle};

// Four read-only fields; kFitResultSpec below passes no constructor signature or entry.
const PropertyDef kFitResultProperties[] = {
    read_only<&FitResult::kept_indices>("kept_indices",
                                        "Indices of messages that were kept, in original order"),
    read_only<&FitResult::total_tokens>("total_tokens", "Total token count of kept messages"),
    read_only<&FitResult::dropped_count>("dropped_count", "Number of messages that were dropped"),
    read_only<&FitResult::freed_tokens>("freed_tokens",
                                        "Number of tokens freed by dropping messages"),
};
constexpr PickleDef kFitResultPickle = pickle_def<FitResult, &context_fitter::fit_result_state,
                                                  &context_fitter::fit_result_from_state>(1, true);
const ClassSpec kFitResultSpec{"FitResult",
                               "Result of a context-fitting operation.",
                               nullptr,
                               nullptr,
                               object_size<FitResult>(),
                               &dealloc_object<FitResult>,
                               {},
                               kFitResultProperties,
                               kValueRecordSlots,
                               &kFitResultPickle};

// The slots are read in place (shared borrows) rather than copied: they are
// immutable, and the call's borrows and references hold them (also while a
// large call runs without the interpreter lock).
Result<FitResult> fit_context(const InstanceList<MessageSlot>& messages, std::uint64_t budget,
                              std::string_view strategy, bool preserve_system) {
  // The core function's Result is returned unchanged, errors included; strategy is passed on as
  // text.
  return context_fitter::fit_context(messages.items(), budget, strategy, preserve_system);
}

// A pass-through once the two lists are converted: priorities to unsigned bytes, timestamps to
// doubles; the index and score pairs come back as they are.
std::vector<std::pair<std::uint64_t, float>> batch_score_messages(
    const std::vector<std::uint8_t>& priorities, const std::vector<double>& timestamps) {
  return context_fitter::batch_score_messages(priorities, timestamps);
}

// strategy defaults to "smart" and preserve_system to true; messages and budget are given no
// defaults.
constexpr Param kFitContextParams[] = {
    {"messages"}, {"budget"}, {"strategy", "smart"}, {"preserve_system", true}};
constexpr Signature kFitContextSig{
    "fit_context", nullptr, kFitContextParams,
    "Fit a list of messages into a token budget using the given strategy.\n"
    "\n"
    "Strategies:\n"
    "    \"fifo\": keep the newest messages that fit.\n"
    "    \"priority\": keep the highest-scoring messages that fit\n"
    "        (score = recency * 0.6 + priority / 100 * 0.4).\n"
    "    \"smart\": always keep system messages, the first user message and the\n"
    "        last two messages, then fill the rest by score.\n"
    "\n"
    "With preserve_system, \"fifo\" and \"priority\" always keep system messages.\n"
    "When everything fits, every message is kept in list order.\n"
    "\n"
    "Args:\n"
    "    messages: List of MessageSlot objects\n"
    "    budget: Maximum number of tokens\n"
    "    strategy: \"fifo\", \"priority\" or \"smart\"\n"
    "    preserve_system: Always keep system messages (\"fifo\" and \"priority\")\n"
    "\n"
    "Returns:\n"
    "    FitResult with the kept indices in ascending order and the token totals"};

// preserve_lines defaults to 5; content and max_tokens are given no defaults.
constexpr Param kTruncateParams[] = {{"content"}, {"max_tokens"}, {"preserve_lines", 5}};
constexpr Signature kTruncateSig{
    "truncate_message", nullptr, kTruncateParams,
    "Truncate a message to fit within a token budget while preserving context.\n"
    "\n"
    "Tokens are estimated as words * 1.3. A long text keeps its first and last\n"
    "preserve_lines lines around a \"[...truncated N lines...]\" marker (fewer lines\n"
    "while still over budget); a short one keeps its first words and ends in\n"
    "\"[...truncated...]\". Text within the budget is returned unchanged."};

constexpr Param kScoreParams[] = {{"priorities"}, {"timestamps"}};
constexpr Signature kScoreSig{
    "batch_score_messages", nullptr, kScoreParams,
    "Score messages by priority (40%) and recency (60%), return sorted indices.\n"
    "\n"
    "Recency is relative to the newest timestamp and the oldest one. Only the\n"
    "first min(len(priorities), len(timestamps)) messages are scored.\n"
    "\n"
    "Returns:\n"
    "    List of (index, score) tuples, highest score first"};

}  // namespace

// The same once-only static pattern as in the other files, one definition per class.
ClassDef& ClassOf<MessageSlot>::def() {
  static ClassDef d(kMessageSlotSpec);
  return d;
}
ClassDef& ClassOf<FitResult>::def() {
  static ClassDef d(kFitResultSpec);
  return d;
}

PyTypeObject* message_slot_type() { return class_type<MessageSlot>(); }
PyTypeObject* fit_result_type() { return class_type<FitResult>(); }

// kFitContext goes through the wrapper above; truncate_message is bound directly to the core
// function; all three carry kLargeInput.
const FunctionDef kFitContext = function<&fit_context, kFitContextSig, kLargeInput>();
const FunctionDef kTruncateMessage =
    function<&context_fitter::truncate_message, kTruncateSig, kLargeInput>();
const FunctionDef kBatchScoreMessages = function<&batch_score_messages, kScoreSig, kLargeInput>();

}  // namespace pelrin::py
