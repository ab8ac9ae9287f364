// File paths, code blocks and shell commands taken out of replies.
#include "core/extractor/extract.h"

#include <algorithm>

#include "core/base/panic.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "core/platform/worker_pool.h"

namespace pelrin::extractor {
namespace {

using platform::Regex;

std::vector<Regex> compile_all(std::initializer_list<std::string_view> patterns) {
  std::vector<Regex> v;
  for (std::string_view p : patterns) v.push_back(Regex::fixed(p));
  return v;
}

// Byte length of the leading White_Space characters of line.
std::size_t indentation(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t w = unicode::white_space_length(line, i);
    if (w == 0) break;
    i += w;
  }
  return i;
}

std::string dedent(std::string_view block) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t nl = block.find('\n', begin);
    lines.push_back(
        block.substr(begin, nl == std::string_view::npos ? std::string_view::npos : nl - begin));
    if (nl == std::string_view::npos) break;
    begin = nl + 1;
  }
  std::size_t d = std::string_view::npos;
  for (std::string_view line : lines) {
    if (!unicode::trim_white_space(line).empty()) d = std::min(d, indentation(line));
  }
  if (d == std::string_view::npos) d = 0;
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::string_view line = lines[k];
    if (k > 0) out.push_back('\n');
    if (line.size() > d) {
      std::size_t cut = d;
      while (cut < line.size() && utf8::is_continuation(static_cast<unsigned char>(line[cut])))
        ++cut;
      out.append(line.substr(cut));
    } else {
      out.append(unicode::trim_white_space(line));
    }
  }
  return std::string(unicode::trim_white_space(out));
}

// The optional language words of CODE_BLOCK_PATTERN, in its order.
constexpr std::string_view kFenceWords[] = {
    "python", "py",   "javascript", "js",   "typescript", "ts",  "bash",     "sh",
    "json",   "yaml", "yml",        "toml", "html",       "css", "markdown", "md",
    "sql",    "go",   "rust",       "java", "c",          "cpp", "ruby",     "php"};

// Length of `word` (lower-case ASCII) matched at s[i] the way the engine's
// (?i) does: ASCII case, plus U+017F for "s" and U+212A (Kelvin) for "k",
// the only other characters whose case orbit holds an ASCII letter. npos
// when it does not match.
std::size_t folded_word_at(std::string_view s, std::size_t i, std::string_view word) noexcept {
  for (const char w : word) {
    if (i >= s.size()) return std::string_view::npos;
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c | 0x20u) == static_cast<unsigned char>(w)) {
      ++i;
    } else if (w == 's' && s.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (w == 'k' && s.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return std::string_view::npos;
    }
  }
  return i;
}

// Where `\s*\n` starting at s[i] leaves off: just after the last line feed
// of the white-space run at i (greedy \s* gives back only as far as that
// line feed), or npos when the run holds none.
std::size_t after_last_line_feed(std::string_view s, std::size_t i) noexcept {
  std::size_t last = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t w = unicode::white_space_length(s, i);
    if (w == 0) break;
    if (s[i] == '\n') last = i + 1;
    i += w;
  }
  return last;
}

// Where the body of a fence opened by the "```" ending at s[q) starts, or
// npos. The alternatives are tried in the pattern's order (the words, then
// no word), but at most one can get this far: the words start with letters
// and must be followed by white space, so no two of them both fit, and the
// no-word branch needs white space right at q.
std::size_t fence_body_start(std::string_view s, std::size_t q) noexcept {
  for (const std::string_view word : kFenceWords) {
    const std::size_t end = folded_word_at(s, q, word);
    if (end == std::string_view::npos) continue;
    const std::size_t body = after_last_line_feed(s, end);
    if (body != std::string_view::npos) return body;
  }
  return after_last_line_feed(s, q);
}

// The optional shell words of the first shell-command pattern, in its order.
constexpr std::string_view kShellFenceWords[] = {"bash", "sh", "shell", "zsh"};

// Start of the last and of the last but one line in the white-space run at
// i (just after its last two line feeds); npos where there is none.
std::pair<std::size_t, std::size_t> last_two_line_starts(std::string_view s,
                                                         std::size_t i) noexcept {
  std::size_t last = std::string_view::npos;
  std::size_t before = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t w = unicode::white_space_length(s, i);
    if (w == 0) break;
    if (s[i] == '\n') {
      before = last;
      last = i + 1;
    }
    i += w;
  }
  return {last, before};
}

bool is_quote(char c) noexcept { return c == '`' || c == '\'' || c == '"'; }

std::size_t char_length_at(std::string_view s, std::size_t i) noexcept {
  return utf8::sequence_length(static_cast<unsigned char>(s[i]));
}

