// The secret catalogue and the scans over it.
#include "core/secrets/scanner.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base/interrupt.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace pelrin::secrets {
namespace {

struct Entry {
  std::string_view name;
  std::string_view severity;
  std::string_view pattern;
};

// Vendor prefixes and markers are the published token formats.
constexpr Entry kCatalogue[] = {
    {"aws_access_key", "high", "(?i)AKIA[0-9A-Z]{16}"},
    {"aws_secret_key", "critical", R"((?i)(?:aws|amazon).{0,20}['"][0-9a-zA-Z/+]{40}['"])"},
    {"openai_api_key", "high", "sk-[a-zA-Z0-9]{20,}T3BlbkFJ[a-zA-Z0-9]{20,}"},
    {"openai_api_key_v2", "high", "sk-proj-[a-zA-Z0-9_-]{80,}"},
    {"anthropic_api_key", "high", "sk-ant-[a-zA-Z0-9_-]{20,}"},
    {"google_api_key", "high", "AIza[0-9A-Za-z_-]{35}"},
    {"github_token", "high", "gh[pousr]_[A-Za-z0-9_]{36,}"},
    {"github_oauth", "high", "gho_[A-Za-z0-9]{36}"},
    {"slack_token", "high", "xox[baprs]-[0-9]{10,13}-[0-9]{10,13}[a-zA-Z0-9-]*"},
    {"slack_webhook", "medium",
     "https://hooks\\.slack\\.com/services/T[A-Z0-9]+/B[A-Z0-9]+/[a-zA-Z0-9]+"},
    {"discord_token", "high", "[MN][a-zA-Z\\d]{23,}\\.[\\w-]{6}\\.[\\w-]{27}"},
    {"private_key", "critical", "-----BEGIN (?:RSA |EC |DSA |OPENSSH )?PRIVATE KEY-----"},
    {"database_url", "critical",
     R"((?i)(?:postgres|mysql|mongodb|redis)://[^\s'"]+:[^\s'"]+@[^\s'"]+)"},
    {"generic_api_key", "medium",
     R"((?i)(?:api[_-]?key|apikey|api[_-]?secret)['":\s=]+['"]?([a-zA-Z0-9_-]{20,})['"]?)"},
    {"generic_password", "medium",
     R"((?i)(?:password|passwd|pwd|secret)['":\s=]+['"]?([^\s'"]{8,})['"]?)"},
    {"jwt_token", "medium", "eyJ[a-zA-Z0-9_-]+\\.eyJ[a-zA-Z0-9_-]+\\.[a-zA-Z0-9_-]+"},
    {"stripe_key", "high", "(?:sk|pk)_(?:live|test)_[a-zA-Z0-9]{24,}"},
    {"twilio_sid", "medium", "AC[0-9a-f]{32}"},
    {"sendgrid_key", "high", "SG\\.[a-zA-Z0-9_-]{22}\\.[a-zA-Z0-9_-]{43}"},
    {"heroku_api_key", "high",
     R"((?i)heroku.{0,20}['"][0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}['"])"},
};

// Catalogue positions the prefilter refers to.
enum Id : std::size_t {
  kAwsAccessKey,
  kAwsSecretKey,
  kOpenai,
  kOpenaiV2,
  kAnthropic,
  kGoogle,
  kGithubToken,
  kGithubOauth,
  kSlackToken,
  kSlackWebhook,
  kDiscord,
  kPrivateKey,
  kDatabaseUrl,
  kGenericApiKey,
  kGenericPassword,
  kJwt,
  kStripe,
  kTwilio,
  kSendgrid,
  kHeroku,
  kEntries
};
static_assert(std::size(kCatalogue) == kEntries);

// The literal prefilter.
//
// Every entry's match holds a fixed literal at a fixed distance from its
// start ("akia" at 0, "://" after the scheme, "secret" at 0, "-----BEGIN "
// at 0, ...), except discord_token, whose first "." follows a run of 24 or
// more letters and digits. One pass marks each byte that could be a chosen
// byte of such a literal, judged from the byte itself and its two
// neighbours (candidate_byte); only there are the literals compared and the
// entry's own expression run, anchored at the start the literal implies.
// So the expressions stay the definition, and a text with no candidate
// costs one pass.
//
// Case-insensitive entries fold ASCII only in the literal comparisons; the
// engine also folds U+017F (to s) and U+212A (to k), so a text holding
// either one takes the plain per-entry path instead.
//
// Two entries have runs that a later candidate may share (database_url's
// "user:pass@host" and jwt_token's segments). A failed anchored try there
// rules out every later start in the same run, which keeps the pass linear.
inline bool candidate_byte(unsigned char prev, unsigned char cur, unsigned char next) {
  const unsigned pf = prev | 0x20u;
  switch (cur | 0x20u) {
    case 'k':  // akia, heroku, sk-, sk_/pk_, key
      return pf == 'a' || pf == 'o' || pf == 's' || pf == 'p' || pf == 'i' || prev == '_' ||
             prev == '-';
    case 'w':  // aws, passw, pwd
      return pf == 'a' || pf == 's' || pf == 'p';
    case 'z':  // amazon, AIza
      return pf == 'a' || prev == 'I';
    case ':':  // ://
      return cur == ':' && next == '/';
    case '.':  // discord's first dot, SG.
      return cur == '.' && next > ' ';
    case '-':  // -----BEGIN
      return cur == '-' && next == '-';
    case 'j':  // eyJ
      return cur == 'J' && prev == 'y';
    case 'x':  // xox
      return cur == 'x' && next == 'o';
    case 'g':  // gh?_
      return cur == 'g' && next == 'h';
    case 'c':  // secret, AC
      return pf == 'e' || (cur == 'C' && prev == 'A');
    default:  // first bytes of U+017F and U+212A
      return cur == 0xC5 || cur == 0xE2;
  }
}

#if defined(__SSE2__)
// candidate_byte for the 16 bytes at p (p >= 1, p + 17 <= text size), one bit each.
inline unsigned candidate_mask(const char* p) {
  const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1));
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  const __m128i bit5 = _mm_set1_epi8(0x20);
  const __m128i cf = _mm_or_si128(cur, bit5);
  const __m128i pf = _mm_or_si128(prev, bit5);
  auto eq = [](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
  auto any = [](__m128i a, __m128i b) { return _mm_or_si128(a, b); };
  auto both = [](__m128i a, __m128i b) { return _mm_and_si128(a, b); };
  const __m128i pa = eq(pf, 'a'), ps = eq(pf, 's'), pp = eq(pf, 'p');
  __m128i m = both(eq(cf, 'k'), any(any(any(pa, eq(pf, 'o')), any(ps, pp)),
                                    any(eq(pf, 'i'), any(eq(prev, '_'), eq(prev, '-')))));
  m = any(m, both(eq(cf, 'w'), any(pa, any(ps, pp))));
  m = any(m, both(eq(cf, 'z'), any(pa, eq(prev, 'I'))));
  m = any(m, both(eq(cur, ':'), eq(next, '/')));
  const __m128i printable = _mm_cmpeq_epi8(_mm_max_epu8(next, _mm_set1_epi8(0x21)), next);
  m = any(m, both(eq(cur, '.'), printable));
  m = any(m, both(eq(cur, '-'), eq(next, '-')));
  m = any(m, both(eq(cur, 'J'), eq(prev, 'y')));
  m = any(m, both(eq(cur, 'x'), eq(next, 'o')));
  m = any(m, both(eq(cur, 'g'), eq(next, 'h')));
  m = any(m, both(eq(cf, 'c'), any(eq(pf, 'e'), both(eq(cur, 'C'), eq(prev, 'A')))));
  m = any(m, any(eq(cur, static_cast<char>(0xC5)), eq(cur, static_cast<char>(0xE2))));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// Calls visit(p) for every p where candidate_byte holds, in order, until
// visit returns true.
template <class F>
bool for_each_candidate(std::string_view text, F&& visit) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  auto scalar = [&](std::size_t p) {
    const unsigned char prev = p > 0 ? s[p - 1] : 0;
    const unsigned char next = p + 1 < n ? s[p + 1] : 0;
    return candidate_byte(prev, s[p], next) && visit(p);
  };
  std::size_t p = 0;
  if (n > 0 && scalar(0)) return true;
  p = 1;
#if defined(__SSE2__)
  for (; p + 17 <= n; p += 16) {
    for (unsigned m = candidate_mask(text.data() + p); m != 0; m &= m - 1) {
      if (visit(p + static_cast<std::size_t>(std::countr_zero(m)))) return true;
    }
  }
#endif
  for (; p < n; ++p) {
    if (scalar(p)) return true;
  }
  return false;
}

// ASCII case-insensitive: text[pos, pos + lower.size()) equals `lower`
// (lower-case letters only) with bit 5 ignored.
bool folded_at(std::string_view text, std::size_t pos, std::string_view lower) {
  if (pos > text.size() || text.size() - pos < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) | 0x20u) !=
        static_cast<unsigned char>(lower[i])) {
      return false;
    }
  }
  return true;
}

