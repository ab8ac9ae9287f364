// Thinking detector: hashing, keyword sets, stalling test, similarity and
// the circular-phrase matcher.
#include "core/thinking/thinking_detector.h"

#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>

#include "core/base/panic.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "core/platform/literal_matcher.h"

namespace pelrin::thinking {
namespace {

// Words dropped from keyword sets. Words shorter than 4 bytes are already dropped by the length
// rule in extract_keywords, so only the longer entries change results. The static_assert fails the
// build if an entry is added or removed without updating the count.
constexpr std::string_view kStopwords[] = {
    "let",     "me",     "i",      "the",   "a",     "an",    "to",     "and",   "of",    "in",
    "for",     "is",     "it",     "this",  "that",  "with",  "be",     "on",    "as",    "at",
    "by",      "from",   "or",     "but",   "not",   "are",   "was",    "were",  "been",  "being",
    "have",    "has",    "had",    "do",    "does",  "did",   "will",   "would", "could", "should",
    "may",     "might",  "must",   "shall", "can",   "need",  "now",    "just",  "also",  "very",
    "well",    "here",   "there",  "when",  "where", "what",  "which",  "who",   "how",   "why",
    "all",     "each",   "every",  "both",  "few",   "more",  "most",   "other", "some",  "such",
    "no",      "nor",    "only",   "own",   "same",  "so",    "than",   "too",   "about", "into",
    "through", "during", "before", "after", "above", "below", "between"};
static_assert(std::size(kStopwords) == 87);

// Matched anywhere in the text, ignoring ASCII case.
constexpr std::string_view kCircularPhrases[] = {
    "let me read",        "let me check",    "let me look at",      "let me examine",
    "let me see",         "i need to read",  "i need to check",     "i need to look at",
    "i need to examine",  "i need to see",   "first let me",        "now let me",
    "let me first",       "let me start by", "i'll need to",        "i will need to",
    "i'll have to",       "i will have to",  "let me actually use", "let me use the",
    "i'll actually read", "i'll read",       "i will read",         "i need to read",
    "now i'll",           "now i will",      "i should read",       "i should examine",
    "i should check",     "i should look",   "let me continue",     "let me proceed"};
static_assert(std::size(kCircularPhrases) == 32);

// Compared as byte prefixes of the lower-cased first sentence, so a sentence opening with
// "nowadays" or "firstly" matches too.
constexpr std::string_view kStallPrefixes[] = {"let me",   "i'll", "i will", "i need to",
                                               "i should", "now",  "first"};

// Built once, on first use. The views point into the static array, so they stay valid. The heap
// set is never destroyed, so it stays usable during static destruction.
const absl::flat_hash_set<std::string_view>& get_stopwords() {
  static const auto* set =
      new absl::flat_hash_set<std::string_view>(std::begin(kStopwords), std::end(kStopwords));
  return *set;
}

// Built once; a failed build stops the process through PELRIN_CHECK.
const platform::LiteralMatcher& get_circular_matcher() {
  static const platform::LiteralMatcher* m = [] {
    platform::LiteralMatcherOptions o;
    o.ascii_case_insensitive = true;
    auto built =
        platform::LiteralMatcher::build(std::span<const std::string_view>(kCircularPhrases), o);
    PELRIN_CHECK(built.ok());
    return new platform::LiteralMatcher(std::move(built).value());  // lives until the process ends
  }();
  return *m;
}

// The category names match categorize's results. Any other value, "general" included, gets the
// last text.
const char* stall_advice(std::string_view category) {
  if (category == "search") {
    return "STOP saying 'let me search' - EXECUTE the search tool NOW. State your query and run "
           "the search.";
  }
  if (category == "analysis") {
    return "STOP saying 'let me analyze' - provide your analysis NOW. Use the information you "
           "have.";
  }
  if (category == "file_read") {
    return "STOP saying 'let me read' - EXECUTE the read tool NOW. If you've already read the "
           "file, use that "
           "content.";
  }
  if (category == "implementation") {
    return "STOP planning - EXECUTE the edit/write tool NOW. Write the code based on what you "
           "know.";
  }
  return "STOP stating intent - TAKE ACTION NOW. Execute a tool or provide your response.";
}

const char* loop_advice(std::string_view category) {
  if (category == "search") {
    return "You've already searched for this. Either use the results you have or try a different "
           "search query.";
  }
  if (category == "analysis") {
    return "You've analyzed this enough. Proceed with your current understanding and take action.";
  }
  if (category == "file_read") {
    return "You've already read this file. Use the content you have. If you need specific "
           "information, state "
           "what you're looking for.";
  }
  if (category == "implementation") {
    return "Stop planning and start implementing. Write the code now based on what you know.";
  }
  return "Take a different approach or proceed with action. Repeated thinking without progress is "
         "unproductive.";
}

}  // namespace

// Unicode lower-casing, so the byte length of the result can differ from the input.
std::string to_lower(std::string_view text) { return unicode::lower_case(text); }

// Each run of white space becomes one space, and leading and trailing runs vanish. pending_space
// is set only once output exists, and a space is written only before a following non-space.
// Example: "  a \n\t b  " gives "a b". Other characters are copied whole, by UTF-8 sequence
// length. record_thinking hashes this result, so blocks that differ only in spacing share a hash.
std::string normalize_whitespace(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < content.size()) {
    const std::size_t ws = unicode::white_space_length(content, pos);
    if (ws != 0) {
      pending_space = !out.empty();
      pos += ws;
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    const std::size_t n = utf8::sequence_length(static_cast<unsigned char>(content[pos]));
    out.append(content.substr(pos, n));
    pos += n;
  }
  return out;
}

// Splits at every non-alphanumeric code point. Each piece is lower-cased and kept if it has at
// least 4 bytes and is not a stopword. Example: "Let me read the config_file." gives {"read",
// "config", "file"}.
absl::flat_hash_set<std::string> extract_keywords(std::string_view content) {
  const auto& stop = get_stopwords();
  absl::flat_hash_set<std::string> words;
  std::size_t pos = 0;
  std::size_t piece = 0;
  auto take = [&](std::size_t end) {
    if (end > piece) {
      std::string w = to_lower(content.substr(piece, end - piece));
      if (w.size() >= 4 && !stop.contains(w)) words.insert(std::move(w));
    }
  };
  while (pos < content.size()) {
    const std::size_t at = pos;
    // decode moves pos past one code point. `at` keeps the separator's start, so the piece ends
    // before it, and `piece` restarts after it.
    const char32_t cp = utf8::decode(content, pos);
    if (!unicode::is_alphanumeric(cp)) {
      take(at);
      piece = pos;
    }
  }
  // Takes the last piece when the text does not end on a separator.
  take(content.size());
  return words;
}

// The groups are tested in order and the first hit wins. Matching is on substrings, so "search
// this file" is file_read, and "thread" matches "read".
const char* categorize(std::string_view content) {
  const std::string lower = to_lower(content);
  auto has = [&lower](std::string_view s) { return lower.find(s) != std::string::npos; };
  if (has("read") || has("file") || has("content")) return "file_read";
  if (has("search") || has("find") || has("look for")) return "search";
  if (has("understand") || has("analyze") || has("examine")) return "analysis";
  if (has("implement") || has("create") || has("write")) return "implementation";
  return "general";
}

// Only the first line is checked, minus a '\r' before its newline, up to its first '.', then
// trimmed. Example: "  Let me check.\nmore" tests "Let me check" and returns true.
bool is_stalling(std::string_view content) {
  std::string_view line = content.substr(0, content.find('\n'));
  if (line.size() != content.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view sentence = unicode::trim_white_space(line.substr(0, line.find('.')));
  if (sentence.empty()) return false;
  const std::string lower = to_lower(sentence);
  for (const auto p : kStallPrefixes) {
    if (lower.starts_with(p)) return true;
  }
  return false;
}

// Shared words divided by all distinct words, looping over the smaller set. Example: {a,b,c} and
// {b,c,d} give 2 / 4 = 0.5. An empty set on either side scores 0, so two empty sets never count as
// similar.
double jaccard(const absl::flat_hash_set<std::string>& a,
               const absl::flat_hash_set<std::string>& b) {
  if (a.empty() || b.empty()) return 0.0;
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  std::size_t common = 0;
  for (const auto& w : small) common += large.contains(w) ? 1 : 0;
  const std::size_t uni = a.size() + b.size() - common;
  return static_cast<double>(common) / static_cast<double>(uni);
}

// The similarity is printed as a rounded whole percent, so 0.666 becomes "67". Loop types other
// than the two named ones are printed in parentheses, such as "exact_repetition".
std::string generate_guidance(std::string_view loop_type, std::uint64_t count,
                              std::string_view category, double similarity) {
  std::string s;
  if (loop_type == "stalling") {
    s = "STALLING DETECTED: You've stated your intent " + std::to_string(count) +
        " times without taking action. ";
    s += stall_advice(category);
    return s;
  }
  if (loop_type == "semantic_similarity") {
    char pct[64];
    std::snprintf(pct, sizeof pct, "%.0f", similarity * 100.0);
    s = std::string("LOOP DETECTED (semantic, ") + pct +
        "% similar): You've repeated this thought pattern " + std::to_string(count) + " times. ";
  } else {
    s = "LOOP DETECTED (" + std::string(loop_type) + "): You've repeated this thought pattern " +
        std::to_string(count) + " times. ";
  }
  s += loop_advice(category);
  return s;
}

ThinkingDetector::ThinkingDetector(std::uint64_t repetition_threshold, double similarity_threshold,
                                   std::uint64_t window_size, std::uint64_t stalling_threshold)
    : repetition_threshold_(repetition_threshold),
      similarity_threshold_(similarity_threshold),
      window_size_(window_size),
      stalling_threshold_(stalling_threshold) {}

// A window of 0 still keeps one entry: the `!empty()` test lets the first push stay, and
// from_state allows max(window, 1) for the same reason.
void ThinkingDetector::add_to_history(ThinkingPattern pattern) {
  if (history_.size() >= window_size_ && !history_.empty()) history_.pop_front();
  history_.push_back(std::move(pattern));
}

// An LRU of keyword sets keyed by the hash of the normalized text. On a hit, splice moves the node
// to the front without invalidating the iterator held in lru_index_. On a miss, the oldest entry
// is evicted once the capacity is reached. The returned pointer is shared by the cache and the
// history.
ThinkingPattern ThinkingDetector::keywords_for(std::uint64_t hash, std::string_view content) {
  if (auto it = lru_index_.find(hash); it != lru_index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);  // now the most recent
    return it->second->second;
  }
  auto set = std::make_shared<const absl::flat_hash_set<std::string>>(extract_keywords(content));
  if (lru_.size() >= kKeywordCacheCapacity) {
    lru_index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  lru_.emplace_front(hash, set);
  lru_index_[hash] = lru_.begin();
  return set;
}

// Checks run in a fixed order: stalling, then exact repetition, then similarity. The first check
// that fires returns. A stall that fires returns before pattern_counts_ is incremented, so that
// block is not counted for repetition. Every path adds the block to the history.
std::pair<bool, std::string> ThinkingDetector::record_thinking(std::string_view content) {
  ++total_analyzed_;
  const std::string normalized = normalize_whitespace(content);
  const std::uint64_t hash = XXH3_64bits(normalized.data(), normalized.size());
  ThinkingPattern keywords = keywords_for(hash, content);
  const char* category = categorize(content);

  if (is_stalling(content)) {
    ++consecutive_stalls_;
    // Keeps firing on each further stall until a block that is not stalling resets the run.
    if (consecutive_stalls_ >= stalling_threshold_) {
      ++loops_detected_;
      ++stalling_detected_;
      add_to_history(std::move(keywords));
      return {true, generate_guidance("stalling", consecutive_stalls_, category, 0.0)};
    }
  } else {
    consecutive_stalls_ = 0;
  }

  // The first sighting of a hash gives 1, so a threshold of 1 reports every block.
  const std::uint64_t n = ++pattern_counts_[hash];
  if (n >= repetition_threshold_) {
    ++loops_detected_;
    ++exact_matches_;
    add_to_history(std::move(keywords));
    return {true, generate_guidance("exact_repetition", n, category, 0.0)};
  }

  // Past blocks are compared before this one joins the history; the +1 below counts this block
  // itself. Example with threshold 3: two past blocks at or above the similarity threshold give 3,
  // a loop. `best` is the top score even below the threshold.
  std::uint64_t similar = 0;
  double best = 0.0;
  for (const auto& past : history_) {
    const double s = jaccard(*past, *keywords);
    if (s >= similarity_threshold_) ++similar;
    best = std::max(best, s);
  }
  add_to_history(std::move(keywords));
  // k >= threshold - 1, written so that it cannot wrap (threshold 0 never
  // gets here: every block is an exact repetition then).
  if (similar + 1 >= repetition_threshold_) {
    ++loops_detected_;
    ++similar_matches_;
    return {true, generate_guidance("semantic_similarity", similar + 1, category, best)};
  }
  return {false, std::string()};
}

// The loop rate is loops over blocks analysed, and 0 before any block. The last field counts
// distinct hashes.
DetectorStats ThinkingDetector::get_stats() const {
  return DetectorStats{total_analyzed_,
                       loops_detected_,
                       exact_matches_,
                       similar_matches_,
                       stalling_detected_,
                       consecutive_stalls_,
                       total_analyzed_ == 0 ? 0.0
                                            : static_cast<double>(loops_detected_) /
                                                  static_cast<double>(total_analyzed_),
                       history_.size(),
                       pattern_counts_.size()};
}

// Counters only; history, repetition counts and the stall run stay. reset does the reverse and
// keeps these counters. Neither one touches the keyword cache.
void ThinkingDetector::clear_stats() {
  total_analyzed_ = 0;
  loops_detected_ = 0;
  exact_matches_ = 0;
  similar_matches_ = 0;
  stalling_detected_ = 0;
}

void ThinkingDetector::reset() {
  history_.clear();
  pattern_counts_.clear();
  consecutive_stalls_ = 0;
}

bool detect_circular_phrases(std::string_view text) {
  return get_circular_matcher().is_match(text);
}

std::uint64_t count_circular_patterns(std::string_view text) {
  return get_circular_matcher().count(text);
}

std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> find_circular_patterns(
    std::string_view text) {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> out;
  get_circular_matcher().for_each(text, [&](const platform::LiteralMatch& m) {
    // Offsets are bytes into `text`, and the stored phrase keeps the text's own case.
    out.emplace_back(m.start, m.end, std::string(text.substr(m.start, m.end - m.start)));
    return true;
  });
  return out;
}

PatternAnalysisState pattern_analysis_state(const PatternAnalysis& a) {
  return {a.is_loop, a.loop_type, a.similarity_score, a.matching_patterns, a.guidance, a.category};
}

// No fields are checked against each other.
Result<PatternAnalysis> pattern_analysis_from_state(PatternAnalysisState state) {
  auto& [is_loop, loop_type, similarity, matching, guidance, category] = state;
  return PatternAnalysis{is_loop,  std::move(loop_type), similarity,
                         matching, std::move(guidance),  std::move(category)};
}

namespace {

// Sorting gives a fixed order, which intern requires; hash-set iteration order is unspecified.
KeywordList sorted_keywords(const ThinkingPattern& p) {
  KeywordList words(p->begin(), p->end());
  std::sort(words.begin(), words.end());
  return words;
}

// Equal lists share one set, as history entries share the cached set.
class PatternInterner {
 public:
  // Rejects lists unless they are strictly ascending (so sorted without duplicates) and every word
  // passes extract_keywords' length and stopword rules.
  Result<ThinkingPattern> intern(KeywordList words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0 && !(words[i - 1] < words[i])) {
        return Error::value("keyword lists must be sorted and distinct");
      }
      if (words[i].size() < 4 || get_stopwords().contains(words[i])) {
        return Error::value("'" + words[i] + "' is not a keyword");
      }
    }
    auto [it, inserted] = sets_.try_emplace(std::move(words));
    if (inserted) {
      // The set is built from the stored key, because `words` was moved into the map.
      it->second = std::make_shared<const absl::flat_hash_set<std::string>>(it->first.begin(),
                                                                            it->first.end());
    }
    return it->second;
  }

 private:
  std::map<KeywordList, ThinkingPattern> sets_;
};

}  // namespace

