// Protocol records: class specs, properties, reprs and the echo functions.
#include "py/protocol.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "py/frame/errors.h"
#include "py/frame/once.h"
#include "py/frame/pickle.h"

namespace pelrin::py {
namespace {

using protocol::Message;
using protocol::Role;
using protocol::StreamChunk;
using protocol::ToolCall;
using protocol::Usage;

// ---- Role ----

const EnumMember kRoleMembers[] = {{"System", "system", 0},
                                   {"User", "user", 1},
                                   {"Assistant", "assistant", 2},
                                   {"Tool", "tool", 3}};

const char* role_as_str(const EnumValue& role) { return role.member->text; }

constexpr Signature kRoleAsStrSig{
    "as_str",
    "Role",
    {},
    "Provider/API string representation (\"system\" | \"user\" | \"assistant\" | \"tool\")."};
const MethodDef kRoleMethods[] = {method<&role_as_str, kRoleAsStrSig>()};

// ---- ToolCall ----

constexpr Param kToolCallParams[] = {{"id"}, {"name"}, {"arguments", "{}", ShownAs{"..."}}};
constexpr const char* kToolCallDescription =
    "A tool invocation requested by the model (mirrors ``pelrin_protocol::ToolCall``).\n\n"
    "``arguments`` is carried as a JSON string at the Python boundary.";
constexpr Signature kToolCallNew{"__new__", "ToolCall", kToolCallParams, kToolCallDescription};

// Widens the UTF-8 text p[0, n) into code units of type Ch, which end at
// out_end; Ch is wide enough for every character (the text is well formed).
template <class Ch>
void widen_utf8(const unsigned char* p, std::size_t n, Ch* out, const Ch* out_end) {
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    if constexpr (sizeof(Ch) <= 2) {
      // Sixteen bytes at a time: all of them when they are ASCII, else
      // those before the first other byte, when the output has room for
      // all sixteen (the units past them are written again later).
      if (n - i >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const auto other = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (other == 0 || out_end - out >= 16) {
          if constexpr (sizeof(Ch) == 1) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
          } else {
            const __m128i zero = _mm_setzero_si128();
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(v, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(v, zero));
          }
          const std::size_t ascii =
              other == 0 ? 16 : static_cast<std::size_t>(std::countr_zero(other));
          i += ascii;
          out += ascii;
          if (other == 0) continue;
        }
      }
    }
#endif
    const unsigned c = p[i];
    std::uint32_t cp;
    if (c < 0x80) {
      cp = c;
      i += 1;
    } else if (c < 0xE0) {
      cp = ((c & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
      i += 2;
    } else if (c < 0xF0) {
      cp = ((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      i += 3;
    } else {
      cp = ((c & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) |
           (p[i + 3] & 0x3Fu);
      i += 4;
    }
    *out++ = static_cast<Ch>(cp);
  }
}

// The str of well-formed UTF-8 text of `chars` characters, the largest in
// the range `widest` (0x7F, 0xFF, 0xFFFF or 0x10FFFF), in one pass.
PyObject* str_of_shape(std::string_view text, std::size_t chars, Py_UCS4 widest) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(chars), widest);
  if (s == nullptr) return nullptr;
  void* data = PyUnicode_DATA(s);
  if (widest == 0x7F) {
    std::memcpy(data, p, n);
  } else if (widest == 0xFF) {
    widen_utf8(p, n, static_cast<Py_UCS1*>(data), static_cast<Py_UCS1*>(data) + chars);
  } else if (widest == 0xFFFF) {
    widen_utf8(p, n, static_cast<Py_UCS2*>(data), static_cast<Py_UCS2*>(data) + chars);
  } else {
    widen_utf8(p, n, static_cast<Py_UCS4*>(data), static_cast<Py_UCS4*>(data) + chars);
  }
  return s;
}

// A str from text known to be well-formed UTF-8, which the arguments always
// are (the reader refuses anything else). The widest character follows from
// the largest byte: a lead byte from 0xF0 starts a character beyond the
// BMP, one from 0xC4 a character beyond Latin-1. Knowing that, the str is
// made at its final width in one pass, where the general decoder rewidens
// as it goes.
PyObject* str_from_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  unsigned top = 0;
  std::size_t continuation = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i vmax = zero;
  // Continuation bytes (0x80-0xBF, below -64 as signed bytes) counted per
  // lane, summed before a lane can overflow.
  __m128i counts = zero;
  int blocks = 0;
  for (; n - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    vmax = _mm_max_epu8(vmax, v);
    counts = _mm_sub_epi8(counts, _mm_cmplt_epi8(v, _mm_set1_epi8(-64)));
    if (++blocks == 255) {
      const __m128i sums = _mm_sad_epu8(counts, zero);
      continuation += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
                      static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
      counts = zero;
      blocks = 0;
    }
  }
  const __m128i sums = _mm_sad_epu8(counts, zero);
  continuation += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
                  static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  alignas(16) unsigned char lanes[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), vmax);
  for (const unsigned char b : lanes) top = b > top ? b : top;
#endif
  for (; i < n; ++i) {
    top = p[i] > top ? p[i] : top;
    continuation += (p[i] & 0xC0u) == 0x80u ? 1 : 0;
  }
  const Py_UCS4 widest = top < 0x80 ? 0x7F : top < 0xC4 ? 0xFF : top < 0xF0 ? 0xFFFF : 0x10FFFF;
  return str_of_shape(text, n - continuation, widest);
}

// A ToolCall instance. ToolCall(...) writes an arguments text read from at
// most kTextAfterMax bytes right after the object, in the same block, which
// saves an allocation per call, and leaves the record's text empty. Larger
// texts, and instances made from a record (tool calls of a message,
// unpickling, __new__), keep the text in the record; the memory of the
// latter is zeroed, so they read as kRecord.
enum class TextPlace : std::uint8_t { kRecord = 0, kAfter, kAfterUnmeasured };

struct ToolCallObject : Object<ToolCall> {
  std::size_t text_size;  // bytes
  std::size_t chars;      // with kAfter: the characters of the text
  Py_UCS4 widest;         // with kAfter: the range of its largest character
  TextPlace place;
};

ToolCallObject* as_tool_call(PyObject* o) noexcept { return reinterpret_cast<ToolCallObject*>(o); }

char* text_after(ToolCallObject* o) noexcept {
  return reinterpret_cast<char*>(o) + sizeof(ToolCallObject);
}

PyObject* tool_call_arguments_get(PyObject* self, void*) noexcept {
  return guarded([&]() -> PyObject* {
    Borrow<ToolCall, false> borrow(self);
    if (!borrow.ok()) return nullptr;
    ToolCallObject* o = as_tool_call(self);
    const std::string_view text(text_after(o), o->text_size);
    if (o->place == TextPlace::kAfter) return str_of_shape(text, o->chars, o->widest);
    if (o->place == TextPlace::kAfterUnmeasured) return str_from_valid_utf8(text);
    return str_from_valid_utf8(borrow.get().arguments);
  });
}

const PropertyDef kToolCallProperties[] = {
    read_only<&ToolCall::id>("id"),
    read_only<&ToolCall::name>("name"),
    PropertyDef{"arguments", &tool_call_arguments_get, &read_only_setter,
                "The tool arguments as a JSON string."},
};
const PyType_Slot kToolCallSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&unary_slot<&protocol::tool_call_repr>)}};
// The state is the record's, with the arguments text wherever it is kept.
PyObject* tool_call_pickle_state(PyObject* self) {
  return guarded([&]() -> PyObject* {
    KeepAlive keep;
    ToolCall call;
    if (!Converter<ToolCall>::convert(self, call, keep)) return nullptr;
    return to_python(protocol::tool_call_state(call));
  });
}
constexpr PickleDef kToolCallPickle{
    1, &tool_call_pickle_state,
    pickle_def<ToolCall, &protocol::tool_call_state, &protocol::tool_call_from_state>(1, true)
        .rebuild,
    true};