bool exact_at(std::string_view text, std::size_t pos, std::string_view literal) {
  return pos <= text.size() && text.substr(pos, literal.size()) == literal;
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20u) >= 'a' && (c | 0x20u) <= 'z');
}

// Which entries match, found from the candidates; see the prefilter above.
class CandidateScan {
 public:
  explicit CandidateScan(std::string_view text) : text_(text), patterns_(SECRET_PATTERNS()) {}

  // Stops at the first entry found when `first_only`. Returns false when the
  // text needs the plain per-entry path.
  bool run(bool first_only) {
    first_only_ = first_only;
    for_each_candidate(text_, [&](std::size_t p) { return visit(p); });
    return !plain_;
  }
  bool found(std::size_t k) const { return found_[k]; }
  bool found_any() const { return any_; }

 private:
  unsigned char at(std::size_t p) const {
    return p < text_.size() ? static_cast<unsigned char>(text_[p]) : 0;
  }

  // Tries entry k anchored at `start`; true when the scan can stop.
  bool attempt(std::size_t k, std::size_t start) {
    if (found_[k] || !patterns_[k].regex.matches_at(text_, start)) return false;
    found_[k] = true;
    any_ = true;
    return first_only_;
  }

  // End of the run of characters outside [\s'"] that starts at `from`.
  std::size_t url_run_end(std::size_t from) const {
    std::size_t i = from;
    while (i < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '\'' || c == '"' || unicode::white_space_length(text_, i) != 0) break;
      i += c < 0x80 ? 1 : utf8::sequence_length(c);
    }
    return i;
  }

  std::size_t token_run_end(std::size_t from) const {
    std::size_t i = from;
    while (i < text_.size() && (is_ascii_alnum(at(i)) || at(i) == '_' || at(i) == '-')) ++i;
    return i;
  }

  bool visit(std::size_t p) {
    const unsigned char cur = at(p);
    const unsigned char prev = p > 0 ? at(p - 1) : 0;
    const unsigned char next = at(p + 1);
    switch (cur | 0x20u) {
      case 'k':
        if (p >= 1 && folded_at(text_, p - 1, "akia") && attempt(kAwsAccessKey, p - 1)) return true;
        if (p >= 4 && folded_at(text_, p - 4, "heroku") && attempt(kHeroku, p - 4)) return true;
        if (cur == 'k' && prev == 's' && next == '-' &&
            (attempt(kOpenai, p - 1) || attempt(kOpenaiV2, p - 1) || attempt(kAnthropic, p - 1))) {
          return true;
        }
        if (cur == 'k' && (prev == 's' || prev == 'p') && next == '_' && attempt(kStripe, p - 1)) {
          return true;
        }
        if (folded_at(text_, p, "key")) return api_key_before(p);
        return false;
      case 'w':
        if (p >= 1 && folded_at(text_, p - 1, "aws") && attempt(kAwsSecretKey, p - 1)) return true;
        if (p >= 4 && folded_at(text_, p - 4, "passw") && attempt(kGenericPassword, p - 4)) {
          return true;
        }
        return p >= 1 && folded_at(text_, p - 1, "pwd") && attempt(kGenericPassword, p - 1);
      case 'z':
        if (p >= 3 && folded_at(text_, p - 3, "amazon") && attempt(kAwsSecretKey, p - 3))
          return true;
        return p >= 2 && exact_at(text_, p - 2, "AIza") && attempt(kGoogle, p - 2);
      case ':':
        if (cur != ':' || next != '/' || at(p + 2) != '/') return false;
        if (p >= 5 && exact_at(text_, p - 5, "https") && attempt(kSlackWebhook, p - 5)) return true;
        return database_url_before(p);
      case '.':
        if (cur != '.') return false;
        if (p >= 2 && exact_at(text_, p - 2, "SG.") && attempt(kSendgrid, p - 2)) return true;
        return discord_around(p);
      case '-':
        return cur == '-' && exact_at(text_, p, "-----BEGIN ") && attempt(kPrivateKey, p);
      case 'j':
        if (cur != 'J' || p < 2 || !exact_at(text_, p - 2, "eyJ") || p - 2 < jwt_ruled_out_) {
          return false;
        }
        if (attempt(kJwt, p - 2)) return true;
        jwt_ruled_out_ = token_run_end(p + 1);
        return false;
      case 'x':
        return cur == 'x' && exact_at(text_, p, "xox") && at(p + 4) == '-' &&
               std::string_view("baprs").find(static_cast<char>(at(p + 3))) !=
                   std::string_view::npos &&
               attempt(kSlackToken, p);
      case 'g':
        if (cur != 'g' || next != 'h' || at(p + 3) != '_') return false;
        if (std::string_view("pousr").find(static_cast<char>(at(p + 2))) ==
            std::string_view::npos) {
          return false;
        }
        return attempt(kGithubToken, p) || (at(p + 2) == 'o' && attempt(kGithubOauth, p));
      case 'c':
        if (cur == 'C' && prev == 'A' && attempt(kTwilio, p - 1)) return true;
        if (p >= 2 && folded_at(text_, p - 2, "secret")) {
          return attempt(kGenericPassword, p - 2) || api_key_before(p - 2);
        }
        return false;
      default:
        if ((cur == 0xC5 && next == 0xBF) || (cur == 0xE2 && next == 0x84 && at(p + 2) == 0xAA)) {
          plain_ = true;
          return true;
        }
        return false;
    }
  }

  // generic_api_key ending its keyword with the "key" or "secret" at `word`:
  // "api" right before it or before one '_' or '-'.
  bool api_key_before(std::size_t word) {
    if (word >= 3 && folded_at(text_, word - 3, "api") && attempt(kGenericApiKey, word - 3)) {
      return true;
    }
    return word >= 4 && (at(word - 1) == '_' || at(word - 1) == '-') &&
           folded_at(text_, word - 4, "api") && attempt(kGenericApiKey, word - 4);
  }

  // database_url with its "://" at `colon`.
  bool database_url_before(std::size_t colon) {
    for (const std::string_view scheme : {"postgres", "mysql", "mongodb", "redis"}) {
      if (colon < scheme.size()) continue;
      const std::size_t start = colon - scheme.size();
      if (!folded_at(text_, start, scheme) || start < url_ruled_out_) continue;
      if (attempt(kDatabaseUrl, start)) return true;
      // A later start in this run needs its ':' and '@' after its own "://",
      // so it cannot match where this one did not.
      url_ruled_out_ = url_run_end(colon + 3);
    }
    return false;
  }

  // discord_token whose first '.' is at `dot`: it starts in the run of
  // letters and digits before the dot (any non-ASCII byte taken as a possible
  // digit) and ends at most 6 + 1 + 27 characters after it.
  bool discord_around(std::size_t dot) {
    if (found_[kDiscord]) return false;
    std::size_t run = dot;
    while (run > 0 && (is_ascii_alnum(at(run - 1)) || at(run - 1) >= 0x80)) --run;
    if (dot - run < 24) return false;
    const std::size_t end = std::min(text_.size(), dot + 1 + 4 * (6 + 1 + 27));
    if (!patterns_[kDiscord].regex.is_match(text_.substr(run, end - run))) return false;
    found_[kDiscord] = true;
    any_ = true;
    return first_only_;
  }

  std::string_view text_;
  const std::vector<SecretPattern>& patterns_;
  bool found_[kEntries] = {};
  bool any_ = false;
  bool first_only_ = false;
  bool plain_ = false;
  std::size_t url_ruled_out_ = 0;
  std::size_t jwt_ruled_out_ = 0;
};

