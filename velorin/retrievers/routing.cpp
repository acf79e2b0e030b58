// retriever_route: for one request, the search filter, the knowledge base's recall
// settings and the router over its routes (external knowledge, one retriever per
// vector store, one recommender per vector store).
#include "retrievers.hpp"

namespace retrievers {
namespace {

const vrt::name route_key{"key"}, vs{"vs"}, filter{"filter"}, query{"query"}, tags{"tags"}, org{"org"},
    custom_tags{"custom_tags"}, retriever_doc_kvs{"retriever_doc_kvs"}, deny{"deny"}, doc_file_ids{"doc_file_ids"},
    user_dict{"user_dict"}, bm25{"bm25"}, embedding{"embedding"}, negative_query{"negative_query"},
    negative_embedding{"negative_embedding"}, embedding_model{"embedding_model"}, embedding_id{"embedding_id"},
    embedding_name{"embedding_name"}, weight{"weight"}, sparse_vector{"sparse_vector"},
    dense_vector{"dense_vector"}, search_type{"search_type"}, post_process_kwargs{"post_process_kwargs"},
    retriever{"retriever"}, vectorstore{"vectorstore"}, vector_name{"vector_name"}, keys{"keys"}, build{"build"},
    get_method{"get"}, extend{"extend"}, append{"append"}, globals_attr{"__dict__"};
const vrt::name internal_embedding{"internal_embedding"}, internal_model_name{"Tessaro_Text_Embedding_Model"},
    retriever_name{"Retriever"}, zel_retriever_name{"ZELRetriever"}, external_route_name{"external_retriever"},
    vs_route_name{"vs_retriever"}, recommender_route_name{"vs_recommender"}, make_retriever_name{"make_retriever"},
    make_external_retriever_name{"make_external_retriever"};
const vrt::name sparse_vector_text{"Retriever sparse_vector: "}, dense_vector_text{"Retriever dense_vector: "},
    blank{" "};
const vrt::global Filter{"Filter"}, deepcopy{"deepcopy"}, make_user_filter{"make_user_filter"}, Mintor{"Mintor"},
    variables{"variables"}, configurables{"configurables"}, RunnablePick{"RunnablePick"},
    RunnableParallel{"RunnableParallel"}, RouterRunnable{"RouterRunnable"}, ZELRetriever{"ZELRetriever"},
    ZELRecommender{"ZELRecommender"};
// This module's steps bound into the per-request runnables (see retrievers.hpp).
const vrt::global partial{"_partial"},     // functools.partial
    make_retriever_step{"_make_retriever"},  // (search_kwargs, post_process_kwargs, x) -> retriever | rebuild
    wrap_as_dict{"_wrap_as_dict"},           // (key, docs) -> {key: docs}
    bound_value{"_bound_value"},             // (value, x) -> value
    entry_of{"_entry_of"};                   // (key, name, x) -> x[key].get(name)

py::str as_str(const vrt::name& text) { return py::reinterpret_borrow<py::str>(text.get()); }

// ------------------------------------------------------------------ the search filter

// The keyword arguments `**mapping` would pass: a mapping is required, as there.
py::dict keywords_of(py::handle mapping) {
    if (!vrt::hasattr(mapping, keys))
        vrt::raise(PyExc_TypeError, vrt::text("argument after ** must be a mapping, not ",
                                              py::type::of(mapping).attr("__name__")));
    py::dict keywords;
    vrt::update(keywords, mapping);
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
    const py::object requested = lookup(request, filter);
    if (truthy(requested)) return Filter(**keywords_of(requested));
    return deepcopy(vrt::call_method(factory, get_method, filter));
}

py::object access_filter(py::handle request) {
    const py::object allowed = lookup(request, allow);
    const py::object denied = lookup(request, deny);
    return make_user_filter(lookup(request, tags, list_of(list_of(py::int_(-1)))), lookup(request, org, list_of(py::int_(-1))),
                            lookup(request, custom_tags, list_of(list_of(py::int_(-1)))),
                            lookup(request, retriever_doc_kvs, py::dict()), truthy(allowed) ? allowed : py::list(),
                            truthy(denied) ? denied : py::list(), lookup(request, doc_file_ids));
}

// The access filter narrows the search filter. Its alternatives and visibility rules
// must hold for every hit, so the search filter's own "should" conditions move into
// "must" as one nested alternative instead of standing beside them, where any one of
// them would let a chunk past the access rules.
void narrow_by_access(py::handle search, py::handle access) {
    const py::object required = as_list(search.attr(must));
    py::object merged = required;
    if (truthy(required)) vrt::call_method(required, extend, access.attr(must));
    else merged = access.attr(must);
    const py::object alternatives = as_list(search.attr(should));
    if (truthy(alternatives)) {
        py::dict nested_should;
        nested_should[should] = alternatives;
        vrt::call_method(merged, append, Filter(**nested_should));
    }
    search.attr(must) = merged;
    search.attr(should) = access.attr(should);
    search.attr(must_not) = access.attr(must_not);
}

// ------------------------------------------------------------------ recall settings

// A knowledge base's settings entry, or one of its settings, with a stored null read
// as absent: the platform keeps what nobody set as null.
py::object setting(py::handle settings, py::handle item, py::handle fallback) {
    py::object value = lookup(settings, item);
    if (value.is_none()) return py::reinterpret_borrow<py::object>(fallback);
    return value;
}

struct recall {
    py::dict search_kwargs;
    py::object post_process_kwargs;
};

recall recall_settings(py::handle kb_settings, py::handle search) {
    const py::object table = mappings.get()[retriever];
    py::object top_k = lookup(kb_settings, recall_topk);
    if (!truthy(top_k)) top_k = table[search_kwargs][k];
    py::object threshold = lookup(kb_settings, recall_threshold_score);
    if (threshold.is_none()) threshold = table[search_kwargs][score_threshold];
    recall out;
    out.search_kwargs[k] = top_k;
    out.search_kwargs[score_threshold] = threshold;
    out.search_kwargs[filter] = search;

    const py::object model = setting(kb_settings, embedding_model, py::dict());
    const py::object model_id = lookup(model, embedding_id);
    const py::object model_name = lookup(model, embedding_name);
    out.post_process_kwargs = deepcopy(table[post_process_kwargs]);
    // The configured post-processing belongs to the internal embedding model alone.
    const bool other_model =
        (truthy(model_id) && !model_id.equal(internal_embedding)) || !model_name.equal(internal_model_name);
    if (other_model) out.post_process_kwargs = py::dict();
    out.post_process_kwargs[weight] = py::float_(setting(kb_settings, weight, py::float_(1.0)));
    return out;
}

// ------------------------------------------------------------------ per-store chains

bool any_set(py::handle vector_names) {
    for (const py::handle vector : vector_names)
        if (truthy(vector)) return true;
    return false;
}

// Which query vectors a knowledge base searches with: a side is left out only when the
// knowledge base names vectors of the other side alone.
struct vector_sides {
    bool dense;
    bool sparse;
};

vector_sides searched_sides(py::handle kb_settings) {
    const bool dense = any_set(setting(kb_settings, dense_vector, py::list()));
    const bool sparse = any_set(setting(kb_settings, sparse_vector, py::list()));
    return {dense || !sparse, sparse || !dense};
}

py::object bound(py::handle fixed) { return RunnableLambda(partial(bound_value.get(), fixed)); }

py::object named_chain(py::dict members, py::handle last) {
    py::object chain = RunnableParallel(members) | py::reinterpret_borrow<py::object>(last);
    chain.attr(name_kw) = retriever_name;
    return chain;
}

py::object retrieval_chain(py::handle store, py::handle request, vector_sides sides, py::handle make_retriever) {
    py::dict members;
    members[query] = RunnablePick(query);
    members[embedding] = sides.dense ? RunnablePick(store.attr(vector_name)) : bound(py::none());
    members[bm25] = sides.sparse ? RunnablePick(bm25) : bound(py::none());
    members[vs] = bound(store);
    members[user_dict] = bound(lookup(request, user_dict, py::str()));
    return named_chain(members, make_retriever);
}

py::object recommendation_chain(py::handle store, py::handle shared_search_kwargs) {
    const py::object store_vector = store.attr(vector_name);
    py::dict settings;
    settings[vectorstore] = store;
    settings[search_kwargs] = shared_search_kwargs;
    const py::object recommender = ZELRecommender(**settings);
    py::dict members;
    members[query] = RunnablePick(query);
    members[negative_query] = RunnablePick(negative_query);
    members[embedding] = RunnablePick(store_vector);
    members[negative_embedding] = RunnableLambda(partial(entry_of.get(), negative_embedding, store_vector));
    members[vs] = bound(store);
    return named_chain(members, recommender);
}

// ------------------------------------------------------------------ the routing step

py::object external_route(py::handle route_input) {
    const py::object make_external = RunnableLambda(partial(make_external_retriever_step.get(), route_input),
                                                    py::none(), make_external_retriever_name);
    return make_external | RunnableLambda(partial(wrap_as_dict.get(), external_route_name));
}

py::object route(py::handle inputs) {
    const py::object chosen_route = inputs[route_key];  // a route input names its route
    (void)chosen_route;
    const py::object request = inputs[input];
    const py::object factory =
        Mintor(variables.get(), configurables.get(), mappings.get(), inputs, vrt::this_module().attr(globals_attr));
    vrt::call_method(factory, build);

    const py::object search = search_filter(request, factory);
    narrow_by_access(search, access_filter(request));
    const py::object kb_settings = setting(lookup(request, retriever_settings, py::dict()), request[kb_id], py::dict());
    const recall settings = recall_settings(kb_settings, search);
    const py::object make_retriever =
        RunnableLambda(partial(make_retriever_step.get(), settings.search_kwargs, settings.post_process_kwargs),
                       py::none(), make_retriever_name);

    const vector_sides sides = searched_sides(kb_settings);
    log(debug, as_str(sparse_vector_text) + py::str(lookup(kb_settings, sparse_vector)) + as_str(blank));
    log(debug, as_str(dense_vector_text) + py::str(lookup(kb_settings, dense_vector)) + as_str(blank));

    py::dict table;
    table[external_route_name] = external_route(inputs);
    const py::object stores = lookup(inputs, vs);
    if (truthy(stores)) {
        py::dict vs_retrievers;  // a later store with the same vector name replaces the earlier one
        for (const py::handle store : stores)
            vs_retrievers[store.attr(vector_name)] = retrieval_chain(store, request, sides, make_retriever);
        table[vs_route_name] = vs_retrievers;
    }
    if (truthy(lookup(request, negative_query)) && truthy(stores)) {
        py::dict vs_recommenders;
        for (const py::handle store : stores)
            vs_recommenders[store.attr(vector_name)] = recommendation_chain(store, settings.search_kwargs);
        table[recommender_route_name] = vs_recommenders;
    }
    return RouterRunnable(table);
}

vrt::task retriever_route(vrt::call_args a) { co_return route(a[0]); }

// (search_kwargs, post_process_kwargs, x): a new retriever for the store of `x`, with the
// rebuild of its hits after it.
vrt::task make_retriever(vrt::call_args a) {
    py::dict settings;
    settings[name_kw] = zel_retriever_name;
    settings[vectorstore] = a[2][vs];
    settings[search_type] = mappings.get()[retriever][search_type];
    settings[search_kwargs] = a[0];
    settings[post_process_kwargs] = a[1];
    co_return ZELRetriever(**settings) | check_paragraphed_step.get();
}

}  // namespace

void add_routing(py::module_ m) {
    using vrt::arg;
    m.attr(partial.key()) = py::module_::import("functools").attr("partial");
    m.attr(bound_value.key()) =
        vrt::function(m, {"bound_value", {arg("value"), arg("x")}}, [](const vrt::call_args& a) { return a[0]; });
    m.attr(entry_of.key()) = vrt::function(m, {"entry_of", {arg("key"), arg("name"), arg("x")}},
                                           [](const vrt::call_args& a) { return lookup(a[2][a[0]], a[1]); });
    m.attr(wrap_as_dict.key()) =
        vrt::function(m, {"_wrap_as_dict", {arg("key"), arg("x")}}, [](const vrt::call_args& a) {
            py::dict wrapped;
            wrapped[a[0]] = a[1];
            return wrapped;
        });
    m.attr(make_retriever_step.key()) = vrt::coroutine_function(
        m, {"make_retriever", {arg("search_kwargs"), arg("post_process_kwargs"), arg("x")}}, make_retriever);
    add_rebuild_step(m);
    add_external_route(m);
    m.attr("retriever_route") =
        vrt::chain(vrt::coroutine_function(
            m,
            {"retriever_route", {arg("inputs")},
             "For one request ({key: the route, input: the request, vs: the stores, ...}): builds the search "
             "filter from the caller's access, reads the knowledge base's recall settings and runs the route named "
             "by key (external knowledge, a retriever or a recommender per vector store); returns a mapping of "
             "each store's list of Documents. A coroutine function."},
            retriever_route));
}

}  // namespace retrievers
