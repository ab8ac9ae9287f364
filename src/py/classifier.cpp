// Task classification: TaskType, TaskClassifier, ClassificationResult and
// the keyword functions.
#include "py/classifier.h"

#include "py/frame/pickle.h"
#include "py/frame/value_record.h"

namespace pelrin::py {
namespace {

using classifier::ClassificationResult;
using classifier::TaskClassifier;
using classifier::TaskType;

// Each member gives a name, a lowercase text and a number; the numbers run 0 to 5 in list order.
const EnumMember kTaskTypes[] = {
    {"Action", "action", 0}, {"Analysis", "analysis", 1}, {"Generation", "generation", 2},
    {"Search", "search", 3}, {"Edit", "edit", 4},         {"Default", "default", 5}};

// Mixed value types in a fixed key order.
Owned to_legacy_dict(const ClassificationResult& r) {
  // Keys and values pair up by position, so a new key needs its value at the same place in the
  // argument list. source is always the literal "native", and coarse_task_type and task_type are
  // both derived from r.task_type.
  return {keyed_dict({"is_action_task", "is_analysis_task", "needs_execution", "coarse_task_type",
                      "confidence", "source", "task_type"},
                     classifier::is_action_task(r), classifier::is_analysis_task(r),
                     classifier::needs_execution(r), classifier::coarse_task_type(r.task_type),
                     r.confidence, "native", classifier::task_type_text(r.task_type))};
}

// The empty parameter list makes this a method called with no arguments.
constexpr Signature kLegacySig{"to_legacy_dict",
                               "ClassificationResult",
                               {},
                               "Convert to legacy dictionary format for backward compatibility."};
const MethodDef kResultMethods[] = {method<&to_legacy_dict, kLegacySig>()};
// Stored fields are read as they are; the entries built on classifier functions compute their
// value from the result on every read, so they always agree with task_type.
const PropertyDef kResultProperties[] = {
    read_only<&ClassificationResult::task_type>("task_type", "The chosen task type"),
    read_only<&ClassificationResult::confidence>("confidence",
                                                 "Winning score over the sum of all scores"),
    read_only<&ClassificationResult::matched_count>("matched_count",
                                                    "Keyword matches that were not negated"),
    read_only<&ClassificationResult::negated_count>("negated_count",
                                                    "Keyword matches that were negated"),
    read_only<&classifier::recommended_tool_budget>("recommended_tool_budget",
                                                    "Recommended tool budget"),
    read_only<&classifier::is_action_task>("is_action_task", "Action, Generation or Edit"),
    read_only<&classifier::is_analysis_task>("is_analysis_task", "Analysis or Search"),
    read_only<&classifier::is_generation_task>("is_generation_task", "Generation"),
    read_only<&classifier::needs_execution>("needs_execution", "Action"),
};
// repr comes from the classifier's own function, unlike the classes that use the shared
// value-record slots; comparison and hashing use the shared record helpers.
const PyType_Slot kResultSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&unary_slot<&classifier::classification_result_repr>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&record_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(&record_hash)}};
constexpr PickleDef kResultPickle =
    pickle_def<ClassificationResult, &classifier::classification_result_state,
               &classifier::classification_result_from_state>(1, true);
// No constructor signature or entry is given, unlike TaskClassifier; rebuilding from a pickle goes
// through kResultPickle.
const ClassSpec kResultSpec{"ClassificationResult",
                            "Classification result with confidence and metadata",
                            nullptr,
                            nullptr,
                            sizeof(Object<ClassificationResult>),
                            &dealloc_object<ClassificationResult>,
                            kResultMethods,
                            kResultProperties,
                            kResultSlots,
                            &kResultPickle};

// Adapter for constructor_entry; omitted arguments take the defaults 0.1 and 20 from kNewParams.
TaskClassifier classifier_new(double position_weight, std::uint64_t negation_radius) {
  return TaskClassifier(position_weight, negation_radius);
}

