// Duplicate blocks: the three block functions of the module.
#pragma once

#include "py/frame/entry.h"

namespace pelrin::py {

extern const FunctionDef kRollingHashBlocks;
extern const FunctionDef kNormalizeBlock;
extern const FunctionDef kFindDuplicateBlocks;

}  // namespace pelrin::py
