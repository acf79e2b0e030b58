// Module configuration reader and configured-object factory.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime.hpp"

namespace velorin::mintor {
namespace py = pybind11;

// The converter registered under `name` (exact text); KeyError naming it otherwise.
py::object converter(py::handle name);
void define_converters(py::module_ m);

// Mapping from id to configurable runnable for every non-empty configurable entry.
py::dict build_config_runnables(py::handle configurables);
void define_config_reader(py::module_ m);

// `create_variable(_class, **kwargs)` through the process-wide object cache.
py::object create_variable(py::handle cls, py::dict kwargs);
void define_object_cache(py::module_ m);

void define_mintor(py::module_ m);

// Raises the TypeError a Python call `callee(**kwargs)` raises for a keyword that is not text.
void require_text_keywords(const char* callee, py::dict kwargs);

// Exact text comparison, as `value == tag` on configuration values (any text, also
// one that cannot be encoded).
bool is_tag(py::handle value, const vrt::name& tag);

// The tags of configurable entries, variables, arguments and mappings.
extern const vrt::name value_tag, single_option_tag, multiple_option_tag, class_tag, configurable_tag, mapping_tag,
    variable_tag, list_tag, kwargs_tag;

}  // namespace velorin::mintor
