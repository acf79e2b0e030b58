// One page of the direct web loader: the 2xx reply of its own address, no larger than
// the page size limit and decodable as its reply says (a reply that names no charset is
// read as the HTML file loader reads a file), fetched with LangChain's attempts and
// pauses, within what is left of its load's time limit. With ignore_load_errors, a page
// that fails so is an empty page, with a warning. Every text written about a page (a
// warning, an error) shows its address as shown_url does.
#include <optional>

#include "feedwell.hpp"
#include "text_encodings.hpp"

namespace feedwell {
namespace {

const vrt::global ClientResponseError{"ClientResponseError"}, ClientConnectionError{"ClientConnectionError"},
    ClientError{"ClientError"}, ClientSession{"ClientSession"}, ServerTimeoutError{"ServerTimeoutError"},
    RequestInfo{"RequestInfo"}, InvalidUrlClientError{"InvalidUrlClientError"}, URL{"URL"},
    CIMultiDict{"CIMultiDict"}, CIMultiDictProxy{"CIMultiDictProxy"},
    asyncio_module{"_asyncio"}, asyncio_timeout{"_AsyncioTimeoutError"}, monotonic{"_monotonic"},
    check_page_reply_global{"_check_page_reply"}, page_attempts_global{"_page_attempts"},
    page_charset_global{"_page_charset"},
    load_deadline{"_load_deadline"}, web_load_timeout{"web_load_timeout"}, web_page_max_bytes{"web_page_max_bytes"};
const vrt::name allow_redirects_kw{"allow_redirects"}, raise_for_status_kw{"raise_for_status"}, headers_kw{"headers"},
    ssl_kw{"ssl"}, trust_env_kw{"trust_env"}, fallback_charset_resolver_kw{"fallback_charset_resolver"},
    status_kw{"status"}, message_kw{"message"}, status_attr{"status"},
    reason_attr{"reason"}, headers_attr{"headers"}, request_info_attr{"request_info"}, history_attr{"history"},
    url_attr{"url"}, real_url_attr{"real_url"}, method_attr{"method"}, session_attr{"session"}, verify_attr{"verify"},
    trust_env_attr{"trust_env"}, requests_kwargs_attr{"requests_kwargs"}, ignore_load_errors_attr{"ignore_load_errors"},
    content_attr{"content"}, content_length_attr{"content_length"}, body_attr{"_body"}, read{"read"},
    class_name_attr{"__name__"}, get_encoding{"get_encoding"}, charset_attr{"charset"}, decode{"decode"}, join{"join"}, keys{"keys"}, add{"add"}, get{"get"}, get_method{"get"},
    release{"release"}, close{"close"}, sleep{"sleep"}, wait_for{"wait_for"}, empty_page{""},
    masked_value{"***"};
const vrt::name undecodable_page{"page {} does not decode as {}, the encoding its reply gives"},
    undecodable_marked_page{"page {} does not decode as {}, the encoding its byte-order mark gives"},
    page_timed_out{"no complete page from {} within the load's time limit of {:g} s"},
    retrying{"page {} failed (attempt {} of {}): {}; trying again in {:g} s"},
    given_up{"page {} failed after {} attempts, loaded as an empty page: {}"},
    skipped{"page {} failed, loaded as an empty page: {}"};

constexpr long page_piece_bytes = 64 * 1024;

// ------------------------------------------------------------------- masked texts

// `url` as aiohttp writes it (percent-encoded), or None when it is no URL.
py::object written_form(py::handle url) {
    try {
        return py::str(URL(url));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return py::none();
    }
}

// `text` without the secrets of `url`, as given and as aiohttp writes it.
py::str masked_page_text(py::handle text, py::handle url) {
    return vrt::http::masked_text(text, url, written_form(url));
}

// Why `error` failed `url`, as a warning may show it: its text masked or, having none
// (aiohttp's time-out of a whole request), its class name.
py::str failure_reason(py::handle error, py::handle url) {
    const py::str text = py::str(error);
    if (py::len(text) == 0) return py::str(py::type::of(error).attr(class_name_attr));
    return masked_page_text(text, url);
}

// The names of `headers` with every value shown as "***": the request's carry the
// credentials (a user part becomes an Authorization header), the reply's its cookies.
py::object masked_headers(py::handle headers) {
    const py::object masked = CIMultiDict();
    if (!headers.is_none())
        for (const py::handle header : vrt::call_method(headers, keys)) vrt::call_method(masked, add, header, masked_value);
    return CIMultiDictProxy(masked);
}

// An aiohttp failure of `url` as it may be shown: the same failure when its text names
// no secret, else one of its class (or of the nearest aiohttp class that takes a text)
// with the secrets masked; an empty object when `error` stays as it is.
py::object masked_failure(py::handle error, py::handle url) {
    const py::str original = py::str(error);
    const py::str masked = masked_page_text(original, url);
    if (masked.equal(original)) return py::object();
    try {
        const py::object same_class = py::type::of(error)(masked);
        if (py::str(same_class).equal(masked)) return same_class;
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
    }
    const bool connection = py::isinstance(error, ClientConnectionError.get());
    return (connection ? ClientConnectionError : ClientError)(masked);
}

// Refuses, as aiohttp refuses an address it cannot read, a page address whose user part
// aiohttp cannot send: its own error would hold the whole credential.
void require_sendable_user_part(py::handle url) {
    const std::string_view problem = vrt::http::user_part_problem(url);
    if (!problem.empty())
        vrt::raise_exception(InvalidUrlClientError(vrt::http::shown_url(url),
                                                   vrt::py_text(vrt::text("page address: ", std::string(problem)))));
}

// ------------------------------------------------------------------- one reply

// aiohttp's status error, its address and headers masked: its text names the address.
[[noreturn]] void refuse_status(const py::object& response, int status) {
    const py::object info = response.attr(request_info_attr);
    const py::object shown_info =
        RequestInfo(URL(vrt::http::shown_url(info.attr(url_attr))), info.attr(method_attr),
                    masked_headers(info.attr(headers_attr)), URL(vrt::http::shown_url(info.attr(real_url_attr))));
    py::dict details;
    details[status_kw] = status;
    details[message_kw] = response.attr(reason_attr);
    details[headers_kw] = masked_headers(response.attr(headers_attr));
    vrt::raise_exception(ClientResponseError(shown_info, response.attr(history_attr), **details));
}

[[noreturn]] void refuse_size(const py::object& response, py::handle limit) {
    vrt::raise(vrt::http::response_too_large(), vrt::http::size_text(response.attr(url_attr), limit));
}

// A page is the 2xx reply of its own address: a redirect is not followed, and it fails
// the load as an error status does, instead of becoming the page's text. Its body is
// read here piece by piece, never past the page size limit, and kept as the reply's body
// (aiohttp's own read would take the whole body, however large).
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
    co_return py::none();
}

// The charset of a reply whose header names none (aiohttp's fallback): the page is read
// as the HTML file loader reads a file, so a page that declares its charset only in its
// <meta> keeps its text.
py::object page_charset(const vrt::call_args& a) {
    return html_codec(a["body"], vrt::http::shown_url(a["response"].attr(url_attr)));
}

// The codec of a checked reply: the charset its header names, read as browsers and the
// file loader read that label (iso-8859-1 and us-ascii as windows-1252, x-mac-cyrillic as
// Python's mac-cyrillic); naming none, or a label nobody knows, as aiohttp reads it, which
// asks page_charset.
py::object page_encoding(const py::object& response) {
    const py::object label = response.attr(charset_attr);
    if (!label.is_none()) {
        try {
            return reading_codec(label, label_source::header);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_LookupError)) throw;
        }
    }
    return vrt::call_method(response, get_encoding);
}

