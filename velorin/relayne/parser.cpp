// The answer stream parser: one native async generator per stream turns the host's
// chunks (response variables and model output pieces) into notice and error events,
// text pieces and the final output record.
//
// A cycle's cost does not depend on how long the answer already is: the window of
// text not yet emitted holds at most a tag or citation-mark beginning plus one delta,
// the answer is kept as a list of deltas joined once at the end, and the repetition
// context is trimmed to its fixed size.
#include <array>
#include <string_view>

#include "relayne.hpp"

namespace relayne {
namespace {

enum class emission { go, never, stop_once };

// Tags a window is held back for until it is known whether they complete, in scan order.
constexpr std::array<std::string_view, 4> hold_back_tags = {"<think>", "</think>", "<sup>", "</sup>"};
constexpr size_t sup_open_tag = 2, sup_close_tag = 3;  // their places in that order
constexpr size_t longest_tag = 8;                      // "</think>"
const vrt::name wrong_content{"wrong model output content:{}"}, wrong_type{"wrong model output type:{}"},
    stopped_by_length{"model output stop by length."}, repeat_found{"hit repeat, repeat word is:{}"},
    repeated_text{"检测到重复生成相同文字：{}"};  // the same text was generated repeatedly

// The window's text when it is short enough to be a tag or the beginning of one. A
// text that has no UTF-8 form (a lone surrogate) is neither.
std::optional<std::string_view> short_text(py::handle window) {
    if (py::len(window) > longest_tag) return std::nullopt;
    try {
        return py::cast<std::string_view>(window);
    } catch (const py::cast_error&) {
        return std::nullopt;
    }
}

// The per-stream state of the parser and the steps of one cycle. What may hold the
// host's objects lives in the frame's arguments and slots, where the garbage collector
// sees it.
class answer_stream {
public:
    answer_stream(vrt::call_args& a, py::handle own_emit)
        : own_emit_(own_emit),
          config_(a["config"]),
          metadata_(a.slot()),
          trace_(a.slot(globals::get_langfuse_trace(config_))),
          span_(a.slot(py::none())),
          response_(a.slot(py::dict())),
          citation_manager_(a.slot()) {}

    // After the start phases found no notice and no errors to report.
    void start() {
        metadata_ = config_[key::metadata];
        traced_ = vrt::truthy(trace_);
        session_id_ = configured_session_id();
        seed_time_stamps();
        cite_enabled_ = citations_requested();
        citation_manager_ = globals::citation_manager();
    }

    // Folds the chunk's response variables into the response; true when it had any.
    bool merge_response_variables(py::handle chunk) {
        const py::object variables = lookup(chunk, key::response_variables);
        if (!vrt::truthy(variables)) return false;
        for (const py::handle key : variables) merge_variable(key, variables[key]);
        return true;
    }

    // The chunk's model output when it carries text to parse, else an empty object.
    py::object model_output(py::handle chunk) {
        py::object output = lookup(chunk, key::model_output);
        if (output.is_none()) return {};
        if (py::isinstance<py::dict>(output)) {
            vrt::log(attr::warning, wrong_content, output);
            return {};
        }
        mark_thought_once();
        if (!vrt::truthy(output)) return {};
        return output;
    }

    // Reads the cycle's delta from the output; false when the chunk is dropped.
    bool read_delta(py::handle output) {
        delta_ = empty_text();
        if (py::isinstance(output, globals::base_message.get())) return read_message(output);
        if (vrt::is_exact(output, globals::str_type.get())) {
            add_piece(output);
        } else if (vrt::is_exact(output, globals::chat_prompt_template.get())) {
            for (const py::handle message : output.attr(attr::messages)) add_piece(message.attr(attr::content));
        } else {
            vrt::log(attr::error, wrong_type, py::type::of(output));
        }
        return true;
    }

