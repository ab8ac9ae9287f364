// Text chunking: the ChunkInfoNative class, the four chunkers and the line
// and document utilities.
#pragma once

#include "core/chunking/chunkers.h"
#include "core/chunking/lines.h"
#include "py/frame/entry.h"

namespace pelrin::py {

template <>
struct ClassOf<chunking::ChunkInfoNative> {
  static ClassDef& def();
};

PyTypeObject* chunk_info_native_type();

extern const FunctionDef kChunkBySentences;
extern const FunctionDef kChunkByChars;
extern const FunctionDef kChunkByParagraphs;
extern const FunctionDef kDetectDocType;
extern const FunctionDef kCountTokensApprox;
extern const FunctionDef kCountLines;
extern const FunctionDef kFindLineBoundaries;
extern const FunctionDef kLineAtOffset;
extern const FunctionDef kChunkWithOverlap;

}  // namespace pelrin::py
