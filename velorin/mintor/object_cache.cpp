// create_variable: constructions memoised for the process by the standard library's LRU
// cache (thread-safe, takes no lock while the class is hashed, compared or built).
// Arguments that cannot be part of a key, or a failed construction, fall back to one
// direct construction.
#include "mintor.hpp"
#include "runtime.hpp"

namespace velorin::mintor {
namespace {

constexpr const char* cached_attr = "_create_variable_cached";
constexpr int cache_capacity = 128;
const vrt::global cached_construction{cached_attr};

py::object construct(const vrt::call_args& a) { return a["_class"](**a.extra()); }

}  // namespace

py::object create_variable(py::handle cls, py::dict kwargs) {
    require_text_keywords("create_variable", kwargs);
    try {
        return cached_construction(cls, **kwargs);
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
    }
    return py::reinterpret_borrow<py::object>(cls)(**kwargs);
}

void define_object_cache(py::module_ m) {
    py::object construct_fn =
        vrt::function(m, {cached_attr, {vrt::arg("_class"), vrt::var_kwargs()}}, construct);
    m.attr(cached_attr) = py::module_::import("functools").attr("lru_cache")(py::arg("maxsize") = cache_capacity)(construct_fn);
    m.attr("create_variable") =
        vrt::function(m, {"create_variable", {vrt::arg("_class"), vrt::var_kwargs()},
                          "_class(**kwargs), through the module's object cache: calls with equal hashable "
                          "arguments share one object."},
                      [](const vrt::call_args& a) { return create_variable(a["_class"], a.extra()); });
}

}  // namespace velorin::mintor