    // Only the last `duplicated_window_size` entries stay in the repetition context.
    void keep_recent_context() {
        py::object size = lookup(settings(), key::duplicated_window_size);
        if (!vrt::truthy(size)) size = py::int_(default_window_size);
        if (py::isinstance<py::int_>(size) && py::int_(py::len(context_)) <= size) return;  // nothing to drop
        context_ = context_[py::slice(-size, py::none(), py::none())];
    }

    // Asks the repetition guard; a reported repeat ends the chunk loop with an error.
    bool repetition_stopped() {
        const py::object verdict = globals::check_substring_repeat_times(context_, config_);
        if (!vrt::truthy(verdict[py::int_(0)])) return false;
        const py::object term = verdict[py::int_(1)];
        vrt::log(attr::info, repeat_found, term);
        exceptions_.append(globals::llm_call_error(vrt::format(repeated_text, term)));
        return true;
    }

    void mark_first_char_time() {
        const py::object stamps = lookup(metadata_, key::time_stamp);
        if (!stamps.is_none() && vrt::truthy(lookup(stamps, key::first_char_time))) return;
        metadata_[key::time_stamp][key::first_char_time] = globals::get_now_time();
    }

    // The delta joins the window and the answer; cited numbers are renumbered when on.
    // The citation helper may answer no value for a window without marks.
    void take_delta() {
        window_ = window_ + delta_;
        if (py::len(delta_) > 0) answer_.append(delta_);
        if (!cite_enabled_) return;
        const py::object numbers = register_citations(citation_manager_, window_);
        if (vrt::truthy(numbers)) window_ = globals::map_sup_numbers(window_, citation_manager_.attr(attr::mapping));
    }

    // The piece this cycle yields, if any: the window up to what waits for the next delta.
    std::optional<py::object> next_piece() {
        const std::size_t length = py::len(window_);
        emit_size_ = emit_size(length);
        emits_whole_window_ = emit_size_ == length;
        if (emit_size_ == 0) return std::nullopt;
        ++counter_;
        if (status_ != emission::go) return std::nullopt;
        return piece_of(emitted_part());
    }

    void finish_cycle() {
        if (emit_size_ > 0) {
            if (status_ == emission::stop_once) status_ = emission::go;
            window_ = held_part();
        }
        if (traced_ && span_.is_none() && vrt::truthy(vrt::call_method(delta_, attr::strip)))
            span_ = trace_.attr(attr::span)(py::arg_v("name", text::span_name));
    }

    // What is left in the window at the end of the input, whatever the emission state.
    std::optional<py::object> flush() {
        if (py::len(window_) == 0) return std::nullopt;
        ++counter_;
        return piece_of(window_);
    }

    bool stopped_by_error() const { return !exceptions_.empty(); }
    py::object first_error() const { return exceptions_[0]; }

    py::object record() const {
        const py::object answer = vrt::call_method(text::empty, attr::join, answer_);
        return final_record({response_, answer, session_id_, cite_enabled_, citation_manager_, trace_, span_, metadata_});
    }

private:
    static constexpr long default_window_size = 40;

    static py::object empty_text() { return py::reinterpret_borrow<py::object>(text::empty.get()); }

    // The run's "configurable" settings (an empty mapping when it has none).
    py::object settings() const { return lookup(config_, key::configurable, no_settings_); }

    // A session id given as None counts as absent; any other is used as text.
    py::object configured_session_id() const {
        const py::object input = lookup(config_, key::input);
        const py::object id = input.is_none() ? py::object(py::none()) : lookup(input, key::session_id);
        if (id.is_none()) return py::reinterpret_borrow<py::object>(text::default_session_id.get());
        return py::str(id);
    }

    // A run the host did not seed with time stamps gets them here, so the record can be made.
    void seed_time_stamps() {
        if (!lookup(metadata_, key::time_stamp).is_none()) return;
        py::dict stamps;
        stamps[key::chain_start_time] = globals::get_now_time();
        metadata_[key::time_stamp] = stamps;
    }

    bool citations_requested() const {
        const py::handle on = text::true_text.get();
        return lookup(config_, key::response_subscript_enabled).equal(on) ||
               lookup(settings(), key::response_subscript_enabled).equal(on);
    }

