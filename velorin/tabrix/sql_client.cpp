// SelfSQLDatabase: the client of the platform's data service that executes one SQL
// statement for a data source (or a knowledge base's table store).
#include "tabrix.hpp"

namespace tabrix {
namespace {

// A message that contains this text is the service's success report; any other non-empty message
// in a 200 answer is raised as SqlExceuteError.
constexpr const char* success_message = "Execute sql for specific datasource";
constexpr const char* knowledge_base_type = "kb";
// Only exactly 200 counts as success; any other status, a redirect included, raises DBAPIError
// with the response's error text.
constexpr long ok_status = 200;
// The most of a reply that is read: a result larger than this is refused, not held.
constexpr long long default_max_reply_bytes = 32LL * 1024 * 1024;

// These are looked up with get() on each run, so the reply limit in force is the one read at the
// time of the call.
const vrt::global json{"json"}, sql_max_reply_bytes{"sql_max_reply_bytes"};
const vrt::name post{"POST"};

// Copies the four settings onto the instance as given, with no checks; run reads them from self on
// every call, so reassigning one later takes effect on the next run.
py::object init(const vrt::call_args& a) {
    const py::object& self = a["self"];
    for (const char* setting : {"sql_config_token", "sql_config_url", "sql_config_timeout", "table_kb_execute_url"})
        self.attr(setting) = a[setting];
    return py::none();
}

// The JSON content type plus credentials built from the cookie and the stored token; the cookie
// may be None, its default in run.
py::dict request_headers(py::handle self, py::handle cookie) {
    py::dict headers;
    headers["Content-Type"] = "application/json";
    vrt::http::add_credentials(headers, cookie, self.attr("sql_config_token"));
    return headers;
}

// The statement is sent twice, as query and as sql; offset and limit are sent even when None,
// which json.dumps writes as null.
py::dict request_body(const vrt::call_args& a) {
    py::dict body;
    body["query"] = a["sql"];
    body["sql"] = a["sql"];
    body["offset"] = a["sql_config_offset"];
    body["limit"] = a["sql_config_limit"];
    return body;
}

// The endpoint's template filled with the id, percent-encoded to stay in its part of the URL.
py::object endpoint(py::handle self, py::handle data_source_id, py::handle type) {
    const py::str quoted_id = vrt::http::path_segment(data_source_id, "data source id");
    // The id is encoded first so that it cannot add path segments or a query to the URL; it fills
    // the template's {}.
    py::object url = self.attr("sql_config_url").attr("format")(quoted_id);
    // Only a type equal to the text "kb" selects the table-store template; any other value, the
    // default "db" included, keeps sql_config_url.
    if (type.equal(py::str(knowledge_base_type))) url = self.attr("table_kb_execute_url").attr("format")(quoted_id);
    return url;
}

// Raises the host exception the service's 200 answer reports, if any.
void check_answer(py::handle result) {
    // The time-out test comes first, so a time-out answer raises DBTimeoutError even when its
    // message would also count as an error.
    if (vrt::http::reports_timeout(result)) {
        const py::object message = get(result, "message", py::str(""));
        vrt::log("info", vrt::text("sql run timeout error:", message));
        raise_host("DBTimeoutError", message);
    }
    const py::object message = get(result, "message");
    // A missing, None or empty message passes, as does one that contains the success text
    // anywhere.
    if (truthy(message) && !message.contains(success_message)) {
        vrt::log("info", vrt::text("sql run error:", message));
        raise_host("SqlExceuteError", message);
    }
}

// `data` becomes an object holding at least a list of rows under `data`.
void complete_rows(py::handle result) {
    // A missing or falsy data entry (None, an empty dict) becomes an empty dict, and then its own
    // data an empty list, so callers can read result["data"]["data"] without checks.
    if (!truthy(get(result, "data"))) result["data"] = py::dict();
    const py::object data = result["data"];
    if (!truthy(get(data, "data"))) data["data"] = py::list();
}

py::object run(const vrt::call_args& a) {
    const py::object& self = a["self"];
    vrt::log("info", vrt::text("sql to run:", a["sql"]));
    const py::dict headers = request_headers(self, a["cookie"]);
    const py::dict body = request_body(a);
    const py::object url = endpoint(self, a["data_source_id"], a["type"]);
    vrt::log("debug", vrt::text("sql run url:", vrt::http::shown_url(url)));
    py::dict options;
    options["headers"] = headers;
    options["data"] = json.get().attr("dumps")(body);
    const py::object response =
        vrt::http::send(post, url, options, {self.attr("sql_config_timeout"), sql_max_reply_bytes.get()},
                        "the data service (SelfSQLDatabase)");
    const py::object status = response.attr("status_code");
    if (!status.equal(py::int_(ok_status))) {
        const py::str error = vrt::http::error_text(response);
        vrt::log("info", vrt::text("db api return error:", error));
        raise_host("DBAPIError", error);
    }
    const py::object result = response.attr("json")();
    check_answer(result);
    complete_rows(result);
    // The request's query, sql, offset and limit are merged in last, replacing any keys of the
    // same names the service returned.
    result.attr("update")(body);
    vrt::log("info", vrt::text("sql run result:", result));
    return result;
}

}  // namespace

void add_sql_client(py::module_ m) {
    // Set as a module attribute under the name the sql_max_reply_bytes global reads; 32 * 1024 *
    // 1024 gives 33554432 bytes.
    m.attr("sql_max_reply_bytes") = py::int_(default_max_reply_bytes);
    m.attr("ResponseTooLarge") = vrt::http::response_too_large();
    py::dict attributes;
    attributes["__module__"] = m.attr("__name__");
    attributes["__qualname__"] = "SelfSQLDatabase";
    attributes["__doc__"] =
        "Client of the platform's data service, which executes SQL for a data source: "
        "SelfSQLDatabase(token, sql_config_url, timeout, table_kb_execute_url), the zel-api-key token, the "
        "execution address of a data source and that of a knowledge base's table store (each with {} where the id "
        "goes), and each call's time-out in seconds.";
    // The class is built from the attributes above, and it is put on the module only after both of
    // its methods are attached.
    const py::object cls = vrt::plain_class("SelfSQLDatabase", attributes);
    vrt::method(cls,
                {"__init__",
                 {vrt::arg("self"), vrt::arg("sql_config_token"), vrt::arg("sql_config_url"),
                  vrt::arg("sql_config_timeout"), vrt::arg("table_kb_execute_url"), vrt::var_kwargs()},
                 "Keeps the token, the two execution addresses and the time-out; every call reads them again. "
                 "Other keywords are accepted and ignored."},
                init);
    // The defaults are no limit or offset (None), no cookie, and type "db", which endpoint
    // resolves to the data-source address.
    vrt::method(cls,
                {"run",
                 {vrt::arg("self"), vrt::arg("sql"), vrt::arg("data_source_id"), vrt::arg("sql_config_limit", py::none()),
                  vrt::arg("sql_config_offset", py::none()), vrt::arg("cookie", py::none()),
                  vrt::arg("type", py::str("db"))},
                 "Executes `sql` on the data source `data_source_id` (type \"kb\": on a knowledge base's table "
                 "store), with the optional row limit and offset, and returns the service's answer: a dict whose "
                 "\"data\" holds the result (columns and rows under \"data\"), with the request's query, sql, "
                 "limit and offset. Raises the host's DBAPIError for a status other than 200 (a redirect "
                 "included), DBTimeoutError when the service reports a time-out, SqlExceuteError when it reports "
                 "an error; past the time-out requests' ReadTimeout or ConnectTimeout, past sql_max_reply_bytes "
                 "ResponseTooLarge. The statement runs as given: narrow it first (post_handle_add_agent_id)."},
                run);
    m.attr("SelfSQLDatabase") = cls;
}

}  // namespace tabrix
