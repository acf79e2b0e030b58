// RunnableValue: returns its configured value(s), cast by `cast_fn`, and keeps the casts.
//
// One instance serves many runs, often on several threads at once. Each cast result
// is written back together with a private note of the object this instance produced,
// the converter that produced it and what the field held before this instance first
// cast it, so a later run does not cast its own product again with that converter (a
// JSON decoder or a wrapper class would fail on, or change, what it already
// converted), a converter assigned since casts anew, and a configurable wrapper can
// still advertise the value as it was declared. The note and the field are written
// with no Python code running in between, so every thread sees them agree; copies and
// pickles read both at one instant.
#include "runtime.hpp"
#include "values.hpp"

namespace velorin::values {
namespace {

constexpr const char* cast_results_attr = "_cast_results";
constexpr size_t name_sample_length = 10;

const vrt::name dict_attr{"__dict__"}, fields_set_attr{"__fields_set__"}, cast_results_name{cast_results_attr},
    add_method{"add"}, copy_method{"copy"}, setattr_method{"__setattr__"}, update_method{"update"},
    set_value_method{"set_value"}, value_field{"value"}, values_field{"values"}, dict_values_field{"dict_values"},
    cast_fn_field{"cast_fn"}, name_field{"name"}, name_prefix{"set_value:"};
const vrt::name configurable_fields_method{"configurable_fields"}, default_kw{"default"}, fields_kw{"fields"},
    copy_and_set_values_method{"_copy_and_set_values"}, construct_method{"construct"};
const vrt::name setstate_method{"__setstate__"}, private_attributes_attr{"__private_attributes__"},
    private_values_key{"__private_attribute_values__"};
const vrt::global object_type{"object"}, str_type{"str"}, runnable_value_class{"RunnableValue"},
    configurable_wrapper{"RunnableConfigurableFields"}, deepcopy{"deepcopy"}, int_type{"int"}, float_type{"float"};

py::dict field_values(py::handle self) { return self.attr(dict_attr); }

// What this instance produced by casting, by field name: (converter, product, declared
// value). The mapping is never changed in place: a shallow copy of the runnable shares
// it, and must not see this one's casts.
py::object cast_results(py::handle self) { return vrt::getattr(self, cast_results_name.get(), py::none()); }

// What a copy of a runnable is made from: its fields, the names of those set, and its
// private attributes that are set (the note among them), copied.
struct state_now {
    py::dict fields;
    py::set fields_set;
    py::dict private_values;
};

// All read with no Python code running in between, so another thread's cast lands wholly
// before or wholly after: the copies are made first and filled in place, since making an
// object may start the collector, whose finalisers are Python code.
state_now take_state(py::handle self) {
    const py::object unset = object_type();
    const py::dict private_names = py::type::of(self).attr(private_attributes_attr);
    state_now state{py::dict(), py::set(), py::dict()};
    vrt::update(state.fields, field_values(self));
    vrt::call_method(state.fields_set, update_method, self.attr(fields_set_attr));
    for (const auto entry : private_names) {
        py::object value = vrt::getattr(self, entry.first, unset);
        if (!value.is(unset)) state.private_values[entry.first] = std::move(value);
    }
    return state;
}

// The note of `field` in `results` (None when there is none).
py::object note_of(py::handle results, py::handle field) {
    return results.is_none() ? py::none() : vrt::get_item(results, field);
}

bool is_own_cast(py::handle self, const vrt::name& field, py::handle current, py::handle cast_fn) {
    const py::object note = note_of(cast_results(self), field);
    if (note.is_none()) return false;
    const py::tuple noted = note;
    return noted[0].ptr() == cast_fn.ptr() && noted[1].ptr() == current.ptr();
}

// Writes a field as it is, without validation (as a pydantic v1 assignment does).
void write_field(py::handle self, py::dict fields, const vrt::name& field, py::handle value) {
    py::object previous = vrt::get_item(fields, field);  // released only after the write
    fields[field] = value;
    vrt::call_method(self.attr(fields_set_attr), add_method, field);
}

// The declared value behind `current`: the one noted when `current` is this instance's
// own product, else `current` itself.
py::object declared_behind(py::handle results, py::handle field, py::handle current) {
    const py::object note = note_of(results, field);
    if (note.is_none() || py::tuple(note)[1].ptr() != current.ptr()) return py::reinterpret_borrow<py::object>(current);
    return py::tuple(note)[2];
}

// Records the product and stores it, with no Python code running in between: the private
// note is set past pydantic's own __setattr__, which is Python code.
void write_cast(py::handle self, py::dict fields, const vrt::name& field, py::handle cast_fn, py::handle product) {
    py::object previous_results = cast_results(self);  // released only after both writes
    py::object previous_value = vrt::get_item(fields, field);
    py::object declared = declared_behind(previous_results, field, previous_value);
    py::dict results =
        previous_results.is_none() ? py::dict() : py::dict(vrt::call_method(previous_results, copy_method));
    results[field] = py::make_tuple(cast_fn, product, declared);
    py::object fields_set = self.attr(fields_set_attr);
    py::object set_private = object_type.get().attr(setattr_method);
    set_private(self, cast_results_name, results);
    fields[field] = product;
    vrt::call_method(fields_set, add_method, field);
}

py::object current_cast_fn(py::handle self, py::dict fields) {
    py::object cast_fn = vrt::get_item(fields, cast_fn_field);
    if (vrt::truthy(cast_fn)) return cast_fn;
    py::object text = str_type.get();
    write_field(self, fields, cast_fn_field, text);
    return text;
}

py::object cast_value(py::handle self, py::dict fields, py::handle cast_fn) {
    py::object value = vrt::get_item(fields, value_field);
    if (value.is_none() || is_own_cast(self, value_field, value, cast_fn)) return value;
    py::object product = cast_fn(value);
    write_cast(self, fields, value_field, cast_fn, product);
    return product;
}

py::object cast_values(py::handle self, py::dict fields, py::handle cast_fn) {
    py::object values = vrt::get_item(fields, values_field);
    if (!vrt::truthy(values) || is_own_cast(self, values_field, values, cast_fn)) return values;
    py::list product;
    for (py::handle item : values) product.append(cast_fn(item));
    write_cast(self, fields, values_field, cast_fn, product);
    return product;
}

// Each option value becomes a mapping; a later one wins on a shared key.
py::object merge_dict_values(py::handle self, py::dict fields) {
    py::object dict_values = vrt::get_item(fields, dict_values_field);
    const py::object cast_fn = vrt::get_item(fields, cast_fn_field);
    if (!vrt::truthy(dict_values) || is_own_cast(self, dict_values_field, dict_values, cast_fn)) return dict_values;
    py::dict merged;
    for (py::handle item : dict_values) vrt::call_method(merged, update_method, cast_fn(item));
    write_cast(self, fields, dict_values_field, cast_fn, merged);
    return merged;
}

void name_after(py::handle self, py::dict fields, py::handle output) {
    const py::str sample = vrt::head(py::str(output), name_sample_length);
    write_field(self, fields, name_field, py::reinterpret_borrow<py::str>(name_prefix.get()) + sample);
}

py::object set_value(py::handle self) {
    const py::dict fields = field_values(self);
    py::object cast_fn = current_cast_fn(self, fields);
    py::object value = cast_value(self, fields, cast_fn);
    py::object values = cast_values(self, fields, cast_fn);
    py::object dict_values = merge_dict_values(self, fields);
    py::object output = !value.is_none() ? value : vrt::truthy(values) ? values : dict_values;
    name_after(self, fields, output);
    return output;
}

// LangChain's own check of the field names, then this module's wrapper, so a wrapper the
// host makes advertises the declared default as the factories' wrappers do.
py::object configurable_fields(const vrt::call_args& a) {
    const py::object plain =
        vrt::super(runnable_value_class.get(), a["self"]).attr(configurable_fields_method)(**a.extra());
    py::dict wrapper_fields;
    wrapper_fields[default_kw] = plain.attr(default_kw);
    wrapper_fields[fields_kw] = plain.attr(fields_kw);
    return configurable_wrapper(**wrapper_fields);
}

// pydantic's copies, made so that the note names the copy's own products. A shallow one
// gets a field mapping of its own: the copy pydantic makes when a wrapper takes this
// runnable as its default would share the source's, and a run of either would store casts
// the other's note does not name, which the other would then cast again. A deep one
// copies fields and note in one pass, where pydantic copies each on its own.
py::object copy_and_set_values(const vrt::call_args& a) {
    py::dict values;
    vrt::update(values, a["values"]);
    py::set fields_set;
    for (const py::handle field : a["fields_set"]) fields_set.add(field);
    const py::object shallow = vrt::super(runnable_value_class.get(), a["self"])
                                   .attr(copy_and_set_values_method)(values, fields_set, py::arg("deep") = false);
    return vrt::truthy(a["deep"]) ? deepcopy(shallow) : shallow;
}

// pickle writes an integer or a floating-point number anew wherever it recurs, so after a
// round trip a field and its note hold two equal numbers where there was one. The note
// would no longer name the field's value as this instance's own cast: a wrapper would
// advertise the cast as the declared value, and the next run would cast it again. The
// field gets back the noted number.
void rejoin_noted_numbers(py::handle self) {
    const py::object results = cast_results(self);
    if (results.is_none()) return;
    const py::dict fields = field_values(self);
    for (const auto [field, note] : py::dict(results)) {
        const py::object product = py::reinterpret_borrow<py::tuple>(note)[1];
        const py::handle type = py::type::of(product);
        if (!type.is(int_type.get()) && !type.is(float_type.get())) continue;
        const py::object current = vrt::get_item(fields, field);
        if (!current.is(product) && py::type::of(current).is(type) && current.equal(product)) fields[field] = product;
    }
}

py::object restore_state(const vrt::call_args& a) {
    vrt::super(runnable_value_class.get(), a["self"]).attr(setstate_method)(a["state"]);
    rejoin_noted_numbers(a["self"]);
    return py::none();
}

// pydantic's state for pickle and copy.deepcopy, with the fields, the fields set and the
// note taken at one instant: pydantic's own hands over the live field mapping beside the
// note as it was, and a run casting meanwhile would leave the copy a cast its note does
// not name (cast again at its every run, and advertised as declared).
py::object state_for_copies(const vrt::call_args& a) {
    const state_now state = take_state(a["self"]);
    py::dict pickled;
    pickled[dict_attr] = state.fields;
    pickled[fields_set_attr] = state.fields_set;
    pickled[private_values_key] = state.private_values;
    return pickled;
}

// copy.copy: pydantic's shallow copy, whose fields are its own, where copy.copy would give
// the copy the source's field mapping itself.
py::object shallow_copy(const vrt::call_args& a) { return vrt::call_method(a["self"], copy_method); }

}  // namespace

py::list fields_a_run_may_cast(py::handle runnable) {
    py::list fields;
    if (!py::isinstance(runnable, runnable_value_class.get())) return fields;
    const py::dict values = field_values(runnable);
    const py::object results = cast_results(runnable);
    // Also a field that holds a cast already: its product may be empty.
    const auto add_if = [&](const vrt::name& field, bool to_cast) {
        if (to_cast || !note_of(results, field).is_none()) fields.append(field);
    };
    add_if(value_field, !vrt::get_item(values, value_field).is_none());
    add_if(values_field, vrt::truthy(vrt::get_item(values, values_field)));
    add_if(dict_values_field, vrt::truthy(vrt::get_item(values, dict_values_field)));
    return fields;
}

py::object declared_copy(py::handle runnable) {
    const state_now state = take_state(runnable);
    const py::object results = vrt::get_item(state.private_values, cast_results_name.get());
    if (!results.is_none()) {
        for (const auto [field, note] : py::dict(results)) {
            const py::tuple noted = py::reinterpret_borrow<py::tuple>(note);
            if (vrt::get_item(state.fields, field).ptr() == noted[1].ptr()) state.fields[field] = noted[2];
        }
    }
    return py::type::of(runnable).attr(construct_method)(py::arg("_fields_set") = state.fields_set, **state.fields);
}

py::object declared_field_value(py::handle runnable, py::handle field) {
    const py::object results = cast_results(runnable);
    if (results.is_none()) return runnable.attr(field);
    return declared_behind(results, field, vrt::get_item(field_values(runnable), field));
}

void define_runnable_value(py::module_ m) {
    vrt::class_spec spec{"RunnableValue"};
    spec.bases = vrt::runnable_bases();
    spec.fields = {
        {"value", "Optional[str]", py::none()},
        {"values", "Optional[List[Optional[str]]]", py::list()},
        {"dict_values", "Optional[List[Optional[str]]]", py::list()},
        {"cast_fn", "Callable", py::none()},
    };
    spec.attributes[cast_results_attr] = m.attr("PrivateAttr")(py::arg("default") = py::none());
    py::object cls = vrt::model_class(m, spec);
    // Through the attribute, so a subclass's own set_value is the one that runs.
    vrt::method(cls, invoke_spec("Dict"), [](const vrt::call_args& a) { return vrt::call_method(a["self"], set_value_method); });
    vrt::method(cls, {"set_value", {vrt::arg("self")}}, [](const vrt::call_args& a) { return set_value(a["self"]); });
    vrt::method(cls, {"configurable_fields", {vrt::arg("self"), vrt::var_kwargs()}}, configurable_fields);
    vrt::method(cls,
                {"_copy_and_set_values",
                 {vrt::arg("self"), vrt::arg("values"), vrt::arg("fields_set"), vrt::kwonly("deep", py::bool_(false))}},
                copy_and_set_values);
    vrt::method(cls, {"__copy__", {vrt::arg("self")}}, shallow_copy);
    vrt::method(cls, {"__getstate__", {vrt::arg("self")}}, state_for_copies);
    vrt::method(cls, {"__setstate__", {vrt::arg("self"), vrt::arg("state")}}, restore_state);
    vrt::finish_class(cls);
    m.attr("RunnableValue") = cls;
}

}  // namespace velorin::values