    // Texts, lists and numbers add up; two mappings merge; otherwise the chunk's value wins.
    void merge_variable(py::handle key, py::object value) {
        if (!vrt::contains(response_, key)) {
            response_[key] = value;
            return;
        }
        py::object present = response_[key];
        if (vrt::hasattr(present, attr::add) && vrt::hasattr(value, attr::add))
            response_[key] = present += value;
        else if (py::isinstance<py::dict>(present) && py::isinstance<py::dict>(value))
            response_[key] = globals::merge_dicts(present, value);
        else
            response_[key] = value;
    }

    void mark_thought_once() {
        if (thought_marked_) return;
        globals::set_thought(session_id_, text::end_marker, 1);
        thought_marked_ = true;
    }

    bool read_message(py::handle message) {
        const py::object metadata = vrt::getattr(message, attr::response_metadata, py::none());
        if (!metadata.is_none() && lookup(metadata, key::finish_reason).equal(text::length.get())) {
            vrt::log(attr::warning, stopped_by_length);
            return false;
        }
        if (!vrt::hasattr(message, attr::reasoning_content)) py::setattr(message, attr::reasoning_content, text::empty);
        const py::object content = message.attr(attr::content);
        const py::object reasoning = message.attr(attr::reasoning_content);
        const bool has_content = vrt::truthy(content);
        const bool reasoning_given = vrt::truthy(reasoning);
        if (!has_content && !reasoning_given) return false;
        if (reasoning_given != thinking_) {
            const py::object tag = py::reinterpret_borrow<py::object>(reasoning_given ? text::think_open : text::think_close);
            vrt::call_method(context_, attr::extend, tag);  // one entry per character
            delta_ = delta_ + tag;
            thinking_ = reasoning_given;
        }
        add_piece(has_content ? content : reasoning);
        return true;
    }

    void add_piece(py::handle piece) {
        py::list entry;
        entry.append(piece);
        context_.append(entry);
        delta_ = delta_ + piece;
    }

    // How much of the window goes out in this cycle. With citations on, a mark that
    // has begun waits to be renumbered whole: everything before it goes out. Otherwise
    // a window that is a tag beginning waits, and any other goes out whole.
    std::size_t emit_size(std::size_t length) {
        if (cite_enabled_) {
            const std::size_t open_mark = open_mark_start(window_, length);
            if (open_mark < length) return open_mark;
        }
        return window_is_held() ? 0 : length;
    }

    py::object emitted_part() const {
        if (emits_whole_window_) return window_;
        return vrt::substring(window_, 0, emit_size_);
    }

    py::object held_part() const {
        if (emits_whole_window_) return empty_text();
        return vrt::substring(window_, emit_size_, py::len(window_));
    }

    // Held (true) when the window is empty or a proper beginning of a hold-back tag. A
    // window that is exactly "<sup>" or "</sup>" switches emission off or back on
    // when citations are off.
    bool window_is_held() {
        const std::optional<std::string_view> window = short_text(window_);
        if (!window) return false;
        for (size_t place = 0; place < hold_back_tags.size(); ++place) {
            if (*window != hold_back_tags[place]) continue;
            if (!cite_enabled_ && place == sup_open_tag) status_ = emission::never;
            if (!cite_enabled_ && place == sup_close_tag) status_ = emission::stop_once;
            return false;
        }
        for (const std::string_view tag : hold_back_tags)
            if (tag.starts_with(*window)) return true;  // the empty window too
        return false;
    }

    // Line breaks before the first visible piece are dropped; a piece of nothing but
    // line breaks is not yielded then.
    std::optional<py::object> piece_of(py::object text) {
        if (!first_output_sent_ && py::len(text) > 0) {
            text = vrt::call_method(text, attr::lstrip, text::line_breaks);
            if (py::len(text) == 0) return std::nullopt;
        }
        first_output_sent_ = true;
        return emit(text);
    }

