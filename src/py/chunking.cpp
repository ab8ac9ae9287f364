// Text chunking: descriptors, docstrings and the ChunkInfoNative class.
#include "py/chunking.h"

#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "py/frame/pickle.h"
#include "py/frame/value_record.h"

namespace pelrin::py {

// A str read in the interpreter's own storage (1, 2 or 4 bytes per
// character): character offsets are then array indices, no UTF-8 copy is
// made, and chunks come back as substrings of the argument.
struct StrUnits {
  // The str that data points into; substrings are cut from this same object, so it has to outlive
  // every use of data.
  PyObject* object = nullptr;
  // One of the three PyUnicode kinds, whose value is also the byte width of one code unit;
  // InputBytes and with_units both rely on that.
  int kind = PyUnicode_1BYTE_KIND;
  const void* data = nullptr;
  // Length in code points, which for these kinds equals the number of code units.
  std::size_t length = 0;
};

// Marks StrUnits as a view of the argument's own storage rather than a copy of it.
template <>
struct ViewsPython<StrUnits> : std::true_type {};

// A str's storage never moves or changes, so it may be read without the lock.
template <>
struct InputBytes<StrUnits> {
  // Size in bytes of the storage, code points times bytes per unit: 10 characters of the 2-byte
  // kind give 20. This is the size the chunkers below hand to run_large.
  static std::size_t of(const StrUnits& t) { return t.length * static_cast<std::size_t>(t.kind); }
};

template <>
struct Converter<StrUnits> {
  // Fills out from the str's own fields without copying, then refuses the text if it holds a
  // surrogate code unit; every false return leaves a Python exception set.
  static bool convert(PyObject* o, StrUnits& out, KeepAlive&) {
    // PyUnicode_Check also accepts str subclasses; anything else gets the conversion error naming
    // the expected type.
    if (!PyUnicode_Check(o)) {
      set_conversion_error(o, "str");
      return false;
    }
    out = {o, PyUnicode_KIND(o), PyUnicode_DATA(o),
           static_cast<std::size_t>(PyUnicode_GET_LENGTH(o))};
    if (has_surrogate(out)) {
      // Refused as every str parameter refuses one: the interpreter's
      // UnicodeEncodeError from encoding it.
      if (PyUnicode_AsUTF8AndSize(o, nullptr) != nullptr) {
        PyErr_SetString(PyExc_ValueError, "str holds a lone surrogate");
      }
      return false;
    }
    return true;
  }

 private:
  // Branch-free, so that it vectorizes: one pass over the text.
  template <class C>
  static bool any_surrogate(const C* units, std::size_t n) {
    // The flag is OR-ed rather than returned early, so each unit is looked at exactly once.
    C found = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Subtracting 0xD800 in the unit type wraps every smaller value to a large one, so one
      // unsigned compare catches exactly U+D800 to U+DFFF: 0xDC00 gives 0x400 and is flagged, 0x41
      // wraps far above 0x800 and is not.
      found |= static_cast<C>(static_cast<C>(units[i] - 0xD800) < 0x800 ? 1 : 0);
    }
    return found != 0;
  }
  static bool has_surrogate(const StrUnits& t) {
    if (t.kind == PyUnicode_2BYTE_KIND) {
      return any_surrogate(static_cast<const Py_UCS2*>(t.data), t.length);
    }
    if (t.kind == PyUnicode_4BYTE_KIND) {
      return any_surrogate(static_cast<const Py_UCS4*>(t.data), t.length);
    }
    // A 1-byte str holds only values up to 0xFF, so it can never contain a surrogate.
    return false;
  }
};

namespace {

// Calls f with the text as a span of its code units.
template <class F>
decltype(auto) with_units(const StrUnits& t, F&& f) {
  // The kind picks the unit width, so the callee is instantiated for three element types and
  // always sees offsets as character indices.
  switch (t.kind) {
    case PyUnicode_1BYTE_KIND:
      return f(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(t.data), t.length));
    case PyUnicode_2BYTE_KIND:
      return f(std::span<const std::uint16_t>(static_cast<const std::uint16_t*>(t.data), t.length));
    // Any kind that is neither 1 nor 2 is read as 4-byte units.
    default:
      return f(std::span<const std::uint32_t>(static_cast<const std::uint32_t*>(t.data), t.length));
  }
}

