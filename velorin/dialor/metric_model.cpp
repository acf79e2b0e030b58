// MetricModel: a metric's id and display name, a record the module offers the host.
#include "dialor.hpp"

namespace dialor {

void add_metric_model(py::module_ m) {
    m.attr("MetricModel") = vrt::model_class(m, {"MetricModel",
                                                          {{"id", "str", {}}, {"name", "str", {}}},
                                                          "A metric of the metric service: its id and its display name "
                                                          "(pydantic; both texts, both required)."});
}

}  // namespace dialor