// The fenced shell blocks: "```", an optional shell word, white space up to
// a line feed, then at least one character up to the next "```". As for code
// blocks, at most one word can fit, and once a fence finds no closing one
// after its body start, no later fence can.
std::vector<platform::Span> shell_fence_bodies(std::string_view s) {
  std::vector<platform::Span> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t open = s.find("```", from);
    if (open == std::string_view::npos) break;
    std::size_t run = std::string_view::npos;  // the white space before the body
    for (const std::string_view word : kShellFenceWords) {
      const std::size_t end = folded_word_at(s, open + 3, word);
      if (end != std::string_view::npos && after_last_line_feed(s, end) != std::string_view::npos) {
        run = end;
        break;
      }
    }
    if (run == std::string_view::npos &&
        after_last_line_feed(s, open + 3) != std::string_view::npos) {
      run = open + 3;
    }
    if (run == std::string_view::npos) {
      from = open + 1;
      continue;
    }
    // Greedy white space puts the body after the run's last line feed; the
    // body needs one character before the closing fence, so a fence right
    // there closes only a body begun one line earlier.
    const auto [body, earlier] = last_two_line_starts(s, run);
    std::size_t start = body;
    std::size_t close = std::string_view::npos;
    if (body < s.size()) close = s.find("```", body + char_length_at(s, body));
    if (close == std::string_view::npos && earlier != std::string_view::npos &&
        s.substr(body, 3) == "```") {
      start = earlier;
      close = body;
    }
    if (close == std::string_view::npos) break;
    out.push_back({start, close});
    from = close + 3;
  }
  return out;
}

// "run:", "execute:" or "command:" (ASCII case folded; none of their letters
// has a non-ASCII case partner), white space, a quote, then the shortest run
// of one or more characters other than a line feed that ends before a quote.
std::vector<platform::Span> quoted_command_bodies(std::string_view s) {
  std::vector<platform::Span> out;
  const std::size_t n = s.size();
  std::size_t from = 0;  // where the next match may start
  // [clear_from, clear_to) holds no quote, and clear_to ends its line: a
  // body whose first character is followed inside it cannot close. Body
  // starts only grow, so every byte is searched once.
  std::size_t clear_from = 0;
  std::size_t clear_to = 0;
  for (std::size_t colon = s.find(':'); colon != std::string_view::npos;
       colon = s.find(':', colon + 1)) {
    std::size_t start = std::string_view::npos;
    for (const std::string_view word : {"run", "execute", "command"}) {
      if (colon >= word.size() && folded_word_at(s, colon - word.size(), word) == colon) {
        start = colon - word.size();
        break;
      }
    }
    if (start == std::string_view::npos || start < from) continue;
    std::size_t q = colon + 1;
    while (q < n) {
      const std::size_t w = unicode::white_space_length(s, q);
      if (w == 0) break;
      q += w;
    }
    if (q >= n || !is_quote(s[q]) || q + 1 >= n || s[q + 1] == '\n') continue;
    const std::size_t body = q + 1;
    std::size_t i = body + char_length_at(s, body);
    if (i >= clear_from && i < clear_to) continue;
    while (i < n && s[i] != '\n' && !is_quote(s[i])) ++i;
    if (i >= n || s[i] == '\n') {
      clear_from = body + char_length_at(s, body);
      clear_to = i;
      continue;
    }
    out.push_back({body, i});
    from = i + 1;
  }
  return out;
}

// A "$" at a line start, white space (at least one character, line feeds
// included), then the rest of that line. Greedy white space puts the body at
// the first other character; only when the white space runs to the end of
// the text does it give back its last character that is not a line feed.
std::vector<platform::Span> prompt_line_bodies(std::string_view s) {
  std::vector<platform::Span> out;
  const std::size_t n = s.size();
  std::size_t from = 0;
  for (std::size_t d = s.find('$'); d != std::string_view::npos; d = s.find('$', d + 1)) {
    if ((d > 0 && s[d - 1] != '\n') || d < from) continue;
    std::size_t w = d + 1;
    std::size_t last_other = std::string_view::npos;  // last white space char that is not '\n'
    while (w < n) {
      const std::size_t k = unicode::white_space_length(s, w);
      if (k == 0) break;
      if (s[w] != '\n' && w > d + 1) last_other = w;
      w += k;
    }
    if (w == d + 1) continue;
    if (w < n) {
      const std::size_t lf = s.find('\n', w);
      out.push_back({w, lf == std::string_view::npos ? n : lf});
      from = lf == std::string_view::npos ? n : lf + 1;
      continue;
    }
    if (last_other != std::string_view::npos) {
      out.push_back({last_other, last_other + char_length_at(s, last_other)});
    }
    break;  // the rest of the text is white space: no other "$"
  }
  return out;
}

// Whether a line (without its line feed) opens or continues an indented
// block: four or more spaces or a tab, then at least one more character.
bool is_indented_line(std::string_view line) noexcept {
  if (!line.empty() && line[0] == '\t') return line.size() >= 2;
  return line.size() >= 5 && line.substr(0, 4) == "    ";
}

}  // namespace