// A list of the substrings of `text` at `spans`.
Owned substrings(PyObject* text, const Result<std::vector<chunking::CharSpan>>& spans) {
  // A failed chunker result is raised as a Python exception, and nullptr tells the caller about
  // the failure.
  if (!spans.ok()) {
    raise_error(spans.error());
    return {nullptr};
  }
  // The list is sized up front and filled by index; its slots start empty until set.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(spans->size()));
  if (list == nullptr) return {nullptr};
  for (std::size_t i = 0; i < spans->size(); ++i) {
    const chunking::CharSpan& s = (*spans)[i];
    // start and end are character offsets into the original str, end exclusive as
    // PyUnicode_Substring takes them: a span from 3 to 7 yields four characters.
    PyObject* piece =
        PyUnicode_Substring(text, static_cast<Py_ssize_t>(s.start), static_cast<Py_ssize_t>(s.end));
    if (piece == nullptr) {
      // Dropping the partly filled list also releases the pieces already stored, because
      // PyList_SET_ITEM hands each piece's reference to the list.
      Py_DECREF(list);
      return {nullptr};
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), piece);
  }
  return {list};
}

Owned chunk_by_chars_py(StrUnits text, std::uint64_t chunk_size, std::uint64_t overlap) {
  // Only the core chunker runs inside run_large, sized by the text's byte count; the span result
  // comes back and the Python list is built afterwards by substrings.
  return substrings(text.object, run_large(InputBytes<StrUnits>::of(text), [&] {
                      return with_units(text, [&](auto units) {
                        return chunking::chunk_by_chars(units, chunk_size, overlap);
                      });
                    }));
}

// Same shape as chunk_by_chars_py, with the sentence chunker producing the spans.
Owned chunk_by_sentences_py(StrUnits text, std::uint64_t chunk_size, std::uint64_t overlap) {
  return substrings(text.object, run_large(InputBytes<StrUnits>::of(text), [&] {
                      return with_units(text, [&](auto units) {
                        return chunking::chunk_by_sentences(units, chunk_size, overlap);
                      });
                    }));
}

// Joined paragraphs are new texts, kept at the argument's width.
Owned chunk_by_paragraphs_py(StrUnits text, std::uint64_t chunk_size, std::uint64_t overlap) {
  // with_units wraps the whole body here because the chunks are vectors of the text's own unit
  // type, and they must become str objects while that type is still known.
  return with_units(text, [&](auto units) -> Owned {
    // As in the other chunkers, only the core call runs inside run_large; the list and str objects
    // are made after it returns.
    const auto chunks = run_large(InputBytes<StrUnits>::of(text), [&] {
      return chunking::chunk_by_paragraphs(units, chunk_size, overlap);
    });
    if (!chunks.ok()) {
      raise_error(chunks.error());
      return {nullptr};
    }
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(chunks->size()));
    if (list == nullptr) return {nullptr};
    for (std::size_t i = 0; i < chunks->size(); ++i) {
      const auto& c = (*chunks)[i];
      PyObject* piece =
          PyUnicode_FromKindAndData(text.kind, c.data(), static_cast<Py_ssize_t>(c.size()));
      if (piece == nullptr) {
        Py_DECREF(list);
        return {nullptr};
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), piece);
    }
    return {list};
  });
}

// Unlike the three chunkers above, this neither calls run_large nor builds Python objects; it
// returns the records as a Result, and its registration at the end carries kLargeInput.
Result<std::vector<chunking::ChunkInfoNative>> chunk_with_overlap_py(StrUnits text,
                                                                     std::uint64_t chunk_size,
                                                                     std::uint64_t overlap) {
  return with_units(
      text, [&](auto units) { return chunking::chunk_with_overlap(units, chunk_size, overlap); });
}

// Counting runs over the stored units, so the result does not depend on the str's width.
std::uint64_t count_lines_py(StrUnits text) {
  return with_units(text, [](auto units) { return chunking::count_lines(units); });
}

