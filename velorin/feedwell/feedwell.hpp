// Document loading: each concern adds its names to the module in its own file.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime.hpp"

namespace feedwell {
namespace py = pybind11;

using vrt::truthy;

// `mapping.get(key, fallback)` with a text key: works on any mapping the host hands in.
inline py::object get(py::handle mapping, const char* key, py::handle fallback = py::none()) {
    return vrt::get(mapping, py::str(key), fallback);
}

// The run configuration's `configurable` mapping; an empty one when absent.
inline py::object configurable_of(py::handle config) {
    const py::object configurable = get(config, "configurable");
    return truthy(configurable) ? configurable : py::dict();
}

// Each concern binds its functions and runnables into the module (in import order).
void add_client_parsers(py::module_ m);   // get_client_loader_config
void add_loader_table(py::module_ m);     // loader_name_mapping, loader_types, loader
void add_remote_parser(py::module_ m);    // call_api, insert_metadata and the parser time-outs
void add_loader_selection(py::module_ m); // the configured loader chains and document_loader

}  // namespace feedwell