// Arguments texts up to this size (of the input) go after the object.
constexpr std::size_t kTextAfterMax = 64 * 1024;

// A new ToolCall instance with the compact arguments text after it, made
// while the text is at hand; object stays nullptr (MemoryError set) when
// there is no memory.
struct NewToolCall {
  PyTypeObject* type;
  ToolCall* call;  // moved into the object
  PyObject* object = nullptr;
};

void new_tool_call(void* ctx, std::string_view text, const json::TextShape& shape) {
  auto& n = *static_cast<NewToolCall*>(ctx);
  void* memory = PyObject_Malloc(sizeof(ToolCallObject) + text.size());
  if (memory == nullptr) {
    PyErr_NoMemory();
    return;
  }
  PyObject* object = PyObject_Init(static_cast<PyObject*>(memory), n.type);
  ToolCallObject* o = as_tool_call(object);
  new (&o->borrow) BorrowFlag();
  new (&o->value) ToolCall(std::move(*n.call));
  o->text_size = text.size();
  o->chars = shape.chars;
  o->widest = static_cast<Py_UCS4>(shape.widest);
  o->place = shape.exact ? TextPlace::kAfter : TextPlace::kAfterUnmeasured;
  std::memcpy(text_after(o), text.data(), text.size());
  n.object = object;
}

