// The final output record of an answer stream: distinct answer types and models,
// token costs, time stamps, the whole answer, thoughts, agreeing citations and
// sources, feedback and image addresses.
#include "relayne.hpp"

namespace relayne {
namespace {

// The distinct values of the list under `key`, first occurrences first.
void make_distinct(py::handle response, py::handle list_key) {
    const py::object values = lookup(response, list_key);
    if (!vrt::truthy(values)) return;
    py::dict seen;
    for (const py::handle value : values) seen[value] = py::none();
    response[list_key] = py::list(seen);
}

// The Redis key of one of the session's records: "usage:" or "thought:" and the session id.
py::object session_key(const vrt::name& prefix, py::handle session_id) {
    return py::reinterpret_borrow<py::str>(prefix.get()) + py::str(session_id);
}

py::dict as_dict(py::handle mapping) {
    const auto value = py::reinterpret_borrow<py::object>(mapping);
    return py::isinstance<py::dict>(value) ? py::reinterpret_borrow<py::dict>(value) : py::dict(value);
}

// The session's usage entries that make valid token costs, each with its model's name and id.
// A field that holds no mapping is no usage entry and is passed over like an invalid one.
py::list token_costs(py::handle session_id) {
    py::list costs;
    const py::object usage = globals::hscan_redis_data(session_key(text::usage_prefix, session_id), text::all_fields);
    const py::object mapping_type = globals::mapping_type.get();
    if (!py::isinstance(usage, mapping_type)) return costs;  // no usage in a readable form
    const py::object model_names = globals::model_option_mapping.get();
    const py::object validation_error = globals::validation_error.get();
    for (const py::handle item : vrt::call_method(usage, attr::items)) {
        const py::object model_id = item[py::int_(0)];
        const py::object entry = item[py::int_(1)];
        if (!py::isinstance(entry, mapping_type)) continue;
        py::dict added;
        added[key::model_name] = vrt::call_method(model_names, attr::get, model_id);
        added[key::id] = model_id;
        vrt::call_method(entry, attr::update, added);
        try {
            globals::token_cost_model(**as_dict(entry));
        } catch (py::error_already_set& e) {
            if (!e.matches(validation_error)) throw;
            continue;
        }
        costs.append(entry);
    }
    return costs;
}

// The run's time stamps, completed with the end of the stream.
py::object closed_time_stamps(py::handle metadata) {
    py::object stamps = lookup(metadata, key::time_stamp);
    if (stamps.is_none()) stamps = py::dict();
    stamps[key::chain_end_time] = globals::get_now_time();
    if (!vrt::truthy(lookup(stamps, key::first_char_time))) stamps[key::first_char_time] = stamps[key::chain_end_time];
    return stamps;
}

void apply_no_answer_rule(py::handle response) {
    if (!vrt::contains(response[key::answer], text::no_answer)) return;
    py::list missing;
    missing.append(globals::answer_type_feedback_base.get()[key::recall_missing]);
    response[key::feedback] = missing;
    response[key::sources_documents] = py::list();
}

const vrt::name as_text{"{}"};

py::object traceback_text(const py::error_already_set& e) {
    const py::object trace = e.trace() ? e.trace() : py::none();
    const py::object lines = vrt::call_method(globals::traceback.get(), attr::format_exception, e.type(), e.value(), trace);
    return vrt::call_method(text::empty, attr::join, lines);
}

// The image addresses of the remaining sources, in order; none when collecting them fails.
py::list answer_images(py::handle response) {
    py::list urls;
    try {
        for (const py::handle source : response[key::sources_documents]) {
            const py::object images = vrt::getattr(source, attr::image_url, py::none());
            if (vrt::truthy(images)) vrt::call_method(urls, attr::extend, images);
        }
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
        vrt::log(attr::info, as_text, response);
        vrt::log(attr::error, as_text, traceback_text(e));
        return py::list();
    }
    return urls;
}

}  // namespace

py::object final_record(const stream_result& s) {
    py::object response = s.response;
    make_distinct(response, key::response_type);
    make_distinct(response, key::llm);

    const py::list costs = token_costs(s.session_id);
    py::dict usage;
    usage[key::time_stamp] = closed_time_stamps(s.metadata);
    usage[key::token_cost] = costs;
    response[key::usage] = usage;

    response[key::answer] = s.answer;
    response[key::thoughts] = globals::getall_redis_data(session_key(text::thought_prefix, s.session_id));
    if (s.cite_enabled) {
        // A mark the stream let go before it closed (marks.cpp) was never renumbered:
        // the whole answer's marks are registered, so the record keeps every cited source.
        register_citations(s.citation_manager, s.answer);
        globals::filter_by_mapping(response, s.citation_manager.attr(attr::mapping));
    } else {
        globals::filter_by_sup(response);
    }
    response = globals::feedback(response);
    apply_no_answer_rule(response);

    const py::list images = answer_images(response);
    if (!images.empty()) response[key::answer_image_urls] = images;
    if (vrt::truthy(s.trace) && !s.span.is_none()) vrt::call_method(s.span, attr::end);
    return vrt::call_method(globals::streaming_output_model(**as_dict(response)), attr::dict);
}

}  // namespace relayne