std::vector<std::uint64_t> line_starts(std::string_view text) {
  std::vector<std::uint64_t> starts{0};
  for (const char* p = text.data();
       (p = static_cast<const char*>(std::memchr(
            p, '\n', static_cast<std::size_t>(text.data() + text.size() - p)))) != nullptr;
       ++p) {
    starts.push_back(static_cast<std::uint64_t>(p - text.data()) + 1);
  }
  return starts;
}

// The bytes of a match that masking changes: [head, tail) relative to the
// match. The visible ends never split a character; a match of at most
// 2 x visible bytes is hidden whole.
std::pair<std::size_t, std::size_t> hidden_part(std::string_view m, std::uint64_t visible) {
  const std::size_t n = m.size();
  if (!(visible < n && n - visible > visible)) return {0, n};  // n <= 2 * visible, without overflow
  const auto v = static_cast<std::size_t>(visible);
  const std::size_t head = utf8::floor_boundary(m, v);
  std::size_t tail = n - v;
  while (tail < n && utf8::is_continuation(static_cast<unsigned char>(m[tail]))) ++tail;
  return {head, tail};
}

// Every occurrence (overlapping ones included) of a set of distinct
// non-empty strings, by a byte-wise Aho-Corasick automaton.
class OccurrenceFinder {
 public:
  explicit OccurrenceFinder(const std::vector<std::string_view>& patterns) : patterns_(patterns) {
    nodes_.push_back(Node{});
    for (std::size_t k = 0; k < patterns.size(); ++k) {
      std::int32_t at = 0;
      for (const char c : patterns[k]) {
        const std::uint64_t key = edge_key(at, c);
        auto it = edges_.find(key);
        if (it == edges_.end()) {
          nodes_.push_back(Node{});
          it = edges_.emplace(key, static_cast<std::int32_t>(nodes_.size() - 1)).first;
        }
        at = it->second;
      }
      nodes_[static_cast<std::size_t>(at)].pattern = static_cast<std::int32_t>(k);
    }
    // Breadth-first failure and output links.
    std::vector<std::int32_t> order{0};
    std::vector<std::vector<std::pair<char, std::int32_t>>> children(nodes_.size());
    for (const auto& [key, child] : edges_) {
      children[static_cast<std::size_t>(key >> 8)].emplace_back(static_cast<char>(key & 0xFF),
                                                                child);
    }
    for (std::size_t q = 0; q < order.size(); ++q) {
      const std::int32_t u = order[q];
      for (const auto& [c, v] : children[static_cast<std::size_t>(u)]) {
        std::int32_t f = 0;
        if (u != 0) {
          f = nodes_[static_cast<std::size_t>(u)].fail;
          for (;;) {
            auto it = edges_.find(edge_key(f, c));
            if (it != edges_.end()) {
              f = it->second;
              break;
            }
            if (f == 0) break;
            f = nodes_[static_cast<std::size_t>(f)].fail;
          }
        }
        Node& nv = nodes_[static_cast<std::size_t>(v)];
        nv.fail = f;
        const Node& nf = nodes_[static_cast<std::size_t>(f)];
        nv.output = nf.pattern >= 0 ? f : nf.output;
        order.push_back(v);
      }
    }
  }

