// Pattern matching: PatternMatcher, PatternMatch and the quick functions.
#include "py/pattern_match.h"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/base/fork_guard.h"
#include "core/platform/literal_matcher.h"
#include "py/frame/pickle.h"
#include "py/frame/value_record.h"

namespace pelrin::py {

// The pattern-list argument of the quick functions. A call with a list (or
// tuple) of str that equals one seen before finds its automatons without
// converting or copying a pattern: the list is recognised by its items' own
// cached str hashes, in order, and confirmed item by item against the str
// objects remembered for it (the same object, or equal contents).
struct PatternList {
  // Set during conversion when an equal list was already remembered. In that case views stays
  // empty and the patterns are read from the entry's own strings instead.
  struct Known;
  Known* known = nullptr;               // the remembered list equal to this one
  std::vector<std::string_view> views;  // the patterns, when not known
  // Non-null only when the argument was an exact list or tuple of exact str. keep holds a
  // reference to it for the length of the call, and remember is only ever reached when it is set.
  PyObject* seq = nullptr;              // borrowed: exact list or tuple of exact str
  // Combined content hash of the items. It is filled only on the content path, so it stays 0 after
  // an identity hit.
  std::uint64_t hash = 0;
  // Pattern count on every path, including identity hits where views is empty.
  // weighted_pattern_score_entry checks the weights against it.
  std::size_t size = 0;
};

// A remembered list: strong references to its str items (entries are never
// dropped, like AC_CACHE's, and as many at most) and its automatons per
// (case_insensitive, leftmost_longest), filled from AC_CACHE as used.
struct PatternList::Known {
  // Strong references in list order. Because the entry holds them, none of these addresses can be
  // reused by another object, which is what makes the pointer comparison in by_identity lookups
  // sound.
  std::vector<PyObject*> items;
  // Owned UTF-8 copies of the patterns, so automatons can be built later without reading any
  // Python object.
  std::vector<std::string> patterns;
  // Indexed by case_insensitive * 2 + leftmost_longest. A slot is null until automaton_for stores
  // an automaton that AC_CACHE kept.
  std::array<pattern_match::Automaton, 4> automatons;
};

namespace {

struct KnownLists {
  std::mutex mu;  // the module runs without the GIL where the build allows
  // Buckets by the content hash of convert. Each bucket's vector holds every list that shares that
  // hash, and this map owns the entries.
  absl::flat_hash_map<std::uint64_t, std::vector<std::unique_ptr<PatternList::Known>>> by_hash;
  // The same lists by the addresses of their items: the usual call passes
  // the very same str objects again, and finding them reads no str at all
  // (the entry holds them, so an equal address is the same str).
  absl::flat_hash_map<std::uint64_t, std::vector<PatternList::Known*>> by_identity;
  // Total remembered lists across all buckets. remember stops adding once it reaches
  // kMaxCachedAutomatons.
  std::size_t count = 0;
};

// Item i goes to lane i & 3, so five items land in lanes 0, 1, 2, 3, 0. Lane 0 is seeded with n,
// so lists of different lengths start from different states. The result is only a bucket key, and
// a match is confirmed by comparing the pointers.
std::uint64_t identity_hash(PyObject* const* items, std::size_t n) {
  // Four independent lanes, so the loop is not one long multiply chain.
  std::uint64_t lane[4] = {0x9E3779B97F4A7C15u ^ n, 0xC2B2AE3D27D4EB4Fu, 0x165667B19E3779F9u,
                           0x27D4EB2F165667C5u};
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t& h = lane[i & 3];
    h = (h ^ reinterpret_cast<std::uintptr_t>(items[i])) * 0x100000001B3u;
  }
  std::uint64_t h = lane[0];
  // Folds lanes 1 to 3 into lane 0 one after another, so the order of the lanes matters to the
  // final value.
  for (int k = 1; k < 4; ++k) h = (h ^ (h >> 29) ^ lane[k]) * 0xBF58476D1CE4E5B9u;
  return h ^ (h >> 31);
}

KnownLists& known_lists() {
  // Function-local static initialisation runs once even under concurrent first calls, and the
  // mutex is handed to hold_across_fork at that moment.
  static KnownLists* k = [] {
    auto* lists = new KnownLists();  // lives until the process ends
    hold_across_fork(lists->mu);
    return lists;
  }();
  return *k;
}

// On GIL builds this reads the hash that the str object caches. It calls PyObject_Hash only while
// that field is still -1, which computes and caches the hash. Free-threaded builds always call
// PyObject_Hash.
std::uint64_t str_hash(PyObject* s) {
#ifdef Py_GIL_DISABLED
  return static_cast<std::uint64_t>(PyObject_Hash(s));
#else
  const Py_hash_t h = reinterpret_cast<PyASCIIObject*>(s)->hash;  // cached after first use
  return static_cast<std::uint64_t>(h != -1 ? h : PyObject_Hash(s));
#endif
}

// Equal addresses are equal at once. Otherwise the code compares length, kind and raw bytes; "abc"
// against "abd", for example, is kind 1 with 3 bytes compared. The canonical str representation
// stores equal strings with the same kind, so a kind mismatch means unequal.
bool same_str(PyObject* a, PyObject* b) {
  if (a == b) return true;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  return n == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
         std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                     static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}

// Callers hold k.mu, and pl.seq must be an exact list or tuple of pl.size items. The first entry
// in the hash bucket whose items all match in order is returned.
PatternList::Known* find_known(KnownLists& k, const PatternList& pl) {
  auto it = k.by_hash.find(pl.hash);
  if (it == k.by_hash.end()) return nullptr;
  PyObject** items = PySequence_Fast_ITEMS(pl.seq);
  for (const auto& known : it->second) {
    if (known->items.size() != pl.size) continue;
    std::size_t i = 0;
    while (i < pl.size && same_str(items[i], known->items[i])) ++i;
    if (i == pl.size) return known.get();
  }
  return nullptr;
}

}  // namespace