std::uint64_t count_tokens_approx_py(StrUnits text) {
  return with_units(text, [](auto units) { return chunking::count_tokens_approx(units); });
}

std::vector<std::uint64_t> find_line_boundaries_py(StrUnits text) {
  return with_units(text, [](auto units) { return chunking::find_line_boundaries(units); });
}

// offset is taken against code points, the same units every wrapper here passes to the core
// functions.
std::uint64_t line_at_offset_py(StrUnits text, std::uint64_t offset) {
  return with_units(text, [&](auto units) { return chunking::line_at_offset(units, offset); });
}

using chunking::ChunkInfoNative;

// Stored as given: the record is plain data, whatever made the numbers.
ChunkInfoNative make_chunk_info(StrUnits text, std::uint64_t start_line, std::uint64_t end_line,
                                std::uint64_t start_offset, std::uint64_t end_offset,
                                std::uint64_t overlap_prev, std::uint64_t chunk_index) {
  // The units are copied into a vector of the same element type, so the record owns its text at
  // the width it arrived with: a 1-byte "abc" becomes three uint8_t values.
  return ChunkInfoNative{with_units(text,
                                    [](auto units) -> chunking::UnitText {
                                      return std::vector(units.begin(), units.end());
                                    }),
                         start_line,
                         end_line,
                         start_offset,
                         end_offset,
                         overlap_prev,
                         chunk_index};
}

// A new str of the stored characters, at their own width.
Owned chunk_text(const ChunkInfoNative& chunk) {
  return std::visit(
      [](const auto& units) -> Owned {
        using C = typename std::decay_t<decltype(units)>::value_type;
        // The unit size maps back to a kind, the inverse of with_units: 1 byte to the 1-byte kind,
        // 2 to the 2-byte kind, anything else to the 4-byte kind.
        constexpr int kKind = sizeof(C) == 1   ? PyUnicode_1BYTE_KIND
                              : sizeof(C) == 2 ? PyUnicode_2BYTE_KIND
                                               : PyUnicode_4BYTE_KIND;
        return {
            PyUnicode_FromKindAndData(kKind, units.data(), static_cast<Py_ssize_t>(units.size()))};
      },
      chunk.text);
}

// Pickled state: the constructor's arguments, so that the text keeps its
// characters (the storage width may differ, which nothing can observe).
std::tuple<Owned, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
           std::uint64_t>
chunk_info_state(const ChunkInfoNative& c) {
  // The tuple follows make_chunk_info's parameter order, text first, so chunk_info_from_state can
  // pass it straight back.
  return {chunk_text(c), c.start_line,   c.end_line,   c.start_offset,
          c.end_offset,  c.overlap_prev, c.chunk_index};
}

Result<ChunkInfoNative> chunk_info_from_state(
    std::tuple<StrUnits, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
               std::uint64_t>
        state) {
  // std::apply unpacks the seven values in order into make_chunk_info, and its ChunkInfoNative
  // converts into the Result; reordering either tuple alone would swap numeric fields without any
  // error.
  return std::apply(make_chunk_info, std::move(state));
}

// Names in make_chunk_info's parameter order; none is given a default here.
constexpr Param kChunkInfoParams[] = {{"text"},         {"start_line"}, {"end_line"},
                                      {"start_offset"}, {"end_offset"}, {"overlap_prev"},
                                      {"chunk_index"}};
constexpr Signature kChunkInfoNew{"__new__", "ChunkInfoNative", kChunkInfoParams,
                                  "Chunk information with line numbers and offsets."};
// The text property builds a new str on each read through chunk_text; the others read stored
// fields. Every property is read-only, so a record does not change after construction.
const PropertyDef kChunkInfoProperties[] = {
    read_only<&chunk_text>("text"),
    read_only<&ChunkInfoNative::start_line>("start_line"),
    read_only<&ChunkInfoNative::end_line>("end_line"),
    read_only<&ChunkInfoNative::start_offset>("start_offset"),
    read_only<&ChunkInfoNative::end_offset>("end_offset"),
    read_only<&ChunkInfoNative::overlap_prev>("overlap_prev"),
    read_only<&ChunkInfoNative::chunk_index>("chunk_index"),
};
constexpr PickleDef kChunkInfoPickle =
    pickle_def<ChunkInfoNative, &chunk_info_state, &chunk_info_from_state>(1, true);
