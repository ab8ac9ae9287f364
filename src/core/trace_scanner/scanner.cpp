// Usage-log scanning: streamed lines, a few keys per record, one tally.
#include "core/trace_scanner/scanner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "absl/strings/string_view.h"
#include "core/base/interrupt.h"
#include "core/platform/gzip_reader.h"
#include "core/platform/json.h"

namespace pelrin::trace_scanner {
namespace {

// Consecutive failed reads after which a file is given up.
constexpr int kMaxReadFailures = 3;

// Longest line kept for parsing; longer ones are dropped as they stream by,
// so a file without line feeds (or a gzip bomb) cannot exhaust memory.
constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// Returns true only for well-formed UTF-8. It rejects stray continuation bytes, the overlong leads
// C0, C1, E0 with a second byte below A0, and F0 with a second byte below 90. It also rejects
// surrogates (ED with a second byte above 9F), code points past U+10FFFF (F4 above 8F, or leads F5
// and up), and any sequence cut short by the end. For example, ED A0 80 (U+D800) fails.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII in blocks of eight.
    while (i + 8 <= n) {
      std::uint64_t block;
      // memcpy reads the block without an unaligned or type-punned load.
      std::memcpy(&block, p + i, 8);
      if ((block & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    // The ASCII loop may have consumed everything, and p[i] must not be read past the end.
    if (i >= n) break;
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // Checks the bounds first, so a multi-byte lead near the end of the text fails instead of
    // reading beyond it.
    auto cont = [&](std::size_t k) { return i + k < n && (p[i + k] & 0xC0u) == 0x80u; };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (!cont(1)) return false;
      i += 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (!cont(1) || !cont(2)) return false;
      if ((b0 == 0xE0 && p[i + 1] < 0xA0) || (b0 == 0xED && p[i + 1] > 0x9F)) return false;
      i += 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return false;
      if ((b0 == 0xF0 && p[i + 1] < 0x90) || (b0 == 0xF4 && p[i + 1] > 0x8F)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Saturates instead of wrapping, so a huge count stays at the 32-bit maximum rather than falling
// back to 0.
void bump(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

// The last member of each wanted key, as raw value text.
struct TopKeys {
  // Views into the parsed line, valid only while that line's bytes live. An empty view means the
  // key was absent.
  std::string_view session_id;
  std::string_view event_type;
  std::string_view data;
};

// The last member of "task_type" and "success" inside the "data" object, as raw value text.
struct DataKeys {
  std::string_view task_type;
  std::string_view success;
};

// Callback for json::for_each_member. A later duplicate key overwrites an earlier one, so the last
// one wins.
void collect_top(void* ctx, std::string_view key, std::string_view raw) {
  auto* keys = static_cast<TopKeys*>(ctx);
  if (key == "session_id") {
    keys->session_id = raw;
  } else if (key == "event_type") {
    keys->event_type = raw;
  } else if (key == "data") {
    keys->data = raw;
  }
}

void collect_data(void* ctx, std::string_view key, std::string_view raw) {
  auto* keys = static_cast<DataKeys*>(ctx);
  if (key == "task_type") {
    keys->task_type = raw;
  } else if (key == "success") {
    keys->success = raw;
  }
}

// These look only at the first character, which is enough because the raw text comes from JSON
// that process_line has already validated.
bool is_string(std::string_view raw) { return !raw.empty() && raw.front() == '"'; }
bool is_object(std::string_view raw) { return !raw.empty() && raw.front() == '{'; }

// The text of a string literal, as a view when it has no escapes.
std::string_view string_text(std::string_view raw, std::string& storage) {
  // The raw text still has its quotes, so the substring drops the first and last byte: "abc" in
  // quotes yields abc. With escapes, the result views `storage`, which the caller must keep alive.
  if (raw.find('\\') == std::string_view::npos) return raw.substr(1, raw.size() - 2);
  storage = json::decode_string(raw);
  return storage;
}

// Splits streamed bytes into lines, carrying a partial line between reads.
class LineSplitter {
 public:
  // The map is held by reference and must outlive the splitter.
  explicit LineSplitter(SessionMap& sessions) : sessions_(sessions) {}

  void feed(const char* data, std::size_t n) {
    std::size_t start = 0;
    while (start < n) {
      const void* hit = std::memchr(data + start, '\n', n - start);
      if (hit == nullptr) {
        // No line feed remains, so the rest of the chunk is carried into the next feed.
        keep(data + start, n - start);
        return;
      }
      const auto end = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
      // The line now ending has already been dropped as overlong, so it is skipped and normal
      // handling resumes after this line feed.
      if (overlong_) {
        overlong_ = false;
      } else if (carry_.empty() && end - start <= kMaxLineBytes) {
        line(std::string_view(data + start, end - start));
      } else {
        // Either a carried prefix exists or the line is too long. keep() either completes carry_
        // or marks the line overlong, and only a completed line is parsed.
        keep(data + start, end - start);
        if (!overlong_) line(carry_);
        overlong_ = false;
      }
      carry_.clear();
      start = end + 1;
    }
  }

  void finish() {
    // The last line has no line feed, so it goes straight to process_line. Only a '\r' before a
    // line feed is removed.
    if (!carry_.empty() && !overlong_) process_line(carry_, sessions_);
    carry_.clear();
    overlong_ = false;
  }

 private:
  void line(std::string_view text) {
    // Removes one '\r' so CRLF logs parse. A line of "{...}\r" is parsed as "{...}".
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    process_line(text, sessions_);
  }

  // Adds bytes to the pending line, or drops the line once it is too long.
  void keep(const char* data, std::size_t n) {
    if (overlong_) return;
    // Drops the line once its total length would pass 64 MiB. shrink_to_fit returns the memory
    // already taken by the partial line.
    if (carry_.size() + n > kMaxLineBytes) {
      overlong_ = true;
      carry_.clear();
      carry_.shrink_to_fit();
      return;
    }
    carry_.append(data, n);
  }

  SessionMap& sessions_;
  std::string carry_;
  bool overlong_ = false;  // the current line is being dropped
};

}  // namespace

void process_line(std::string_view line, SessionMap& sessions) {
  // UTF-8 is checked before JSON, so malformed bytes never reach the JSON validator.
  if (!valid_utf8(line)) return;
  const json::ValidateResult v = json::validate(line);
  if (!v.ok || v.kind != json::Kind::kObject) return;
  TopKeys top;
  json::for_each_member(line, &collect_top, &top);
  // A missing or non-string session_id, such as a number, skips the whole line.
  if (!is_string(top.session_id)) return;
  std::string id_storage;
  const std::string_view id = string_text(top.session_id, id_storage);
  std::string event_storage;
  const std::string_view event =
      is_string(top.event_type) ? string_text(top.event_type, event_storage) : "";
  // The lookup uses a view, so a std::string key is built only when a new session is inserted.
  auto it = sessions.find(absl::string_view(id.data(), id.size()));
  // The session is created before the event is examined, so even an unrecognised event_type leaves
  // an entry with the default tally.
  if (it == sessions.end()) it = sessions.emplace(std::string(id), RawSession{}).first;
  RawSession& session = it->second;
  // A tool call never looks at "data".
  if (event == "tool_call") {
    bump(session.tool_calls);
    return;
  }
  const bool classification = event == "task_classification";
  if (!classification && event != "tool_result") return;
  // A "data" value that is absent or not an object leaves the session unchanged.
  if (!is_object(top.data)) return;
  DataKeys data;
  json::for_each_member(top.data, &collect_data, &data);
  if (classification) {
    if (is_string(data.task_type)) {
      std::string storage;
      // A later classification overwrites an earlier one for the same session.
      session.task_type = std::string(string_text(data.task_type, storage));
    }
  } else if (data.success == "false") {
    bump(session.tool_failures);
  }
}

void scan_file(const std::string& path, SessionMap& sessions) {
  struct stat info;
  // A path that stat cannot examine is skipped before any open is attempted.
  if (::stat(path.c_str(), &info) != 0) return;
  // The ".gz" suffix match is case-sensitive.
  const bool gzip = path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
  platform::FileReader reader;
  if (!reader.open(path, gzip)) return;
  LineSplitter lines(sessions);
  std::vector<char> buffer;
  int failures = 0;
  for (;;) {
    poll_interrupt();
    const platform::FileReader::Status status = reader.read(buffer);
    if (status == platform::FileReader::Status::kEnd) break;
    if (status == platform::FileReader::Status::kError) {
      // Only consecutive failures count, since a successful read resets the counter below. A
      // failed read feeds no bytes.
      if (++failures >= kMaxReadFailures) break;
      continue;
    }
    failures = 0;
    lines.feed(buffer.data(), buffer.size());
  }
  // Runs after the end of the file and after repeated errors alike, so the tally keeps whatever
  // was read and an unterminated last line is still parsed.
  lines.finish();
}

std::vector<SessionStats> build_result(const SessionMap& sessions) {
  std::vector<SessionStats> out;
  for (const auto& [id, s] : sessions) {
    // Sessions with fewer than two calls are left out, which also keeps the divisor nonzero.
    if (s.tool_calls < 2) continue;
    // For example, 4 calls with 1 failure give ratio 0.25 and score 1 - 0.375 = 0.625. Failures
    // are counted apart from calls, so 2 calls with 3 failures give 1 - 2.25, which is clamped to
    // 0.
    const float ratio = static_cast<float>(s.tool_failures) / static_cast<float>(s.tool_calls);
    const float score = 1.0f + ratio * -1.5f;
    out.push_back(SessionStats{id, s.task_type, s.tool_calls, s.tool_failures, s.tokens,
                               std::max(0.0f, score)});
  }
  // A stable sort, so sessions with equal scores keep the hash map's iteration order.
  std::stable_sort(out.begin(), out.end(), [](const SessionStats& a, const SessionStats& b) {
    return a.completion_score > b.completion_score;
  });
  return out;
}

std::vector<SessionStats> scan_usage_file(std::string_view file_path) {
  SessionMap sessions;
  scan_file(std::string(file_path), sessions);
  return build_result(sessions);
}

std::vector<SessionStats> scan_usage_files(const std::vector<std::string_view>& file_paths) {
  SessionMap sessions;
  // All files share one map, so a session that spans several files is tallied once.
  for (const std::string_view p : file_paths) scan_file(std::string(p), sessions);
  return build_result(sessions);
}

SessionStatsState session_stats_state(const SessionStats& s) {
  return {s.session_id, s.task_type, s.tool_calls, s.tool_failures, s.tokens, s.completion_score};
}

Result<SessionStats> session_stats_from_state(SessionStatsState state) {
  // The tuple order matches session_stats_state. This conversion always succeeds.
  auto& [id, type, calls, failures, tokens, score] = state;
  return SessionStats{std::move(id), std::move(type), calls, failures, tokens, score};
}

}  // namespace pelrin::trace_scanner