// A size estimate, not the real byte length: 10 patterns count as 160.
template <>
struct InputBytes<PatternList> {
  // Each pattern counts as a small text, as graph names do.
  static std::size_t of(const PatternList& pl) { return pl.size * 16; }
};

template <>
struct Converter<PatternList> {
  static bool convert(PyObject* o, PatternList& out, KeepAlive& keep) {
    // Only an exact list or tuple is read through its raw item array. Subclasses and other
    // iterables go straight to the generic converter below and are never remembered.
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
      const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(o));
      PyObject** items = PySequence_Fast_ITEMS(o);
      {
        // The identity hash is computed before the lock is taken, and only the map lookup runs
        // under it.
        const std::uint64_t id = identity_hash(items, n);
        KnownLists& k = known_lists();
        std::lock_guard<std::mutex> lock(k.mu);
        auto it = k.by_identity.find(id);
        if (it != k.by_identity.end()) {
          for (PatternList::Known* known : it->second) {
            // An empty list has no item array to compare (null pointers).
            if (known->items.size() == n &&
                (n == 0 || std::memcmp(known->items.data(), items, n * sizeof(PyObject*)) == 0)) {
              out.known = known;
              out.seq = o;
              out.size = n;
              keep.keep(Py_NewRef(o));
              return true;
            }
          }
        }
      }
      // Each str hash is folded with its index, so the same strings in another order give a
      // different hash. The loop stops at the first item that is not an exact str, and seq then
      // stays null.
      std::uint64_t h = 0x9E3779B97F4A7C15u ^ n;
      bool all_str = true;
      for (std::size_t i = 0; i < n && all_str; ++i) {
        all_str = PyUnicode_CheckExact(items[i]);
        if (all_str) h = (h ^ str_hash(items[i])) * 0x100000001B3u + i;
      }
      if (all_str) {
        out.seq = o;
        out.size = n;
        out.hash = h;
        // The reference is taken before seq is used under the lock or kept in out. This keeps the
        // list alive for the call on both the hit and the miss path.
        keep.keep(Py_NewRef(o));
        KnownLists& k = known_lists();
        std::lock_guard<std::mutex> lock(k.mu);
        // Content-path hit: an equal list was remembered but built from other objects or another
        // container, and views stays empty.
        out.known = find_known(k, out);
        if (out.known != nullptr) return true;
      }
    }
    // Every other case fills views through the generic string-view converter, and its failure is
    // returned as the conversion failure.
    if (!Converter<std::vector<std::string_view>>::convert(o, out.views, keep)) return false;
    out.size = out.views.size();
    // Only an exact list or tuple of exact str gets here with seq set. Anything else is converted
    // again on every call.
    if (out.seq != nullptr) remember(out);
    return true;
  }

 private:
  // Remembers a list of str seen for the first time (while there is room),
  // here where the lock is held: the call's body then touches no object.
  static void remember(PatternList& pl) {
    KnownLists& k = known_lists();
    std::lock_guard<std::mutex> lock(k.mu);
    // The lock was released after the content lookup in convert, so the search is repeated before
    // inserting to avoid a duplicate entry.
    if ((pl.known = find_known(k, pl)) != nullptr) return;  // another thread was first
    // Past the cap the list is simply not remembered. The call goes on with views, and
    // automaton_for looks it up in AC_CACHE by contents each time.
    if (k.count >= pattern_match::kMaxCachedAutomatons) return;
    auto fresh = std::make_unique<PatternList::Known>();
    PyObject** items = PySequence_Fast_ITEMS(pl.seq);
    // New references for the entry itself; these keep the stored addresses valid for by_identity.
    for (std::size_t i = 0; i < pl.size; ++i) fresh->items.push_back(Py_NewRef(items[i]));
    fresh->patterns.assign(pl.views.begin(), pl.views.end());
    pl.known = fresh.get();
    // The identity key is taken from the stored items, which are the same pointers as seq's. The
    // next call with these very objects therefore hits the identity path.
    k.by_identity[identity_hash(fresh->items.data(), pl.size)].push_back(pl.known);
    k.by_hash[pl.hash].push_back(std::move(fresh));
    ++k.count;
  }
};

