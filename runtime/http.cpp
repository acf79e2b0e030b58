/*
 * Defines the two credential header names and builds three things for service calls: the text of
 * an unexpected reply with the request address's secrets masked, a check of a decoded reply for
 * the service's time-out code, and one percent-encoded path segment. path_segment turns a value
 * into text, takes its UTF-8 form and encodes it byte by byte.
 */
#include "http.hpp"

#include <string>

#include "host.hpp"
#include "python.hpp"
#include "text.hpp"

namespace vrt::http {

const name cookie_header{"cookie"}, api_key_header{"zel-api-key"};

namespace {
const name status_code_attr{"status_code"}, text_attr{"text"}, url_attr{"url"}, error_code_key{"errorCode"},
    error_text_form{"{} - {}"}, timeout_signal{"zelmetadata001e"};

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Each byte outside the unreserved set becomes "%" plus two upper-case hex digits, so "a b" gives
// "a%20b" and "é" (bytes C3 A9) gives "%C3%A9".
std::string percent_encoded(std::string_view utf8) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(utf8.size());
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            // High nibble first: byte 0x2F writes '2', then 'F'.
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// The UTF-8 form of a Python text; UnicodeEncodeError for one without (a lone surrogate), as quote() raises.
std::string_view utf8_of(py::handle text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) throw py::error_already_set();
    return {utf8, static_cast<size_t>(size)};
}
}  // namespace

py::str error_text(py::handle response) {
    // A service's error page may repeat the request's target, its query and path parameters with it.
    return masked_text(format(error_text_form, response.attr(status_code_attr), response.attr(text_attr)),
                       response.attr(url_attr));
}

bool reports_timeout(py::handle reply) {
    const py::object code = get_item(reply, error_code_key);
    // An errorCode that is not text, such as a number or None, never signals a time-out.
    return py::isinstance<py::str>(code) && contains(code, timeout_signal);
}

py::str path_segment(py::handle value, std::string_view what) {
    PyObject* str_of_value = PyObject_Str(value.ptr());
    if (!str_of_value) throw py::error_already_set();
    // Stealing the new reference releases it on every exit, the raise below included.
    const py::str segment = py::reinterpret_steal<py::str>(str_of_value);
    const std::string_view utf8 = utf8_of(segment);
    // Checked before encoding; "." is unreserved, so encoding would leave these three unchanged.
    if (utf8.empty() || utf8 == "." || utf8 == "..")
        raise(PyExc_ValueError, text(what, " ", py::repr(value), " cannot be sent as a path segment"));
    return py_text(percent_encoded(utf8));
}

}  // namespace vrt::http
