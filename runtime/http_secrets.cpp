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
    size_t address_end = 0;                  // the first "/", "?", "#" or backslash after it, or the end
    size_t at = std::string::npos;           // the "@" that ends the user part
    size_t path = 0;                         // after the host, up to the query or fragment
    size_t path_end = 0;
    size_t query = std::string::npos;        // after the "?", before any "#"
    size_t query_end = std::string::npos;
    size_t fragment = std::string::npos;     // after the "#"
};

// What ends the address for the HTTP client (urllib3): a backslash as well as "/", "?" and "#".
constexpr const char* address_ends = "/?#\\";

// Where the address begins: after "scheme://", after a leading "//", else at the start.
// Only a ":" before any "/", "?", "#" or backslash ends a scheme: a "://" further on
// belongs to the path or query (an address passed as a query value).
size_t address_start(const std::string& url) {
    const size_t first = url.find_first_of(":/?#\\");
    if (first != std::string::npos && url[first] == ':' && url.compare(first, 3, "://") == 0) return first + 3;
    return url.compare(0, 2, "//") == 0 ? 2 : 0;
}

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when the address reads as "user:password" cut short by a raw "/", "?" or "#" (a
// ":" followed by no port number, or by nothing): the HTTP client cuts the address there
// (and its errors repeat the piece before the cut).
bool password_cut_short(const std::string& url, size_t address, size_t address_end) {
    if (address_end >= url.size() || url[address] == '[') return false;  // "[" opens an IPv6 host
    const std::string_view cut(url.data() + address, address_end - address);
    const size_t colon = cut.find(':');  // a host has one ":" at most, followed by its port
    return colon != std::string_view::npos && (colon + 1 == cut.size() || !all_digits(cut.substr(colon + 1)));
}

// The user part ends at the address's last "@". It ends at the URL's last "@" instead
// where the address stops short of it: at a backslash (no host holds one, so any "@"
// after it ends the user part), after an "@" with no host behind it, or where it has no
// "@" and reads as a password cut short.
size_t user_part_end(const std::string& url, size_t address, size_t address_end) {
    const size_t last = url.rfind('@');
    const size_t after = last != std::string::npos && last > address_end ? last : std::string::npos;
    if (after != std::string::npos && url[address_end] == '\\') return after;
    if (address_end > address) {
        const size_t within = url.rfind('@', address_end - 1);
        if (within != std::string::npos && within >= address)
            return within + 1 == address_end && after != std::string::npos ? after : within;
    }
    return password_cut_short(url, address, address_end) ? after : std::string::npos;
}

url_layout layout_of(const std::string& url) {
    url_layout l;
    l.address = address_start(url);
    l.address_end = std::min(url.find_first_of(address_ends, l.address), url.size());
    l.at = user_part_end(url, l.address, l.address_end);
    l.path = l.at == std::string::npos ? l.address_end : std::min(url.find_first_of("/?#", l.at), url.size());
    const size_t hash = std::min(url.find('#', l.path), url.size());
    if (hash < url.size()) l.fragment = hash + 1;
    const size_t question = url.find('?', l.path);
    if (question != std::string::npos && question < hash) {
        l.query = question + 1;
        l.query_end = hash;
    }
    l.path_end = std::min(question, hash);
    return l;
}

// A secret of an address and what shows in its place.
struct replacement {
    std::string secret;
    std::string shown;
};

// The user part: "user:password@" shows as "user:***@", a user part without a password
// (usually a token then) as "***@". A password cut short by a raw "/", "?", "#" or
// backslash also shows as "user:***" in the piece the HTTP clients repeat ("user:pa" of
// "user:pa/ss@").
void add_user_part(const std::string& url, const url_layout& l, std::vector<replacement>& out) {
    if (l.at == std::string::npos) return;
    const size_t colon = url.find(':', l.address);
    const std::string whole = url.substr(l.address, l.at + 1 - l.address);
    if (colon == std::string::npos || colon + 1 >= l.at) {  // no password, or an empty one
        out.push_back({whole, std::string(masked) + "@"});
        return;
    }
    const std::string user = url.substr(l.address, colon - l.address);
    out.push_back({whole, user + ":" + std::string(masked) + "@"});
    if (colon + 1 < l.address_end && l.at > l.address_end)
        out.push_back({url.substr(l.address, l.address_end - l.address), user + ":" + std::string(masked)});
}

// One "name=value" item (a query's, a path segment's ";" parameter) with a non-empty
// value shows as "name=***"; an item without a value (a bare token: "?sk-...", also
// written "?sk-...=") as "***". `lead` is the "?", "&" or ";" before the item, kept in
// the secret so that a short bare item masks only itself.
void add_item(const std::string& url, size_t lead, size_t end, std::vector<replacement>& out) {
    const std::string_view item(url.data() + lead + 1, end - lead - 1);
    const size_t equals = item.find('=');
    if (equals != std::string_view::npos && equals + 1 < item.size()) {
        out.push_back({std::string(item), std::string(item.substr(0, equals + 1)) + std::string(masked)});
    } else if (!item.empty()) {
        out.push_back({url.substr(lead, end - lead), url[lead] + std::string(masked)});
    }
}

// Each item of the query.
void add_query_values(const std::string& url, const url_layout& l, std::vector<replacement>& out) {
    if (l.query == std::string::npos) return;
    for (size_t lead = l.query - 1; lead < l.query_end;) {
        const size_t end = std::min(url.find('&', lead + 1), l.query_end);
        add_item(url, lead, end, out);
        lead = end;
    }
}

// Each ";" parameter of a path segment (a session: "/execute;jsessionid=...").
void add_path_parameters(const std::string& url, const url_layout& l, std::vector<replacement>& out) {
    for (size_t lead = url.find(';', l.path); lead < l.path_end; lead = url.find(';', lead)) {
        const size_t end = std::min(url.find_first_of(";/", lead + 1), l.path_end);
        add_item(url, lead, end, out);
        lead = end;
    }
}

// A fragment is never sent; it may carry a token (as a sign-in reply's does): "#***".
void add_fragment(const std::string& url, const url_layout& l, std::vector<replacement>& out) {
    if (l.fragment == std::string::npos || l.fragment == url.size()) return;
    out.push_back({url.substr(l.fragment - 1), "#" + std::string(masked)});
}

// The longest first: a secret may hold another's text ("uid=5f3a" holds "id=5"), and
// masking the shorter first would leave the rest of the longer one shown.
void sort_longest_first(std::vector<replacement>& secrets) {
    std::stable_sort(secrets.begin(), secrets.end(),
                     [](const replacement& a, const replacement& b) { return a.secret.size() > b.secret.size(); });
}

std::vector<replacement> secrets_of(const std::string& url) {
    const url_layout l = layout_of(url);
    std::vector<replacement> secrets;
    add_user_part(url, l, secrets);
    add_query_values(url, l, secrets);
    add_path_parameters(url, l, secrets);
    add_fragment(url, l, secrets);
    sort_longest_first(secrets);
    return secrets;
}

// A secret as the HTTP client's texts write an address with %r ("Invalid URL '...'", "No
// connection adapters were found for '...'"): a backslash doubled, a tab or a no-break
// space escaped, and a "'" escaped too where the text so written holds both quotes (the
// address, or a message around it: aiohttp repeats a reply's line as bytes, b"…'…", in a
// message it shows as its repr). Each secret that reads otherwise so is masked in those
// forms too.
void add_repr_forms(std::vector<replacement>& secrets) {
    const size_t count = secrets.size();
    for (size_t i = 0; i < count; ++i) {
        const std::string quoted = str(py::repr(py_text(secrets[i].secret)));
        std::string written = quoted.substr(1, quoted.size() - 2);
        if (written != secrets[i].secret) secrets.push_back({written, secrets[i].shown});
        if (quoted[0] != '"' || written.find('\'') == std::string::npos) continue;  // no "'" left as it is
        for (size_t at = written.find('\''); at != std::string::npos; at = written.find('\'', at + 2))
            written.insert(at, 1, '\\');
        secrets.push_back({std::move(written), secrets[i].shown});
    }
}

void replace_every(std::string& text, const replacement& r) {
    for (size_t at = text.find(r.secret); at != std::string::npos; at = text.find(r.secret, at + r.shown.size()))
        text.replace(at, r.secret.size(), r.shown);
}

std::string without_secrets(std::string text, const std::vector<replacement>& secrets) {
    for (const replacement& r : secrets) replace_every(text, r);
    return text;
}

// ------------------------------------------------------------------ a user part sent

constexpr std::string_view outside_latin1 =
    "its user part holds a character outside Latin-1, which the HTTP client cannot send (raw or "
    "percent-encoded); only a user and password in Latin-1 can be sent, written percent-encoded as UTF-8 "
    "(U+00E9 as %C3%A9)";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The bytes of a user part with its percent-escapes decoded ("%zz" stays as it is).
std::string percent_decoded(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

// True when UTF-8 `bytes` spell Latin-1 text only: ASCII, or a two-byte sequence of
// U+0080 to U+00FF. A lone surrogate (kept as its three bytes) or bytes that are no
// UTF-8 are not.
bool latin1_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) continue;
        const bool pair = (c == 0xC2 || c == 0xC3) && i + 1 < bytes.size() &&
                          (static_cast<unsigned char>(bytes[i + 1]) & 0xC0) == 0x80;
        if (!pair) return false;
        ++i;
    }
    return true;
}

