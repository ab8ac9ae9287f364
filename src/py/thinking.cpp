// Reasoning-loop detection: ThinkingDetector, PatternAnalysis and the
// circular-phrase functions.
#include "py/thinking.h"

#include "py/frame/pickle.h"
#include "py/frame/value_record.h"

namespace pelrin::py {
namespace {

using thinking::PatternAnalysis;
using thinking::ThinkingDetector;

// Ints and one float in a fixed key order.
Owned get_stats(const ThinkingDetector& d) {
  // The stats are read once into a snapshot. The key list and the value list are matched by
  // position, so any added stat needs a key and a value at the same index.
  const thinking::DetectorStats s = d.get_stats();
  return {keyed_dict(
      {"total_analyzed", "loops_detected", "exact_matches", "similar_matches", "stalling_detected",
       "consecutive_stalls", "detection_rate", "history_size", "unique_patterns"},
      s.total_analyzed, s.loops_detected, s.exact_matches, s.similar_matches, s.stalling_detected,
      s.consecutive_stalls, s.detection_rate, s.history_size, s.unique_patterns)};
}

// The four arguments are forwarded in the order kNewParams declares them, and constructor_entry
// relies on that order.
ThinkingDetector detector_new(std::uint64_t repetition_threshold, double similarity_threshold,
                              std::uint64_t window_size, std::uint64_t stalling_threshold) {
  return ThinkingDetector(repetition_threshold, similarity_threshold, window_size,
                          stalling_threshold);
}

constexpr char kOwner[] = "ThinkingDetector";
// By default a repetition needs 3 occurrences, similarity 0.65, a window of 10 and 2 stalls. A
// caller can override any of these by keyword.
constexpr Param kNewParams[] = {{"repetition_threshold", 3},
                                {"similarity_threshold", 0.65},
                                {"window_size", 10},
                                {"stalling_threshold", 2}};
constexpr Signature kNewSig{
    "__new__", kOwner, kNewParams,
    "High-performance thinking pattern detector.\n\n"
    "Detects stalling, exact repetition and semantic repetition across the\n"
    "thinking blocks of one task and returns corrective guidance."};
constexpr Param kContentParam[] = {{"content"}};
// content has no default, so record_thinking needs exactly one argument.
constexpr Signature kRecordSig{
    "record_thinking", kOwner, kContentParam,
    "Record a thinking block and detect loops.\n\n"
    "Returns (is_loop, guidance_message); the message is empty without a loop."};
constexpr Signature kStatsSig{"get_stats", kOwner, {}, "Get detection statistics."};
constexpr Signature kClearSig{
    "clear_stats", kOwner, {}, "Clear statistics but keep pattern history."};
constexpr Signature kResetSig{"reset", kOwner, {}, "Reset detector state for new task."};

// get_stats is bound to the free function above rather than to the member, because the C++
// DetectorStats struct is turned into a dict here. The other three methods bind members directly.
const MethodDef kDetectorMethods[] = {
    method<&ThinkingDetector::record_thinking, kRecordSig>(),
    method<&get_stats, kStatsSig>(),
    method<&ThinkingDetector::clear_stats, kClearSig>(),
    method<&ThinkingDetector::reset, kResetSig>(),
};
// As with StreamingFilter, pickling goes through the object's own state and from_state with (1,
// false), so a detector is restored with whatever state() records.
constexpr PickleDef kDetectorPickle =
    pickle_def<ThinkingDetector, &ThinkingDetector::state, &ThinkingDetector::from_state>(1, false);
// The class docstring is reused from __new__, and the detector has methods and pickling but no
// properties or slots.
const ClassSpec kDetectorSpec{"ThinkingDetector",
                              kNewSig.doc,
                              &kNewSig,
                              &constructor_entry<&detector_new, kNewSig>,
                              sizeof(Object<ThinkingDetector>),
                              &dealloc_object<ThinkingDetector>,
                              kDetectorMethods,
                              {},
                              {},
                              &kDetectorPickle};

// Unlike the chunk result's attributes, these read-only attributes carry no docstrings.
const PropertyDef kAnalysisProperties[] = {
    read_only<&PatternAnalysis::is_loop>("is_loop"),
    read_only<&PatternAnalysis::loop_type>("loop_type"),
    read_only<&PatternAnalysis::similarity_score>("similarity_score"),
    read_only<&PatternAnalysis::matching_patterns>("matching_patterns"),
    read_only<&PatternAnalysis::guidance>("guidance"),
    read_only<&PatternAnalysis::category>("category"),
};
// PatternAnalysis is pickled like the other value records, through free state functions with (1,
// true).
constexpr PickleDef kAnalysisPickle = pickle_def<PatternAnalysis, &thinking::pattern_analysis_state,
                                                 &thinking::pattern_analysis_from_state>(1, true);
// Without a constructor entry, PatternAnalysis takes the shared kValueRecordSlots for comparison,
// hashing and repr. StreamingChunkResult uses its own table instead.
const ClassSpec kAnalysisSpec{"PatternAnalysis",
                              "Detection result",
                              nullptr,
                              nullptr,
                              sizeof(Object<PatternAnalysis>),
                              &dealloc_object<PatternAnalysis>,
                              {},
                              kAnalysisProperties,
                              kValueRecordSlots,
                              &kAnalysisPickle};

constexpr Param kTextParam[] = {{"text"}};
// These three signatures have a null owner, which makes them module-level functions, and they
// share the single required text parameter.
constexpr Signature kDetectSig{"detect_circular_phrases", nullptr, kTextParam,
                               "Detect circular phrases using Aho-Corasick."};
constexpr Signature kCountSig{"count_circular_patterns", nullptr, kTextParam,
                              "Count circular patterns in text."};
constexpr Signature kFindSig{"find_circular_patterns", nullptr, kTextParam,
                             "Find all circular pattern matches."};

}  // namespace

// The definitions are built lazily, with thread-safe initialization of the static on first use.
ClassDef& ClassOf<ThinkingDetector>::def() {
  static ClassDef d(kDetectorSpec);
  return d;
}
ClassDef& ClassOf<PatternAnalysis>::def() {
  static ClassDef d(kAnalysisSpec);
  return d;
}

PyTypeObject* thinking_detector_type() { return class_type<ThinkingDetector>(); }
PyTypeObject* pattern_analysis_type() { return class_type<PatternAnalysis>(); }

// All three circular-phrase functions are generic wrappers with kLargeInput.
const FunctionDef kDetectCircularPhrases =
    function<&thinking::detect_circular_phrases, kDetectSig, kLargeInput>();
const FunctionDef kCountCircularPatterns =
    function<&thinking::count_circular_patterns, kCountSig, kLargeInput>();
const FunctionDef kFindCircularPatterns =
    function<&thinking::find_circular_patterns, kFindSig, kLargeInput>();

}  // namespace pelrin::py
