// Pattern matcher, quick functions and AC_CACHE.
#include "core/pattern_match/pattern_matcher.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "core/base/fork_guard.h"

namespace pelrin::pattern_match {
namespace {

using platform::LiteralMatch;
using platform::LiteralMatcher;
using platform::LiteralMatcherOptions;
using platform::MatchKind;

// Picks leftmost-longest matching when asked and the standard kind otherwise; the choice is also
// one of the two flag bytes in the cache key, so the same list cached with each kind gives two
// separate automatons.
LiteralMatcherOptions options_for(bool case_insensitive, bool leftmost_longest) {
  LiteralMatcherOptions o;
  o.kind = leftmost_longest ? MatchKind::kLeftmostLongest : MatchKind::kStandard;
  o.ascii_case_insensitive = case_insensitive;
  return o;
}

// Copies the matched bytes [start, end) out of `text`, so the returned match stays usable after
// the text is gone.
PatternMatch owned(std::string_view text, const LiteralMatch& m) {
  return PatternMatch{m.pattern, std::string(text.substr(m.start, m.end - m.start)), m.start,
                      m.end};
}

// Each pattern index appears once, in the order of its first match; `seen` is sized by the
// automaton's pattern count, so every reported index falls inside it.
std::vector<std::uint64_t> distinct_indices(const LiteralMatcher& m, std::string_view text) {
  std::vector<std::uint64_t> out;
  std::vector<bool> seen(m.pattern_count(), false);
  m.for_each(text, [&](const LiteralMatch& x) {
    if (!seen[x.pattern]) {
      seen[x.pattern] = true;
      out.push_back(x.pattern);
    }
    return true;
  });
  return out;
}

// `mu` guards `map` only; `builds` is atomic so it can be bumped and read without taking the lock.
struct AcCache {
  std::mutex mu;
  absl::flat_hash_map<std::string, std::shared_ptr<const LiteralMatcher>> map;
  std::atomic<std::uint64_t> builds{0};
};

// Built on first use; the function-local static makes that first construction happen once even
// under concurrent callers.
AcCache& AC_CACHE() {
  static AcCache* cache = [] {
    auto* c = new AcCache();  // lives until the process ends
    hold_across_fork(c->mu);
    return c;
  }();
  return *cache;
}

// Tells apart lists whose joined keys are equal but whose elements differ, e.g. {"a\0b"} and {"a",
// "b"}.
bool same_list(const std::vector<std::string>& a, const std::vector<std::string_view>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

// The matched text goes between the quotes as is; pattern 2 matching "ab" at 3..5 gives
// "PatternMatch(pattern=2, text='ab', span=(3, 5))".
std::string pattern_match_repr(const PatternMatch& m) {
  std::string s = "PatternMatch(pattern=" + std::to_string(m.pattern_idx) + ", text='";
  s += m.matched_text;
  s += "', span=(" + std::to_string(m.start) + ", " + std::to_string(m.end) + "))";
  return s;
}

// A matcher built here always uses leftmost-longest matching; a build failure is handed back as
// the error.
Result<PatternMatcher> PatternMatcher::create(std::vector<std::string> patterns,
                                              bool case_insensitive) {
  auto built = LiteralMatcher::build(std::span<const std::string>(patterns),
                                     options_for(case_insensitive, true));
  if (!built.ok()) return std::move(built).error();
  return PatternMatcher(std::make_shared<const LiteralMatcher>(std::move(built).value()),
                        case_insensitive);
}

// Only the patterns and the case flag are kept; from_state goes back through create, which
// restores leftmost-longest matching.
PatternMatcherState PatternMatcher::state() const {
  std::vector<std::string> patterns;
  patterns.reserve(pattern_count());
  for (std::uint64_t i = 0; i < pattern_count(); ++i) patterns.push_back(*get_pattern(i));
  return {std::move(patterns), case_insensitive_};
}

Result<PatternMatcher> PatternMatcher::from_state(PatternMatcherState state) {
  return create(std::move(std::get<0>(state)), std::get<1>(state));
}

PatternMatchState pattern_match_state(const PatternMatch& m) {
  return {m.pattern_idx, m.matched_text, m.start, m.end};
}

Result<PatternMatch> pattern_match_from_state(PatternMatchState state) {
  auto& [idx, text, start, end] = state;
  // `end < start` is checked first so the unsigned subtraction cannot wrap; start 3, end 5 accepts
  // "ab" and rejects "abc".
  if (end < start || end - start != text.size()) {
    return Error::value("the span is not as long as the matched text");
  }
  return PatternMatch{idx, std::move(text), start, end};
}

std::vector<PatternMatch> PatternMatcher::find_all(std::string_view text) const {
  std::vector<PatternMatch> out;
  matcher_->for_each(text, [&](const LiteralMatch& m) {
    out.push_back(owned(text, m));
    return true;
  });
  return out;
}

bool PatternMatcher::contains_any(std::string_view text) const { return matcher_->is_match(text); }

std::uint64_t PatternMatcher::count_matches(std::string_view text) const {
  return matcher_->count(text);
}

absl::flat_hash_map<std::uint64_t, std::uint64_t> PatternMatcher::count_by_pattern(
    std::string_view text) const {
  absl::flat_hash_map<std::uint64_t, std::uint64_t> counts;
  matcher_->for_each(text, [&](const LiteralMatch& m) {
    ++counts[m.pattern];
    return true;
  });
  return counts;
}

std::vector<std::uint64_t> PatternMatcher::matched_patterns(std::string_view text) const {
  return distinct_indices(*matcher_, text);
}

std::vector<std::string> PatternMatcher::matched_pattern_strings(std::string_view text) const {
  std::vector<std::string> out;
  for (const std::uint64_t i : distinct_indices(*matcher_, text))
    out.push_back(matcher_->patterns()[i]);
  return out;
}

std::optional<std::string> PatternMatcher::get_pattern(std::uint64_t idx) const {
  if (idx >= matcher_->pattern_count()) return std::nullopt;
  return matcher_->patterns()[idx];
}

// Every pattern is replaced by the same text; with no patterns the text comes back unchanged.
std::string PatternMatcher::replace_all(std::string_view text, std::string_view replacement) const {
  if (matcher_->pattern_count() == 0) return std::string(text);
  const std::string_view one[] = {replacement};
  return matcher_->replace_all(text, one);
}

Result<std::string> PatternMatcher::replace_all_with(
    std::string_view text, const std::vector<std::string_view>& replacements) const {
  // One replacement per pattern, by index; with zero patterns an empty list passes and returns the
  // text unchanged.
  if (replacements.size() != matcher_->pattern_count()) {
    return Error::value("Expected " + std::to_string(matcher_->pattern_count()) +
                        " replacements, got " + std::to_string(replacements.size()));
  }
  if (replacements.empty()) return std::string(text);
  return matcher_->replace_all(text, replacements);
}

// `stored` ends true when the returned automaton is the cached one, whether found or just
// inserted; a null result means the build failed.
std::shared_ptr<const LiteralMatcher> cached_automaton(
    const std::vector<std::string_view>& patterns, bool case_insensitive, bool leftmost_longest,
    bool* stored) {
  if (stored != nullptr) *stored = false;
  // Reserves the two flag bytes plus every pattern's bytes plus one byte per pattern, which covers
  // the separators between them.
  std::size_t total = 2 + patterns.size();
  for (const auto p : patterns) total += p.size();
  std::string key;
  key.reserve(total);
  // Key example: case-insensitive, standard kind, {"ab", "c"} gives "10ab\0c".
  key.push_back(case_insensitive ? '1' : '0');
  key.push_back(leftmost_longest ? '1' : '0');
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i != 0) key.push_back('\0');
    key.append(patterns[i]);
  }
  AcCache& cache = AC_CACHE();
  bool collided = false;
  {
    std::lock_guard<std::mutex> lock(cache.mu);
    auto it = cache.map.find(key);
    if (it != cache.map.end()) {
      if (same_list(it->second->patterns(), patterns)) {
        if (stored != nullptr) *stored = true;
        return it->second;
      }
      // A different list already owns this key; the new automaton is built and returned but never
      // replaces the entry.
      collided = true;  // another list with the same joined text
    }
  }
  // The build runs outside the lock, so two threads may build the same list at once; the later
  // insert_or_assign replaces the earlier entry, and both callers still get a working automaton.
  auto built = LiteralMatcher::build(std::span<const std::string_view>(patterns),
                                     options_for(case_insensitive, leftmost_longest));
  if (!built.ok()) return nullptr;
  cache.builds.fetch_add(1, std::memory_order_relaxed);
  auto shared = std::make_shared<const LiteralMatcher>(std::move(built).value());
  if (!collided) {
    std::lock_guard<std::mutex> lock(cache.mu);
    // Once the cache holds kMaxCachedAutomatons entries, new lists are rebuilt on every call and
    // counted in `builds` each time.
    if (cache.map.size() < kMaxCachedAutomatons) {
      cache.map.insert_or_assign(std::move(key), shared);
      if (stored != nullptr) *stored = true;
    }
  }
  return shared;
}

std::size_t ac_cache_size() {
  AcCache& cache = AC_CACHE();
  std::lock_guard<std::mutex> lock(cache.mu);
  return cache.map.size();
}

std::uint64_t ac_cache_builds() { return AC_CACHE().builds.load(std::memory_order_relaxed); }

// These Automaton overloads treat a null automaton (a failed build) as matching nothing.
bool contains_any_pattern(std::string_view text, const Automaton& m) {
  return m != nullptr && m->is_match(text);
}

std::vector<PatternMatch> find_all_patterns(std::string_view text, const Automaton& m) {
  std::vector<PatternMatch> out;
  if (m == nullptr) return out;
  m->for_each(text, [&](const LiteralMatch& x) {
    out.push_back(owned(text, x));
    return true;
  });
  return out;
}

std::uint64_t count_pattern_matches(std::string_view text, const Automaton& m) {
  return m == nullptr ? 0 : m->count(text);
}

std::vector<std::uint64_t> get_matched_pattern_indices(std::string_view text, const Automaton& m) {
  if (m == nullptr) return {};
  return distinct_indices(*m, text);
}

// One answer per text, in the same order; all false when the automaton is null.
std::vector<bool> batch_contains_any(const std::vector<std::string_view>& texts,
                                     const Automaton& m) {
  std::vector<bool> out(texts.size(), false);
  if (m == nullptr) return out;
  for (std::size_t i = 0; i < texts.size(); ++i) out[i] = m->is_match(texts[i]);
  return out;
}

Result<bool> check_weight_count(std::size_t patterns, std::size_t weights) {
  if (patterns != weights) {
    return Error::value("Number of patterns (" + std::to_string(patterns) +
                        ") must match number of weights (" + std::to_string(weights) + ")");
  }
  return true;
}

// Unlike the other overloads, a null automaton is reported as an error here. `weights` must have
// at least one entry per pattern, since indices from the automaton are used unchecked.
Result<double> weighted_pattern_score(std::string_view text, const Automaton& m,
                                      const std::vector<double>& weights) {
  if (m == nullptr) return Error::value("failed to build pattern automaton");
  double score = 0.0;
  std::vector<bool> seen(weights.size(), false);
  m->for_each(text, [&](const LiteralMatch& x) {
    // Each pattern adds its weight once, at its first match: weights {0.5, 2.0} with pattern 1
    // matched twice and pattern 0 once give 2.5.
    if (!seen[x.pattern]) {
      seen[x.pattern] = true;
      score += weights[x.pattern];
    }
    return true;
  });
  return score;
}

bool contains_any_pattern(std::string_view text, const std::vector<std::string_view>& patterns,
                          bool case_insensitive) {
  // Contains, count, indices and batch all ask for the standard kind, so they share one cache
  // entry per list and case flag; find_all and the weighted score use another.
  return contains_any_pattern(text, cached_automaton(patterns, case_insensitive, false));
}

std::vector<PatternMatch> find_all_patterns(std::string_view text,
                                            const std::vector<std::string_view>& patterns,
                                            bool case_insensitive) {
  return find_all_patterns(text, cached_automaton(patterns, case_insensitive, true));
}

std::uint64_t count_pattern_matches(std::string_view text,
                                    const std::vector<std::string_view>& patterns,
                                    bool case_insensitive) {
  return count_pattern_matches(text, cached_automaton(patterns, case_insensitive, false));
}

std::vector<std::uint64_t> get_matched_pattern_indices(
    std::string_view text, const std::vector<std::string_view>& patterns, bool case_insensitive) {
  return get_matched_pattern_indices(text, cached_automaton(patterns, case_insensitive, false));
}

std::vector<bool> batch_contains_any(const std::vector<std::string_view>& texts,
                                     const std::vector<std::string_view>& patterns,
                                     bool case_insensitive) {
  return batch_contains_any(texts, cached_automaton(patterns, case_insensitive, false));
}

Result<double> weighted_pattern_score(std::string_view text,
                                      const std::vector<std::string_view>& patterns,
                                      const std::vector<double>& weights, bool case_insensitive) {
  // The count check comes before the lookup, so a mismatched weight list never builds or caches an
  // automaton.
  auto checked = check_weight_count(patterns.size(), weights.size());
  if (!checked.ok()) return std::move(checked).error();
  return weighted_pattern_score(text, cached_automaton(patterns, case_insensitive, true), weights);
}

}  // namespace pelrin::pattern_match
