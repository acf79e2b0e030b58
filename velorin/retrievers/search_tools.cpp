// The web-search chain: the request's tools become the host's search wrappers, built
// from each tool's stored record, under one search-tool retriever.
#include "retrievers.hpp"

namespace retrievers {
namespace {

// The wrapper class (a module attribute) of a record's search service, matched on its
// `type` without regard to case; None for a service without one.
py::object wrapper_class(py::handle record) {
    const constants& n = names();
    const py::object type = record[n.type].attr(n.lower)();
    for (const auto& [service, wrapper] : n.search_services)
        if (type.equal(service)) return attr(wrapper);
    return py::none();
}

py::object search_tool_retriever(const vrt::call_args& a) {
    const constants& n = names();
    py::list wrappers, parameters;
    const py::object read_record = attr(n.get_redis_data);
    for (const py::handle item : a[0][n.search_tools]) {
        py::object tool = py::reinterpret_borrow<py::object>(item);
        if (!vrt::is_exact(tool, n.dict_type)) tool = tool.attr(n.dict_method)();
        const py::object record = read_record(n.search_tools, tool[n.id], py::dict());
        const py::object wrapper = wrapper_class(record);
        if (wrapper.is_none()) continue;
        py::dict settings;
        if (PyDict_Merge(settings.ptr(), record.ptr(), 1) != 0) throw py::error_already_set();
        wrappers.append(wrapper(**settings));
        parameters.append(tool[n.parameters]);
    }
    py::dict arguments;
    arguments[n.name] = n.search_tool_name;
    arguments[n.search_tools] = wrappers;
    arguments[n.search_kwargs] = parameters;
    return attr(n.SearchToolRetriever)(**arguments);
}

}  // namespace

void add_search_tools(py::module_ m) {
    m.attr("search_tool_retriever") =
        vrt::chain(vrt::function(m, {"search_tool_retriever", {vrt::arg("x")}}, search_tool_retriever));
    const py::object typed = m.attr("search_tool_retriever")
                                 .attr("with_types")(py::arg("input_type") = m.attr("SearchToolInputModel"),
                                                     py::arg("output_type") = m.attr("List")[m.attr("Document")]);
    m.attr("search_tool_chain") = typed;
    m.attr("retrievers")["search_tool_retriever"] = typed;
}

}  // namespace retrievers