std::vector<platform::Span> fenced_block_bodies(std::string_view text) {
  // Leftmost-first over the fence positions. Once a body start has no
  // closing fence after it, no later fence can close either: every later
  // opening fence lies past that body start (the bytes in between are a
  // word, white space and a line feed), and so does its own body.
  std::vector<platform::Span> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t open = text.find("```", from);
    if (open == std::string_view::npos) break;
    const std::size_t body = fence_body_start(text, open + 3);
    if (body == std::string_view::npos) {
      from = open + 1;
      continue;
    }
    const std::size_t close = text.find("```", body);
    if (close == std::string_view::npos) break;
    out.push_back({body, close});
    from = close + 3;
  }
  return out;
}

std::vector<platform::Span> indented_block_spans(std::string_view text) {
  // Greedy ".+" takes each line whole and the repetition takes every
  // following indented line, so each match is a maximal run of indented
  // lines; consecutive runs never touch.
  std::vector<platform::Span> out;
  bool open = false;
  platform::Span run;
  std::size_t line = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', line);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    if (is_indented_line(text.substr(line, end - line))) {
      if (!open) run.start = line;
      open = true;
      run.end = end;
    } else if (open) {
      out.push_back(run);
      open = false;
    }
    if (lf == std::string_view::npos) break;
    line = lf + 1;
  }
  if (open) out.push_back(run);
  return out;
}

std::vector<platform::Span> shell_command_spans(std::string_view text, std::size_t pattern) {
  switch (pattern) {
    case 0:
      return shell_fence_bodies(text);
    case 1:
      return quoted_command_bodies(text);
    default:
      PELRIN_CHECK(pattern == 2);
      return prompt_line_bodies(text);
  }
}

const std::vector<Regex>& FILE_PATH_PATTERNS() {
  static const std::vector<Regex> v = compile_all({
      R"((?i)(?:to|file|path|in|create|write|save|modify|update|edit)\s+[`'"]?([a-zA-Z0-9_./-]+\.[a-zA-Z]{1,10})[`'"]?)",
      R"((?m)^[`'"]?([a-zA-Z0-9_./-]+\.[a-zA-Z]{1,10})[`'"]?\s+(?:with|should|will))",
      R"((?i)(?:the|this)\s+file\s+[`'"]?([a-zA-Z0-9_./-]+\.[a-zA-Z]{1,10})[`'"]?)",
      R"(`([a-zA-Z0-9_./-]+\.[a-zA-Z]{1,10})`)",
  });
  return v;
}

const Regex& CODE_BLOCK_PATTERN() {
  static const Regex re = Regex::fixed(
      "(?is)```(?:python|py|javascript|js|typescript|ts|bash|sh|json|yaml|yml|toml|html|css|"
      "markdown|md|sql|go|"
      "rust|java|c|cpp|ruby|php)?\\s*\\n(.*?)```");
  return re;
}

const Regex& INDENTED_CODE_PATTERN() {
  static const Regex re = Regex::fixed(R"((?m)(?:^|\n)((?:[ ]{4,}|\t).+(?:\n(?:[ ]{4,}|\t).+)*))");
  return re;
}

const std::vector<Regex>& SHELL_COMMAND_PATTERNS() {
  static const std::vector<Regex> v = compile_all({
      "(?is)```(?:bash|sh|shell|zsh)?\\s*\\n(.+?)```",
      R"((?i)(?:run|execute|command):\s*[`'"](.+?)[`'"])",
      R"((?m)(?:^|\n)\$\s+(.+?)(?:\n|$))",
  });
  return v;
}

std::optional<std::string_view> extract_file_path(std::string_view text) {
  for (const Regex& re : FILE_PATH_PATTERNS()) {
    std::optional<platform::Span> g[2];
    if (re.search(text, 0, g, 2)) {
      if (g[1]) return g[1]->of(text);
    }
  }
  return std::nullopt;
}

std::vector<std::optional<std::string_view>> batch_extract_file_paths(
    const std::vector<std::string_view>& texts) {
  if (texts.size() < 10) {
    std::vector<std::optional<std::string_view>> out;
    out.reserve(texts.size());
    for (std::string_view t : texts) out.push_back(extract_file_path(t));
    return out;
  }
  return platform::parallel_map(texts.size(),
                                [&](std::size_t i) { return extract_file_path(texts[i]); })
      .value();
}

std::vector<std::string> extract_code_blocks(std::string_view text) {
  std::vector<std::string> out;
  for (const platform::Span b : fenced_block_bodies(text)) {
    const std::string_view body = unicode::trim_white_space(b.of(text));
    if (!body.empty()) out.emplace_back(body);
  }
  if (!out.empty()) return out;
  for (const platform::Span b : indented_block_spans(text)) {
    std::string block = dedent(b.of(text));
    if (!block.empty()) out.push_back(std::move(block));
  }
  return out;
}

std::vector<std::string_view> extract_shell_commands(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t k = 0; k < 3; ++k) {
    for (const platform::Span m : shell_command_spans(text, k)) {
      const std::string_view cmd = unicode::trim_white_space(m.of(text));
      if (!cmd.empty()) out.push_back(cmd);
    }
  }
  return out;
}

}  // namespace pelrin::extractor