namespace {

// The automaton for these patterns and flags: the remembered list's, else
// AC_CACHE's (then remembered with the list). Touches no Python object.
pattern_match::Automaton automaton_for(const PatternList& pl, bool case_insensitive,
                                       bool leftmost_longest) {
  // A list that is not remembered is looked up in AC_CACHE by its views on every call.
  if (pl.known == nullptr) {
    return pattern_match::cached_automaton(pl.views, case_insensitive, leftmost_longest);
  }
  // For example, case_insensitive true with leftmost_longest false gives slot 2.
  const std::size_t slot = (case_insensitive ? 2u : 0u) + (leftmost_longest ? 1u : 0u);
  KnownLists& k = known_lists();
  {
    std::lock_guard<std::mutex> lock(k.mu);
    if (pl.known->automatons[slot] != nullptr) return pl.known->automatons[slot];
  }
  // The lock is not held while the automaton is built. The views point into the entry's own
  // strings, and entries are never freed.
  const std::vector<std::string_view> views(pl.known->patterns.begin(), pl.known->patterns.end());
  bool stored = false;
  pattern_match::Automaton m =
      pattern_match::cached_automaton(views, case_insensitive, leftmost_longest, &stored);
  // Only an automaton that cached_automaton reports as stored in AC_CACHE is kept in the slot.
  // Otherwise the next call asks AC_CACHE again.
  if (stored) {
    std::lock_guard<std::mutex> lock(k.mu);
    pl.known->automatons[slot] = m;
  }
  return m;
}

bool contains_any_pattern_entry(std::string_view text, const PatternList& patterns,
                                bool case_insensitive) {
  // Containment, counting, index listing and the batch check use leftmost_longest false, so they
  // share slots 0 and 2. find_all_patterns and weighted_pattern_score use true.
  return pattern_match::contains_any_pattern(text,
                                             automaton_for(patterns, case_insensitive, false));
}
std::vector<pattern_match::PatternMatch> find_all_patterns_entry(std::string_view text,
                                                                 const PatternList& patterns,
                                                                 bool case_insensitive) {
  return pattern_match::find_all_patterns(text, automaton_for(patterns, case_insensitive, true));
}
std::uint64_t count_pattern_matches_entry(std::string_view text, const PatternList& patterns,
                                          bool case_insensitive) {
  return pattern_match::count_pattern_matches(text,
                                              automaton_for(patterns, case_insensitive, false));
}
std::vector<std::uint64_t> get_matched_pattern_indices_entry(std::string_view text,
                                                             const PatternList& patterns,
                                                             bool case_insensitive) {
  return pattern_match::get_matched_pattern_indices(
      text, automaton_for(patterns, case_insensitive, false));
}
std::vector<bool> batch_contains_any_entry(const std::vector<std::string_view>& texts,
                                           const PatternList& patterns, bool case_insensitive) {
  return pattern_match::batch_contains_any(texts, automaton_for(patterns, case_insensitive, false));
}
Result<double> weighted_pattern_score_entry(std::string_view text, const PatternList& patterns,
                                            const std::vector<double>& weights,
                                            bool case_insensitive) {
  // A weight count that does not fit the pattern count returns the error before any automaton is
  // looked up or built.
  auto checked = pattern_match::check_weight_count(patterns.size, weights.size());
  if (!checked.ok()) return std::move(checked).error();
  return pattern_match::weighted_pattern_score(
      text, automaton_for(patterns, case_insensitive, true), weights);
}

using pattern_match::PatternMatch;
using pattern_match::PatternMatcher;

// Every field is exposed read-only, so a PatternMatch cannot be changed from Python.
const PropertyDef kPatternMatchProperties[] = {
    read_only<&PatternMatch::pattern_idx>("pattern_idx", "The pattern index that matched"),
    read_only<&PatternMatch::matched_text>("matched_text",
                                           "The matched text (owned for Python FFI)"),
    read_only<&PatternMatch::start>("start", "Start position in text"),
    read_only<&PatternMatch::end>("end", "End position in text"),
};
// repr comes from pattern_match_repr, while equality and hashing use the shared record helpers.
const PyType_Slot kPatternMatchSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&unary_slot<&pattern_match::pattern_match_repr>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&record_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(&record_hash)}};
// Pickles through pattern_match_state and is rebuilt from that state by pattern_match_from_state.
constexpr PickleDef kPatternMatchPickle =
    pickle_def<PatternMatch, &pattern_match::pattern_match_state,
               &pattern_match::pattern_match_from_state>(1, true);