  // Calls found(pattern index, start) for every occurrence, in order of end.
  template <class F>
  void scan(std::string_view text, F&& found) const {
    std::int32_t at = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      for (;;) {
        auto it = edges_.find(edge_key(at, text[i]));
        if (it != edges_.end()) {
          at = it->second;
          break;
        }
        if (at == 0) break;
        at = nodes_[static_cast<std::size_t>(at)].fail;
      }
      for (std::int32_t o = nodes_[static_cast<std::size_t>(at)].pattern >= 0
                                ? at
                                : nodes_[static_cast<std::size_t>(at)].output;
           o > 0; o = nodes_[static_cast<std::size_t>(o)].output) {
        const auto k = static_cast<std::size_t>(nodes_[static_cast<std::size_t>(o)].pattern);
        found(k, i + 1 - patterns_[k].size());
      }
    }
  }

 private:
  struct Node {
    std::int32_t fail = 0;
    std::int32_t pattern = -1;  // the pattern ending here, if any
    std::int32_t output = 0;    // nearest proper suffix node that ends a pattern (0: none)
  };
  static std::uint64_t edge_key(std::int32_t node, char c) {
    return (static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(c);
  }
  const std::vector<std::string_view>& patterns_;
  std::vector<Node> nodes_;
  absl::flat_hash_map<std::uint64_t, std::int32_t> edges_;
};

}  // namespace

