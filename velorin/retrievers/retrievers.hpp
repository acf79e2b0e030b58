// Retrieval routing: each concern adds its names to the module in its own file.
#pragma once

#include <array>
#include <utility>

#include <pybind11/pybind11.h>

#include "runtime.hpp"

namespace retrievers {
namespace py = pybind11;

using vrt::truthy;

// Keys, texts and helpers the request-time code uses, made once when the module is
// imported so that no request builds them again.
struct constants {
    // request and route input
    py::str key{"key"}, input{"input"}, vs{"vs"}, kb_id{"kb_id"}, filter{"filter"}, query{"query"},
        tags{"tags"}, org{"org"}, custom_tags{"custom_tags"}, retriever_doc_kvs{"retriever_doc_kvs"},
        allow{"allow"}, deny{"deny"}, doc_file_ids{"doc_file_ids"}, retriever_settings{"retriever_settings"},
        user_dict{"user_dict"}, bm25{"bm25"}, embedding{"embedding"}, negative_query{"negative_query"},
        negative_embedding{"negative_embedding"}, empty_text{""};
    // knowledge-base settings and the "retriever" table
    py::str recall_topk{"recall_topk"}, recall_threshold_score{"recall_threshold_score"},
        embedding_model{"embedding_model"}, embedding_id{"embedding_id"}, embedding_name{"embedding_name"},
        weight{"weight"}, sparse_vector{"sparse_vector"}, dense_vector{"dense_vector"}, k{"k"},
        score_threshold{"score_threshold"}, search_kwargs{"search_kwargs"}, search_type{"search_type"},
        post_process_kwargs{"post_process_kwargs"}, retriever{"retriever"}, value{"value"},
        internal_embedding{"internal_embedding"}, internal_model_name{"Tessaro_Text_Embedding_Model"};
    // filter mappings
    py::str must{"must"}, should{"should"}, must_not{"must_not"}, match{"match"}, any{"any"}, text{"text"},
        is_null{"is_null"}, values_count{"values_count"}, gte{"gte"}, lte{"lte"}, single{"single"};
    py::str tags_each{"metadata.tags[]"}, tags_field{"metadata.tags"}, org_each{"metadata.org[]"},
        org_field{"metadata.org"}, enabled_field{"metadata.enabled"}, data_type_field{"metadata.data_type"},
        ancestors_each{"metadata.ancestors[]"}, custom_tags_each{"metadata.custom_tags[]"},
        doc_file_id_field{"metadata.doc_file_id"}, properties_prefix{"metadata.properties."},
        node_id_field{"metadata.node_id"};
    // configuration entries naming the data types reached through paths, in this order
    std::array<py::str, 5> resource_entries{py::str("QA"), py::str("Q"), py::str("Q_E"), py::str("DOC"),
                                            py::str("WEBSITE")};
    py::str exclude{"exclude"};
    // documents and node points
    py::str metadata{"metadata"}, page_content{"page_content"}, next_hop{"next_hop"}, doc_id{"doc_id"},
        image_url{"image_url"}, point_ids{"point_ids"}, collection_name{"collection_name"},
        child_nodes{"child_nodes"}, node_id{"node_id"}, enabled{"enabled"}, doc_content_type{"doc_content_type"},
        id{"id"}, raw{"raw"}, payload{"payload"}, unknown{"unknown"},
        batch_get_nodes{"_batch_get_document_nodes_from_vs"}, is_enabled_for{"isEnabledFor"}, update{"update"};
    // log texts of the rebuild
    py::str text_page_content{"page content: "}, text_no_images{"no image tags or no image urls, skip image collection"},
        text_collected_images{"doc.collected_image_urls: "}, line_feed{"\n"};
    // methods and module attributes read per request
    py::str get{"get"}, strip{"strip"}, startswith{"startswith"}, rpartition{"rpartition"}, lower{"lower"}, slash{"/"}, extend{"extend"},
        append{"append"}, debug{"debug"}, info{"info"}, logger{"logger"}, vector_name{"vector_name"},
        name{"name"}, client{"client"}, scroll{"scroll"}, scroll_filter{"scroll_filter"}, limit{"limit"},
        mappings{"mappings"}, Filter{"Filter"}, deepcopy{"deepcopy"}, make_user_filter{"make_user_filter"};
    py::str RunnableLambda{"RunnableLambda"}, RunnablePick{"RunnablePick"}, RunnableParallel{"RunnableParallel"},
        RouterRunnable{"RouterRunnable"}, Mintor{"Mintor"}, ZELRetriever{"ZELRetriever"},
        ZELRecommender{"ZELRecommender"}, ExternalRetriever{"ExternalRetriever"}, variables{"variables"},
        configurables{"configurables"}, namespace_attr{"__dict__"}, build{"build"}, vectorstore{"vectorstore"};
    py::str text_sparse_vector{"Retriever sparse_vector: "}, text_dense_vector{"Retriever dense_vector: "},
        blank{" "};
    // the routing step's own runnable names
    py::str retriever_name{"Retriever"}, zel_retriever_name{"ZELRetriever"},
        external_retriever_name{"ExternalRetriever"}, external_route{"external_retriever"},
        vs_route{"vs_retriever"}, recommender_route{"vs_recommender"}, make_retriever_name{"make_retriever"},
        make_external_retriever_name{"make_external_retriever"};

