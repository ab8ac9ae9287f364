// Tool-call signatures: the three signature functions of the module.
#pragma once

#include "py/frame/entry.h"

namespace pelrin::py {

extern const FunctionDef kComputeSignature;
extern const FunctionDef kComputeBatchSignatures;
extern const FunctionDef kSignatureSimilarity;

}  // namespace pelrin::py