const std::vector<SecretPattern>& SECRET_PATTERNS() {
  static const std::vector<SecretPattern> patterns = [] {
    std::vector<SecretPattern> v;
    v.reserve(std::size(kCatalogue));
    for (const Entry& e : kCatalogue) {
      v.push_back(SecretPattern{e.name, e.severity, platform::Regex::fixed(e.pattern)});
    }
    return v;
  }();
  return patterns;
}

std::vector<SecretMatch> scan_secrets(std::string_view text) {
  std::vector<SecretMatch> out;
  if (text.empty()) return out;
  const std::vector<std::uint64_t> starts = line_starts(text);
  for (const SecretPattern& p : SECRET_PATTERNS()) {
    poll_interrupt();
    platform::MatchIterator it(p.regex, text);
    while (it.next()) {
      const platform::Span m = it.match();
      const auto line = static_cast<std::uint64_t>(
          std::upper_bound(starts.begin(), starts.end(), static_cast<std::uint64_t>(m.start)) -
          starts.begin());
      out.push_back(SecretMatch{std::string(p.name), std::string(m.of(text)),
                                std::string(p.severity), m.start, m.end, line});
    }
  }
  return out;
}

bool has_secrets(std::string_view text) {
  CandidateScan scan(text);
  if (scan.run(/*first_only=*/true)) return scan.found_any();
  return has_secrets_plain(text);
}

