// The final output record of an answer stream: distinct answer types and models,
// token costs, time stamps, the whole answer, thoughts, agreeing citations and
// sources, feedback and image addresses.
#include "relayne.hpp"

namespace relayne {
namespace {

// The distinct values of the list under `key`, first occurrences first.
void make_distinct(const names& n, py::handle response, py::handle key) {
    const py::object values = get(n, response, key);
    if (!vrt::truthy(values)) return;
    py::dict seen;
    for (const py::handle value : values) seen[value] = py::none();
    response[key] = py::list(seen);
}

py::dict as_dict(py::handle mapping) {
    const auto value = py::reinterpret_borrow<py::object>(mapping);
    return py::isinstance<py::dict>(value) ? py::reinterpret_borrow<py::dict>(value) : py::dict(value);
}

// The session's usage entries that make valid token costs, each with its model's name and id.
py::list token_costs(const names& n, py::handle session_id) {
    py::list costs;
    const py::object usage = own(n.hscan_redis_data)(n.usage_prefix + py::str(session_id), n.all);
    if (!py::isinstance(usage, n.mapping_abc)) return costs;  // no usage recorded in a readable form
    const py::object model_names = own(n.model_option_mapping);
    const py::object validation_error = own(n.validation_error);
    for (const py::handle item : usage.attr(n.items)()) {
        const py::object model_id = item[n.zero];
        const py::object entry = item[n.one];
        if (entry.is_none()) continue;
        py::dict added;
        added[n.model_name] = model_names.attr(n.get)(model_id);
        added[n.id] = model_id;
        entry.attr(n.update)(added);
        try {
            own(n.token_cost_model)(**as_dict(entry));
        } catch (py::error_already_set& e) {
            if (!e.matches(validation_error)) throw;
            continue;
        }
        costs.append(entry);
    }
    return costs;
}

// The run's time stamps, completed with the end of the stream.
py::object closed_time_stamps(const names& n, py::handle metadata) {
    py::object stamps = get(n, metadata, n.time_stamp);
    if (stamps.is_none()) stamps = py::dict();
    stamps[n.chain_end_time] = own(n.get_now_time)();
    if (!vrt::truthy(get(n, stamps, n.first_char_time))) stamps[n.first_char_time] = stamps[n.chain_end_time];
    return stamps;
}

void apply_no_answer_rule(const names& n, py::handle response) {
    if (!contains(n, response[n.answer], n.no_answer_phrase)) return;
    py::list missing;
    missing.append(own(n.answer_type_feedback_base)[n.recall_missing]);
    response[n.feedback] = missing;
    response[n.sources_documents] = py::list();
}

std::string traceback_text(const names& n, const py::error_already_set& e) {
    const py::object trace = e.trace() ? e.trace() : py::none();
    const py::object lines = own(n.traceback).attr(n.format_exception)(e.type(), e.value(), trace);
    return py::str(n.empty.attr(n.join)(lines));
}

// The image addresses of the remaining sources, in order; none when collecting them fails.
py::list answer_images(const names& n, py::handle response) {
    py::list urls;
    try {
        for (const py::handle source : response[n.sources_documents]) {
            const py::object images = py::getattr(source, n.image_url, py::none());
            if (vrt::truthy(images)) urls.attr(n.extend)(images);
        }
    } catch (py::error_already_set& e) {
        if (!vrt::is_exception(e)) throw;
        log(n, "info", py::str(response));
        log(n, "error", py::str(traceback_text(n, e)));
        return py::list();
    }
    return urls;
}

}  // namespace

py::object final_record(const names& n, stream_result s) {
    py::object response = s.response;
    make_distinct(n, response, n.response_type);
    make_distinct(n, response, n.llm);

    const py::list costs = token_costs(n, s.session_id);
    py::dict usage;
    usage[n.time_stamp] = closed_time_stamps(n, s.metadata);
    usage[n.token_cost] = costs;
    response[n.usage] = usage;

    response[n.answer] = s.answer;
    response[n.thoughts] = own(n.getall_redis_data)(n.thought_prefix + py::str(s.session_id));
    if (s.cite_enabled)
        filter_by_mapping(n, response, s.citation_manager.attr(n.mapping));
    else
        filter_by_sup(n, response);
    response = feedback(n, response);
    apply_no_answer_rule(n, response);

    const py::list images = answer_images(n, response);
    if (!images.empty()) response[n.answer_image_urls] = images;
    if (vrt::truthy(s.trace) && !s.span.is_none()) s.span.attr(n.end)();
    return own(n.streaming_output_model)(**as_dict(response)).attr(n.dict)();
}

}  // namespace relayne
