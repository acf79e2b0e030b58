// velorin.dialor: the client of the platform's metric service (analysis, time and
// metric queries, dimensions, metrics and the metric directory tree).
#include "dialor.hpp"

namespace py = pybind11;

VELORIN_MODULE(dialor, m) {
    vrt::import_names(m, "utils.exceptions", {"APICallError", "APICallTimeOutError", "NoPermissionError"});
    vrt::import_names(m, "utils.logger", {"logger"});
    m.attr("requests") = py::module_::import("requests");
    m.attr("json") = py::module_::import("json");
    dialor::add_metric_model(m);
    dialor::add_metric_service(m);
}