bool has_secrets_plain(std::string_view text) {
  for (const SecretPattern& p : SECRET_PATTERNS()) {
    if (p.regex.is_match(text)) return true;
  }
  return false;
}

std::vector<std::string_view> get_secret_types(std::string_view text) {
  CandidateScan scan(text);
  if (!scan.run(/*first_only=*/false)) return get_secret_types_plain(text);
  std::vector<std::string_view> out;
  for (std::size_t k = 0; k < kEntries; ++k) {
    if (scan.found(k)) out.push_back(kCatalogue[k].name);
  }
  return out;
}

std::vector<std::string_view> get_secret_types_plain(std::string_view text) {
  std::vector<std::string_view> out;
  for (const SecretPattern& p : SECRET_PATTERNS()) {
    if (p.regex.is_match(text)) out.push_back(p.name);
  }
  return out;
}

std::vector<std::string_view> list_secret_patterns() {
  std::vector<std::string_view> out;
  for (const Entry& e : kCatalogue) out.push_back(e.name);
  return out;
}

SecretSummary scan_secrets_summary(std::string_view text) {
  SecretSummary s;
  for (const SecretMatch& m : scan_secrets(text)) {
    ++s.total_matches;
    ++s.by_type[m.secret_type];
    ++s.by_severity[m.severity];
  }
  return s;
}

