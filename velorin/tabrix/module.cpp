// velorin.tabrix: the steps of the host's text-to-SQL chain — table metadata, schema
// text, table choice, SQL extraction, the agent condition, execution through the
// data service and the shaping of its result.
#include "tabrix.hpp"

namespace py = pybind11;

namespace {

void import_host_names(py::module_ m) {
    vrt::import_names(m, "utils.dbs", {"get_redis_data"});
    vrt::import_names(m, "utils.logger", {"logger"});
    vrt::import_names(m, "utils.exceptions",
                      {"DBInfoError", "NoRetrivalError", "SqlExceuteError", "DBAPIError", "DBTimeoutError"});
    vrt::import_names(m, "app.admin_operation", {"get_global_config_info"});
}

void import_libraries(py::module_ m) {
    m.attr("json") = py::module_::import("json");
    m.attr("re") = py::module_::import("re");
    m.attr("requests") = py::module_::import("requests");
    vrt::import_names(m, "typing", {"Optional", "List"});
}

}  // namespace

// What help(velorin.tabrix) says of the module.
constexpr const char* module_doc =
    "The steps of the host's text-to-SQL chain: table metadata from Redis or from recalled schema "
    "nodes, the schema prompt text, table choice, SQL extraction from the model's answer, the "
    "agent condition (post_handle_add_agent_id), execution through the platform's data service "
    "(SelfSQLDatabase), and the result table and answer record.";

VELORIN_MODULE(tabrix, m) {
    m.doc() = module_doc;
    import_host_names(m);
    import_libraries(m);
    tabrix::add_metadata(m);
    tabrix::add_recalled_schema(m);
    tabrix::add_schema_text(m);
    tabrix::add_sql_extraction(m);
    tabrix::add_agent_condition(m);
    tabrix::add_result_shaping(m);
    tabrix::add_sql_client(m);
}
