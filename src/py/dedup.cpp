// Duplicate blocks: descriptors and docstrings of the block functions.
#include "py/dedup.h"

#include "core/dedup/blocks.h"

namespace pelrin::py {
namespace {

// normalize_block takes a single block and has no defaults.
constexpr Param kBlockParams[] = {{"block"}};
constexpr Signature kNormalizeBlockSig{
    "normalize_block", nullptr, kBlockParams,
    "Normalize a content block for consistent hashing.\n\n"
    "Trims white space, makes every inner run of white space one space, lowercases the\n"
    "ASCII letters and removes trailing '.', ',', ';' and ':' characters."};
// These parameters and the default of 50 serve both rolling_hash_blocks and find_duplicate_blocks,
// so the two cannot drift apart.
constexpr Param kContentParams[] = {{"content"}, {"min_block_length", 50}};
constexpr Signature kRollingHashBlocksSig{
    "rolling_hash_blocks", nullptr, kContentParams,
    "Process content and compute hashes for all blocks.\n\n"
    "Splits the content into paragraphs and fenced code blocks and returns a\n"
    "(hash, block, is_duplicate) tuple for each, in order. Blocks shorter than\n"
    "min_block_length bytes after trimming get an empty hash and False."};
constexpr Signature kFindDuplicateBlocksSig{
    "find_duplicate_blocks", nullptr, kContentParams,
    "Find duplicate blocks in content and return their indices.\n\n"
    "Returns a (block_index, hash) tuple for every block that repeats an earlier one;\n"
    "first occurrences are not reported."};

}  // namespace

// Each Python name is bound straight to a dedup function with kLargeInput; normalize_block maps to
// normalize_block_internal.
const FunctionDef kRollingHashBlocks =
    function<&dedup::rolling_hash_blocks, kRollingHashBlocksSig, kLargeInput>();
const FunctionDef kNormalizeBlock =
    function<&dedup::normalize_block_internal, kNormalizeBlockSig, kLargeInput>();
const FunctionDef kFindDuplicateBlocks =
    function<&dedup::find_duplicate_blocks, kFindDuplicateBlocksSig, kLargeInput>();

}  // namespace pelrin::py