// Masking, emulated on the input's coordinates.
//
// The defined behaviour is sequential: for each match in scan order, every
// occurrence of its text in the result so far is replaced, left to right
// without overlap. An occurrence of a match text is still present in the
// result exactly when it touches none of the bytes hidden so far (the
// visible ends of a masked secret are unchanged text), so each replacement
// step is a greedy left-to-right pass over the surviving occurrences of its
// text, which are found for all texts at once by one automaton pass. An
// occurrence skipped only because it overlapped one taken in the same step
// stays a candidate for a later match of the same text. The hidden parts
// taken are disjoint, so the result is the input with each hidden part
// replaced by the mask character once per byte. Occurrences that would only
// appear by joining mask characters with their surroundings are not masked.
std::string mask_secrets(std::string_view text, char32_t mask_char, std::uint64_t visible_chars) {
  std::vector<std::string_view> secrets;
  std::vector<std::size_t> steps;  // per match in scan order: the index of its text
  absl::flat_hash_map<std::string_view, std::size_t> index;
  for (const SecretPattern& p : SECRET_PATTERNS()) {
    poll_interrupt();
    platform::MatchIterator it(p.regex, text);
    while (it.next()) {
      const std::string_view m = it.match().of(text);
      if (m.empty()) continue;
      auto [entry, inserted] = index.emplace(m, secrets.size());
      if (inserted) secrets.push_back(m);
      steps.push_back(entry->second);
    }
  }
  if (secrets.empty()) return std::string(text);

  std::vector<std::vector<std::size_t>> candidates(secrets.size());
  OccurrenceFinder(secrets).scan(
      text, [&](std::size_t k, std::size_t start) { candidates[k].push_back(start); });

  std::map<std::size_t, std::size_t> hidden;  // start -> end, disjoint
  auto touches_hidden = [&](std::size_t a, std::size_t b) {
    auto it = hidden.lower_bound(b);  // first region starting at or after b
    if (it == hidden.begin()) return false;
    --it;
    return it->second > a;
  };
  for (const std::size_t k : steps) {
    std::vector<std::size_t>& list = candidates[k];
    if (list.empty()) continue;
    const std::string_view m = secrets[k];
    const auto [head, tail] = hidden_part(m, visible_chars);
    bool taken_any = false;
    std::size_t taken_end = 0;
    std::size_t kept = 0;
    for (const std::size_t start : list) {
      if (touches_hidden(start, start + m.size())) continue;  // gone for good
      if (taken_any && start < taken_end) {
        list[kept++] = start;  // overlaps this step's previous replacement
        continue;
      }
      taken_any = true;
      taken_end = start + m.size();
      hidden.emplace(start + head, start + tail);
    }
    list.resize(kept);
  }

  std::string mask;
  utf8::append(mask, mask_char);
  std::string out;
  out.reserve(text.size() + (mask.size() - 1) * text.size() / 2);
  std::size_t copied = 0;
  for (const auto& [a, b] : hidden) {
    out.append(text.substr(copied, a - copied));
    for (std::size_t i = a; i < b; ++i) out.append(mask);
    copied = b;
  }
  out.append(text.substr(copied));
  return out;
}

SecretMatchState secret_match_state(const SecretMatch& m) {
  return {m.secret_type, m.matched_text, m.severity, m.start, m.end, m.line_number};
}

Result<SecretMatch> secret_match_from_state(SecretMatchState state) {
  auto& [type, text, severity, start, end, line] = state;
  bool known = false;
  for (const SecretPattern& p : SECRET_PATTERNS())
    known = known || (p.name == type && p.severity == severity);
  if (!known)
    return Error::value("'" + type + "' with severity '" + severity + "' is not in the catalogue");
  if (end < start || end - start != text.size()) {
    return Error::value("the span is not as long as the matched text");
  }
  if (line == 0) return Error::value("line numbers start at 1");
  return SecretMatch{std::move(type), std::move(text), std::move(severity), start, end, line};
}

}  // namespace pelrin::secrets
