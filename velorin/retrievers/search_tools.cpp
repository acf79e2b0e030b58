// The web-search chain: the request's tools become the host's search wrappers, built
// from each tool's stored record, under one search-tool retriever.
#include "retrievers.hpp"

namespace retrievers {
namespace {

const vrt::name search_tools{"search_tools"}, type{"type"}, lower{"lower"}, dict_method{"dict"}, id{"id"},
    parameters{"parameters"}, search_tool_name{"search_tool_retriever"};
// A record's service type (lower case) and the module attribute naming its wrapper class.
struct search_service {
    vrt::name type;
    vrt::global wrapper;
};
const search_service search_services[] = {
    {vrt::name("bing"), vrt::global("BingSearchAPIWrapper")},
    {vrt::name("tavily"), vrt::global("TavilySearchAPIWrapper")},
    {vrt::name("ali"), vrt::global("AliSearchAPIWrapper")},
};
const vrt::global get_redis_data{"get_redis_data"}, SearchToolRetriever{"SearchToolRetriever"};

// The wrapper class of a record's search service, matched on its `type` without regard
// to case; None for a service without one.
py::object wrapper_class(py::handle record) {
    const py::object service_type = vrt::call_method(record[type], lower);
    for (const search_service& service : search_services)
        if (service_type.equal(service.type)) return service.wrapper.get();
    return py::none();
}

py::object search_tool_retriever(const vrt::call_args& a) {
    py::list wrappers, tool_parameters;
    for (const py::handle item : a[0][search_tools]) {
        py::object tool = py::reinterpret_borrow<py::object>(item);
        if (!vrt::is_exact_dict(tool)) tool = vrt::call_method(tool, dict_method);
        const py::object record = get_redis_data(search_tools, tool[id], py::dict());
        const py::object wrapper = wrapper_class(record);
        if (wrapper.is_none()) continue;
        py::dict settings;  // a copy of the record's entries
        vrt::update(settings, record);
        wrappers.append(wrapper(**settings));
        tool_parameters.append(tool[parameters]);
    }
    py::dict arguments;
    arguments[name_kw] = search_tool_name;
    arguments[search_tools] = wrappers;
    arguments[search_kwargs] = tool_parameters;
    return SearchToolRetriever(**arguments);
}

}  // namespace

void add_search_tools(py::module_ m) {
    m.attr("search_tool_retriever") =
        vrt::chain(vrt::function(
            m,
            {"search_tool_retriever", {vrt::arg("x")},
             "The web-search retriever of a request's search_tools: each tool's stored record (Redis hash "
             "\"search_tools\") picks the host's search wrapper of its type (bing, tavily, ali; others are "
             "skipped), built with the record's entries, and the tool's parameters. Returns a "
             "SearchToolRetriever, which LangChain then runs on the same request: a list of Documents."},
            search_tool_retriever));
    const py::object typed = m.attr("search_tool_retriever")
                                 .attr("with_types")(py::arg("input_type") = m.attr("SearchToolInputModel"),
                                                     py::arg("output_type") = m.attr("List")[m.attr("Document")]);
    m.attr("search_tool_chain") = vrt::documented_like(typed, m.attr("search_tool_retriever"));
    m.attr("retrievers")["search_tool_retriever"] = m.attr("search_tool_chain");
}

}  // namespace retrievers
