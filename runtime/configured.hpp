// Configured values: conversions named in configuration, and the per-run parameter
// steps that modules build from their configured parameter descriptions.
#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

namespace vrt {
namespace py = pybind11;

// The conversion a configuration names: "str", "int", "float", "bool" (Python's
// built-ins) or "json" (a JSON text decoder). Looked up, never evaluated; KeyError
// naming the text for any other name.
py::object named_conversion(py::handle name);

// One step per non-empty parameter description, in order: a RunnablePassthrough.assign
// that puts the parameter's value for the run under the parameter's "name". The value
// runnable comes from the calling module's attributes `create_config_runnable`
// ("value"), `create_single_config_runnable` ("single-option") and
// `create_multi_config_runnable` ("multiple-option"), with the name as both name and
// id, the empty description and the named conversion of "cast_fn". A missing key
// raises KeyError; any other "type" raises ValueError naming the parameter.
py::list parameter_steps(py::handle descriptions);

// The parameter steps as one runnable: the step itself when there is one, their
// sequence when there are several, an empty handle when there is none.
py::object parameter_chain(py::handle descriptions);

// A per-run choice of name: RunnablePassthrough.assign(<key>=<default_name>), made
// configurable with one alternative per name of `names` (each assigning that name),
// selected by the configurable field whose id is `key`; the default is `default_name`.
py::object name_choice(py::module_ m, const char* key, const char* description, const char* default_name,
                       py::handle names);

// Reads the run-configuration declarations of `runnable`. A run value sets a parameter
// of every branch that declares it, and the runnable framework refuses two different
// declarations of one key on every run: reading them once stops the import of such a
// configuration with the framework's error naming the key.
void check_run_parameters(py::handle runnable);

// The standard text of the UUID whose 128-bit integer value is `value`
// ("00000000-0000-0000-0000-00000000000a" for 10), as str(uuid.UUID(int=value)).
std::string uuid_text(std::uint64_t value);

}  // namespace vrt
