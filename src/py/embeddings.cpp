// Embedding operations: descriptors, docstrings and the QuantizedEmbedding
// class.
#include "py/embeddings.h"

#include <optional>
#include <span>
#include <vector>

#include "core/embeddings/matrix.h"
#include "py/frame/pickle.h"
#include "py/vector_convert.h"

namespace pelrin::py {
namespace {

using embeddings::QuantizedEmbedding;
using similarity::VectorList;

// The corpus of the quantized batch. QuantizedEmbedding has no method that
// changes it, so it is never borrowed exclusively and a shared borrow of each
// item could not fail: an exact list or tuple of instances (the class allows
// no subclasses) is read in place in one pass, without borrows. A call that
// lets the lock go holds references to the items (a snapshot of a list, which
// another thread may change meanwhile; a tuple itself). Anything else, or an
// item of another type, goes through InstanceList, which raises every error.
class QuantizedCorpus {
 public:
  // Returns the borrowed items of the general path when it ran, else the pointers read in place;
  // convert clears items_ before filling general_, so only one of the two sources holds items.
  std::span<const QuantizedEmbedding* const> items() const {
    return general_ ? general_->items() : std::span<const QuantizedEmbedding* const>(items_);
  }

  // A false return with an exception set (a failed list snapshot) is a real failure. A false
  // return without one falls back to InstanceList, which reads the input again from the start and
  // raises the error for the offending item.
  bool convert(PyObject* o, KeepAlive& keep) {
    if (read_in_place(o, keep)) return true;
    if (PyErr_Occurred()) return false;
    // The in-place read may already have resized items_ and filled a prefix before it met an item
    // of another type, so those pointers are dropped first.
    items_.clear();
    return Converter<InstanceList<QuantizedEmbedding>>::convert(o, general_.emplace(), keep);
  }

 private:
  // False with no exception set when the general path must decide.
  bool read_in_place(PyObject* o, KeepAlive& keep) {
    // Lists and tuples are both read through PySequence_Fast_ITEMS; is_list only decides how
    // references are held afterwards.
    const bool is_list = PyList_CheckExact(o);
    if (!is_list && !PyTuple_CheckExact(o)) return false;
    // If the class type cannot be obtained, its error is cleared and the general path, which looks
    // the type up again, meets the failure itself.
    PyTypeObject* type = quantized_embedding_type();
    if (type == nullptr) {
      PyErr_Clear();
      return false;
    }
    // No Python code runs between reading the size and the end of the loop, so the list cannot
    // change while its items are read.
    const Py_ssize_t n = Py_SIZE(o);
    PyObject* const* items = PySequence_Fast_ITEMS(o);
    items_.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // An exact type comparison: any item whose type differs sends the whole corpus to the
      // general path, which raises the TypeError with that item's index.
      if (!Py_IS_TYPE(items[i], type)) return false;
      // Only a pointer into the instance's value is taken, with no borrow, for the reason given on
      // the class.
      items_[static_cast<std::size_t>(i)] = &as_object<QuantizedEmbedding>(items[i])->value;
    }
    // The bound from the InputBytes specialization below. For example, 1000 items count as 1000 *
    // sizeof(QuantizedEmbedding) bytes. Below the bound, no references are taken and the read
    // costs only the pointer vector.
    if (static_cast<std::size_t>(n) * sizeof(QuantizedEmbedding) >= kReleaseFromBytes) {
      // A slice is a new list that holds its own references to the items, so they stay alive even
      // if another thread empties the original. A tuple cannot change, so one new reference to it
      // is enough.
      PyObject* held = is_list ? PyList_GetSlice(o, 0, n) : Py_NewRef(o);
      // The slice's exception stays set, so convert reports a failure instead of falling back.
      if (held == nullptr) return false;
      // The KeepAlive takes over the new reference and drops it when the call ends.
      keep.keep(held);
    }
    return true;
  }

  // Filled only by the in-place read; each pointer points into an instance in the input sequence.
  std::vector<const QuantizedEmbedding*> items_;
  // Engaged only when the general path ran; its destructor releases the shared borrows it took.
  std::optional<InstanceList<QuantizedEmbedding>> general_;
};

}  // namespace