// ToolCall(...) through the vectorcall protocol: the arguments are matched
// where they lie, with no tuple or dict built and no __init__ looked up,
// which is most of the fixed cost of a small call. Same matching, messages
// and result as the tp_new entry, which ToolCall.__new__ still uses.
PyObject* tool_call_vectorcall(PyObject* type, PyObject* const* args, std::size_t nargsf,
                               PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    auto finish = [type](Result<ToolCall>&& r) -> PyObject* {
      if (!r.ok()) {
        raise_error(r.error());
        return nullptr;
      }
      return new_object<ToolCall>(reinterpret_cast<PyTypeObject*>(type), std::move(r).value());
    };
    // The usual call, two or three str by position: their text is taken
    // directly. Anything else, or a str without a UTF-8 form, goes through
    // the generic conversion, which raises with its notes.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames == nullptr && (nargs == 2 || nargs == 3) && PyUnicode_Check(args[0]) &&
        PyUnicode_Check(args[1]) && (nargs == 2 || PyUnicode_Check(args[2]))) {
      Py_ssize_t id_size = 0;
      Py_ssize_t name_size = 0;
      Py_ssize_t arguments_size = 2;
      const char* id = PyUnicode_AsUTF8AndSize(args[0], &id_size);
      const char* name = id == nullptr ? nullptr : PyUnicode_AsUTF8AndSize(args[1], &name_size);
      const char* arguments = name == nullptr ? nullptr
                              : nargs == 2    ? "{}"
                                              : PyUnicode_AsUTF8AndSize(args[2], &arguments_size);
      // A large text stays in the record, where the reader's buffer is
      // handed over instead of copied.
      if (arguments != nullptr && static_cast<std::size_t>(arguments_size) > kTextAfterMax) {
        return finish(protocol::make_tool_call(
            std::string(id, static_cast<std::size_t>(id_size)),
            std::string(name, static_cast<std::size_t>(name_size)),
            std::string_view(arguments, static_cast<std::size_t>(arguments_size))));
      }
      if (arguments != nullptr) {
        ToolCall call{std::string(id, static_cast<std::size_t>(id_size)),
                      std::string(name, static_cast<std::size_t>(name_size)),
                      {}};
        NewToolCall made{reinterpret_cast<PyTypeObject*>(type), &call};
        json::ParseError error;
        if (!json::compact_to(std::string_view(arguments, static_cast<std::size_t>(arguments_size)),
                              &new_tool_call, &made, error)) {
          raise_error(protocol::arguments_error(error));
          return nullptr;
        }
        return made.object;
      }
      PyErr_Clear();
    }
    PyObject* slots[3];
    if (!match_vector(kToolCallNew, args, nargs, kwnames, slots)) return nullptr;
    return detail::convert_and_call<kToolCallNew, CallFlags{}>(
        detail::FnTraits<decltype(&protocol::make_tool_call)>::Args{}, slots,
        [](auto&&... a) { return protocol::make_tool_call(std::forward<decltype(a)>(a)...); },
        finish);
  });
}