// The order here has to match classifier_new's parameters.
constexpr Param kNewParams[] = {{"position_weight", 0.1}, {"negation_radius", 20}};
constexpr Signature kNewSig{"__new__", "TaskClassifier", kNewParams,
                            "Fast task classifier using Aho-Corasick multi-pattern matching."};
constexpr Param kTextParam[] = {{"text"}};
constexpr Signature kClassifySig{
    "classify", "TaskClassifier", kTextParam,
    "Classify a task from user input text.\n\n"
    "Returns classification result with task type, confidence, and metadata."};
// classify is the only method and is registered with kLargeInput, like the free functions at the
// end.
const MethodDef kClassifierMethods[] = {
    method<&TaskClassifier::classify, kClassifySig, kLargeInput>()};
// Pickling round-trips through the classifier's own state and from_state members.
constexpr PickleDef kClassifierPickle =
    pickle_def<TaskClassifier, &TaskClassifier::state, &TaskClassifier::from_state>(1, true);
const ClassSpec kClassifierSpec{"TaskClassifier",
                                kNewSig.doc,
                                &kNewSig,
                                &constructor_entry<&classifier_new, kNewSig>,
                                sizeof(Object<TaskClassifier>),
                                &dealloc_object<TaskClassifier>,
                                kClassifierMethods,
                                {},
                                {},
                                &kClassifierPickle};

constexpr Signature kClassifyTaskSig{
    "classify_task", nullptr, kTextParam,
    "Classify a task using default settings (convenience function)."};
constexpr Signature kHasActionSig{"has_action_keywords", nullptr, kTextParam,
                                  "Check if text contains action keywords."};
constexpr Signature kHasAnalysisSig{"has_analysis_keywords", nullptr, kTextParam,
                                    "Check if text contains analysis keywords."};
constexpr Signature kHasGenerationSig{"has_generation_keywords", nullptr, kTextParam,
                                      "Check if text contains generation keywords."};
constexpr Signature kHasNegationSig{"has_negation", nullptr, kTextParam,
                                    "Check if text contains negation patterns."};
constexpr Signature kFindAllKeywordsSig{
    "find_all_keywords", nullptr, kTextParam,
    "Find all keyword matches in text (Python FFI version with owned strings)."};

}  // namespace

// Each def() builds its class or enum definition once, on the first call, as a function-local
// static.
ClassDef& ClassOf<TaskClassifier>::def() {
  static ClassDef d(kClassifierSpec);
  return d;
}
ClassDef& ClassOf<ClassificationResult>::def() {
  static ClassDef d(kResultSpec);
  return d;
}
EnumDef& EnumOf<TaskType>::def() {
  static EnumDef d("TaskType", "Task type enumeration", kTaskTypes);
  return d;
}

PyTypeObject* task_classifier_type() { return class_type<TaskClassifier>(); }
PyTypeObject* classification_result_type() { return class_type<ClassificationResult>(); }
// The enum type comes from its EnumDef rather than class_type, since TaskType is registered as an
// enum.
PyTypeObject* task_type_type() { return EnumOf<TaskType>::def().type(); }

// All six free functions are bound straight to classifier functions with no wrappers, each with
// kLargeInput; classify_task and classify share kTextParam.
const FunctionDef kClassifyTask =
    function<&classifier::classify_task, kClassifyTaskSig, kLargeInput>();
const FunctionDef kHasActionKeywords =
    function<&classifier::has_action_keywords, kHasActionSig, kLargeInput>();
const FunctionDef kHasAnalysisKeywords =
    function<&classifier::has_analysis_keywords, kHasAnalysisSig, kLargeInput>();
const FunctionDef kHasGenerationKeywords =
    function<&classifier::has_generation_keywords, kHasGenerationSig, kLargeInput>();
const FunctionDef kHasNegation =
    function<&classifier::has_negation, kHasNegationSig, kLargeInput>();
const FunctionDef kFindAllKeywords =
    function<&classifier::find_all_keywords, kFindAllKeywordsSig, kLargeInput>();

}  // namespace pelrin::py
