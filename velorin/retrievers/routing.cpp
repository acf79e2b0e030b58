// retriever_route: for one request, the search filter, the knowledge base's recall
// settings and the router over its routes (external knowledge, one retriever per
// vector store, one recommender per vector store).
#include "retrievers.hpp"

namespace retrievers {
namespace {

// The keyword arguments `**mapping` would pass: a mapping is required, as there.
py::dict keywords_of(py::handle mapping) {
    if (!py::hasattr(mapping, "keys"))
        vrt::raise(PyExc_TypeError, vrt::text("argument after ** must be a mapping, not ",
                                              py::str(py::type::of(mapping).attr("__name__"))));
    py::dict keywords;
    if (PyDict_Merge(keywords.ptr(), mapping.ptr(), 1) != 0) throw py::error_already_set();
    return keywords;
}

// A clause list as a list: a lone condition becomes the list holding it.
py::object as_list(py::object conditions) {
    if (conditions.is_none() || py::isinstance<py::list>(conditions)) return conditions;
    return list_of(conditions);
}

// The request's own filter, or a copy of the configured default (which the factory
// may share between requests, so it is never changed in place).
py::object search_filter(py::handle request, py::handle factory) {
    const constants& n = names();
    const py::object requested = get(request, n.filter);
    if (truthy(requested)) return attr(n.Filter)(**keywords_of(requested));
    return attr(n.deepcopy)(factory.attr(n.get)(n.filter));
}

py::object access_filter(py::handle request) {
    const constants& n = names();
    py::list open_tags = list_of(list_of(py::int_(-1)));
    py::list open_custom_tags = list_of(list_of(py::int_(-1)));
    py::object allow = get(request, n.allow);
    py::object deny = get(request, n.deny);
    return attr(n.make_user_filter)(get(request, n.tags, open_tags), get(request, n.org, list_of(py::int_(-1))),
                                    get(request, n.custom_tags, open_custom_tags),
                                    get(request, n.retriever_doc_kvs, py::dict()),
                                    truthy(allow) ? allow : py::list(), truthy(deny) ? deny : py::list(),
                                    get(request, n.doc_file_ids));
}

// The access filter narrows the search filter. Its alternatives and visibility rules
// must hold for every hit: the search filter's own "should" conditions therefore move
// into "must" as one nested alternative instead of standing beside them, where any one
// of them would let a chunk past the access rules.
void narrow_by_access(py::handle filter, py::handle access) {
    const constants& n = names();
    const py::object must = as_list(filter.attr(n.must));
    py::object merged = must;
    if (truthy(must)) must.attr(n.extend)(access.attr(n.must));
    else merged = access.attr(n.must);
    const py::object should = as_list(filter.attr(n.should));
    if (truthy(should)) {
        py::dict alternative;
        alternative[n.should] = should;
        merged.attr(n.append)(attr(n.Filter)(**alternative));
    }
    filter.attr(n.must) = merged;
    filter.attr(n.should) = access.attr(n.should);
    filter.attr(n.must_not) = access.attr(n.must_not);
}

// ------------------------------------------------------------------ recall settings

struct recall {
    py::dict search_kwargs;
    py::object post_process_kwargs;
};

recall recall_settings(py::handle kb_settings, py::handle filter) {
    const constants& n = names();
    const py::object table = attr(n.mappings)[n.retriever];
    py::object k = get(kb_settings, n.recall_topk);
    if (!truthy(k)) k = table[n.search_kwargs][n.k];
    py::object threshold = get(kb_settings, n.recall_threshold_score);
    if (threshold.is_none()) threshold = table[n.search_kwargs][n.score_threshold];
    recall out;
    out.search_kwargs[n.k] = k;
    out.search_kwargs[n.score_threshold] = threshold;
    out.search_kwargs[n.filter] = filter;

    const py::object model = get(kb_settings, n.embedding_model, py::dict());
    const py::object embedding_id = get(model, n.embedding_id);
    const py::object embedding_name = get(model, n.embedding_name);
    out.post_process_kwargs = attr(n.deepcopy)(table[n.post_process_kwargs]);
    // The configured post-processing belongs to the internal embedding model only.
    const bool other_model = (truthy(embedding_id) && !embedding_id.equal(n.internal_embedding)) ||
                             !embedding_name.equal(n.internal_model_name);
    if (other_model) out.post_process_kwargs = py::dict();
    out.post_process_kwargs[n.weight] = py::float_(get(kb_settings, n.weight, py::float_(1.0)));
    return out;
}

bool any_set(py::handle names_list) {
    for (const py::handle name : names_list)
        if (truthy(name)) return true;
    return false;
}

// ------------------------------------------------------------------ per-store chains

py::object bound(py::handle value) {
    const constants& n = names();
    return attr(n.RunnableLambda)(n.partial(n.bound_value, value));
}

py::object pick(py::handle key) { return attr(names().RunnablePick)(key); }

py::object named_chain(py::dict members, py::handle last) {
    const constants& n = names();
    py::object chain = attr(n.RunnableParallel)(members) | py::reinterpret_borrow<py::object>(last);
    chain.attr(n.name) = n.retriever_name;
    return chain;
}

// Which query vectors a knowledge base searches with: a side is left out only when
// the knowledge base names vectors of the other side alone.
struct vector_sides {
    bool dense;
    bool sparse;
};

vector_sides searched_sides(py::handle kb_settings) {
    const constants& n = names();
    const bool dense = any_set(get(kb_settings, n.dense_vector, py::list()));
    const bool sparse = any_set(get(kb_settings, n.sparse_vector, py::list()));
    return {dense || !sparse, sparse || !dense};
}

py::object retrieval_chain(py::handle store, py::handle request, vector_sides sides, py::handle make_retriever) {
    const constants& n = names();
    py::dict members;
    members[n.query] = pick(n.query);
    members[n.embedding] = sides.dense ? pick(store.attr(n.vector_name)) : bound(py::none());
    members[n.bm25] = sides.sparse ? pick(n.bm25) : bound(py::none());
    members[n.vs] = bound(store);
    members[n.user_dict] = bound(get(request, n.user_dict, n.empty_text));
    return named_chain(members, make_retriever);
}

py::object recommendation_chain(py::handle store, py::handle search_kwargs) {
    const constants& n = names();
    const py::object vector_name = store.attr(n.vector_name);
    py::dict settings;
    settings[n.vectorstore] = store;
    settings[n.search_kwargs] = search_kwargs;
    const py::object recommender = attr(n.ZELRecommender)(**settings);
    py::dict members;
    members[n.query] = pick(n.query);
    members[n.negative_query] = pick(n.negative_query);
    members[n.embedding] = pick(vector_name);
    members[n.negative_embedding] = attr(n.RunnableLambda)(n.partial(n.entry_of, n.negative_embedding, vector_name));
    members[n.vs] = bound(store);
    return named_chain(members, recommender);
}

// ------------------------------------------------------------------ the routing step

py::object external_route(py::handle route_input) {
    const constants& n = names();
    const py::object make_external = attr(n.RunnableLambda)(n.partial(n.make_external_retriever, route_input),
                                                            py::none(), n.make_external_retriever_name);
    return make_external | attr(n.RunnableLambda)(n.partial(n.wrap_as_dict, n.external_route));
}

py::object route(py::handle inputs) {
    const constants& n = names();
    const py::object route_key = inputs[n.key];  // a route input names its route
    (void)route_key;
    const py::object request = inputs[n.input];
    const py::object module = vrt::this_module();
    const py::object factory = attr(n.Mintor)(attr(n.variables), attr(n.configurables), attr(n.mappings), inputs,
                                              module.attr(n.namespace_attr));
    factory.attr(n.build)();

    const py::object filter = search_filter(request, factory);
    narrow_by_access(filter, access_filter(request));
    const py::object kb_settings = get(get(request, n.retriever_settings, py::dict()), request[n.kb_id], py::dict());
    const recall settings = recall_settings(kb_settings, filter);
    const py::object make_retriever = attr(n.RunnableLambda)(
        n.partial(n.make_retriever, settings.search_kwargs, settings.post_process_kwargs), py::none(),
        n.make_retriever_name);

    const vector_sides sides = searched_sides(kb_settings);
    log(n.debug, n.text_sparse_vector + py::str(get(kb_settings, n.sparse_vector)) + n.blank);
    log(n.debug, n.text_dense_vector + py::str(get(kb_settings, n.dense_vector)) + n.blank);

    py::dict table;
    table[n.external_route] = external_route(inputs);
    const py::object stores = get(inputs, n.vs);
    if (truthy(stores)) {
        py::dict vs_retrievers;
        for (const py::handle store : stores)
            vs_retrievers[store.attr(n.vector_name)] = retrieval_chain(store, request, sides, make_retriever);
        table[n.vs_route] = vs_retrievers;
    }
    if (truthy(get(request, n.negative_query)) && truthy(stores)) {
        py::dict vs_recommenders;
        for (const py::handle store : stores)
            vs_recommenders[store.attr(n.vector_name)] = recommendation_chain(store, settings.search_kwargs);
        table[n.recommender_route] = vs_recommenders;
    }
    return attr(n.RouterRunnable)(table);
}

vrt::task retriever_route(vrt::call_args a) { co_return route(a[0]); }

// (search_kwargs, post_process_kwargs, x): a new retriever for the store of `x`, with
// the rebuild of its hits after it.
vrt::task make_retriever(vrt::call_args a) {
    const constants& n = names();
    py::dict settings;
    settings[n.name] = n.zel_retriever_name;
    settings[n.vectorstore] = a[2][n.vs];
    settings[n.search_type] = attr(n.mappings)[n.retriever][n.search_type];
    settings[n.search_kwargs] = a[0];
    settings[n.post_process_kwargs] = a[1];
    co_return attr(n.ZELRetriever)(**settings) | n.check_paragraphed;
}

}  // namespace

void add_routing(py::module_ m) {
    using vrt::arg;
    constants& c = init_constants();
    c.bound_value = vrt::function(m, {"bound_value", {arg("value"), arg("x")}},
                                  [](const vrt::call_args& a) { return a[0]; });
    c.entry_of = vrt::function(m, {"entry_of", {arg("key"), arg("name"), arg("x")}},
                               [](const vrt::call_args& a) { return get(a[2][a[0]], a[1]); });
    c.wrap_as_dict = vrt::function(m, {"_wrap_as_dict", {arg("key"), arg("x")}}, [](const vrt::call_args& a) {
        py::dict wrapped;
        wrapped[a[0]] = a[1];
        return wrapped;
    });
    c.make_retriever = vrt::coroutine_function(
        m, {"make_retriever", {arg("search_kwargs"), arg("post_process_kwargs"), arg("x")}}, make_retriever);
    add_rebuild_step(m, c);
    add_external_route(m, c);
    m.attr("retriever_route") =
        vrt::chain(vrt::coroutine_function(m, {"retriever_route", {arg("inputs")}}, retriever_route));
}

}  // namespace retrievers
