// merge_dicts: folds one mapping into another in place, key by key.
#include "relayne.hpp"

namespace relayne {
namespace {

py::object merge_dicts(py::handle d1, py::handle d2) {
    for (const py::handle key : d2) {
        const py::object value = d2[key];
        if (!vrt::contains(d1, key)) {
            d1[key] = value;
            continue;
        }
        py::object present = d1[key];
        if (py::isinstance<py::dict>(present) && py::isinstance<py::dict>(value)) {
            merge_dicts(present, value);
        } else if (vrt::hasattr(present, attr::add) && vrt::hasattr(value, attr::add)) {
            d1[key] = present += value;  // a list grows in place; texts and numbers give their sum
        } else {
            d1[key] = value;
        }
    }
    return py::reinterpret_borrow<py::object>(d1);
}

}  // namespace

void add_merge_dicts(py::module_ m) {
    m.attr("merge_dicts") = vrt::function(m, {"merge_dicts", {vrt::arg("d1"), vrt::arg("d2")},
                                              "Merges d2 into d1 key by key (in place) and returns d1."},
                                          [](const vrt::call_args& a) { return merge_dicts(a["d1"], a["d2"]); });
}

}  // namespace relayne
