#include "http_deadline.hpp"

#include <chrono>
#include <string>

#include <pybind11/gil_safe_call_once.h>

#include "classes.hpp"
#include "function.hpp"
#include "host.hpp"
#include "names.hpp"
#include "python.hpp"

namespace vrt::http::detail {
namespace {

// The deadline of the bounded call running on this thread; 0 while none runs. Each
// module has its own copy of the runtime, and with it its own classes below reading
// its own copy of this value: a module's calls go through its own classes only.
thread_local double running_deadline = 0;

const name readinto_name{"readinto"}, send_name{"send"}, connect_name{"connect"}, settimeout{"settimeout"},
    sock_attr{"sock"}, socket_attr{"_sock"}, fp_attr{"fp"}, raw_attr{"raw"}, class_attr{"__class__"},
    base_attr{"__base__"}, connection_cls{"ConnectionCls"}, method_kw{"method"}, url_kw{"url"},
    get_connection{"get_connection_with_tls_context"}, proxies_kw{"proxies"}, cert_kw{"cert"},
    adapters_attr{"adapters"}, timed_out{"timed out"};

// The library classes the deadline hooks into, and the classes made from them, once
// per module.
struct transport {
    py::object socket_io;          // socket.SocketIO: what http.client reads a reply through
    py::object socket_timeout;     // socket.timeout
    py::object http_response;      // http.client.HTTPResponse
    py::object adapter_base;       // requests.adapters.HTTPAdapter
    py::object adapter;            // its subclass whose pools make deadline connections
    py::object deadline_socket_io;
    py::dict connections;          // a pool's connection class -> its deadline subclass (and that to itself)
};

const transport& the_transport();

// Seconds left before the running deadline; a socket time-out when none is left.
double seconds_left() {
    const double left = running_deadline - monotonic_now();
    if (left <= 0) raise(the_transport().socket_timeout, timed_out.get());
    return left;
}

// SocketIO.readinto, each wait bounded by the time left.
py::object deadline_readinto(const call_args& a) {
    const py::object& self = a[0];
    if (running_deadline) call_method(self.attr(socket_attr), settimeout, seconds_left());
    return the_transport().socket_io.attr(readinto_name)(self, a[1]);
}

// The connection's send (connecting first when it is not yet), bounded by the time left.
py::object deadline_send(const call_args& a) {
    const py::object& self = a[0];
    if (running_deadline) {
        if (self.attr(sock_attr).is_none()) call_method(self, connect_name);
        call_method(self.attr(sock_attr), settimeout, seconds_left());
    }
    return py::type::of(self).attr(base_attr).attr(send_name)(self, a[1]);
}

// The connection's response_class: http.client's reply, read through a deadline SocketIO.
py::object deadline_response(const call_args& a) {
    py::dict keywords;
    keywords[method_kw] = a["method"];
    keywords[url_kw] = a["url"];
    const transport& t = the_transport();
    py::object response = t.http_response(a["sock"], a["debuglevel"], **keywords);
    const py::object raw = response.attr(fp_attr).attr(raw_attr);
    if (py::type::of(raw).is(t.socket_io)) py::setattr(raw, class_attr, t.deadline_socket_io);
    return response;
}

py::dict class_attributes(const std::string& qualname) {
    py::dict attributes;
    attributes["__module__"] = this_module().attr("__name__");
    attributes["__qualname__"] = qualname;
    return attributes;
}

// The subclass of a pool's connection class that keeps the deadline, made once per class.
py::object deadline_connection(py::handle base) {
    const py::dict& made = the_transport().connections;
    if (made.contains(base)) return made[base];
    const std::string name = "Deadline" + py::cast<std::string>(base.attr("__name__"));
    const py::object cls = plain_class(name, class_attributes(name), py::make_tuple(base));
    method(cls, {"send", {arg("self"), arg("data")}}, deadline_send);
    method(cls,
           {"response_class",
            {arg("self"), arg("sock"), arg("debuglevel", py::int_(0)), arg("method", py::none()), arg("url", py::none())}},
           deadline_response);
    made[base] = cls;
    made[cls] = cls;
    return cls;
}

py::object get_connection_with_tls_context(const call_args& a) {
    py::dict keywords;
    keywords[proxies_kw] = a["proxies"];
    keywords[cert_kw] = a["cert"];
    const py::object pool = the_transport().adapter_base.attr(get_connection)(a["self"], a["request"], a["verify"], **keywords);
    py::setattr(pool, connection_cls, deadline_connection(pool.attr(connection_cls)));
    return pool;
}

transport make_transport() {
    transport t;
    const py::module_ socket = py::module_::import("socket");
    t.socket_io = socket.attr("SocketIO");
    t.socket_timeout = socket.attr("timeout");
    t.http_response = py::module_::import("http.client").attr("HTTPResponse");
    t.adapter_base = py::module_::import("requests.adapters").attr("HTTPAdapter");
    t.adapter = plain_class("DeadlineAdapter", class_attributes("DeadlineAdapter"), py::make_tuple(t.adapter_base));
    method(t.adapter,
           {"get_connection_with_tls_context",
            {arg("self"), arg("request"), arg("verify"), arg("proxies", py::none()), arg("cert", py::none())}},
           get_connection_with_tls_context);
    t.deadline_socket_io =
        plain_class("DeadlineSocketIO", class_attributes("DeadlineSocketIO"), py::make_tuple(t.socket_io));
    method(t.deadline_socket_io, {"readinto", {arg("self"), arg("b")}}, deadline_readinto);
    return t;
}

const transport& the_transport() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<transport> storage;
    return storage.call_once_and_store_result(make_transport).get_stored();
}

}  // namespace

double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

deadline_scope::deadline_scope(double deadline) noexcept : saved_(running_deadline) { running_deadline = deadline; }
deadline_scope::~deadline_scope() { running_deadline = saved_; }

void keep_deadline(py::handle session) {
    // The session's own adapters become deadline adapters (a subclass adding no state),
    // rather than new ones made beside them on every call.
    // Any other adapter is replaced by a deadline adapter of its own.
    const transport& t = the_transport();
    const py::dict adapters = session.attr(adapters_attr);
    for (const auto [prefix, adapter] : adapters) {
        if (py::type::of(adapter).is(t.adapter_base))
            py::setattr(adapter, class_attr, t.adapter);
        else if (!py::type::of(adapter).is(t.adapter))
            adapters[prefix] = t.adapter();
    }
}

}  // namespace vrt::http::detail