// Lets QuantizedCorpus serve as a parameter type of a registered function, delegating to the
// corpus's own two-path conversion.
template <>
struct Converter<QuantizedCorpus> {
  static bool convert(PyObject* o, QuantizedCorpus& out, KeepAlive& keep) {
    return out.convert(o, keep);
  }
};

// Instances count by their size, as for InstanceList (and the same bound
// decides whether the in-place read holds references).
template <>
struct InputBytes<QuantizedCorpus> {
  // Counts whichever item source items() returns; the int8 data the instances own is not counted.
  static std::size_t of(const QuantizedCorpus& v) {
    return v.items().size() * sizeof(QuantizedEmbedding);
  }
};

namespace {

// Backs __new__; the parameters follow kQuantizedParams in order, and the fourth member is
// value-initialised.
QuantizedEmbedding quantized_new(std::vector<std::int8_t> data, float scale,
                                 std::int8_t zero_point) {
  return QuantizedEmbedding{std::move(data), scale, zero_point, {}};
}
std::vector<float> quantized_dequantize(const QuantizedEmbedding& q) { return q.dequantize(); }
std::uint64_t quantized_dim(const QuantizedEmbedding& q) { return q.dim(); }
// Any failure of the core dot product is carried in the Result rather than raised here.
Result<float> quantized_dot(const QuantizedEmbedding& q, const QuantizedEmbedding& other) {
  return q.dot(other);
}
// Returns a reference to the instance's own data vector for the read-only data property.
const std::vector<std::int8_t>& quantized_data(const QuantizedEmbedding& q) { return q.data; }

// Quantizes through the core's slice form, reading the converted vector's span.
QuantizedEmbedding quantize_embedding(const FloatVector& embedding) {
  return embeddings::quantize_embedding_slice(embedding.span());
}
std::vector<QuantizedEmbedding> batch_quantize_embeddings(const VectorList& embeddings) {
  return embeddings::batch_quantize_embeddings(embeddings);
}
std::vector<float> dequantize_embedding(const QuantizedEmbedding& quantized) {
  return quantized.dequantize();
}
Result<float> quantized_cosine_similarity(const QuantizedEmbedding& a,
                                          const QuantizedEmbedding& b) {
  return embeddings::quantized_cosine_similarity(a, b);
}
// The floats are made while the pool computes the rest of the batch, so the
// entry handles the lock itself (as kLargeInput would) and returns the list.
Owned batch_quantized_cosine_similarity(const QuantizedEmbedding& query,
                                        const QuantizedCorpus& corpus) {
  // The item count and input bytes go to stream_float_list with a lambda that fills the sink with
  // scores. The lambda captures query and corpus by reference, which holds because both are
  // arguments that live until this call returns.
  return Owned{stream_float_list(corpus.items().size(), InputBytes<QuantizedCorpus>::of(corpus),
                                 [&](similarity::ScoreSink& sink) {
                                   return embeddings::batch_quantized_cosine_similarity_to(
                                       query, corpus.items(), sink, kNewFloatNs);
                                 })};
}

Result<std::vector<float>> matmul_vector(const VectorList& matrix, const FloatVector& vector) {
  return embeddings::matmul_vector(matrix, vector.span());
}
Result<VectorList> batch_matmul_vector(const VectorList& matrix, const VectorList& vectors) {
  return embeddings::batch_matmul_vector(matrix, vectors);
}
// The seed defaults to 42 in kProjectionParams, so results repeat for equal inputs and an
// unchanged seed.
Result<VectorList> random_projection(const VectorList& embeddings, std::uint64_t target_dim,
                                     std::uint64_t seed) {
  return embeddings::random_projection(embeddings, target_dim, seed);
}
Result<std::vector<float>> pairwise_distances(const VectorList& embeddings) {
  return embeddings::pairwise_distances(embeddings);
}
// k defaults to 5 in kKnnParams.
Result<std::vector<embeddings::Neighbours>> knn_graph(const VectorList& embeddings,
                                                      std::uint64_t k) {
  return embeddings::knn_graph(embeddings, k);
}

// Shared by the class itself and its __new__ signature.
constexpr char kQuantizedDoc[] =
    "Quantized embedding representation using int8.\n"
    "\n"
    "Stores scale factor for dequantization: value = quantized * scale";
// The order matches the arguments of quantized_new.
constexpr Param kQuantizedParams[] = {{"data"}, {"scale"}, {"zero_point"}};
constexpr Signature kQuantizedNew{"__new__", "QuantizedEmbedding", kQuantizedParams, kQuantizedDoc};
constexpr Signature kDequantize{
    "dequantize", "QuantizedEmbedding", {}, "Dequantize back to float32"};
constexpr Signature kDim{"dim", "QuantizedEmbedding", {}, "Get the dimension of the embedding"};
constexpr Param kOtherParam[] = {{"other"}};
// Methods receive the instance as their first argument; other is converted as a second
// QuantizedEmbedding.
constexpr Signature kDot{"dot", "QuantizedEmbedding", kOtherParam,
                         "Compute dot product with another quantized embedding"};

const MethodDef kQuantizedMethods[] = {
    method<&quantized_dequantize, kDequantize>(),
    method<&quantized_dim, kDim>(),
    method<&quantized_dot, kDot>(),
};
// data goes through an accessor that returns a reference to the vector member; scale and
// zero_point are read through member pointers directly.
const PropertyDef kQuantizedProperties[] = {
    read_only<&quantized_data>("data"),
    read_only<&QuantizedEmbedding::scale>("scale"),
    read_only<&QuantizedEmbedding::zero_point>("zero_point"),
};
// Pickling goes through the core's state and from-state functions.
constexpr PickleDef kQuantizedPickle =
    pickle_def<QuantizedEmbedding, &embeddings::quantized_embedding_state,
               &embeddings::quantized_embedding_from_state>(1, true);
// Ties the type together: name and doc, the __new__ signature and its constructor entry, the
// object size and deallocator for the value type, the methods, the properties, an empty slot, and
// the pickle definition.
const ClassSpec kQuantizedSpec{"QuantizedEmbedding",
                               kQuantizedDoc,
                               &kQuantizedNew,
                               &constructor_entry<&quantized_new, kQuantizedNew>,
                               object_size<QuantizedEmbedding>(),
                               &dealloc_object<QuantizedEmbedding>,
                               kQuantizedMethods,
                               kQuantizedProperties,
                               {},
                               &kQuantizedPickle};

constexpr Param kEmbeddingParam[] = {{"embedding"}};
constexpr Signature kQuantizeSig{"quantize_embedding", nullptr, kEmbeddingParam,
                                 "Quantize a float32 embedding to int8.\n"
                                 "\n"
                                 "Uses symmetric quantization around zero for simplicity.\n"
                                 "\n"
                                 "Args:\n"
                                 "    embedding: Float32 embedding vector\n"
                                 "\n"
                                 "Returns:\n"
                                 "    QuantizedEmbedding with int8 data and scale factor"};
constexpr Param kEmbeddingsParam[] = {{"embeddings"}};
constexpr Signature kBatchQuantizeSig{"batch_quantize_embeddings", nullptr, kEmbeddingsParam,
                                      "Batch quantize multiple embeddings.\n"
                                      "\n"
                                      "Args:\n"
                                      "    embeddings: List of float32 embedding vectors\n"
                                      "\n"
                                      "Returns:\n"
                                      "    List of QuantizedEmbedding objects"};
constexpr Param kQuantizedParam[] = {{"quantized"}};
constexpr Signature kDequantizeSig{"dequantize_embedding", nullptr, kQuantizedParam,
                                   "Dequantize a quantized embedding back to float32."};
constexpr Param kPairParams[] = {{"a"}, {"b"}};
constexpr Signature kQuantizedCosineSig{
    "quantized_cosine_similarity", nullptr, kPairParams,
    "Compute cosine similarity between two quantized embeddings.\n"
    "\n"
    "This is faster than dequantizing first because we work with integers."};
constexpr Param kQueryCorpusParams[] = {{"query"}, {"corpus"}};
constexpr Signature kBatchQuantizedCosineSig{
    "batch_quantized_cosine_similarity", nullptr, kQueryCorpusParams,
    "Batch cosine similarity between a query and quantized corpus."};

constexpr Param kMatmulParams[] = {{"matrix"}, {"vector"}};
constexpr Signature kMatmulSig{"matmul_vector", nullptr, kMatmulParams,
                               "Matrix-vector multiplication using SIMD.\n"
                               "\n"
                               "Computes: result = matrix @ vector\n"
                               "\n"
                               "Args:\n"
                               "    matrix: 2D matrix as list of rows (each row is a vector)\n"
                               "    vector: Input vector\n"
                               "\n"
                               "Returns:\n"
                               "    Result vector"};
constexpr Param kBatchMatmulParams[] = {{"matrix"}, {"vectors"}};
constexpr Signature kBatchMatmulSig{"batch_matmul_vector", nullptr, kBatchMatmulParams,
                                    "Batch matrix-vector multiplication.\n"
                                    "\n"
                                    "Computes: results[i] = matrix @ vectors[i] for each vector"};
constexpr Param kProjectionParams[] = {{"embeddings"}, {"target_dim"}, {"seed", 42}};
constexpr Signature kProjectionSig{
    "random_projection", nullptr, kProjectionParams,
    "Project embeddings to lower dimension using random projection.\n"
    "\n"
    "This is useful for dimensionality reduction while preserving distances.\n"
    "\n"
    "Args:\n"
    "    embeddings: List of embedding vectors\n"
    "    target_dim: Target dimension (must be <= input dimension)\n"
    "    seed: Random seed for reproducibility\n"
    "\n"
    "Returns:\n"
    "    List of projected embeddings"};
constexpr Signature kPairwiseSig{"pairwise_distances", nullptr, kEmbeddingsParam,
                                 "Compute pairwise distances for a set of embeddings.\n"
                                 "\n"
                                 "Returns a flattened upper triangular distance matrix."};
constexpr Param kKnnParams[] = {{"embeddings"}, {"k", 5}};
constexpr Signature kKnnSig{"knn_graph", nullptr, kKnnParams,
                            "Find k-nearest neighbors for each embedding in a corpus.\n"
                            "\n"
                            "Args:\n"
                            "    embeddings: List of embedding vectors\n"
                            "    k: Number of neighbors to find\n"
                            "\n"
                            "Returns:\n"
                            "    List of (neighbor_indices, distances) for each embedding"};

}  // namespace