// No methods are given; the shared value-record slots and kChunkInfoPickle supply the remaining
// behaviour, and the constructor goes through make_chunk_info.
const ClassSpec kChunkInfoSpec{"ChunkInfoNative",
                               kChunkInfoNew.doc,
                               &kChunkInfoNew,
                               &constructor_entry<&make_chunk_info, kChunkInfoNew>,
                               sizeof(Object<ChunkInfoNative>),
                               &dealloc_object<ChunkInfoNative>,
                               {},
                               kChunkInfoProperties,
                               kValueRecordSlots,
                               &kChunkInfoPickle};

// These three parameters and their defaults are shared by all four chunker signatures, so a change
// here changes every one of them.
constexpr Param kChunkParams[] = {{"text"}, {"chunk_size", 1344}, {"overlap", 128}};
constexpr Signature kBySentencesSig{"chunk_by_sentences", nullptr, kChunkParams,
                                    "Chunk text by sentences with configurable size and overlap"};
constexpr Signature kByCharsSig{"chunk_by_chars", nullptr, kChunkParams,
                                "Simple character-based chunking with overlap"};
constexpr Signature kByParagraphsSig{"chunk_by_paragraphs", nullptr, kChunkParams,
                                     "Chunk text by paragraph boundaries"};
constexpr Signature kWithOverlapSig{"chunk_with_overlap", nullptr, kChunkParams,
                                    "Chunk text with overlap, respecting line boundaries."};

constexpr Param kTextParam[] = {{"text"}};
constexpr Param kSourceParam[] = {{"source"}};
constexpr Param kOffsetParams[] = {{"text"}, {"offset"}};
// detect_doc_type takes a source argument rather than text.
constexpr Signature kDocTypeSig{"detect_doc_type", nullptr, kSourceParam,
                                "Detect document type from file extension"};
constexpr Signature kTokensApproxSig{"count_tokens_approx", nullptr, kTextParam,
                                     "Count approximate tokens (words + punctuation)"};
constexpr Signature kCountLinesSig{"count_lines", nullptr, kTextParam,
                                   "Count lines in text (newline count + 1)."};
constexpr Signature kLineBoundariesSig{"find_line_boundaries", nullptr, kTextParam,
                                       "Find character offsets of all line starts."};
constexpr Signature kLineAtOffsetSig{"line_at_offset", nullptr, kOffsetParams,
                                     "Get line number for a character offset."};

}  // namespace

ClassDef& ClassOf<ChunkInfoNative>::def() {
  // A function-local static: the definition is built once, on the first call, and C++ makes that
  // initialisation thread-safe.
  static ClassDef d(kChunkInfoSpec);
  return d;
}

PyTypeObject* chunk_info_native_type() { return class_type<ChunkInfoNative>(); }

// The three chunkers that call run_large themselves are registered without kLargeInput; every
// other function in this list carries it.
const FunctionDef kChunkBySentences = function<&chunk_by_sentences_py, kBySentencesSig>();
const FunctionDef kChunkByChars = function<&chunk_by_chars_py, kByCharsSig>();
const FunctionDef kChunkByParagraphs = function<&chunk_by_paragraphs_py, kByParagraphsSig>();
// Bound directly to the core function; no wrapper converts its argument to StrUnits.
const FunctionDef kDetectDocType = function<&chunking::detect_doc_type, kDocTypeSig, kLargeInput>();
const FunctionDef kCountTokensApprox =
    function<&count_tokens_approx_py, kTokensApproxSig, kLargeInput>();
const FunctionDef kCountLines = function<&count_lines_py, kCountLinesSig, kLargeInput>();
const FunctionDef kFindLineBoundaries =
    function<&find_line_boundaries_py, kLineBoundariesSig, kLargeInput>();
const FunctionDef kLineAtOffset = function<&line_at_offset_py, kLineAtOffsetSig, kLargeInput>();
const FunctionDef kChunkWithOverlap =
    function<&chunk_with_overlap_py, kWithOverlapSig, kLargeInput>();

}  // namespace pelrin::py