// Unlike kPatternMatcherSpec, this spec gives no __new__ signature and no constructor.
const ClassSpec kPatternMatchSpec{
    "PatternMatch",
    "Owned version of PatternMatch for Python compatibility\n"
    "(stores owned strings to avoid lifetime issues across Python FFI boundary)",
    nullptr,
    nullptr,
    sizeof(Object<PatternMatch>),
    &dealloc_object<PatternMatch>,
    {},
    kPatternMatchProperties,
    kPatternMatchSlots,
    &kPatternMatchPickle};

// Takes owned strings, unlike the borrowed views of the quick functions, and leaves checking the
// patterns to PatternMatcher::create.
Result<PatternMatcher> matcher_new(std::vector<std::string> patterns, bool case_insensitive) {
  return PatternMatcher::create(std::move(patterns), case_insensitive);
}

constexpr char kOwner[] = "PatternMatcher";
constexpr Param kNewParams[] = {{"patterns"}, {"case_insensitive", true}};
constexpr Signature kNewSig{"__new__", kOwner, kNewParams,
                            "Fast multi-pattern matcher using Aho-Corasick algorithm"};
constexpr Param kTextParam[] = {{"text"}};
constexpr Signature kFindAllSig{"find_all", kOwner, kTextParam,
                                "Find all matches in text (Python FFI version with owned strings)"};
constexpr Signature kContainsAnySig{"contains_any", kOwner, kTextParam,
                                    "Check if text contains any pattern"};
constexpr Signature kCountMatchesSig{"count_matches", kOwner, kTextParam,
                                     "Count total number of matches"};
constexpr Signature kCountByPatternSig{"count_by_pattern", kOwner, kTextParam,
                                       "Count matches per pattern"};
constexpr Signature kMatchedPatternsSig{"matched_patterns", kOwner, kTextParam,
                                        "Get unique pattern indices that matched"};
constexpr Signature kMatchedStringsSig{"matched_pattern_strings", kOwner, kTextParam,
                                       "Get pattern strings that matched"};
constexpr Param kIdxParam[] = {{"idx"}};
constexpr Signature kGetPatternSig{"get_pattern", kOwner, kIdxParam, "Get pattern at index"};
// pattern_count takes no arguments besides the matcher itself.
constexpr Signature kPatternCountSig{"pattern_count", kOwner, {}, "Get number of patterns"};
constexpr Param kReplaceParams[] = {{"text"}, {"replacement"}};
constexpr Signature kReplaceAllSig{"replace_all", kOwner, kReplaceParams,
                                   "Replace all matches with a replacement string"};
constexpr Param kReplaceWithParams[] = {{"text"}, {"replacements"}};
constexpr Signature kReplaceAllWithSig{"replace_all_with", kOwner, kReplaceWithParams,
                                       "Replace matches with pattern-specific replacements"};

