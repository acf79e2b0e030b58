// What of a request must never reach a log line or an error text: the password of an
// address, the values of its query, and a credential the HTTP client would refuse.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "host.hpp"
#include "http.hpp"
#include "python.hpp"
#include "text.hpp"

namespace vrt::http {
namespace {

constexpr std::string_view masked = "***";

// The pieces of an address, as offsets into its text.
struct url_layout {
    size_t address = 0;                      // after the scheme's "://", or 0
    size_t address_end = 0;                  // the first "/", "?" or "#" after it, or the end
    size_t at = std::string::npos;           // the last "@" of the address: the user part ends there
    size_t query = std::string::npos;        // after the "?", before any "#"
    size_t query_end = std::string::npos;
};

// Where the address begins: after "scheme://", after a leading "//", else at the start.
// Only a ":" before any "/", "?" or "#" ends a scheme: a "://" further on belongs to the
// path or query (an address passed as a query value).
size_t address_start(const std::string& url) {
    const size_t first = url.find_first_of(":/?#");
    if (first != std::string::npos && url[first] == ':' && url.compare(first, 3, "://") == 0) return first + 3;
    return url.compare(0, 2, "//") == 0 ? 2 : 0;
}

url_layout layout_of(const std::string& url) {
    url_layout l;
    l.address = address_start(url);
    l.address_end = std::min(url.find_first_of("/?#", l.address), url.size());
    if (l.address_end > l.address) {
        const size_t at = url.rfind('@', l.address_end - 1);
        if (at != std::string::npos && at >= l.address) l.at = at;
    }
    const size_t fragment = std::min(url.find('#', l.address_end), url.size());
    const size_t question = url.find('?', l.address_end);
    if (question != std::string::npos && question < fragment) {
        l.query = question + 1;
        l.query_end = fragment;
    }
    return l;
}

// A secret of an address and what shows in its place.
struct replacement {
    std::string secret;
    std::string shown;
};

// The user part with a non-empty password: "user:password@" shows as "user:***@".
void add_password(const std::string& url, const url_layout& l, std::vector<replacement>& out) {
    if (l.at == std::string::npos) return;
    const size_t colon = url.find(':', l.address);
    if (colon == std::string::npos || colon >= l.at || colon + 1 == l.at) return;  // no password, or an empty one
    const std::string user = url.substr(l.address, colon - l.address);
    out.push_back({url.substr(l.address, l.at + 1 - l.address), user + ":" + std::string(masked) + "@"});
}

// Each "name=value" of the query with a non-empty value shows as "name=***".
void add_query_values(const std::string& url, const url_layout& l, std::vector<replacement>& out) {
    if (l.query == std::string::npos) return;
    size_t start = l.query;
    while (start <= l.query_end) {
        const size_t end = std::min(url.find('&', start), l.query_end);
        const std::string_view piece(url.data() + start, end - start);
        const size_t equals = piece.find('=');
        if (equals != std::string_view::npos && equals + 1 < piece.size())
            out.push_back({std::string(piece), std::string(piece.substr(0, equals + 1)) + std::string(masked)});
        start = end + 1;
    }
}

// The longest first: a secret may hold another's text ("uid=5f3a" holds "id=5"), and
// masking the shorter first would leave the rest of the longer one shown.
std::vector<replacement> secrets_of(const std::string& url) {
    const url_layout l = layout_of(url);
    std::vector<replacement> secrets;
    add_password(url, l, secrets);
    add_query_values(url, l, secrets);
    std::stable_sort(secrets.begin(), secrets.end(),
                     [](const replacement& a, const replacement& b) { return a.secret.size() > b.secret.size(); });
    return secrets;
}

void replace_every(std::string& text, const replacement& r) {
    for (size_t at = text.find(r.secret); at != std::string::npos; at = text.find(r.secret, at + r.shown.size()))
        text.replace(at, r.secret.size(), r.shown);
}

std::string without_secrets(std::string text, const std::vector<replacement>& secrets) {
    for (const replacement& r : secrets) replace_every(text, r);
    return text;
}

// ------------------------------------------------------------------ header values

const name invalid_header_name{"InvalidHeader"};

[[noreturn]] void refuse_header(const std::string& message) {
    const py::object exceptions = py::module_::import("requests.exceptions");
    raise(exceptions.attr(invalid_header_name), message);
}

// As the HTTP client checks a value (no leading white space, no line break), and as it
// encodes a text (Latin-1), so that its own error, which repeats the value, never comes.
void require_sendable(const name& header, py::handle value) {
    if (value.is_none()) return;
    const std::string quoted_header = text("'", header.c_str(), "'");
    if (py::isinstance<py::bytes>(value)) {
        const std::string_view bytes(PyBytes_AS_STRING(value.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(value.ptr())));
        const bool leading_space = !bytes.empty() && std::string_view(" \t\n\r\f\v").find(bytes[0]) != std::string_view::npos;
        if (leading_space || bytes.find_first_of("\r\n") != std::string_view::npos)
            refuse_header(text("Invalid leading whitespace, reserved character(s), or return character(s) in header value of ",
                               quoted_header, ": '***'"));
        return;
    }
    if (!py::isinstance<py::str>(value))
        refuse_header(text("Header part ('***') from (", quoted_header, ", '***') must be of type str or bytes, not ",
                           py::type::of(value).attr("__name__")));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(value.ptr());
    bool refused = length > 0 && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(value.ptr(), 0));
    for (Py_ssize_t i = 0; i < length && !refused; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(value.ptr(), i);
        refused = c == '\r' || c == '\n';
    }
    if (refused)
        refuse_header(text("Invalid leading whitespace, reserved character(s), or return character(s) in header value of ",
                           quoted_header, ": '***'"));
    if (PyUnicode_MAX_CHAR_VALUE(value.ptr()) > 0xFF)
        refuse_header(text("Header value of ", quoted_header, " holds characters outside Latin-1: '***'"));
}

}  // namespace

void add_credentials(py::dict headers, py::handle cookie, py::handle token) {
    const bool by_cookie = truthy(cookie);
    const name& header = by_cookie ? cookie_header : api_key_header;
    const py::handle value = by_cookie ? cookie : token;
    require_sendable(header, value);
    headers[header] = value;
}

py::str shown_url(py::handle url) {
    const std::string text = str(url);
    return py_text(without_secrets(text, secrets_of(text)));
}

py::str masked_text(py::handle text, py::handle url) {
    const std::vector<replacement> secrets = secrets_of(str(url));
    if (secrets.empty()) return py::str(text);
    return py_text(without_secrets(str(text), secrets));
}

}  // namespace vrt::http