// The text of a checked reply, in the encoding a byte-order mark at its start gives
// (without the mark: a page saved with one is often served as charset=utf-8, and
// browsers let the mark decide), else its header's or, naming none, the one its bytes
// show; ValueError naming the address when it does not decode so (LangChain's loader
// would store such a page as an empty text).
py::object page_text(const py::object& response) {
    const py::bytes body = response.attr(body_attr);
    const std::optional<py::object> marked = marked_codec(body);
    const py::object encoding = marked ? *marked : page_encoding(response);
    try {
        return vrt::call_method(body, decode, encoding);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        vrt::raise(PyExc_ValueError, vrt::format(marked ? undecodable_marked_page : undecodable_page,
                                                 vrt::http::shown_url(response.attr(url_attr)), encoding));
    }
}

// ------------------------------------------------------------------ the attempts

// The keywords of a page's request: the loader's headers, certificate check and
// requests_kwargs, and, whatever those say, no redirect followed and the reply checked
// and read under the page limits.
py::dict page_request_options(py::handle loader) {
    const py::object session = loader.attr(session_attr);
    py::dict options;
    options[headers_kw] = session.attr(headers_attr);
    options[ssl_kw] = truthy(session.attr(verify_attr)) ? py::none() : py::object(py::bool_(false));
    vrt::update(options, loader.attr(requests_kwargs_attr));
    options[allow_redirects_kw] = false;
    options[raise_for_status_kw] = check_page_reply_global.get();
    return options;
}

