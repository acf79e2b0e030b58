// SelfMetricService: the client object the host builds with the metric service's
// token, address and time-out. It keeps those three settings and nothing else.
#include "dialor.hpp"

namespace dialor {
namespace {

constexpr const char* class_doc =
    "Blocking client of the platform's metric service: SelfMetricService(token, url, timeout), the service's "
    "zel-api-key token, its base address and each call's time-out in seconds. Every call is bounded by that "
    "time-out (requests' ReadTimeout or ConnectTimeout past it) and by metric_max_reply_bytes "
    "(ResponseTooLarge); a connection failure raises requests' error. A cookie, when given, goes with the call "
    "instead of the token.";
// The most of a reply that is read: a larger one is refused, not held.
constexpr long long default_max_reply_bytes = 32LL * 1024 * 1024;

py::object init(const vrt::call_args& a) {
    const py::object& self = a["self"];
    // Kept unchanged and read again by every call, so replacing one changes later calls.
    py::setattr(self, token_setting, a["metric_service_config_token"]);
    py::setattr(self, url_setting, a["metric_service_config_url"]);
    py::setattr(self, timeout_setting, a["metric_service_config_timeout"]);
    return py::none();
}

}  // namespace

void add_metric_service(py::module_ m) {
    py::dict attributes;
    attributes["__module__"] = m.attr("__name__");
    attributes["__qualname__"] = py::str("SelfMetricService");
    attributes["__doc__"] = py::str(class_doc);
    py::object cls = vrt::plain_class("SelfMetricService", attributes);
    using vrt::arg;
    vrt::method(cls,
                {"__init__",
                 {arg("self"), arg("metric_service_config_token"), arg("metric_service_config_url"),
                  arg("metric_service_config_timeout"), vrt::var_kwargs()},
                 "Keeps the token, the service's base address and the time-out (seconds, or a (connect, read) "
                 "pair); every call reads them again. Other keywords are accepted and ignored."},
                init);
    add_analysis(cls);
    add_data_queries(cls);
    add_catalogue(cls);
    m.attr("SelfMetricService") = cls;
    m.attr("metric_max_reply_bytes") = py::int_(default_max_reply_bytes);
    m.attr("ResponseTooLarge") = vrt::http::response_too_large();
}

}  // namespace dialor
