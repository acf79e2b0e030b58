// Query embedding with the client a step attached (the entries' runnables and the
// sparse "bm25" one), and similarity through the first internal client.
#include "embeddings.hpp"
#include "runtime.hpp"

namespace velorin::embeddings {
namespace {

const vrt::name query_key{"query"}, model_key{"model"}, aembed_documents{"aembed_documents"},
    aembed_query{"aembed_query"}, embeddings_key{"embeddings"}, compute_similarity_method{"compute_similarity"},
    max_sim_index_key{"max_sim_index"}, similarity_score_matrix_key{"similarity_score_matrix"};
const vrt::global internal_embeddings{"internal_embeddings"};

// The client's embedding call for the query. Only a real list is a batch; a tuple is
// one query, passed on as it is.
py::object embedding_call(py::handle inputs) {
    const py::object query = inputs[query_key];
    const vrt::name& method = vrt::is_exact_list(query) ? aembed_documents : aembed_query;
    return vrt::call_method(inputs[model_key], method, query);
}

// While it waits, the call is held in a slot, where the garbage collector sees it (and,
// through it, the query).
vrt::task embed_query(vrt::call_args a) {
    const py::object& call = a.slot(embedding_call(a["inputs"]));
    py::object vectors = co_await call;
    co_return vectors;
}

// The client's answer for one query against one group of sentences.
py::object similarity_of(py::handle query, py::handle sentences) {
    py::object client = internal_embeddings.get()[py::int_(0)][embeddings_key];
    py::list queries;
    queries.append(query);
    py::list groups;
    groups.append(sentences);
    return client.attr(compute_similarity_method)(py::arg("queries") = queries, py::arg("sentences") = groups);
}

}  // namespace

void add_embed_query(py::module_ m) {
    py::object fn = vrt::coroutine_function(
        m, {"embed_query", {vrt::arg("inputs")},
            "Embeds inputs[\"query\"] with the embedding client in inputs[\"model\"]: a text gives its vector "
            "(the client's aembed_query), a list of texts a list of vectors (aembed_documents). A coroutine "
            "function; the client's errors pass through."},
        embed_query);
    m.attr("embed_query") = vrt::chain(fn);
}

py::object query_runnable(py::object client) {
    // Called with the step's input alone, it returns the client it was made with.
    py::object bind_client = vrt::function(vrt::this_module(),
                                           {"bind_client", {vrt::arg("inputs"), vrt::arg("model", std::move(client))}},
                                           [](const vrt::call_args& a) { return a["model"]; });
    py::object attach = vrt::module_attr("RunnablePassthrough").attr("assign")(py::arg("model") = bind_client);
    return vrt::documented(attach | vrt::module_attr("embed_query"),
                           "Embeds {\"query\": text} with this entry's model and returns its vector (a list of "
                           "texts gives a list of vectors); the sparse \"bm25\" entry gives a sparse vector. "
                           "The embedding service's errors pass through.");
}

py::dict build_bm25_embedding() {
    py::dict bm25;
    bm25["runnable"] = query_runnable(vrt::module_attr("SparseEmbedding")("bm25"));
    return bm25;
}

void add_similarity_functions(py::module_ m) {
    m.attr("find_max_similarity_item") =
        vrt::function(m, {"find_max_similarity_item", {vrt::arg("query"), vrt::arg("sentences")},
                          "Index of the sentence most similar to `query`."},
                      [](const vrt::call_args& a) -> py::object {
                          return similarity_of(a["query"], a["sentences"])[max_sim_index_key][py::int_(0)];
                      });
    m.attr("compute_similarity") =
        vrt::function(m, {"compute_similarity", {vrt::arg("query"), vrt::arg("sentences")},
                          "Similarity scores of `query` against each sentence."},
                      [](const vrt::call_args& a) -> py::object {
                          return similarity_of(a["query"], a["sentences"])[similarity_score_matrix_key][py::int_(0)];
                      });
}

}  // namespace velorin::embeddings
