// Construction, JSON arguments and the text forms of the chat records.
#include "core/protocol/records.h"

#include <utility>

#include "core/base/quoted.h"
#include "core/base/utf8.h"

namespace pelrin::protocol {

const char* role_text(Role role) noexcept {
  switch (role) {
    case Role::kSystem:
      return "system";
    case Role::kUser:
      return "user";
    case Role::kAssistant:
      return "assistant";
    case Role::kTool:
      return "tool";
  }
  return "user";
}

Result<ToolCall> make_tool_call(std::string id, std::string name, std::string_view arguments) {
  json::CompactResult parsed = json::compact(arguments);
  if (!parsed.ok) return arguments_error(parsed.error);
  return ToolCall{std::move(id), std::move(name), std::move(parsed.text)};
}

Error arguments_error(const json::ParseError& error) {
  return Error::value("arguments is not valid JSON: " + error.message());
}

std::string tool_call_repr(const ToolCall& call) {
  return "ToolCall(id=" + quoted(call.id) + ", name=" + quoted(call.name) + ")";
}

std::string message_repr(const Message& message) {
  std::string out = "Message(role=";
  out += role_text(message.role);
  out += ", content=";
  if (message.content.has_value()) {
    out += "Some(";
    out += quoted(*message.content);
    out += ")";
  } else {
    out += "None";
  }
  out += ")";
  return out;
}

namespace {

std::optional<std::vector<ToolCallState>> tool_call_states(
    const std::optional<std::vector<ToolCall>>& calls) {
  if (!calls.has_value()) return std::nullopt;
  std::vector<ToolCallState> out;
  out.reserve(calls->size());
  for (const ToolCall& c : *calls) out.push_back(tool_call_state(c));
  return out;
}

Result<std::optional<std::vector<ToolCall>>> tool_calls_from_states(
    std::optional<std::vector<ToolCallState>> states) {
  if (!states.has_value()) return std::optional<std::vector<ToolCall>>();
  std::vector<ToolCall> out;
  out.reserve(states->size());
  for (ToolCallState& s : *states) {
    Result<ToolCall> call = tool_call_from_state(std::move(s));
    if (!call.ok()) return std::move(call).error();
    out.push_back(std::move(call).value());
  }
  return std::optional<std::vector<ToolCall>>(std::move(out));
}

}  // namespace

ToolCallState tool_call_state(const ToolCall& call) { return {call.id, call.name, call.arguments}; }

Result<ToolCall> tool_call_from_state(ToolCallState state) {
  auto& [id, name, arguments] = state;
  return make_tool_call(std::move(id), std::move(name), arguments);
}

UsageState usage_state(const Usage& usage) {
  return {usage.prompt_tokens, usage.completion_tokens, usage.total_tokens};
}

Result<Usage> usage_from_state(UsageState state) {
  return Usage{std::get<0>(state), std::get<1>(state), std::get<2>(state)};
}

MessageState message_state(const Message& message) {
  return {static_cast<std::int64_t>(message.role), message.content,
          tool_call_states(message.tool_calls), message.tool_call_id};
}

Result<Message> message_from_state(MessageState state) {
  auto& [role, content, calls, call_id] = state;
  if (role < 0 || role > 3) return Error::value("role " + std::to_string(role) + " is unknown");
  auto tool_calls = tool_calls_from_states(std::move(calls));
  if (!tool_calls.ok()) return std::move(tool_calls).error();
  return Message{static_cast<Role>(role), std::move(content), std::move(tool_calls).value(),
                 std::move(call_id)};
}

StreamChunkState stream_chunk_state(const StreamChunk& chunk) {
  std::optional<UsageState> usage;
  if (chunk.usage.has_value()) usage = usage_state(*chunk.usage);
  return {chunk.content, tool_call_states(chunk.tool_calls), chunk.is_final, usage};
}

Result<StreamChunk> stream_chunk_from_state(StreamChunkState state) {
  auto& [content, calls, is_final, usage] = state;
  auto tool_calls = tool_calls_from_states(std::move(calls));
  if (!tool_calls.ok()) return std::move(tool_calls).error();
  std::optional<Usage> u;
  if (usage.has_value()) u = Usage{std::get<0>(*usage), std::get<1>(*usage), std::get<2>(*usage)};
  return StreamChunk{std::move(content), std::move(tool_calls).value(), is_final, u};
}

}  // namespace pelrin::protocol