    // web-search tools: the record's service type (lower case) and its wrapper class
    std::array<std::pair<py::str, py::str>, 3> search_services{
        std::pair{py::str("bing"), py::str("BingSearchAPIWrapper")},
        std::pair{py::str("tavily"), py::str("TavilySearchAPIWrapper")},
        std::pair{py::str("ali"), py::str("AliSearchAPIWrapper")}};
    py::str search_tools{"search_tools"}, type{"type"}, dict_method{"dict"}, parameters{"parameters"},
        get_redis_data{"get_redis_data"}, SearchToolRetriever{"SearchToolRetriever"},
        search_tool_name{"search_tool_retriever"};
    py::object dict_type{py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))};

    // Made while the module is imported, then only read.
    py::object partial;            // functools.partial: binds a request's values to a module-level step
    py::object check_paragraphed;  // the rebuild step (a runnable), composed after every vector-store retriever
    py::object empty_result;       // a function of one argument returning a new empty list
    py::object wrap_as_dict;       // (key, docs) -> {key: docs}
    py::object make_retriever;     // (search_kwargs, post_process_kwargs, x) -> retriever | check_paragraphed
    py::object make_external_retriever;  // (route_input, x) -> ExternalRetriever or the empty-result runnable
    py::object bound_value;        // (value, x) -> value
    py::object entry_of;           // (key, name, x) -> x[key].get(name)
};

// The module's constants, made once at import; only the init entry changes them.
const constants& names();
constants& init_constants();

// `mapping.get(key, fallback)`, for any mapping the host hands in.
inline py::object get(py::handle mapping, py::handle key, py::handle fallback = py::none()) {
    return mapping.attr(names().get)(key, fallback);
}

// A module attribute by its interned name, read now (host names stay replaceable).
inline py::object attr(const py::str& name) { return vrt::this_module().attr(name); }

// Logs through the module's `logger` at a level named by an interned text.
inline void log(const py::str& level, const py::str& text) { attr(names().logger).attr(level)(text); }

// `[item]`: a new one-element list.
inline py::list list_of(py::handle item) {
    py::list out(1);
    out[0] = item;
    return out;
}

// The id of an allowed or denied path: the last "/"-separated piece, blanks around the
// whole path stripped; a member that is not text fails here, as its id is taken.
inline py::object path_id(py::handle path) {
    const constants& n = names();
    return path.attr(n.strip)().attr(n.rpartition)(n.slash)[py::int_(2)];
}

// Each concern binds its functions and runnables into the module.
void add_user_filter(py::module_ m);     // make_user_filter
void add_paragraph_tree(py::module_ m);  // _get_document_nodes_from_vs, _batch_get_document_nodes_from_vs, check_paragraphed
void add_routing(py::module_ m);         // retriever_route (with the external route)
void add_chains(py::module_ m);          // make_output, retrievers, chain, key
void add_search_tools(py::module_ m);    // search_tool_retriever, search_tool_chain

// The module-level steps behind the per-request runnables of the routing step.
void add_external_route(py::module_ m, constants& c);  // make_external_retriever
void add_rebuild_step(py::module_ m, constants& c);     // check_paragraphed

// {"must": [condition]}
inline py::dict nested_must(py::handle condition) {
    py::dict out;
    out[names().must] = list_of(condition);
    return out;
}

}  // namespace retrievers