bool set_tool_call_vectorcall(PyTypeObject* type, const void*) {
  type->tp_vectorcall = &tool_call_vectorcall;
  return true;
}
const ClassSpec kToolCallSpec{"ToolCall",
                              kToolCallDescription,
                              &kToolCallNew,
                              &constructor_entry<&protocol::make_tool_call, kToolCallNew>,
                              sizeof(ToolCallObject),
                              &dealloc_object<ToolCall>,
                              {},
                              kToolCallProperties,
                              kToolCallSlots,
                              &kToolCallPickle,
                              &set_tool_call_vectorcall};

}  // namespace

bool Converter<ToolCall>::convert(PyObject* o, ToolCall& out, KeepAlive&) {
  PyTypeObject* type = class_type<ToolCall>();
  if (type == nullptr) return false;
  if (!PyObject_TypeCheck(o, type)) {
    set_conversion_error(o, kToolCallSpec.name);
    return false;
  }
  Borrow<ToolCall, false> borrow(o);
  if (!borrow.ok()) return false;
  out = borrow.get();
  ToolCallObject* t = as_tool_call(o);
  if (t->place != TextPlace::kRecord) out.arguments.assign(text_after(t), t->text_size);
  return true;
}

namespace {

// ---- Usage ----

Usage make_usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens,
                 std::uint64_t total_tokens) {
  return Usage{prompt_tokens, completion_tokens, total_tokens};
}

constexpr Param kUsageParams[] = {
    {"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}};
constexpr Signature kUsageNew{"__new__", "Usage", kUsageParams,
                              "Token usage statistics (mirrors ``pelrin_protocol::Usage``)."};
const PropertyDef kUsageProperties[] = {
    read_only<&Usage::prompt_tokens>("prompt_tokens"),
    read_only<&Usage::completion_tokens>("completion_tokens"),
    read_only<&Usage::total_tokens>("total_tokens"),
};
constexpr PickleDef kUsagePickle =
    pickle_def<Usage, &protocol::usage_state, &protocol::usage_from_state>(1, true);
const ClassSpec kUsageSpec{"Usage",
                           kUsageNew.doc,
                           &kUsageNew,
                           &constructor_entry<&make_usage, kUsageNew>,
                           sizeof(Object<Usage>),
                           &dealloc_object<Usage>,
                           {},
                           kUsageProperties,
                           {},
                           &kUsagePickle};

// ---- Message ----

Message make_message(Role role, std::optional<std::string> content,
                     std::optional<std::vector<ToolCall>> tool_calls,
                     std::optional<std::string> tool_call_id) {
  return Message{role, std::move(content), std::move(tool_calls), std::move(tool_call_id)};
}

constexpr Param kMessageParams[] = {{"role"},
                                    {"content", kNoneDefault},
                                    {"tool_calls", kNoneDefault},
                                    {"tool_call_id", kNoneDefault}};
constexpr Signature kMessageNew{"__new__", "Message", kMessageParams,
                                "A chat message (mirrors ``pelrin_protocol::Message``)."};
const PropertyDef kMessageProperties[] = {
    read_only<&Message::role>("role"),
    read_only<&Message::content>("content"),
    read_only<&Message::tool_calls>("tool_calls"),
    read_only<&Message::tool_call_id>("tool_call_id"),
};
const PyType_Slot kMessageSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&unary_slot<&protocol::message_repr>)}};
constexpr PickleDef kMessagePickle =
    pickle_def<Message, &protocol::message_state, &protocol::message_from_state>(1, true);
