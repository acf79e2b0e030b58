// Document splitting: each concern adds its names to the module in its own file.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime.hpp"

namespace splitters {
namespace py = pybind11;

using vrt::truthy;

// Names read by more than one concern: keys, the logger's level, and module globals
// (the host names module.cpp imports, read at call time).
inline const vrt::name info{"info"}, format{"format"}, get_method{"get"}, docs_key{"docs"};
inline const vrt::global logger{"logger"}, default_splitter_config{"default_splitter_config"};

// Each concern binds its functions and runnables into the module (in import order).
void add_splitter_construction(py::module_ m);  // splitter_class_def
void add_chunk_metadata(py::module_ m);         // update_metadata
void add_splitter_selection(py::module_ m);     // the configured splitter chains, splitter, post_processes

}  // namespace splitters