// A failure LangChain's loader tries again: the connection's, or a socket's time-out.
bool tried_again(const py::error_already_set& e) {
    return e.matches(ClientConnectionError.get()) || e.matches(PyExc_TimeoutError);
}

// A failure of the page itself, which ignore_load_errors makes an empty page: the HTTP
// client's (the connection, an error status or redirect, a broken reply), a time-out, a
// reply past the page size limit. A fault of the loader's own options is no such failure.
bool page_failure(const py::error_already_set& e) {
    return vrt::is_exception(e) && (e.matches(ClientError.get()) || e.matches(PyExc_TimeoutError) ||
                                    e.matches(asyncio_timeout.get()) || e.matches(vrt::http::response_too_large()));
}

// The page's attempts: LangChain's (`retries` of them, pausing cooldown * backoff**i
// after the i-th failure of the connection), each through the loader's own options, and
// its own warnings and errors, the address masked. With ignore_load_errors, a page whose
// attempts all fail, or that fails otherwise (see page_failure) or does not decode, is
// an empty text.
vrt::task page_attempts(vrt::call_args a) {
    const py::object& loader = a["self"];
    const py::object& url = a["url"];
    const long retries = a["retries"].cast<long>();
    const double cooldown = a["cooldown"].cast<double>(), backoff = a["backoff"].cast<double>();
    py::dict session_options;
    session_options[trust_env_kw] = loader.attr(trust_env_attr);
    session_options[fallback_charset_resolver_kw] = page_charset_global.get();
    py::object& session = a.slot(ClientSession(**session_options));
    std::optional<py::error_already_set> failure;
    bool undecodable = false;
    py::object text;
    double pause = cooldown;
    for (long attempt = 1; attempt <= retries; ++attempt, pause *= backoff) {
        bool again = false;
        try {
            require_sendable_user_part(url);
            const py::object response = co_await session.attr(get_method)(url, **page_request_options(loader));
            try {
                text = page_text(response);
            } catch (py::error_already_set& e) {
                undecodable = e.matches(PyExc_ValueError);
                vrt::call_method(response, release);
                throw;
            }
            vrt::call_method(response, release);
            break;
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_GeneratorExit)) throw;  // closed: the frame must end at once
            again = vrt::is_exception(e) && tried_again(e) && attempt < retries;
            failure = e;
        }
        if (!again) break;
        vrt::log(warning, retrying, vrt::http::shown_url(url), attempt, retries,
                 failure_reason(failure->value(), url), pause);
        failure.reset();
        try {
            co_await vrt::call_method(asyncio_module.get(), sleep, pause);
        } catch (py::error_already_set& e) {  // cancelled: the session is closed all the same
            if (e.matches(PyExc_GeneratorExit)) throw;
            failure = e;
            break;
        }
    }
    co_await vrt::call_method(session, close);
    if (!failure && !text) vrt::raise(PyExc_ValueError, "retry count exceeded");  // no attempt at all, as LangChain's
    if (!failure) co_return text;
    if (truthy(loader.attr(ignore_load_errors_attr)) && (undecodable || page_failure(*failure))) {
        const py::str shown_failure = failure_reason(failure->value(), url);
        if (tried_again(*failure)) vrt::log(warning, given_up, vrt::http::shown_url(url), retries, shown_failure);
        else vrt::log(warning, skipped, vrt::http::shown_url(url), shown_failure);
        co_return py::str(empty_page.get());
    }
    const py::object masked = vrt::is_exception(*failure) ? masked_failure(failure->value(), url) : py::object();
    if (!masked) throw *failure;
    vrt::raise_exception(masked);  // not chained to the failure it replaces, whose text names a secret
}

