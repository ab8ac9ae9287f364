// Task classifier: keyword tables, scoring and the keyword listing.
#include "core/classifier/task_classifier.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>

#include "core/base/panic.h"
#include "core/platform/literal_matcher.h"

namespace pelrin::classifier {
namespace {

// A keyword phrase and the weight it adds to its category's score for each match.
struct Keyword {
  std::string_view text;
  float weight;  // 32-bit on purpose: 0.9 is the nearest float, widened where used
};

// Each table's order matters: classify reads a match's weight as keywords[m.pattern], which takes
// the pattern index to be the phrase's position here.
constexpr Keyword kAction[] = {
    {"execute", 1.0f}, {"apply", 1.0f}, {"run", 0.9f},  {"deploy", 1.0f},  {"build", 0.8f},
    {"install", 0.9f}, {"start", 0.7f}, {"stop", 0.7f}, {"restart", 0.8f}, {"test", 0.8f},
    {"commit", 0.9f},  {"push", 0.8f},  {"pull", 0.7f}, {"merge", 0.8f}};
constexpr Keyword kAnalysis[] = {{"analyze", 1.0f},     {"explore", 1.0f},  {"review", 0.9f},
                                 {"understand", 0.9f},  {"explain", 0.9f},  {"describe", 0.8f},
                                 {"investigate", 0.9f}, {"examine", 0.9f},  {"study", 0.8f},
                                 {"assess", 0.8f},      {"evaluate", 0.8f}, {"summarize", 0.8f},
                                 {"overview", 0.7f},    {"what is", 0.8f},  {"what does", 0.8f},
                                 {"how does", 0.8f},    {"why does", 0.7f}};
constexpr Keyword kGeneration[] = {{"create", 1.0f},    {"generate", 1.0f},   {"write", 0.9f},
                                   {"implement", 1.0f}, {"add", 0.8f},        {"new", 0.7f},
                                   {"scaffold", 0.9f},  {"initialize", 0.8f}, {"setup", 0.8f},
                                   {"bootstrap", 0.9f}};
constexpr Keyword kSearch[] = {{"find", 1.0f},       {"search", 1.0f},   {"locate", 0.9f},
                               {"grep", 1.0f},       {"look for", 0.9f}, {"where is", 0.9f},
                               {"which file", 0.8f}, {"list", 0.7f}};
constexpr Keyword kEdit[] = {
    {"modify", 1.0f},  {"refactor", 1.0f}, {"fix", 1.0f},      {"update", 0.9f},   {"change", 0.8f},
    {"edit", 0.9f},    {"rename", 0.9f},   {"move", 0.7f},     {"delete", 0.8f},   {"remove", 0.8f},
    {"replace", 0.9f}, {"improve", 0.8f},  {"optimize", 0.9f}, {"clean up", 0.8f}, {"debug", 0.9f}};
// Only the start offsets of these phrases are used, to damp keywords that follow them.
constexpr std::string_view kNegations[] = {
    "don't",  "do not", "dont",  "shouldn't", "should not", "wouldn't", "would not", "can't",
    "cannot", "not",    "never", "without",   "avoid",      "skip",     "ignore"};

struct Category {
  std::span<const Keyword> keywords;
  const char* name;
};
// The index c is shared by this table, category_matcher and kCategoryTypes, so all three must list
// the categories in the same order.
constexpr Category kCategories[] = {{kAction, "action"},
                                    {kAnalysis, "analysis"},
                                    {kGeneration, "generation"},
                                    {kSearch, "search"},
                                    {kEdit, "edit"}};

// Builds an ASCII case-insensitive matcher. It is heap-allocated and never freed, so the
// references handed out below stay valid for the whole process.
const platform::LiteralMatcher* compile(std::span<const std::string_view> words) {
  platform::LiteralMatcherOptions o;
  o.ascii_case_insensitive = true;
  auto built = platform::LiteralMatcher::build(words, o);
  PELRIN_CHECK(built.ok());                                       // fixed lists: cannot fail
  return new platform::LiteralMatcher(std::move(built).value());  // lives until the process ends
}

const platform::LiteralMatcher* compile(std::span<const Keyword> keywords) {
  std::vector<std::string_view> words;
  // Phrases are copied in table order, so a match's pattern index names its Keyword.
  for (const Keyword& k : keywords) words.push_back(k.text);
  return compile(std::span<const std::string_view>(words));
}

const platform::LiteralMatcher& ACTION_MATCHER() {
  // Built once, on first use. A function-local static is initialized only once, even when threads
  // race.
  static const auto* m = compile(kAction);
  return *m;
}
const platform::LiteralMatcher& ANALYSIS_MATCHER() {
  static const auto* m = compile(kAnalysis);
  return *m;
}
const platform::LiteralMatcher& GENERATION_MATCHER() {
  static const auto* m = compile(kGeneration);
  return *m;
}
const platform::LiteralMatcher& SEARCH_MATCHER() {
  static const auto* m = compile(kSearch);
  return *m;
}
const platform::LiteralMatcher& EDIT_MATCHER() {
  static const auto* m = compile(kEdit);
  return *m;
}
const platform::LiteralMatcher& NEGATION_MATCHER() {
  static const auto* m = compile(std::span<const std::string_view>(kNegations));
  return *m;
}

// Index 4, and any larger index, gives the edit matcher.
const platform::LiteralMatcher& category_matcher(std::size_t i) {
  switch (i) {
    case 0:
      return ACTION_MATCHER();
    case 1:
      return ANALYSIS_MATCHER();
    case 2:
      return GENERATION_MATCHER();
    case 3:
      return SEARCH_MATCHER();
    default:
      return EDIT_MATCHER();
  }
}

constexpr TaskType kCategoryTypes[] = {TaskType::Action, TaskType::Analysis, TaskType::Generation,
                                       TaskType::Search, TaskType::Edit};

}  // namespace

std::uint64_t recommended_tool_budget(const ClassificationResult& r) {
  // Read by the TaskType's underlying number, in the order action, analysis, generation, search,
  // edit, default that task_type_text uses.
  constexpr std::uint64_t kBudgets[] = {15, 30, 20, 10, 15, 20};
  return kBudgets[static_cast<std::size_t>(r.task_type)];
}
bool is_action_task(const ClassificationResult& r) {
  return r.task_type == TaskType::Action || r.task_type == TaskType::Generation ||
         r.task_type == TaskType::Edit;
}
bool is_analysis_task(const ClassificationResult& r) {
  return r.task_type == TaskType::Analysis || r.task_type == TaskType::Search;
}
bool is_generation_task(const ClassificationResult& r) {
  return r.task_type == TaskType::Generation;
}
bool needs_execution(const ClassificationResult& r) { return r.task_type == TaskType::Action; }

const char* task_type_text(TaskType t) {
  constexpr const char* kText[] = {"action", "analysis", "generation", "search", "edit", "default"};
  return kText[static_cast<std::size_t>(t)];
}

const char* coarse_task_type(TaskType t) {
  switch (t) {
    case TaskType::Action:
    case TaskType::Generation:
    case TaskType::Edit:
      return "action";
    case TaskType::Analysis:
    case TaskType::Search:
      return "analysis";
    default:
      return "default";
  }
}

// Gives, for example, "ClassificationResult(type=Search, confidence=0.67, matches=2, negated=0)".
std::string classification_result_repr(const ClassificationResult& r) {
  constexpr const char* kNames[] = {"Action", "Analysis", "Generation",
                                    "Search", "Edit",     "Default"};
  char confidence[64];
  if (std::isnan(r.confidence)) {
    // printf would show the sign of the NaN ("-nan" for inf / inf).
    std::snprintf(confidence, sizeof confidence, "NaN");
  } else if (std::isinf(r.confidence)) {
    std::snprintf(confidence, sizeof confidence, r.confidence > 0 ? "inf" : "-inf");
  } else {
    std::snprintf(confidence, sizeof confidence, "%.2f", r.confidence);
  }
  return std::string("ClassificationResult(type=") + kNames[static_cast<std::size_t>(r.task_type)] +
         ", confidence=" + confidence + ", matches=" + std::to_string(r.matched_count) +
         ", negated=" + std::to_string(r.negated_count) + ")";
}

ClassificationResult TaskClassifier::classify(std::string_view text) const {
  // std::lower_bound below treats these starts as sorted ascending.
  std::vector<std::size_t> negations;
  NEGATION_MATCHER().for_each(text, [&](const platform::LiteralMatch& m) {
    negations.push_back(m.start);
    return true;
  });
  const double len = static_cast<double>(text.size());
  ClassificationResult r;
  double scores[5];
  for (std::size_t c = 0; c < 5; ++c) {
    double total = 0.0;
    const auto keywords = kCategories[c].keywords;
    category_matcher(c).for_each(text, [&](const platform::LiteralMatch& m) {
      const double w = static_cast<double>(keywords[m.pattern].weight);
      // The nearest negation before the match decides.
      auto it = std::lower_bound(negations.begin(), negations.end(), m.start);
      // Takes the last negation that starts strictly before the keyword, measured start to start
      // in bytes. In "do not run", "not" starts at 3 and "run" at 7. The distance is 4, so "run"
      // counts as negated when 4 <= negation_radius_. A negation that starts at the keyword itself
      // is ignored.
      const bool negated = it != negations.begin() && m.start - *(it - 1) <= negation_radius_;
      if (negated) {
        ++r.negated_count;
        // A negated keyword subtracts half its weight instead of adding.
        total += w * -0.5;
      } else {
        ++r.matched_count;
        const double mult =
            text.empty() ? 1.0
                         : (1.0 - static_cast<double>(m.start) / len) * position_weight_ + 1.0;
        total += w * mult;
      }
      return true;
    });
    scores[c] = total > 0.0 ? total : 0.0;  // negative and NaN totals give 0
  }
  std::size_t winner = 0;
  for (std::size_t c = 1; c < 5; ++c) {
    if (scores[c] >= scores[winner]) winner = c;  // ties go to the later category
  }
  double sum = 0.0;
  for (const double s : scores) sum += s;
  // Confidence is the winner's share of all scores. Action 1.1 and edit 0.9 give 1.1 / 2.0 = 0.55.
  // Five equal scores give 0.2, which is below the 0.3 threshold, so the type is Default.
  r.confidence = sum > 0.0 ? scores[winner] / sum : 0.0;
  r.task_type = r.confidence >= 0.3 ? kCategoryTypes[winner] : TaskType::Default;
  return r;
}

ClassificationResult classify_task(std::string_view text) {
  // A new classifier is made on every call, but the matchers are shared statics, so nothing is
  // rebuilt.
  return TaskClassifier(0.1, 20).classify(text);
}
bool has_action_keywords(std::string_view text) { return ACTION_MATCHER().is_match(text); }
bool has_analysis_keywords(std::string_view text) { return ANALYSIS_MATCHER().is_match(text); }
bool has_generation_keywords(std::string_view text) { return GENERATION_MATCHER().is_match(text); }
bool has_negation(std::string_view text) { return NEGATION_MATCHER().is_match(text); }

// Returns each keyword match as (start, end, matched text, category name) across all five
// categories.
std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string, const char*>> find_all_keywords(
    std::string_view text) {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string, const char*>> out;
  for (std::size_t c = 0; c < 5; ++c) {
    category_matcher(c).for_each(text, [&](const platform::LiteralMatch& m) {
      // The text is cut from the input, so it keeps the input's case even though matching ignored
      // ASCII case.
      out.emplace_back(m.start, m.end, std::string(text.substr(m.start, m.end - m.start)),
                       kCategories[c].name);
      return true;
    });
  }
  // Sorted by start only. The sort is stable, so matches with equal starts keep category order,
  // then the matcher's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  return out;
}

ClassificationResultState classification_result_state(const ClassificationResult& r) {
  // The task type is stored as its underlying number so the state can be rebuilt by
  // classification_result_from_state.
  return {static_cast<std::int64_t>(r.task_type), r.confidence, r.matched_count, r.negated_count};
}

Result<ClassificationResult> classification_result_from_state(ClassificationResultState state) {
  auto& [type, confidence, matched, negated] = state;
  // Out-of-range numbers are rejected before the cast, because the other functions use the type as
  // an index into fixed six-entry arrays.
  if (type < 0 || type > static_cast<std::int64_t>(TaskType::Default)) {
    return Error::value("task type " + std::to_string(type) + " is unknown");
  }
  return ClassificationResult{static_cast<TaskType>(type), confidence, matched, negated};
}

}  // namespace pelrin::classifier