    // The piece through the module's `emit`; while that is still the module's own, its
    // log is written here directly (its time formatted only for a piece it logs).
    py::object emit(py::object text) const {
        const py::object current = globals::emit.get();
        if (current.is(own_emit_)) return emit_piece(std::move(text), session_id_, counter_, now());
        py::dict piece;
        piece[key::text] = std::move(text);
        piece[key::session_id] = session_id_;
        piece[key::counter] = counter_;
        piece[key::timestamp] = now();
        return current(**piece);
    }

    const py::handle own_emit_;  // the module's own `emit` (the module keeps it alive)
    const py::object& config_;
    py::object& metadata_;
    const py::object& trace_;
    py::object& span_;
    bool traced_ = false;
    py::object& response_;  // the response variables merged over the stream
    py::list context_;
    py::list answer_;  // the deltas, joined once for the record
    py::list exceptions_;
    long counter_ = 0;
    py::object session_id_;
    bool thought_marked_ = false;
    bool thinking_ = false;
    py::object window_ = empty_text();
    py::object delta_ = empty_text();
    const py::dict no_settings_;
    emission status_ = emission::go;
    std::size_t emit_size_ = 0;
    bool emits_whole_window_ = false;
    bool cite_enabled_ = false;
    py::object& citation_manager_;
    bool first_output_sent_ = false;
};

// The event of the error at `index` of the recorded errors. Made in a call of its own,
// so that no temporary of the yielding statement keeps the error while the stream waits.
py::object event_of_error(py::handle errors, std::size_t index) {
    return error_event(vrt::item_at(errors, static_cast<py::ssize_t>(index)));
}

vrt::async_gen parse(vrt::call_args a, py::object own_emit) {
    const py::object& config = a["config"];
    answer_stream stream(a, own_emit);

    if (auto event = take_notice_event(config, true)) {
        co_yield std::move(*event);
        co_return;
    }
    // Recorded errors are streamed from a slot: an error may lead back to the stream.
    py::object& errors = a.slot();
    if (auto taken = take_errors(config, true)) {
        errors = py::list(std::move(*taken));
        for (std::size_t i = 0; i < py::len(errors); ++i) co_yield event_of_error(errors, i);
        co_return;
    }
    stream.start();

    const py::object& chunks = a.slot(vrt::aiter(a["chunks"]));
    // The chunk and its model output are held across suspensions: in slots.
    py::object& chunk = a.slot();
    py::object& output = a.slot();
    while (auto next = co_await vrt::next_item{chunks}) {
        chunk = std::move(*next);
        if (stream.merge_response_variables(chunk))
            co_await vrt::call_method(globals::asyncio.get(), attr::sleep, 0);  // one turn of the event loop
        output = stream.model_output(chunk);
        if (!output || !stream.read_delta(output)) continue;
        stream.keep_recent_context();
        if (stream.repetition_stopped()) break;
        stream.mark_first_char_time();
        stream.take_delta();
        if (auto piece = stream.next_piece()) co_yield std::move(*piece);
        stream.finish_cycle();
    }
    if (auto piece = stream.flush()) co_yield std::move(*piece);
    if (stream.stopped_by_error()) {
        co_yield error_event(stream.first_error());
        co_return;
    }
    co_yield stream.record();

    if (auto event = take_notice_event(config, false)) {
        co_yield std::move(*event);
        co_return;
    }
    if (auto taken = take_errors(config, false)) {
        errors = py::list(std::move(*taken));
        for (std::size_t i = 0; i < py::len(errors); ++i) co_yield event_of_error(errors, i);
    }
}

}  // namespace

void add_parser(py::module_ m) {
    const py::object own_emit = m.attr("emit");
    m.attr("_astreaming_parse") = vrt::async_generator_function(
        m,
        {"_astreaming_parse",
         {vrt::annotated(vrt::arg("chunks"), "AsyncIterator[Any]"), vrt::arg("config")},
         "",
         "",
         "AsyncIterator[str]"},
        [own_emit](vrt::call_args&& a) { return parse(std::move(a), own_emit); });
}

}  // namespace relayne