// Each row binds a PatternMatcher member to the Signature that names its Python method and
// parameters.
const MethodDef kMatcherMethods[] = {
    method<&PatternMatcher::find_all, kFindAllSig, kLargeInput>(),
    method<&PatternMatcher::contains_any, kContainsAnySig, kLargeInput>(),
    method<&PatternMatcher::count_matches, kCountMatchesSig, kLargeInput>(),
    method<&PatternMatcher::count_by_pattern, kCountByPatternSig, kLargeInput>(),
    method<&PatternMatcher::matched_patterns, kMatchedPatternsSig, kLargeInput>(),
    method<&PatternMatcher::matched_pattern_strings, kMatchedStringsSig, kLargeInput>(),
    method<&PatternMatcher::get_pattern, kGetPatternSig, kLargeInput>(),
    method<&PatternMatcher::pattern_count, kPatternCountSig, kLargeInput>(),
    method<&PatternMatcher::replace_all, kReplaceAllSig, kLargeInput>(),
    method<&PatternMatcher::replace_all_with, kReplaceAllWithSig, kLargeInput>(),
};
const PropertyDef kMatcherProperties[] = {
    read_only<&PatternMatcher::case_insensitive>("case_insensitive",
                                                 "Whether matching is case-insensitive"),
};
// Pickled through state and rebuilt by from_state.
constexpr PickleDef kPatternMatcherPickle =
    pickle_def<PatternMatcher, &PatternMatcher::state, &PatternMatcher::from_state>(1, true);
const ClassSpec kPatternMatcherSpec{"PatternMatcher",
                                    "Fast multi-pattern matcher using Aho-Corasick algorithm",
                                    &kNewSig,
                                    &constructor_entry<&matcher_new, kNewSig>,
                                    sizeof(Object<PatternMatcher>),
                                    &dealloc_object<PatternMatcher>,
                                    kMatcherMethods,
                                    kMatcherProperties,
                                    {},
                                    &kPatternMatcherPickle};

// One parameter list is shared by the four single-text quick functions.
constexpr Param kQuickParams[] = {{"text"}, {"patterns"}, {"case_insensitive", true}};
constexpr Signature kContainsAnyPatternSig{
    "contains_any_pattern", nullptr, kQuickParams,
    "Quick function to check if text contains any of the patterns"};
constexpr Signature kFindAllPatternsSig{
    "find_all_patterns", nullptr, kQuickParams,
    "Quick function to find all pattern matches in text (zero-copy internal)"};
constexpr Signature kCountPatternMatchesSig{"count_pattern_matches", nullptr, kQuickParams,
                                            "Quick function to count pattern matches"};
constexpr Signature kGetMatchedPatternIndicesSig{
    "get_matched_pattern_indices", nullptr, kQuickParams,
    "Quick function to get indices of matched patterns"};
constexpr Param kBatchParams[] = {{"texts"}, {"patterns"}, {"case_insensitive", true}};
constexpr Signature kBatchContainsAnySig{"batch_contains_any", nullptr, kBatchParams,
                                         "Batch check multiple texts against the same patterns"};
constexpr Param kWeightedParams[] = {
    {"text"}, {"patterns"}, {"weights"}, {"case_insensitive", true}};
// check_weight_count in the entry function compares this weights list with the pattern count
// before scoring.
constexpr Signature kWeightedPatternScoreSig{
    "weighted_pattern_score", nullptr, kWeightedParams,
    "Calculate a weighted score for pattern matches\n\n"
    "Each pattern can have an associated weight. The score is the sum of\n"
    "the weights of all matched patterns, each pattern counted once."};

}  // namespace

// Each ClassDef is built from its spec on first request and then lives for the process.
ClassDef& ClassOf<PatternMatch>::def() {
  static ClassDef d(kPatternMatchSpec);
  return d;
}
ClassDef& ClassOf<PatternMatcher>::def() {
  static ClassDef d(kPatternMatcherSpec);
  return d;
}

// These accessors are what the class_row entries in kRows register under the names PatternMatcher
// and PatternMatch.
PyTypeObject* pattern_matcher_type() { return class_type<PatternMatcher>(); }
PyTypeObject* pattern_match_type() { return class_type<PatternMatch>(); }

// The quick functions all take the pattern list as a PatternList, so repeated lists reuse their
// remembered automatons.
const FunctionDef kContainsAnyPattern =
    function<&contains_any_pattern_entry, kContainsAnyPatternSig, kLargeInput>();
const FunctionDef kFindAllPatterns =
    function<&find_all_patterns_entry, kFindAllPatternsSig, kLargeInput>();
const FunctionDef kCountPatternMatches =
    function<&count_pattern_matches_entry, kCountPatternMatchesSig, kLargeInput>();
const FunctionDef kGetMatchedPatternIndices =
    function<&get_matched_pattern_indices_entry, kGetMatchedPatternIndicesSig, kLargeInput>();
const FunctionDef kBatchContainsAny =
    function<&batch_contains_any_entry, kBatchContainsAnySig, kLargeInput>();
const FunctionDef kWeightedPatternScore =
    function<&weighted_pattern_score_entry, kWeightedPatternScoreSig, kLargeInput>();

}  // namespace pelrin::py