// The seconds left of the running load (a page fetched on its own: the whole limit).
double seconds_left() {
    const py::object deadline = vrt::call_method(load_deadline.get(), get, py::none());
    if (deadline.is_none()) return vrt::http::whole_call_seconds(web_load_timeout.get());
    return deadline.cast<double>() - monotonic().cast<double>();
}

// LangChain's per-page fetch, bounded: the page's attempts end with its load's time limit,
// so no page task outlives its load; with ignore_load_errors a page cut off so is an
// empty page.
vrt::task fetch_page(vrt::call_args a) {
    const py::object& url = a["url"];
    const double left = seconds_left();
    if (left > 0) {
        py::object& attempts = a.slot(page_attempts_global(a["self"], url, a["retries"], a["cooldown"], a["backoff"]));
        try {
            co_return co_await vrt::call_method(asyncio_module.get(), wait_for, attempts, left);
        } catch (py::error_already_set& e) {
            if (!e.matches(asyncio_timeout.get()) || seconds_left() > 0) throw;
        }
    }
    const py::str timed_out = vrt::format(page_timed_out, vrt::http::shown_url(url),
                                          vrt::http::whole_call_seconds(web_load_timeout.get()));
    if (!truthy(a["self"].attr(ignore_load_errors_attr))) vrt::raise(ServerTimeoutError.get(), timed_out);
    vrt::log(warning, skipped, vrt::http::shown_url(url), timed_out);
    co_return py::str(empty_page.get());
}

}  // namespace

void add_web_pages(py::module_ m, py::handle loader) {
    const py::module_ asyncio = py::module_::import("asyncio");
    m.attr("_asyncio") = asyncio;
    m.attr("_AsyncioTimeoutError") = asyncio.attr("TimeoutError");
    m.attr("_monotonic") = py::module_::import("time").attr("monotonic");
    m.attr("_load_deadline") = py::module_::import("contextvars").attr("ContextVar")("velorin_web_load_deadline");
    m.attr("_check_page_reply") =
        vrt::coroutine_function(m, {"check_page_reply", {vrt::arg("response")}}, check_page_reply);
    m.attr("_page_charset") =
        vrt::function(m, {"page_charset", {vrt::arg("response"), vrt::arg("body")}}, page_charset);
    m.attr("_page_attempts") = vrt::coroutine_function(
        m,
        {"page_attempts",
         {vrt::arg("self"), vrt::arg("url"), vrt::arg("retries"), vrt::arg("cooldown"), vrt::arg("backoff")}},
        page_attempts);
    vrt::coroutine_method(loader,
                          {"_fetch",
                           {vrt::arg("self"), vrt::arg("url"), vrt::arg("retries", py::int_(3)),
                            vrt::arg("cooldown", py::int_(2)), vrt::arg("backoff", py::float_(1.5))},
                           "The text of the page at `url`: the 2xx reply of that address within web_page_max_bytes, "
                           "tried `retries` times when the connection fails (pausing cooldown * backoff**i), all "
                           "within what is left of the load's time limit; with ignore_load_errors, a page that "
                           "fails so (or does not decode) is an empty text, with a warning. A coroutine function."},
                          fetch_page);
}

}  // namespace feedwell
