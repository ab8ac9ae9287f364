// Thinking-token filtering: StreamingFilter, StreamingChunkResult and the
// whole-text functions.
#include "py/streaming_filter.h"

#include "core/streaming_filter/thinking_tokens.h"
#include "py/frame/pickle.h"
#include "py/frame/value_record.h"

namespace pelrin::py {
namespace {

using streaming_filter::StreamingChunkResult;
using streaming_filter::StreamingFilter;

// Each read-only attribute reads its StreamingChunkResult field directly, and its string is the
// attribute's Python docstring, so a result cannot be changed from Python.
const PropertyDef kResultProperties[] = {
    read_only<&StreamingChunkResult::content>("content", "Text to show for this chunk"),
    read_only<&StreamingChunkResult::is_thinking>("is_thinking",
                                                  "Whether the stream is inside a thinking block"),
    read_only<&StreamingChunkResult::state_changed>("state_changed",
                                                    "Whether thinking began or ended"),
    read_only<&StreamingChunkResult::entering_thinking>("entering_thinking",
                                                        "Whether a start marker was consumed"),
    read_only<&StreamingChunkResult::exiting_thinking>("exiting_thinking",
                                                       "Whether an end marker was consumed"),
};
// This slot table is written out for this type alone because repr goes through chunk_result_repr.
// Equality comparison and hashing use the shared record_richcompare and record_hash helpers.
const PyType_Slot kResultSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&unary_slot<&streaming_filter::chunk_result_repr>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&record_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(&record_hash)}};
// Pickling saves a result with chunk_result_state and rebuilds it with chunk_result_from_state.
// The arguments (1, true) match the other value records in these files, while StreamingFilter and
// ThinkingDetector pass (1, false).
constexpr PickleDef kResultPickle =
    pickle_def<StreamingChunkResult, &streaming_filter::chunk_result_state,
               &streaming_filter::chunk_result_from_state>(1, true);
// Both the constructor signature and the constructor entry are null, so this spec gives Python no
// __new__ of its own. The class has properties, slots and pickling but no methods.
const ClassSpec kResultSpec{"StreamingChunkResult",
                            "Result of processing a streaming chunk",
                            nullptr,
                            nullptr,
                            sizeof(Object<StreamingChunkResult>),
                            &dealloc_object<StreamingChunkResult>,
                            {},
                            kResultProperties,
                            kResultSlots,
                            &kResultPickle};

// constructor_entry binds the parsed Python arguments to this function in parameter order, and it
// only forwards them to the StreamingFilter constructor.
StreamingFilter filter_new(bool suppress_thinking, std::uint64_t max_thinking_content) {
  return StreamingFilter(suppress_thinking, max_thinking_content);
}

constexpr char kOwner[] = "StreamingFilter";
// The parameter order matches filter_new. By default thinking text is passed through rather than
// suppressed, and max_thinking_content starts at 50000 unless the caller overrides it.
constexpr Param kNewParams[] = {{"suppress_thinking", false}, {"max_thinking_content", 50000}};
constexpr Signature kNewSig{
    "__new__", kOwner, kNewParams,
    "High-performance streaming content filter.\n\n"
    "Removes thinking markers from a streamed reply and passes the thinking\n"
    "text through (flagged) or suppresses it, across chunk boundaries."};
// The chunk parameter has no default, so process_chunk requires exactly one argument.
constexpr Param kChunkParam[] = {{"chunk"}};
constexpr Signature kProcessSig{
    "process_chunk", kOwner, kChunkParam,
    "Process a content chunk, detecting thinking state transitions.\n\n"
    "A tail that could begin a marker is held back until the next chunk."};
// An empty parameter list means flush and the signatures below it take no arguments besides self.
constexpr Signature kFlushSig{"flush",
                              kOwner,
                              {},
                              "Flush the residual buffer at end-of-stream.\n\n"
                              "Returns the held-back tail as normal or thinking text."};
constexpr Signature kResetSig{"reset",
                              kOwner,
                              {},
                              "Reset filter state for a new response.\n\n"
                              "Clears the state, counters, abort flag and any held-back tail."};
