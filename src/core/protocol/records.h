// The chat records: role, tool call, usage, message and stream chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/result.h"
#include "core/platform/json.h"

namespace pelrin::protocol {

enum class Role : int { kSystem = 0, kUser = 1, kAssistant = 2, kTool = 3 };

// "system", "user", "assistant" or "tool".
const char* role_text(Role role) noexcept;

// A tool invocation. The arguments are held as the compact JSON text of
// their parsed value (json::compact): keys sorted, duplicates resolved,
// numbers and strings in the writer's form. That text determines the value
// and is what every reader of the record wants, so no tree is kept.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// Parses `arguments` as one strict JSON document. Fails with ValueError
// "arguments is not valid JSON: <description> at line L column C".
Result<ToolCall> make_tool_call(std::string id, std::string name, std::string_view arguments);

// The error of make_tool_call for arguments that json::compact refused.
Error arguments_error(const json::ParseError& error);

// ToolCall(id="...", name="...") with both texts in the quoted form.
std::string tool_call_repr(const ToolCall& call);

// Three independent counts; total_tokens is never derived.
struct Usage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
};

struct Message {
  Role role = Role::kUser;
  std::optional<std::string> content;
  std::optional<std::vector<ToolCall>> tool_calls;  // an empty list stays distinct from none
  std::optional<std::string> tool_call_id;
};

// Message(role=<text>, content=None) or Message(role=<text>, content=Some("...")).
std::string message_repr(const Message& message);

struct StreamChunk {
  std::optional<std::string> content;
  std::optional<std::vector<ToolCall>> tool_calls;
  bool is_final = false;
  std::optional<Usage> usage;
};

// Pickled states: plain values from which each record is rebuilt exactly.
// The *_from_state functions fail with a message when a state is invalid.
using ToolCallState = std::tuple<std::string, std::string, std::string>;  // id, name, arguments
using UsageState = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
using MessageState =
    std::tuple<std::int64_t, std::optional<std::string>, std::optional<std::vector<ToolCallState>>,
               std::optional<std::string>>;
using StreamChunkState =
    std::tuple<std::optional<std::string>, std::optional<std::vector<ToolCallState>>, bool,
               std::optional<UsageState>>;

ToolCallState tool_call_state(const ToolCall& call);
Result<ToolCall> tool_call_from_state(ToolCallState state);
UsageState usage_state(const Usage& usage);
Result<Usage> usage_from_state(UsageState state);
MessageState message_state(const Message& message);
Result<Message> message_from_state(MessageState state);
StreamChunkState stream_chunk_state(const StreamChunk& chunk);
Result<StreamChunk> stream_chunk_from_state(StreamChunkState state);

}  // namespace pelrin::protocol
