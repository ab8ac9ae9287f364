// Text chunking: descriptors, docstrings and the ChunkInfoNative class.
#include "py/chunking.h"

#include <string>
#include <utility>

namespace pelrin::py {
namespace {

using chunking::ChunkInfoNative;

// Stored as given: the record is plain data, whatever made the numbers.
ChunkInfoNative make_chunk_info(std::string text, std::uint64_t start_line, std::uint64_t end_line,
                                std::uint64_t start_offset, std::uint64_t end_offset,
                                std::uint64_t overlap_prev, std::uint64_t chunk_index) {
  return ChunkInfoNative{std::move(text), start_line,   end_line,   start_offset,
                         end_offset,      overlap_prev, chunk_index};
}

constexpr Param kChunkInfoParams[] = {{"text"},         {"start_line"}, {"end_line"},
                                      {"start_offset"}, {"end_offset"}, {"overlap_prev"},
                                      {"chunk_index"}};
constexpr Signature kChunkInfoNew{"__new__", "ChunkInfoNative", kChunkInfoParams,
                                  "Chunk information with line numbers and offsets."};
const PropertyDef kChunkInfoProperties[] = {
    read_only<&ChunkInfoNative::text>("text"),
    read_only<&ChunkInfoNative::start_line>("start_line"),
    read_only<&ChunkInfoNative::end_line>("end_line"),
    read_only<&ChunkInfoNative::start_offset>("start_offset"),
    read_only<&ChunkInfoNative::end_offset>("end_offset"),
    read_only<&ChunkInfoNative::overlap_prev>("overlap_prev"),
    read_only<&ChunkInfoNative::chunk_index>("chunk_index"),
};
const ClassSpec kChunkInfoSpec{"ChunkInfoNative",
                               kChunkInfoNew.doc,
                               &kChunkInfoNew,
                               &constructor_entry<&make_chunk_info, kChunkInfoNew>,
                               sizeof(Object<ChunkInfoNative>),
                               &dealloc_object<ChunkInfoNative>,
                               {},
                               kChunkInfoProperties,
                               {}};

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
  static ClassDef d(kChunkInfoSpec);
  return d;
}

PyTypeObject* chunk_info_native_type() { return class_type<ChunkInfoNative>(); }

const FunctionDef kChunkBySentences = function<&chunking::chunk_by_sentences, kBySentencesSig>();
const FunctionDef kChunkByChars = function<&chunking::chunk_by_chars, kByCharsSig>();
const FunctionDef kChunkByParagraphs = function<&chunking::chunk_by_paragraphs, kByParagraphsSig>();
const FunctionDef kDetectDocType = function<&chunking::detect_doc_type, kDocTypeSig>();
const FunctionDef kCountTokensApprox = function<&chunking::count_tokens_approx, kTokensApproxSig>();
const FunctionDef kCountLines = function<&chunking::count_lines, kCountLinesSig>();
const FunctionDef kFindLineBoundaries =
    function<&chunking::find_line_boundaries, kLineBoundariesSig>();
const FunctionDef kLineAtOffset = function<&chunking::line_at_offset, kLineAtOffsetSig>();
const FunctionDef kChunkWithOverlap = function<&chunking::chunk_with_overlap, kWithOverlapSig>();

}  // namespace pelrin::py