constexpr Signature kShouldAbortSig{
    "should_abort", kOwner, {}, "Check if streaming should be aborted."};
constexpr Signature kAbortReasonSig{"get_abort_reason", kOwner, {}, "Get abort reason if any."};
constexpr Signature kStateSig{"get_state", kOwner, {}, "Get current thinking state as string."};
constexpr Signature kLengthSig{
    "get_thinking_length", kOwner, {}, "Get total thinking content length processed."};

// Each Python method is bound straight to a StreamingFilter member function. Its Signature
// supplies the Python name, the parameters and the docstring.
const MethodDef kFilterMethods[] = {
    method<&StreamingFilter::process_chunk, kProcessSig>(),
    method<&StreamingFilter::flush, kFlushSig>(),
    method<&StreamingFilter::reset, kResetSig>(),
    method<&StreamingFilter::should_abort, kShouldAbortSig>(),
    method<&StreamingFilter::get_abort_reason, kAbortReasonSig>(),
    method<&StreamingFilter::get_state, kStateSig>(),
    method<&StreamingFilter::get_thinking_length, kLengthSig>(),
};
// A pickled filter is rebuilt by from_state from whatever StreamingFilter::state captured. This
// lets a filter that was mid-stream continue after unpickling only as far as that state reaches.
constexpr PickleDef kFilterPickle =
    pickle_def<StreamingFilter, &StreamingFilter::state, &StreamingFilter::from_state>(1, false);
// The class docstring is the __new__ docstring, so the class and its constructor show the same
// help text. The two empty entries mean no properties and no extra slots.
const ClassSpec kFilterSpec{"StreamingFilter",
                            kNewSig.doc,
                            &kNewSig,
                            &constructor_entry<&filter_new, kNewSig>,
                            sizeof(Object<StreamingFilter>),
                            &dealloc_object<StreamingFilter>,
                            kFilterMethods,
                            {},
                            {},
                            &kFilterPickle};

// These four signatures have a null owner, which makes them module-level functions, and they share
// the single required content parameter.
constexpr Param kContentParam[] = {{"content"}};
constexpr Signature kStripSig{"strip_thinking_tokens", nullptr, kContentParam,
                              "Strip all thinking tokens from content (batch processing).\n\n"
                              "Removes every marker and keeps the text between them."};
constexpr Signature kContainsSig{"contains_thinking_tokens", nullptr, kContentParam,
                                 "Check if content contains any thinking tokens."};
constexpr Signature kFindSig{"find_thinking_tokens", nullptr, kContentParam,
                             "Find all thinking token positions in content.\n\n"
                             "Returns (start, end, pattern_index) tuples with UTF-8 byte offsets."};
constexpr Signature kExtractSig{"extract_thinking_content", nullptr, kContentParam,
                                "Extract thinking content from a complete response.\n\n"
                                "Returns (main_content, thinking_content)."};

}  // namespace

// The function-local static builds the ClassDef from its spec on the first call and returns the
// same object afterwards. The language makes that first initialization thread-safe.
ClassDef& ClassOf<StreamingFilter>::def() {
  static ClassDef d(kFilterSpec);
  return d;
}
ClassDef& ClassOf<StreamingChunkResult>::def() {
  static ClassDef d(kResultSpec);
  return d;
}

// These return the Python type objects for the two classes through class_type.
PyTypeObject* streaming_filter_type() { return class_type<StreamingFilter>(); }
PyTypeObject* streaming_chunk_result_type() { return class_type<StreamingChunkResult>(); }

// Each whole-text function wraps its core function generically. All four pass kLargeInput, the
// same option the text functions in the other binding files use.
const FunctionDef kStripThinkingTokens =
    function<&streaming_filter::strip_thinking_tokens, kStripSig, kLargeInput>();
const FunctionDef kContainsThinkingTokens =
    function<&streaming_filter::contains_thinking_tokens, kContainsSig, kLargeInput>();
const FunctionDef kFindThinkingTokens =
    function<&streaming_filter::find_thinking_tokens, kFindSig, kLargeInput>();
const FunctionDef kExtractThinkingContent =
    function<&streaming_filter::extract_thinking_content, kExtractSig, kLargeInput>();

}  // namespace pelrin::py
