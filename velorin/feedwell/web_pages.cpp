// Web pages of the direct web loader: a page is the 2xx reply of its own address, no
// larger than the page size limit and decodable as its reply says; a load ends within
// its time limit, however many pages and attempts it takes.
#include "feedwell.hpp"

namespace feedwell {
namespace {

// One load (every page, every attempt and the pauses between them) ends within this many seconds.
constexpr double default_load_timeout = 60.0;
// A page larger than this is refused, not held.
constexpr long long default_page_max_bytes = 10LL * 1024 * 1024;
constexpr long page_piece_bytes = 64 * 1024;

const vrt::global ClientResponseError{"ClientResponseError"}, ServerTimeoutError{"ServerTimeoutError"},
    wait_for{"_wait_for"}, asyncio_timeout{"_AsyncioTimeoutError"}, monotonic{"_monotonic"},
    check_page_reply_global{"_check_page_reply"}, web_load_timeout{"web_load_timeout"},
    web_page_max_bytes{"web_page_max_bytes"}, html_loader_base{"_AsyncHtmlLoader"};
const vrt::name allow_redirects_kw{"allow_redirects"}, raise_for_status_kw{"raise_for_status"}, status_attr{"status"},
    reason_attr{"reason"}, headers_attr{"headers"}, request_info_attr{"request_info"}, history_attr{"history"},
    status_kw{"status"}, message_kw{"message"}, headers_kw{"headers"}, read{"read"}, get_encoding{"get_encoding"},
    decode{"decode"}, url_attr{"url"}, content_attr{"content"}, content_length_attr{"content_length"},
    body_attr{"_body"}, fetch_all{"fetch_all"}, join{"join"};
const vrt::name undecodable_page{"page {} does not decode as {}, the encoding its reply gives"},
    load_timed_out{"no complete pages from {} within the load's time limit of {:g} s"}, separator{", "};

[[noreturn]] void refuse_status(const py::object& response, int status) {
    py::dict details;
    details[status_kw] = status;
    details[message_kw] = response.attr(reason_attr);
    details[headers_kw] = response.attr(headers_attr);
    vrt::raise_exception(ClientResponseError(response.attr(request_info_attr), response.attr(history_attr), **details));
}

[[noreturn]] void refuse_size(const py::object& response, py::handle limit) {
    vrt::raise(vrt::http::response_too_large(), vrt::http::size_text(response.attr(url_attr), limit));
}

// The page's text is decoded by the reply's header alone (UTF-8 when it names no
// charset), and a page that does not decode so would be stored as an empty text: it
// fails the load instead.
void require_decodable_page(const py::object& response, const py::object& body) {
    const py::object encoding = vrt::call_method(response, get_encoding);
    try {
        vrt::call_method(body, decode, encoding);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        vrt::raise(PyExc_ValueError,
                   vrt::format(undecodable_page, vrt::http::shown_url(response.attr(url_attr)), encoding));
    }
}

// A page is the 2xx reply of its own address: a redirect is not followed, and it fails
// the load as an error status does, instead of becoming the page's text. Its body is
// read here piece by piece, never past the page size limit, and kept as the body the
// reply's text() decodes (aiohttp's own read would take the whole body, however large).
vrt::task check_page_reply(vrt::call_args a) {
    const py::object& response = a["response"];
    const int status = response.attr(status_attr).cast<int>();
    if (status < 200 || status >= 300) refuse_status(response, status);
    const long long most = vrt::http::reply_bytes_limit(web_page_max_bytes.get());
    const py::int_ limit(most);
    const py::object announced = response.attr(content_length_attr);
    if (!announced.is_none() && announced > limit) refuse_size(response, limit);
    const py::object content = response.attr(content_attr);
    py::list pieces;
    long long size = 0;
    while (true) {
        const py::object piece = co_await vrt::call_method(content, read, page_piece_bytes);
        if (!truthy(piece)) break;
        size += static_cast<long long>(py::len(piece));
        if (size > most) refuse_size(response, limit);
        pieces.append(piece);
    }
    const py::object body = vrt::call_method(py::bytes(), join, pieces);
    py::setattr(response, body_attr, body);
    require_decodable_page(response, body);
    co_return py::none();
}

// Every page of one load within the load's time limit; past it, aiohttp's time-out error
// naming the limit (a page's own time-out error, earlier, stays as it is).
vrt::task bounded_fetch_all(vrt::call_args a) {
    const double seconds = vrt::http::whole_call_seconds(web_load_timeout.get());
    vrt::http::reply_bytes_limit(web_page_max_bytes.get());  // refused before any page is asked for
    const double started = monotonic().cast<double>();
    try {
        co_return co_await wait_for(html_loader_base.get().attr(fetch_all)(a["self"], a["urls"]), seconds);
    } catch (py::error_already_set& e) {
        const bool past_limit = monotonic().cast<double>() - started >= seconds;
        if (!past_limit || !e.matches(asyncio_timeout.get())) throw;
    }
    py::list shown;
    for (const py::handle url : a["urls"]) shown.append(vrt::http::shown_url(url));
    vrt::raise(ServerTimeoutError.get(), vrt::format(load_timed_out, vrt::call_method(separator, join, shown), seconds));
}

}  // namespace

py::dict page_request_options() {
    py::dict options;
    options[allow_redirects_kw] = false;
    options[raise_for_status_kw] = check_page_reply_global.get();
    return options;
}

void add_web_pages(py::module_ m) {
    m.attr("web_load_timeout") = default_load_timeout;
    m.attr("web_page_max_bytes") = py::int_(default_page_max_bytes);
    const py::module_ asyncio = py::module_::import("asyncio");
    m.attr("_wait_for") = asyncio.attr("wait_for");
    m.attr("_AsyncioTimeoutError") = asyncio.attr("TimeoutError");
    m.attr("_monotonic") = py::module_::import("time").attr("monotonic");
    m.attr("_check_page_reply") =
        vrt::coroutine_function(m, {"check_page_reply", {vrt::arg("response")}}, check_page_reply);
    // LangChain's loader, its whole load under one time limit, under its own name.
    m.attr("_AsyncHtmlLoader") = m.attr("AsyncHtmlLoader");
    py::dict attributes;
    attributes["__module__"] = m.attr("__name__");
    attributes["__qualname__"] = "AsyncHtmlLoader";
    attributes["__doc__"] =
        "LangChain's AsyncHtmlLoader (AsyncHtmlLoader(web_path, ...); load() returns one Document per page), "
        "bounded: a whole load, every page, attempt and pause, within web_load_timeout seconds (aiohttp's "
        "ServerTimeoutError past it), each page within web_page_max_bytes (ResponseTooLarge), and a page is only "
        "the 2xx reply of its address (a redirect or an error status fails the load).";
    const py::object loader = vrt::plain_class("AsyncHtmlLoader", attributes, py::make_tuple(m.attr("_AsyncHtmlLoader")));
    vrt::coroutine_method(loader,
                          {"fetch_all", {vrt::arg("self"), vrt::arg("urls")},
                           "The pages of `urls` (texts, in order), fetched as LangChain's loader does, all within "
                           "web_load_timeout seconds; raises aiohttp's ServerTimeoutError naming the pages and the "
                           "limit past it. A coroutine function."},
                          bounded_fetch_all);
    m.attr("AsyncHtmlLoader") = loader;
}

}  // namespace feedwell
