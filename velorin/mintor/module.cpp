// velorin.mintor: reads a module's configuration and builds its configured objects per request.
#include "mintor.hpp"
#include "runtime.hpp"

namespace py = pybind11;
namespace vm = velorin::mintor;

namespace velorin::mintor {

// The tag texts that configuration entries are marked with, defined once here for all of mintor;
// is_tag compares values with these.
extern const vrt::name value_tag{"value"}, single_option_tag{"single-option"}, multiple_option_tag{"multiple-option"},
    class_tag{"class"}, configurable_tag{"configurable"}, mapping_tag{"mapping"}, variable_tag{"variable"},
    list_tag{"list"}, kwargs_tag{"kwargs"};

// A value that is not text is never a tag: the isinstance test runs first, so a number or None
// gives false without comparing, and equal compares Python strings, so text that cannot be encoded
// still matches.
bool is_tag(py::handle value, const vrt::name& tag) { return py::isinstance<py::str>(value) && value.equal(tag.get()); }

// Checks every key before anything is called; the first key that is not text raises TypeError
// "<callee>() keywords must be strings", and an empty mapping passes.
void require_text_keywords(const char* callee, py::dict kwargs) {
    for (auto item : kwargs)
        if (!py::isinstance<py::str>(item.first))
            vrt::raise(PyExc_TypeError, vrt::text(callee, "() keywords must be strings"));
}

}  // namespace velorin::mintor

// What help(velorin.mintor) says of the module.
constexpr const char* module_doc =
    "Configured objects per request: load_config reads one module's configuration (variables, "
    "configurable entries, mappings and the configurable runnables by id), reload_config rebuilds "
    "the configurable runnables of a list of entries, Mintor builds the named objects of that "
    "configuration for one request and hands them out by name, and create_variable builds one "
    "object through the shared object cache.";

VELORIN_MODULE(mintor, m) {
    m.doc() = module_doc;
    // The imported names become attributes of the module, all bound before any define_ call below
    // runs.
    vrt::import_names(m, "configs", {"get_configs", "Parameters"});
    vrt::import_names(m, "utils.exceptions", {"ApplicationError"});
    vrt::import_names(m, "langchain_core.runnables", {"RunnableLambda"});
    vrt::import_names(m, "langchain_core.runnables.passthrough", {"identity"});
    m.attr("json") = py::module_::import("json");
    vrt::import_names(m, "velorin.values",
                      {"create_config_runnable", "create_single_config_runnable", "create_multi_config_runnable"});

    vm::define_converters(m);
    vm::define_config_reader(m);
    vm::define_object_cache(m);
    vm::define_mintor(m);
}
