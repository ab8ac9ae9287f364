// Vector similarity: descriptors and docstrings of the cosine, top-k and
// normalisation functions.
#include "py/similarity.h"

#include "core/similarity/cosine.h"
#include "py/frame/pickle.h"
#include "py/vector_convert.h"

namespace pelrin::py {
namespace {

using similarity::EmbeddingIndex;
using similarity::IndexScore;
using similarity::VectorList;

// Vectors arrive as FloatVector (the boundary's fast paths); the core takes
// plain spans.
Result<float> cosine_similarity(const FloatVector& a, const FloatVector& b) {
  // Only the spans reach the core. A Result comes back, so a length mismatch surfaces as an error
  // rather than as a float.
  return similarity::cosine_similarity(a.span(), b.span());
}
// The floats are made while the pool computes the rest of the batch, so the
// entry handles the lock itself (as kLargeInput would) and returns the list.
Owned batch_cosine_similarity(const FloatVector& query, const VectorList& corpus) {
  // The input bytes of the query and the whole corpus are summed. That total stands in for the
  // size test, because this entry is registered without kLargeInput.
  const std::size_t bytes = InputBytes<FloatVector>::of(query) + InputBytes<VectorList>::of(corpus);
  // stream_float_list is told the corpus size, one score per corpus vector, and the core writes
  // each score into the sink. kNewFloatNs is passed through to the core together with the sink.
  return Owned{stream_float_list(corpus.size(), bytes, [&](similarity::ScoreSink& sink) {
    return similarity::batch_cosine_similarity_to(query.span(), corpus, sink, kNewFloatNs);
  })};
}
// The corpus is taken as already normalized, for example by batch_normalize_vectors. as_float_list
// converts the core's Result of scores into the FloatList returned to Python.
Result<FloatList> batch_cosine_similarity_normalized(const FloatVector& query,
                                                     const VectorList& normalized_corpus) {
  return as_float_list(
      similarity::batch_cosine_similarity_normalized_impl(query.span(), normalized_corpus));
}
// The result is a plain VectorList, not a Result, so this wrapper has no error path of its own.
VectorList batch_normalize_vectors(const VectorList& vectors) {
  return similarity::batch_normalize_vectors_impl(vectors);
}
// normalize defaults to true in kMatrixParams and reaches the core unchanged.
Result<VectorList> similarity_matrix(const VectorList& queries, const VectorList& corpus,
                                     bool normalize) {
  return similarity::similarity_matrix_impl(queries, corpus, normalize);
}
// The core returns (index, score) pairs in a Result. k defaults to 10 in kTopKParams.
Result<std::vector<IndexScore>> top_k_similar(const FloatVector& query, const VectorList& corpus,
                                              std::uint64_t k) {
  return similarity::top_k_similar(query.span(), corpus, k);
}
// This has the same shape as top_k_similar, but the corpus is passed as already normalized.
Result<std::vector<IndexScore>> top_k_similar_normalized(const FloatVector& query,
                                                         const VectorList& normalized_corpus,
                                                         std::uint64_t k) {
  return similarity::top_k_similar_normalized(query.span(), normalized_corpus, k);
}

// This is the constructor entry. The labels are moved into the index, and because create returns a
// Result, a failed build raises instead of producing an object.
Result<EmbeddingIndex> index_new(const VectorList& vectors, std::vector<std::string> labels) {
  return EmbeddingIndex::create(vectors, std::move(labels));
}
// This is the only wrapper here that takes the index by non-const reference, so add is the one
// method that changes it. A Status is returned, with no value.
Status index_add(EmbeddingIndex& index, const VectorList& vectors,
                 std::vector<std::string> labels) {
  return index.add(vectors, std::move(labels));
}
// The core returns plain pairs rather than a Result, so query has no error path in this wrapper,
// unlike similarities below.
std::vector<std::pair<std::string, float>> index_query(const EmbeddingIndex& index,
                                                       const FloatVector& query, std::uint64_t k,
                                                       float threshold) {
  return index.query(query.span(), k, threshold);
}
// A Result is returned, so a query whose dimension does not match the index raises here.
Result<std::vector<float>> index_similarities(const EmbeddingIndex& index,
                                              const FloatVector& query) {
  return index.similarities(query.span());
}
// Both are bound through kIndexMethods, so Python calls them as index.dim() and index.len().
std::uint64_t index_dim(const EmbeddingIndex& index) { return index.dim(); }
std::uint64_t index_len(const EmbeddingIndex& index) { return index.len(); }

constexpr Param kCosineParams[] = {{"a"}, {"b"}};
constexpr Signature kCosineSig{"cosine_similarity", nullptr, kCosineParams,
                               "Compute cosine similarity between two vectors.\n"
                               "\n"
                               "Args:\n"
                               "    a: First vector\n"
                               "    b: Second vector (same length as a)\n"
                               "\n"
                               "Returns:\n"
                               "    Cosine similarity value between -1 and 1\n"
                               "\n"
                               "Raises:\n"
                               "    ValueError: If vectors have different lengths"};

// kBatchParams has no defaults: both query and corpus must be given.
constexpr Param kBatchParams[] = {{"query"}, {"corpus"}};
constexpr Signature kBatchSig{
    "batch_cosine_similarity", nullptr, kBatchParams,
    "Compute cosine similarity between a query vector and multiple corpus vectors.\n"
    "\n"
    "This function is optimized for the common case of comparing one query\n"
    "against many candidates, using parallel processing for large corpora.\n"
    "\n"
    "Args:\n"
    "    query: Query vector\n"
    "    corpus: List of corpus vectors, each as long as the query\n"
    "\n"
    "Returns:\n"
    "    List of similarity scores, one per corpus vector\n"
    "\n"
    "Raises:\n"
    "    ValueError: If query dimension doesn't match corpus dimensions"};

// normalize defaults to true. kMatrixSig, kNormalizeSig and kBatchNormalizedSig carry empty
// docstrings.
constexpr Param kMatrixParams[] = {{"queries"}, {"corpus"}, {"normalize", true}};
constexpr Signature kMatrixSig{"similarity_matrix", nullptr, kMatrixParams, ""};

// k defaults to 10, the same default as in kTopKNormalizedParams and kIndexQueryParams.
constexpr Param kTopKParams[] = {{"query"}, {"corpus"}, {"k", 10}};
constexpr Signature kTopKSig{
    "top_k_similar", nullptr, kTopKParams,
    "Find top-k most similar vectors from a corpus.\n"
    "\n"
    "Args:\n"
    "    query: Query vector\n"
    "    corpus: List of corpus vectors\n"
    "    k: Number of results to return\n"
    "\n"
    "Returns:\n"
    "    List of (index, similarity) tuples, sorted by similarity descending"};

constexpr Param kNormalizeParams[] = {{"vectors"}};
constexpr Signature kNormalizeSig{"batch_normalize_vectors", nullptr, kNormalizeParams, ""};

constexpr Param kBatchNormalizedParams[] = {{"query"}, {"normalized_corpus"}};
constexpr Signature kBatchNormalizedSig{"batch_cosine_similarity_normalized", nullptr,
                                        kBatchNormalizedParams, ""};

constexpr Param kTopKNormalizedParams[] = {{"query"}, {"normalized_corpus"}, {"k", 10}};
constexpr Signature kTopKNormalizedSig{
    "top_k_similar_normalized", nullptr, kTopKNormalizedParams,
    "Find top-k similar vectors from a pre-normalized corpus.\n"
    "\n"
    "More efficient version of top_k_similar when corpus is already normalized.\n"
    "\n"
    "Args:\n"
    "    query: Query vector (normalized internally)\n"
    "    normalized_corpus: List of pre-normalized corpus vectors\n"
    "    k: Number of results to return\n"
    "\n"
    "Returns:\n"
    "    List of (index, similarity) tuples, sorted by similarity descending"};

constexpr char kIndexDoc[] =
    "Pre-normalized embedding corpus for batch similarity queries.\n"
    "Stores vectors in a contiguous flat buffer for SIMD-friendly access.";
// The same two parameters serve both __new__ and add, so both take vectors and labels in that
// order.
constexpr Param kIndexParams[] = {{"vectors"}, {"labels"}};
constexpr Signature kIndexNew{"__new__", "EmbeddingIndex", kIndexParams, kIndexDoc};
constexpr Signature kIndexAdd{
    "add", "EmbeddingIndex", kIndexParams,
    "Add more vectors to the index.\n"
    "\n"
    "Args:\n"
    "    vectors: Additional embedding vectors\n"
    "    labels: Labels for the new vectors\n"
    "\n"
    "Raises:\n"
    "    ValueError: If dimensions don't match existing index or vectors/labels mismatch"};
// The defaults are k 10 and threshold 0.0.
constexpr Param kIndexQueryParams[] = {{"query"}, {"k", 10}, {"threshold", 0.0}};
constexpr Signature kIndexQuery{
    "query", "EmbeddingIndex", kIndexQueryParams,
    "Query the index for the top-k most similar vectors.\n"
    "\n"
    "The query vector is L2-normalized internally.  Similarity is computed\n"
    "as the dot product with each stored (pre-normalized) vector, which\n"
    "equals cosine similarity for unit vectors.\n"
    "\n"
    "Args:\n"
    "    query: Query embedding vector\n"
    "    k: Number of top results to return (default 10)\n"
    "    threshold: Minimum similarity score to include (default 0.0)\n"
    "\n"
    "Returns:\n"
    "    List of (label, similarity) tuples sorted by similarity descending"};
// similarities takes only the query, with no k or threshold, and returns every score.
constexpr Param kIndexQueryOnly[] = {{"query"}};
constexpr Signature kIndexSimilarities{
    "similarities", "EmbeddingIndex", kIndexQueryOnly,
    "Return similarity scores for every vector in the index.\n"
    "\n"
    "Args:\n"
    "    query: Query embedding vector\n"
    "\n"
    "Returns:\n"
    "    List of similarity scores, one per stored vector, in insertion order\n"
    "\n"
    "Raises:\n"
    "    ValueError: If query dimension doesn't match index dimension"};
constexpr Signature kIndexDim{
    "dim", "EmbeddingIndex", {}, "Return the dimensionality of vectors in the index."};
constexpr Signature kIndexLen{
    "len", "EmbeddingIndex", {}, "Return the number of vectors in the index."};

// EmbeddingIndex exposes only methods: its ClassSpec has empty property and slot lists.
const MethodDef kIndexMethods[] = {
    method<&index_add, kIndexAdd>(),
    method<&index_query, kIndexQuery>(),
    method<&index_similarities, kIndexSimilarities>(),
    method<&index_dim, kIndexDim>(),
    method<&index_len, kIndexLen>(),
};
// false is passed here, while every other pickle_def in these files passes true.
constexpr PickleDef kIndexPickle =
    pickle_def<EmbeddingIndex, &EmbeddingIndex::state, &EmbeddingIndex::from_state>(1, false);
// The instance size comes from object_size<EmbeddingIndex>(), where the other classes use
// sizeof(Object<T>).
const ClassSpec kIndexSpec{"EmbeddingIndex",
                           kIndexDoc,
                           &kIndexNew,
                           &constructor_entry<&index_new, kIndexNew>,
                           object_size<EmbeddingIndex>(),
                           &dealloc_object<EmbeddingIndex>,
                           kIndexMethods,
                           {},
                           {},
                           &kIndexPickle};

}  // namespace

// The ClassDef is a function-local static, built on the first call and shared by every later one.
ClassDef& ClassOf<similarity::EmbeddingIndex>::def() {
  static ClassDef d(kIndexSpec);
  return d;
}
PyTypeObject* embedding_index_type() { return class_type<similarity::EmbeddingIndex>(); }

// Every function here except batch_cosine_similarity passes kLargeInput. That entry sizes its own
// input instead.
const FunctionDef kCosineSimilarity = function<&cosine_similarity, kCosineSig, kLargeInput>();
const FunctionDef kBatchCosineSimilarity = function<&batch_cosine_similarity, kBatchSig>();
const FunctionDef kSimilarityMatrix = function<&similarity_matrix, kMatrixSig, kLargeInput>();
const FunctionDef kTopKSimilar = function<&top_k_similar, kTopKSig, kLargeInput>();
const FunctionDef kBatchNormalizeVectors =
    function<&batch_normalize_vectors, kNormalizeSig, kLargeInput>();
const FunctionDef kBatchCosineSimilarityNormalized =
    function<&batch_cosine_similarity_normalized, kBatchNormalizedSig, kLargeInput>();
const FunctionDef kTopKSimilarNormalized =
    function<&top_k_similar_normalized, kTopKNormalizedSig, kLargeInput>();

}  // namespace pelrin::py