// History runs oldest first and the cache most recent first; from_state appends both in that
// order, so LRU order survives. Counts are sorted by hash, as from_state requires.
ThinkingDetectorState ThinkingDetector::state() const {
  std::vector<KeywordList> history;
  history.reserve(history_.size());
  for (const auto& p : history_) history.push_back(sorted_keywords(p));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> counts(pattern_counts_.begin(),
                                                              pattern_counts_.end());
  std::sort(counts.begin(), counts.end());
  std::vector<std::pair<std::uint64_t, KeywordList>> cache;
  cache.reserve(lru_.size());
  for (const auto& [hash, p] : lru_) cache.emplace_back(hash, sorted_keywords(p));
  return {repetition_threshold_, similarity_threshold_, window_size_,     stalling_threshold_,
          std::move(history),    std::move(counts),     std::move(cache), consecutive_stalls_,
          total_analyzed_,       loops_detected_,       exact_matches_,   similar_matches_,
          stalling_detected_};
}

// The thresholds are taken as given. The sums are written to catch wrap-around: `found < exact`
// detects overflow of exact + similar. Example: exact 2, similar 1, stalling 1, loops 4 and total
// 10 pass. Equal history and cache lists share one set through the interner.
Result<ThinkingDetector> ThinkingDetector::from_state(ThinkingDetectorState state) {
  auto& [repetition, similarity, window, stalling, history, counts, cache, stalls, total, loops,
         exact, similar, stalling_loops] = state;
  ThinkingDetector d(repetition, similarity, window, stalling);
  if (history.size() > std::max<std::uint64_t>(window, 1)) {
    return Error::value("the history is longer than the window");
  }
  if (cache.size() > kKeywordCacheCapacity) return Error::value("the keyword cache is too large");
  const std::uint64_t found = exact + similar;
  if (found < exact || found + stalling_loops < found || found + stalling_loops != loops ||
      loops > total) {
    return Error::value("the loop statistics do not add up");
  }
  PatternInterner interner;
  for (KeywordList& words : history) {
    auto p = interner.intern(std::move(words));
    if (!p.ok()) return std::move(p).error();
    d.history_.push_back(std::move(p).value());
  }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i > 0 && !(counts[i - 1].first < counts[i].first)) {
      return Error::value("repetition counts must have ascending, distinct hashes");
    }
    if (counts[i].second == 0) return Error::value("repetition counts must be positive");
    d.pattern_counts_.emplace(counts[i]);
  }
  for (auto& [hash, words] : cache) {
    auto p = interner.intern(std::move(words));
    if (!p.ok()) return std::move(p).error();
    d.lru_.emplace_back(hash, std::move(p).value());
    // On a repeated hash the whole detector is discarded, so the node already appended does no
    // harm.
    if (!d.lru_index_.try_emplace(hash, std::prev(d.lru_.end())).second) {
      return Error::value("the keyword cache holds a hash twice");
    }
  }
  // The stall run is restored as given and is not checked against the other counters.
  d.consecutive_stalls_ = stalls;
  d.total_analyzed_ = total;
  d.loops_detected_ = loops;
  d.exact_matches_ = exact;
  d.similar_matches_ = similar;
  d.stalling_detected_ = stalling_loops;
  return d;
}

}  // namespace pelrin::thinking
