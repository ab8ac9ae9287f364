// Streaming thinking filter state machine and the hold-back rule.
#include "core/streaming_filter/streaming_filter.h"

#include <algorithm>

#include "core/base/quoted.h"
#include "core/base/utf8.h"
#include "core/streaming_filter/markers.h"

namespace pelrin::streaming_filter {
namespace {

constexpr std::size_t kReprCutBytes = 50;

std::size_t max_chars(std::span<const std::string_view> markers) {
  std::size_t n = 0;
  for (const auto m : markers) n = std::max(n, utf8::count_chars(m));
  return n;
}

}  // namespace

// The text shows is_thinking, entering and exiting but leaves out state_changed. Content within
// the byte limit is shown whole.
std::string chunk_result_repr(const StreamingChunkResult& r) {
  std::string shown;
  if (r.content.size() <= kReprCutBytes) {
    shown = r.content;
  } else {
    // Cut at a character boundary so the shown text stays valid.
    shown = r.content.substr(0, utf8::floor_boundary(r.content, kReprCutBytes)) + "...";
  }
  std::string s = "StreamingChunkResult(content=";
  append_quoted(s, shown);
  s += ", is_thinking=";
  s += r.is_thinking ? "true" : "false";
  s += ", entering=";
  s += r.entering_thinking ? "true" : "false";
  s += ", exiting=";
  s += r.exiting_thinking ? "true" : "false";
  s += ")";
  return s;
}

// Collects the start offsets of the last (longest - 1) characters by walking back over UTF-8
// continuation bytes. It then tries the tails from longest to shortest, so the first hit is the
// longest tail that some marker starts with. Example with marker "<think>" (7 characters): text
// "abc<thi" gives limit 6; the tails "bc<thi" and "c<thi" fail, and "<thi" matches, so the result
// is 4. Empty text, or markers no longer than one character, give nothing to hold.
std::optional<std::size_t> check_partial_pattern(std::string_view text,
                                                 std::span<const std::string_view> markers) {
  if (text.empty()) return std::nullopt;
  const std::size_t longest = max_chars(markers);
  if (longest <= 1) return std::nullopt;
  // Start offsets of the last (longest - 1) characters, nearest first.
  std::size_t starts[64];
  std::size_t n = 0;
  std::size_t pos = text.size();
  // The fixed array caps the tail at 64 characters, however long the longest marker is.
  const std::size_t limit = std::min<std::size_t>(longest - 1, std::size(starts));
  while (n < limit && pos > 0) {
    --pos;
    while (pos > 0 && utf8::is_continuation(static_cast<unsigned char>(text[pos]))) --pos;
    starts[n++] = pos;
  }
  for (std::size_t k = n; k > 0; --k) {
    const std::string_view tail = text.substr(starts[k - 1]);
    for (const auto m : markers) {
      // The length test keeps this to proper prefixes. A whole marker is found by the matchers in
      // process_chunk and is never held back.
      if (m.size() > tail.size() && m.substr(0, tail.size()) == tail) return tail.size();
    }
  }
  return std::nullopt;
}

// Room for a held tail is reserved here; from_state goes through this constructor and assigns into
// that room.
StreamingFilter::StreamingFilter(bool suppress_thinking, std::uint64_t max_thinking_content)
    : max_thinking_content_(max_thinking_content), suppress_thinking_(suppress_thinking) {
  buffer_.reserve(256);
}

// Alternates between the two modes. Outside thinking it copies text up to a start marker; inside
// it counts text up to an end marker, and copies it unless suppressing. Marker bytes are never
// copied. When no whole marker is left, a tail that could begin one is stored in buffer_ and the
// loop stops. Each call therefore leaves at most one held tail.
StreamingChunkResult StreamingFilter::process_chunk(std::string_view chunk) {
  // The held tail is joined with the chunk; without one the chunk is read in place.
  std::string working;
  std::string_view text = chunk;
  if (!buffer_.empty()) {
    // Moving the tail out and then clearing leaves buffer_ empty and usable for the assign below.
    // `text` views `working`, which lives until the return.
    working = std::move(buffer_);
    working.append(chunk);
    buffer_.clear();
    text = working;
  }
  StreamingChunkResult r;
  // With no text and no tail there is nothing to scan: only the mode is reported, and no flags are
  // set.
  if (text.empty()) {
    r.is_thinking = in_thinking_;
    return r;
  }
  std::string& out = r.content;
  out.reserve(text.size());
  std::size_t pos = 0;
  platform::LiteralMatch m;
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    if (!in_thinking_) {
      if (START_MATCHER().find_at(rest, 0, m)) {
        out.append(rest.substr(0, m.start));
        in_thinking_ = true;
        r.entering_thinking = true;
        // m.end is a byte offset within rest; advancing past it drops the marker itself.
        pos += m.end;
        continue;
      }
      const auto k = check_partial_pattern(rest, start_markers());
      const std::size_t keep = k.value_or(0);
      // Example with "<think>": the chunk "hi <th" emits "hi " and holds "<th". The next chunk
      // "ink>x" is joined to make "<think>x", which then enters thinking.
      out.append(rest.substr(0, rest.size() - keep));
      if (keep != 0) buffer_.assign(rest.substr(rest.size() - keep));
      break;
    }
    if (END_MATCHER().find_at(rest, 0, m)) {
      // The running count covers thinking text from this and earlier chunks. The limit is compared
      // only here, when a block closes. Crossing it sets the flag and reason, but output keeps
      // flowing.
      thinking_length_ += m.start;
      if (thinking_length_ > max_thinking_content_) {
        aborted_ = true;
        abort_reason_ =
            "Thinking content exceeded " + std::to_string(max_thinking_content_) + " chars";
      }
      if (!suppress_thinking_) out.append(rest.substr(0, m.start));
      in_thinking_ = false;
      r.exiting_thinking = true;
      pos += m.end;
      continue;
    }
    // A held tail is not counted yet. It is counted when the next call or flush releases it, so
    // each byte is counted once.
    const auto k = check_partial_pattern(rest, end_markers());
    const std::size_t keep = k.value_or(0);
    const std::string_view t = rest.substr(0, rest.size() - keep);
    thinking_length_ += t.size();
    if (!suppress_thinking_) out.append(t);
    if (keep != 0) buffer_.assign(rest.substr(rest.size() - keep));
    break;
  }
  r.is_thinking = in_thinking_;
  // One chunk can both enter and exit thinking; state_changed is then true.
  r.state_changed = r.entering_thinking || r.exiting_thinking;
  return r;
}