// A function-local static, so the ClassDef is built once on first use; C++ guarantees that
// initialisation runs once even with concurrent first calls.
ClassDef& ClassOf<embeddings::QuantizedEmbedding>::def() {
  static ClassDef d(kQuantizedSpec);
  return d;
}
// May return null; read_in_place checks for that before it compares types.
PyTypeObject* quantized_embedding_type() { return class_type<embeddings::QuantizedEmbedding>(); }

const FunctionDef kQuantizeEmbedding = function<&quantize_embedding, kQuantizeSig, kLargeInput>();
const FunctionDef kBatchQuantizeEmbeddings =
    function<&batch_quantize_embeddings, kBatchQuantizeSig, kLargeInput>();
const FunctionDef kDequantizeEmbedding =
    function<&dequantize_embedding, kDequantizeSig, kLargeInput>();
const FunctionDef kQuantizedCosineSimilarity =
    function<&quantized_cosine_similarity, kQuantizedCosineSig, kLargeInput>();
// Registered without kLargeInput, because the wrapper handles the lock itself through
// stream_float_list.
const FunctionDef kBatchQuantizedCosineSimilarity =
    function<&batch_quantized_cosine_similarity, kBatchQuantizedCosineSig>();

const FunctionDef kMatmulVector = function<&matmul_vector, kMatmulSig, kLargeInput>();
const FunctionDef kBatchMatmulVector =
    function<&batch_matmul_vector, kBatchMatmulSig, kLargeInput>();
const FunctionDef kRandomProjection = function<&random_projection, kProjectionSig, kLargeInput>();
const FunctionDef kPairwiseDistances = function<&pairwise_distances, kPairwiseSig, kLargeInput>();
const FunctionDef kKnnGraph = function<&knn_graph, kKnnSig, kLargeInput>();

}  // namespace pelrin::py