// Whether a user part without a password is sent: aiohttp sends it as the login, requests
// leaves it out (and sends nothing of it, whatever it holds).
enum class lone_user { sent, left_out };

// True when the HTTP client can send the user part of `url`: requests and aiohttp decode
// its percent-escapes as UTF-8 and send it as basic authentication in Latin-1, failing on
// any other character with an error that holds the whole credential.
bool sendable_user_part(const std::string& url, const url_layout& l, lone_user lone) {
    if (l.at == std::string::npos) return true;
    const std::string_view user_part(url.data() + l.address, l.at - l.address);
    if (lone == lone_user::left_out && user_part.find(':') == std::string_view::npos) return true;
    const bool plain = std::none_of(user_part.begin(), user_part.end(),
                                    [](char c) { return c == '%' || static_cast<unsigned char>(c) >= 0x80; });
    return plain || latin1_utf8(percent_decoded(user_part));
}

// ------------------------------------------------------------------ header values

const name invalid_header_name{"InvalidHeader"}, invalid_url_name{"InvalidURL"};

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

void require_sendable_address(py::handle url, std::string_view service) {
    const std::string address = str(url);
    const url_layout l = layout_of(address);
    const bool backslash = l.address_end < address.size() && address[l.address_end] == '\\';
    const bool cut_short = l.at != std::string::npos && l.at > l.address_end;
    std::string_view problem;
    if (backslash) problem = "a raw backslash stands in its user part or host; write it percent-encoded, as %5C";
    else if (cut_short)
        problem = "its password holds a raw \"/\", \"?\" or \"#\"; write it percent-encoded (%2F, %3F, %23)";
    else if (!sendable_user_part(address, l, lone_user::left_out)) problem = outside_latin1;
    else return;
    const py::object exceptions = py::module_::import("requests.exceptions");
    raise(exceptions.attr(invalid_url_name),
          text("Invalid URL ", py::repr(shown_url(url)), " of ", std::string(service), ": ", std::string(problem)));
}

std::string_view user_part_problem(py::handle url) {
    const std::string address = str(url);
    return sendable_user_part(address, layout_of(address), lone_user::sent) ? std::string_view() : outside_latin1;
}

py::str shown_url(py::handle url) {
    const std::string text = str(url);
    return py_text(without_secrets(text, secrets_of(text)));
}

py::str masked_text(py::handle text, py::handle url, py::handle written) {
    std::vector<replacement> secrets;
    for (const py::handle form : {url, written}) {
        if (form.is_none()) continue;
        const std::string address = str(form);
        std::vector<replacement> own = secrets_of(address);
        add_repr_forms(own);
        secrets.insert(secrets.end(), own.begin(), own.end());
    }
    if (secrets.empty()) return py::str(text);
    sort_longest_first(secrets);
    return py_text(without_secrets(str(text), secrets));
}

}  // namespace vrt::http