const ClassSpec kMessageSpec{"Message",
                             kMessageNew.doc,
                             &kMessageNew,
                             &constructor_entry<&make_message, kMessageNew>,
                             sizeof(Object<Message>),
                             &dealloc_object<Message>,
                             {},
                             kMessageProperties,
                             kMessageSlots,
                             &kMessagePickle};

// ---- StreamChunk ----

StreamChunk make_stream_chunk(std::optional<std::string> content,
                              std::optional<std::vector<ToolCall>> tool_calls, bool is_final,
                              std::optional<Usage> usage) {
  return StreamChunk{std::move(content), std::move(tool_calls), is_final, usage};
}

constexpr Param kStreamChunkParams[] = {{"content", kNoneDefault},
                                        {"tool_calls", kNoneDefault},
                                        {"is_final", false},
                                        {"usage", kNoneDefault}};
constexpr Signature kStreamChunkNew{
    "__new__", "StreamChunk", kStreamChunkParams,
    "A chunk from a streaming response (mirrors ``pelrin_protocol::StreamChunk``)."};
const PropertyDef kStreamChunkProperties[] = {
    read_only<&StreamChunk::content>("content"),
    read_only<&StreamChunk::tool_calls>("tool_calls"),
    read_only<&StreamChunk::is_final>("is_final"),
    read_only<&StreamChunk::usage>("usage"),
};
constexpr PickleDef kStreamChunkPickle =
    pickle_def<StreamChunk, &protocol::stream_chunk_state, &protocol::stream_chunk_from_state>(
        1, true);
const ClassSpec kStreamChunkSpec{"StreamChunk",
                                 kStreamChunkNew.doc,
                                 &kStreamChunkNew,
                                 &constructor_entry<&make_stream_chunk, kStreamChunkNew>,
                                 sizeof(Object<StreamChunk>),
                                 &dealloc_object<StreamChunk>,
                                 {},
                                 kStreamChunkProperties,
                                 {},
                                 &kStreamChunkPickle};

// ---- functions ----

Message echo_message(const Message& msg) { return msg; }
StreamChunk echo_stream_chunk(const StreamChunk& chunk) { return chunk; }

constexpr Param kMsgParam[] = {{"msg"}};
constexpr Signature kEchoMessageSig{
    "echo_message", nullptr, kMsgParam,
    "Echo a Message back unchanged\n\n"
    "Proves that the binding layer can accept and return the protocol wrapper at the\n"
    "boundary (used by the Python round-trip test)."};
constexpr Param kChunkParam[] = {{"chunk"}};
constexpr Signature kEchoStreamChunkSig{"echo_stream_chunk", nullptr, kChunkParam,
                                        "Echo a StreamChunk back unchanged."};

}  // namespace

PyTypeObject* role_type() { return EnumOf<Role>::def().type(); }
PyTypeObject* tool_call_type() { return class_type<ToolCall>(); }
PyTypeObject* usage_type() { return class_type<Usage>(); }
PyTypeObject* message_type() { return class_type<Message>(); }
PyTypeObject* stream_chunk_type() { return class_type<StreamChunk>(); }

const FunctionDef kEchoMessage = function<&echo_message, kEchoMessageSig>();
const FunctionDef kEchoStreamChunk = function<&echo_stream_chunk, kEchoStreamChunkSig>();

EnumDef& EnumOf<Role>::def() {
  static EnumDef d("Role", "Sender role for a chat message (mirrors ``pelrin_protocol::Role``).",
                   kRoleMembers, kRoleMethods);
  return d;
}
ClassDef& ClassOf<ToolCall>::def() {
  static ClassDef d(kToolCallSpec);
  return d;
}
ClassDef& ClassOf<Usage>::def() {
  static ClassDef d(kUsageSpec);
  return d;
}
ClassDef& ClassOf<Message>::def() {
  static ClassDef d(kMessageSpec);
  return d;
}
ClassDef& ClassOf<StreamChunk>::def() {
  static ClassDef d(kStreamChunkSpec);
  return d;
}

}  // namespace pelrin::py
