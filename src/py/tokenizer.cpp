// Token counting: descriptors and docstrings of the estimate functions and
// of the BPE tokenizer class.
#include "py/tokenizer.h"

#include "core/tokenizer/fast_estimate.h"
#include "py/frame/pickle.h"
#include "py/frame/text_batch.h"

namespace pelrin::py {
namespace {

// The single text parameter is shared by count_tokens_fast and by BpeTokenizer.encode and
// count_tokens.
constexpr Param kTextParam[] = {{"text"}};
constexpr Signature kCountTokensFastSig{
    "count_tokens_fast", nullptr, kTextParam,
    "Fast approximate token count (~90% accuracy).\n\n"
    "Uses heuristics based on white space, punctuation and typical subword splitting\n"
    "ratios. Meant for quick budget estimates when loading a full byte-pair-encoding\n"
    "model is too expensive."};

// The texts parameter is shared by both hand-written batch entries.
constexpr Param kTextsParam[] = {{"texts"}};
constexpr Signature kCountTokensFastBatchSig{
    "count_tokens_fast_batch", nullptr, kTextsParam,
    "Count tokens for a batch of texts using the fast heuristic.\n\n"
    "The whole batch crosses into native code once and runs in parallel; the results\n"
    "are identical to calling count_tokens_fast on each element."};

// The batch entries are written by hand: their pool threads may outlive
// the call, so the list's strs are held by the batch (text_batch.h).
PyObject* count_tokens_fast_batch_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) noexcept {
  // This entry is noexcept, so everything it does runs inside guarded, and any error reaches
  // Python as a null return.
  return guarded([&]() -> PyObject* {
    PyObject* slots[1];
    // match_vector fills the one slot from a positional or keyword argument according to the
    // signature. On failure the entry returns null without going further.
    if (!match_vector(kCountTokensFastBatchSig, args, nargs, kwnames, slots)) return nullptr;
    // The lambda takes the shared_ptr by value and moves it into the core call, so the batch keeps
    // its own reference to the texts.
    return text_batch_call(slots[0], kTextsParam[0], [](std::shared_ptr<const SharedTexts> t) {
      return tokenizer::count_tokens_fast_batch(std::move(t));
    });
  });
}

// ---- BpeTokenizer ----

using tokenizer::BpeTokenizer;

constexpr const char* kBpeDoc =
    "A BPE tokenizer that accepts pre-computed merge ranks.\n\n"
    "Construct once with ranks data (e.g. from tiktoken's cl100k_base),\n"
    "then call `count_tokens`, `encode`, or `count_tokens_batch`.";

constexpr Param kBpeNewParams[] = {{"name"}, {"ranks_data"}, {"special_tokens"}};
constexpr Signature kBpeNewSig{"__new__", "BpeTokenizer", kBpeNewParams, kBpeDoc};
constexpr Signature kBpeEncodeSig{"encode", "BpeTokenizer", kTextParam,
                                  "Encode `text` into a vector of token ids."};
constexpr Signature kBpeCountSig{"count_tokens", "BpeTokenizer", kTextParam,
                                 "Count tokens in `text` using the full BPE algorithm."};
constexpr Signature kBpeCountBatchSig{
    "count_tokens_batch", "BpeTokenizer", kTextsParam,
    "Count tokens for a batch of texts in parallel.\n\n"
    "The results equal count_tokens of each text, in input order."};

PyObject* bpe_count_tokens_batch_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    // self is borrowed as a BpeTokenizer. If that fails, the call ends before any argument is
    // parsed.
    Borrow<BpeTokenizer, false> borrow(self);
    if (!borrow.ok()) return nullptr;
    PyObject* slots[1];
    if (!match_vector(kBpeCountBatchSig, args, nargs, kwnames, slots)) return nullptr;
    // tok refers into self and is captured by reference, so it is only used inside text_batch_call
    // while the borrow is still held.
    const BpeTokenizer& tok = borrow.get();
    return text_batch_call(slots[0], kTextsParam[0], [&](std::shared_ptr<const SharedTexts> t) {
      return tok.count_tokens_batch(std::move(t));
    });
  });
}

// encode and count_tokens use the generic wrapper. count_tokens_batch is registered as a raw
// MethodDef pairing its signature with the hand-written entry above.
const MethodDef kBpeMethods[] = {
    method<&BpeTokenizer::encode, kBpeEncodeSig, kLargeInput>(),
    method<&BpeTokenizer::count_tokens, kBpeCountSig, kLargeInput>(),
    MethodDef{&kBpeCountBatchSig, &bpe_count_tokens_batch_entry},
};
// name is the tokenizer's only Python attribute, and it is read-only.
const PropertyDef kBpeProperties[] = {
    read_only<&BpeTokenizer::name>("name", "The tokenizer name."),
};
// Unlike StreamingFilter and ThinkingDetector, the tokenizer is pickled through free state
// functions with (1, true), as the value records are.
constexpr PickleDef kBpePickle =
    pickle_def<BpeTokenizer, &tokenizer::bpe_tokenizer_state, &tokenizer::bpe_tokenizer_from_state>(
        1, true);
// The constructor is make_bpe_tokenizer. All three of its parameters lack defaults, so name,
// ranks_data and special_tokens are always required.
const ClassSpec kBpeSpec{"BpeTokenizer",
                         kBpeDoc,
                         &kBpeNewSig,
                         &constructor_entry<&tokenizer::make_bpe_tokenizer, kBpeNewSig>,
                         sizeof(Object<BpeTokenizer>),
                         &dealloc_object<BpeTokenizer>,
                         kBpeMethods,
                         kBpeProperties,
                         {},
                         &kBpePickle};

}  // namespace

// count_tokens_fast is wrapped generically, while its batch form uses the hand-written entry so
// that the texts are shared with the pool.
const FunctionDef kCountTokensFast =
    function<&tokenizer::count_tokens_fast, kCountTokensFastSig, kLargeInput>();
const FunctionDef kCountTokensFastBatch{&kCountTokensFastBatchSig, &count_tokens_fast_batch_entry};

// The ClassDef is built once, on the first call.
ClassDef& ClassOf<tokenizer::BpeTokenizer>::def() {
  static ClassDef d(kBpeSpec);
  return d;
}

// This returns the Python type object for BpeTokenizer.
PyTypeObject* bpe_tokenizer_type() { return class_type<tokenizer::BpeTokenizer>(); }

}  // namespace pelrin::py