// No marker completes here, so entering, exiting and state_changed stay false, and the tail is
// released without being checked against the markers.
StreamingChunkResult StreamingFilter::flush() {
  std::string taken = std::move(buffer_);
  buffer_.clear();
  StreamingChunkResult r;
  r.is_thinking = in_thinking_;
  if (in_thinking_) {
    thinking_length_ += taken.size();
    if (!suppress_thinking_) r.content = std::move(taken);
  } else {
    r.content = std::move(taken);
  }
  return r;
}

// The suppress setting and the limit are kept.
void StreamingFilter::reset() {
  in_thinking_ = false;
  aborted_ = false;
  abort_reason_.reset();
  thinking_length_ = 0;
  buffer_.clear();
}

StreamingChunkResultState chunk_result_state(const StreamingChunkResult& r) {
  return {r.content, r.is_thinking, r.state_changed, r.entering_thinking, r.exiting_thinking};
}

// The only cross-field rule checked is state_changed against entering or exiting.
Result<StreamingChunkResult> chunk_result_from_state(StreamingChunkResultState state) {
  auto& [content, is_thinking, changed, entering, exiting] = state;
  if (changed != (entering || exiting)) {
    return Error::value("state_changed must be entering_thinking or exiting_thinking");
  }
  return StreamingChunkResult{std::move(content), is_thinking, changed, entering, exiting};
}

StreamingFilterState StreamingFilter::state() const {
  return {suppress_thinking_, max_thinking_content_, buffer_, in_thinking_, thinking_length_,
          aborted_,           abort_reason_};
}

// A held tail must be a proper prefix of a marker for the current mode: end markers while
// thinking, start markers otherwise. An aborted state needs a count above the limit and exactly
// the reason text that process_chunk writes. Example: max 10, length 12 and reason "Thinking
// content exceeded 10 chars" pass; length 10 is refused.
Result<StreamingFilter> StreamingFilter::from_state(StreamingFilterState state) {
  auto& [suppress, max, buffer, in_thinking, length, aborted, reason] = state;
  if (!buffer.empty()) {
    bool prefix = false;
    for (std::string_view m : in_thinking ? end_markers() : start_markers()) {
      prefix = prefix || (buffer.size() < m.size() && m.starts_with(buffer));
    }
    if (!prefix) return Error::value("the held tail is not the start of a marker");
  }
  if (aborted != reason.has_value()) return Error::value("abort flag and reason disagree");
  if (aborted) {
    if (length <= max) return Error::value("aborted below the thinking limit");
    if (*reason != "Thinking content exceeded " + std::to_string(max) + " chars") {
      return Error::value("the abort reason does not match the limit");
    }
  }
  StreamingFilter f(suppress, max);
  f.buffer_.assign(buffer);  // keeps the reserved room
  f.in_thinking_ = in_thinking;
  f.thinking_length_ = length;
  f.aborted_ = aborted;
  f.abort_reason_ = std::move(reason);
  return f;
}

}  // namespace pelrin::streaming_filter
