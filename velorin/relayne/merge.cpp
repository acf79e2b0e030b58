// merge_dicts: folds one mapping into another in place, key by key.
#include "relayne.hpp"

namespace relayne {
namespace {

bool is_dict(py::handle value) { return py::isinstance<py::dict>(value); }

bool has_key(py::handle mapping, py::handle key) {
    return is_dict(mapping) ? py::reinterpret_borrow<py::dict>(mapping).contains(key) : mapping.contains(key);
}

}  // namespace

py::object merge_dicts(const names& n, py::handle d1, py::handle d2) {
    for (const py::handle key : d2) {
        const py::object value = d2[key];
        if (!has_key(d1, key)) {
            d1[key] = value;
            continue;
        }
        py::object present = d1[key];
        if (is_dict(present) && is_dict(value)) {
            merge_dicts(n, present, value);
        } else if (py::hasattr(present, n.add) && py::hasattr(value, n.add)) {
            d1[key] = present += value;  // a list grows in place; texts and numbers give their sum
        } else {
            d1[key] = value;
        }
    }
    return py::reinterpret_borrow<py::object>(d1);
}

void add_merge_dicts(py::module_ m, names_ptr n) {
    m.attr("merge_dicts") = vrt::function(m, {"merge_dicts", {vrt::arg("d1"), vrt::arg("d2")}},
                                          [n](const vrt::call_args& a) { return merge_dicts(*n, a["d1"], a["d2"]); });
}

}  // namespace relayne
