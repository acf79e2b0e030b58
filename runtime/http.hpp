// Conventions the platform's HTTP services share: the credential header, one bounded
// call (a deadline for the whole call and a limit on the reply's size), the text of an
// unexpected reply, the time-out signal of a decoded reply, path segments, and
// addresses and error texts as they may be logged.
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
// empty cookie counts as none), else `token` under "zel-api-key"; never both. A value
// the HTTP client could not send as it is (not text or bytes, leading white space, a
// line break, text outside Latin-1) is refused with requests' InvalidHeader before
// anything is sent; the message shows the value as "***". A None token adds nothing
// (the HTTP client leaves out a header whose value is None).
void add_credentials(py::dict headers, py::handle cookie, py::handle token);

// ----------------------------------------------------------------- one bounded call

// The whole call's time limit, in seconds, of a service whose time-out is None.
inline constexpr double default_call_timeout = 300.0;
// The longest whole call a time-out may ask for, in seconds (about 31 years): sockets
// cannot wait much longer (about 9.2e9 s), and a longer limit is refused, not overflowed.
inline constexpr double longest_call_timeout = 1e9;

// The bounds of one call: `timeout` as the service's setting gives it — a number of
// seconds bounds the whole call (connecting, sending, every read); a (connect, read)
// pair bounds the connecting by the first and the whole call by their sum (a None part
// counting as default_call_timeout); None is default_call_timeout; the whole call at most
// longest_call_timeout. `max_reply_bytes`: a
// positive int, the most of the (decoded) reply body that is read.
struct call_limits {
    py::handle timeout;
    py::handle max_reply_bytes;
};

// Sends one request through the module's `requests` (a new session per call, its
// certificates verified, no redirect followed: a redirect is the service's answer, not a
// second request that would carry the credential and the body elsewhere) and reads the
// reply as a stream under `limits`. `options` holds the request's own keywords of
// `requests.request` (headers, data, files). Returns the requests.Response with its body
// read (`content`, `text` and `json()` work as usual).
//
// Failures are the HTTP client's own errors, their texts naming no secret of `url`
// (shown as shown_url shows it): the deadline raises requests' ReadTimeout (its
// connecting part ConnectTimeout), a reply past its size raises ResponseTooLarge, each
// naming the limit; any other transport failure keeps its class. A time-out or size
// limit that is no number: TypeError or ValueError before anything is sent; an address
// the client cannot send as written: InvalidURL naming `service`, the client ("the data
// service"), before anything is sent (require_sendable_address).
py::object send(const name& method, py::handle url, py::dict options, const call_limits& limits,
                std::string_view service);

// The two settings as send() reads them, for a call made by another client: the whole
// call's seconds that `timeout` gives (ValueError for one that is no time, a bool
// included), and `max_reply_bytes` (TypeError for one that is no int, ValueError below 1).
double whole_call_seconds(py::handle timeout);
long long reply_bytes_limit(py::handle max_reply_bytes);

// ResponseTooLarge, a subclass of requests.exceptions.RequestException: a reply larger
// than its limit. One class for the process (also `velorin.ResponseTooLarge`).
py::object response_too_large();

// The texts of the two limits: "no complete reply from <url> within its time limit of
// <seconds> s", "the reply of <url> is larger than its limit of <bytes> bytes".
py::str deadline_text(py::handle url, double seconds);
py::str size_text(py::handle url, py::handle max_bytes);

// --------------------------------------------------------------- texts of a call

// `url` as it may be logged: the value of every query parameter and of every ";"
// parameter of a path segment shows as "***" (its name kept), a bare query or path
// parameter (a token: "?sk-...") as "***", a fragment as "#***", the password of the
// user part as "user:***@" and a user part without a password (a token, usually) as
// "***@". The address ends at the first "/", "?", "#" or backslash after the scheme's
// "://" (or the start), its user part at the address's last "@", as the HTTP client reads
// them; an address cut off before its "@" — at a backslash, or where it reads as
// "user:password" cut short by a raw "/", "?" or "#" (a ":" followed by no port number,
// or by nothing) —
// has its user part end at the URL's last "@", and the piece before the cut, which the
// client's errors repeat, shows as "user:***".
py::str shown_url(py::handle url);

// Refuses, with requests' InvalidURL naming `service` (the client: "the metric service")
// and the address as shown_url shows it, an address the HTTP client cannot send as it is
// written: one it would cut before its user part's "@" (at a raw backslash, or where a
// password holds a raw "/", "?" or "#"), as it would send the call, with its credential,
// to a host made of the user part (a password "123\abc" reads as port 123 of the host
// "user", "/pw" as the host "user" without a port); and one whose user and password are
// not Latin-1 (see user_part_problem), as its error would hold the whole credential. A
// user part without a ":" is no credential to requests: it sends nothing of it.
void require_sendable_address(py::handle url, std::string_view service);

// Why aiohttp cannot send the user part of `url` (a login alone included), or an empty
// view when it can: it decodes its percent-escapes as UTF-8 and sends it as basic
// authentication in Latin-1, failing on any other character ("€", "／", U+2028) with an
// error that holds the whole credential; a lone surrogate or "%E9" it would send altered.
std::string_view user_part_problem(py::handle url);

// `text` (an error's text) with the secrets of `url` masked as shown_url masks them, and
// those of `written` (the address as the HTTP client wrote it, percent-encoded; or None)
// in the same pass, the longest first, so that masking one form never spoils the other's.
py::str masked_text(py::handle text, py::handle url, py::handle written = py::none());

// The text of an unexpected reply: its status code, " - ", its body as text, the secrets
// of the request's address masked there as shown_url masks them (a service's error page
// may repeat the request's target).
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
