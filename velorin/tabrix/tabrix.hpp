// The text-to-SQL steps: each concern adds its names to the module in its own file.
#pragma once

#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "runtime.hpp"

namespace tabrix {
namespace py = pybind11;

using vrt::truthy;

// `mapping.get(key, fallback)` for a fixed key text: works on any mapping the host
// hands in (per-chunk paths use vrt::get with a vrt::name).
inline py::object get(py::handle mapping, const char* key, py::handle fallback = py::none()) {
    return vrt::get(mapping, py::str(key), fallback);
}
// The same for a key made once (per-call, per-table and per-field paths).
inline py::object get(py::handle mapping, const vrt::name& key, py::handle fallback = py::none()) {
    return vrt::get(mapping, key, fallback);
}

// Raises the host's exception class `name` (from utils.exceptions) as the class itself.
[[noreturn]] inline void raise_host(const char* name) { vrt::raise_exception(vrt::module_attr(name)()); }
// Raises the host's exception class `name` constructed with one argument.
[[noreturn]] inline void raise_host(const char* name, py::handle argument) {
    vrt::raise(vrt::module_attr(name), argument);
}

// `text + other` for two Python texts, failing as Python's concatenation does.
py::str concat(py::handle text, py::handle other);

// The number of characters (code points) of a UTF-8 text.
inline size_t code_points(std::string_view utf8) {
    size_t count = 0;
    for (const char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// UTF-8 of a Python text, a lone surrogate kept in vrt::str's form (stored texts may
// hold half an emoji: make the Python text back with vrt::py_text); TypeError naming
// `what` when the value is not text.
std::string utf8_of(py::handle value, const char* what);

// Calls `fn(key, value)` for each entry of a mapping, in its order.
template <class Fn>
void for_each_item(py::handle mapping, Fn&& fn) {
    if (py::isinstance<py::dict>(mapping)) {
        for (const auto item : py::reinterpret_borrow<py::dict>(mapping)) fn(item.first, item.second);
        return;
    }
    for (const py::handle key : mapping) fn(key, py::object(mapping[key]));
}

// The tables of a table map whose record binds their rows to agents through a field
// the map names no column for: the agent condition reads them whole, as tables of no
// agent. Logged as one warning per table of the finished map.
class tables_read_whole {
public:
    // The entry under `key` was put into the map: `why` says why its binding field
    // gives no column ("its binding field x is not enabled"), or is empty.
    void placed(py::handle key, const std::string& why);
    void warn(py::handle tables_meta_info) const;

private:
    py::dict why_;  // key -> why (None: nothing), for the entry the key holds now
};

// Each concern binds its functions into the module (in import order).
void add_metadata(py::module_ m);        // data sources, databases, tables from Redis
void add_recalled_schema(py::module_ m); // metadata from a recalled schema node, table choice, SQL lookups
void add_schema_text(py::module_ m);     // schema prompt texts and the agent field
void add_sql_extraction(py::module_ m);  // SQL out of the model's answer
void add_agent_condition(py::module_ m); // the statement narrowed to the caller's agent
void add_result_shaping(py::module_ m);  // result table, Markdown, display type, answer record
void add_sql_client(py::module_ m);      // SelfSQLDatabase

}  // namespace tabrix
