// Text helpers the steps share.
#include <pybind11/gil_safe_call_once.h>

#include "tabrix.hpp"

namespace tabrix {

py::str concat(py::handle text, py::handle other) {
    return py::str(py::reinterpret_borrow<py::object>(text) + py::reinterpret_borrow<py::object>(other));
}

std::string_view utf8_of(py::handle value, const char* what) {
    if (!py::isinstance<py::str>(value))
        vrt::raise(PyExc_TypeError, vrt::text(what, " must be str, not ", py::type::of(value).attr("__name__")));
    return value.cast<std::string_view>();
}

const constant_names& names() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<constant_names> storage;
    return storage
        .call_once_and_store_result([] {
            return constant_names{
                "data_src_data", "tables_info", "table_names", "table_max_length",
                "sql_data", "response_type", "data_source_query_info", "DbQuery", "recall_nodes",
                "question_id", "question", "question_content", "sql", "data_src_id", "data_src_type", "dbs_in_sql",
                "show_type", "dataSourceId", "dataSourceName", "dataSourceType", "dbQueryResult",
                "showType", "queryResult", "relevance", "used", "table", "", ","};
        })
        .get_stored();
}

}  // namespace tabrix
