// Conventions the platform's HTTP services share: the credential header, the transport
// options of a request, the text of an unexpected reply, the time-out signal of a decoded
// reply, path segments and addresses as logged.
#pragma once

#include <string_view>

#include <pybind11/pybind11.h>

#include "names.hpp"

namespace vrt::http {
namespace py = pybind11;

// The two credential headers: the caller's session cookie, or the service token.
extern const name cookie_header;   // "cookie"
extern const name api_key_header;  // "zel-api-key"

// Adds the request's credential to `headers`: the caller's cookie when there is one (an
// empty cookie counts as none), else `token` under "zel-api-key"; never both.
void add_credentials(py::dict headers, py::handle cookie, py::handle token);

// The HTTP client's keywords every request to a platform service carries: `timeout`,
// certificate verification on, and no redirect followed. A redirect is the service's
// answer, not a second request: followed, it would carry the credential header and the
// body to whatever host the reply names.
py::dict transport_options(py::handle timeout);

// `url` as it may be logged: a password written into its address shows as "***"
// (a user without a password, or with an empty one, shows as given).
py::str shown_url(py::handle url);

// The text of an unexpected reply: its status code, " - ", its body as text.
py::str error_text(py::handle response);

// True when a decoded reply (a mapping) signals that the service's query ran out of
// time: its `errorCode` is a non-empty text containing "zelmetadata001e".
bool reports_timeout(py::handle reply);

// The text of `value` as one path segment, percent-encoded as
// urllib.parse.quote(text, safe="") does (all but A-Z a-z 0-9 - . _ ~). The HTTP client
// resolves "." and ".." (even encoded) and servers merge an empty segment away, so
// those three would leave their place in the path: ValueError("<what> <repr(value)>
// cannot be sent as a path segment").
py::str path_segment(py::handle value, std::string_view what);

}  // namespace vrt::http
