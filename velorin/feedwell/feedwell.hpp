// Document loading: each concern adds its names to the module in its own file.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime.hpp"

namespace feedwell {
namespace py = pybind11;

using vrt::truthy;

// Names read by more than one concern: the run's mapping keys, the logger's levels, and
// module globals (the host names module.cpp imports, read at call time).
inline const vrt::name file_path_key{"file_path"}, urls_key{"urls"}, loader_name_key{"loader_name"},
    configurable_key{"configurable"}, debug{"debug"}, info{"info"}, warning{"warning"}, error{"error"},
    pop{"pop"}, lower{"lower"};
inline const vrt::global logger{"logger"}, ApplicationError{"ApplicationError"}, json{"json"};

// The run configuration's `configurable` mapping; an empty one when absent.
inline py::object configurable_of(py::handle config) {
    const py::object configurable = vrt::get_item(config, configurable_key);
    return truthy(configurable) ? configurable : py::dict();
}

// The codec an HTML text of these bytes is read with, as the HTML file loader reads a
// file (byte-order mark, UTF-8, declared charset, detection); ValueError naming `name`
// when that cannot be told for sure. From text_files.cpp.
py::object html_codec(const py::bytes& data, py::handle name);

// Each concern binds its functions and runnables into the module (in import order).
void add_web_loader(py::module_ m);       // AsyncHtmlLoader: each load bounded in time, the page limits
void add_web_pages(py::module_ m, py::handle loader);  // its pages: one reply, the attempts (from add_web_loader)
void add_text_files(py::module_ m);       // TextLoader and BSHTMLLoader reading a file in its own encoding
void add_client_parsers(py::module_ m);   // get_client_loader_config
void add_loader_table(py::module_ m);     // loader_name_mapping, loader_types, loader
void add_remote_parser(py::module_ m);    // call_api, insert_metadata and the parser time-outs
void add_loader_selection(py::module_ m); // the configured loader chains and document_loader

}  // namespace feedwell
