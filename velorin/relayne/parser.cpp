// The answer stream parser: one native async generator per stream turns the host's
// chunks (response variables and model output pieces) into notice and error events,
// text pieces and the final output record.
//
// A cycle's cost does not depend on how long the answer already is: the window of
// text not yet emitted holds at most a tag beginning plus one delta, the answer is
// kept as a list of deltas joined once at the end, and the repetition context is
// trimmed to its fixed size.
#include "relayne.hpp"

namespace relayne {
namespace {

enum class emission { go, never, stop_once };

constexpr size_t longest_tag = 8;          // "</think>"
constexpr size_t sup_open_tag = 2;         // places of "<sup>" and "</sup>" in the tag scan order
constexpr size_t sup_close_tag = 3;
constexpr const char* repetition_message_prefix = "检测到重复生成相同文字：";  // the same text was generated repeatedly

// The per-stream state of the parser and the steps of one cycle.
class answer_stream {
public:
    answer_stream(const names& n, py::object config)
        : n_(n), config_(std::move(config)), trace_(own(n.get_langfuse_trace)(config_)) {}

    // After the start phases found no notice and no errors to report.
    void start() {
        metadata_ = config_[n_.metadata];
        traced_ = vrt::truthy(trace_);
        session_id_ = configured_session_id();
        seed_time_stamps();
        cite_enabled_ = citations_requested();
        citation_manager_ = own(n_.citation_manager)();
    }

    // Folds the chunk's response variables into the response; true when it had any.
    bool merge_response_variables(py::handle chunk) {
        const py::object variables = get(n_, chunk, n_.response_variables);
        if (!vrt::truthy(variables)) return false;
        for (const py::handle key : variables) merge_variable(key, variables[key]);
        return true;
    }

    // The chunk's model output when it carries text to parse.
    std::optional<py::object> model_output(py::handle chunk) {
        py::object output = get(n_, chunk, n_.model_output);
        if (output.is_none()) return std::nullopt;
        if (py::isinstance<py::dict>(output)) {
            log(n_, "warning", py::str(vrt::text("wrong model output content:", output)));
            return std::nullopt;
        }
        mark_thought_once();
        if (!vrt::truthy(output)) return std::nullopt;
        return output;
    }

    // Reads the cycle's delta from the output; false when the chunk is dropped.
    bool read_delta(py::handle output) {
        delta_ = n_.empty;
        if (py::isinstance(output, n_.base_message)) return read_message(output);
        if (vrt::is_exact(output, n_.str_type)) {
            add_piece(output);
        } else if (vrt::is_exact(output, n_.chat_prompt_template)) {
            for (const py::handle message : output.attr(n_.messages)) add_piece(message.attr(n_.content));
        } else {
            log(n_, "error", py::str(vrt::text("wrong model output type:", py::type::of(output))));
        }
        return true;
    }

    // Only the last `duplicated_window_size` entries stay in the repetition context.
    void keep_recent_context() {
        py::object size = get(n_, configurable(), n_.duplicated_window_size);
        if (!vrt::truthy(size)) size = n_.default_window_size;
        if (py::isinstance<py::int_>(size) && py::int_(py::len(context_)) <= size) return;  // nothing to drop
        context_ = context_[py::slice(-size, py::none(), py::none())];
    }

    // Asks the repetition guard; a reported repeat ends the chunk loop with an error.
    bool repetition_stopped() {
        const py::object verdict = own(n_.check_substring_repeat_times)(context_, config_);
        if (!vrt::truthy(verdict[n_.zero])) return false;
        const py::object term = verdict[n_.one];
        log(n_, "info", py::str(vrt::text("hit repeat, repeat word is:", term)));
        exceptions_.append(own(n_.llm_call_error)(py::str(vrt::text(repetition_message_prefix, term))));
        return true;
    }

    void mark_first_char_time() {
        const py::object stamps = get(n_, metadata_, n_.time_stamp);
        if (!stamps.is_none() && vrt::truthy(get(n_, stamps, n_.first_char_time))) return;
        metadata_[n_.time_stamp][n_.first_char_time] = own(n_.get_now_time)();
    }

    // The delta joins the window and the answer; cited numbers are renumbered when on.
    void take_delta() {
        window_ = window_ + delta_;
        if (py::len(delta_) > 0) answer_.append(delta_);
        if (!cite_enabled_) return;
        const py::object numbers = own(n_.extract_sup_numbers)(window_);
        for (const py::handle number : numbers) citation_manager_.attr(n_.get_mapped_number)(number);
        if (vrt::truthy(numbers))
            window_ = own(n_.map_sup_numbers)(window_, citation_manager_.attr(n_.mapping));
    }

    // The piece this cycle yields, if any. A window that is a tag beginning waits.
    std::optional<py::object> next_piece() {
        emitting_ = !window_is_held();
        if (!emitting_) return std::nullopt;
        ++counter_;
        if (status_ != emission::go) return std::nullopt;
        return piece_of(window_);
    }

    void finish_cycle() {
        if (emitting_) {
            if (status_ == emission::stop_once) status_ = emission::go;
            window_ = n_.empty;
        }
        if (traced_ && span_.is_none() && vrt::truthy(delta_.attr(n_.strip)()))
            span_ = trace_.attr(n_.span)(py::arg_v("name", n_.span_name));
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
        return final_record(n_, {response_, n_.empty.attr(n_.join)(answer_), session_id_, cite_enabled_,
                                 citation_manager_, trace_, span_, metadata_});
    }

private:
    py::object configurable() const { return get(n_, config_, n_.configurable, py::dict()); }

    // A session id given as None counts as absent; any other is used as text.
    py::object configured_session_id() const {
        const py::object input = get(n_, config_, n_.input);
        const py::object id = input.is_none() ? py::object(py::none()) : get(n_, input, n_.session_id);
        return id.is_none() ? py::object(n_.default_session_id) : py::object(py::str(id));
    }

    // A run the host did not seed with time stamps gets them here, so the record can be made.
    void seed_time_stamps() {
        if (!get(n_, metadata_, n_.time_stamp).is_none()) return;
        py::dict stamps;
        stamps[n_.chain_start_time] = own(n_.get_now_time)();
        metadata_[n_.time_stamp] = stamps;
    }

    bool citations_requested() const {
        if (get(n_, config_, n_.response_subscript_enabled).equal(n_.true_text)) return true;
        return get(n_, configurable(), n_.response_subscript_enabled).equal(n_.true_text);
    }

    // Texts, lists and numbers add up; two mappings merge; otherwise the chunk's value wins.
    void merge_variable(py::handle key, py::object value) {
        if (!response_.contains(key)) {
            response_[key] = value;
            return;
        }
        py::object present = response_[key];
        if (py::hasattr(present, n_.add) && py::hasattr(value, n_.add))
            response_[key] = present += value;
        else if (py::isinstance<py::dict>(present) && py::isinstance<py::dict>(value))
            response_[key] = merge_dicts(n_, present, value);
        else
            response_[key] = value;
    }

    void mark_thought_once() {
        if (thought_marked_) return;
        own(n_.set_thought)(session_id_, n_.end_marker, n_.one);
        thought_marked_ = true;
    }

    bool read_message(py::handle message) {
        const py::object metadata = py::getattr(message, n_.response_metadata, py::none());
        if (!metadata.is_none() && get(n_, metadata, n_.finish_reason).equal(n_.length)) {
            log(n_, "warning", py::str("model output stop by length."));
            return false;
        }
        if (!py::hasattr(message, n_.reasoning_content)) py::setattr(message, n_.reasoning_content, n_.empty);
        const py::object content = message.attr(n_.content);
        const py::object reasoning = message.attr(n_.reasoning_content);
        const bool has_content = vrt::truthy(content);
        const bool reasoning_given = vrt::truthy(reasoning);
        if (!has_content && !reasoning_given) return false;
        if (reasoning_given != thinking_) {
            const py::str& tag = reasoning_given ? n_.think_open : n_.think_close;
            context_.attr(n_.extend)(tag);  // one entry per character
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

    // Held (true) when the window is empty or a proper beginning of a hold-back tag. A
    // window that is exactly "<sup>" or "</sup>" switches emission off or back on
    // when citations are off.
    bool window_is_held() {
        if (py::len(window_) > longest_tag) return false;
        if (n_.tags.contains(window_)) {
            const auto place = py::cast<size_t>(n_.tags[window_]);
            if (!cite_enabled_ && place == sup_open_tag) status_ = emission::never;
            if (!cite_enabled_ && place == sup_close_tag) status_ = emission::stop_once;
            return false;
        }
        return n_.tag_beginnings.contains(window_);
    }

    // Line breaks before the first visible piece are dropped; a piece of nothing but
    // line breaks is not yielded then.
    std::optional<py::object> piece_of(py::object text) {
        if (!first_output_sent_ && py::len(text) > 0) {
            text = text.attr(n_.lstrip)(n_.line_breaks);
            if (py::len(text) == 0) return std::nullopt;
        }
        first_output_sent_ = true;
        return emit_piece(n_, text, session_id_, counter_, now());
    }

    const names& n_;
    const py::object config_;
    const py::object trace_;
    py::object span_ = py::none();
    bool traced_ = false;
    py::object metadata_;
    py::dict response_;
    py::list context_;
    py::list answer_;  // the deltas, joined once for the record
    py::list exceptions_;
    long counter_ = 0;
    py::object session_id_;
    bool thought_marked_ = false;
    bool thinking_ = false;
    py::object window_ = n_.empty;
    py::object delta_ = n_.empty;
    emission status_ = emission::go;
    bool emitting_ = false;
    bool cite_enabled_ = false;
    py::object citation_manager_;
    bool first_output_sent_ = false;
};

// The recorded errors to stream: the "errors" list, taken out of the run metadata.
// At the start an empty list stays where it is and counts as no errors.
std::optional<py::object> take_errors(const names& n, py::handle config, bool keep_empty) {
    const py::object metadata = config[n.metadata];
    if (!contains(n, metadata, n.errors)) return std::nullopt;
    if (keep_empty && py::len(metadata[n.errors]) == 0) return std::nullopt;
    return metadata.attr(n.pop)(n.errors);
}

vrt::async_gen parse(vrt::call_args a, names_ptr shared_names) {
    const names& n = *shared_names;
    const py::object config = a["config"];
    answer_stream stream(n, config);

    if (auto event = take_notice_event(n, config)) {
        co_yield std::move(*event);
        co_return;
    }
    if (auto errors = take_errors(n, config, true)) {
        for (const py::handle error : *errors) co_yield error_event(n, error);
        co_return;
    }
    stream.start();

    const py::object chunks = vrt::aiter(a["chunks"]);
    while (auto chunk = co_await vrt::next_item{chunks}) {
        if (stream.merge_response_variables(*chunk)) co_await n.sleep(n.zero);  // one turn of the event loop
        const std::optional<py::object> output = stream.model_output(*chunk);
        if (!output || !stream.read_delta(*output)) continue;
        stream.keep_recent_context();
        if (stream.repetition_stopped()) break;
        stream.mark_first_char_time();
        stream.take_delta();
        if (auto piece = stream.next_piece()) co_yield std::move(*piece);
        stream.finish_cycle();
    }
    if (auto piece = stream.flush()) co_yield std::move(*piece);
    if (stream.stopped_by_error()) {
        co_yield error_event(n, stream.first_error());
        co_return;
    }
    co_yield stream.record();

    if (auto event = take_notice_event(n, config)) {
        co_yield std::move(*event);
        co_return;
    }
    if (auto errors = take_errors(n, config, false))
        for (const py::handle error : *errors) co_yield error_event(n, error);
}

}  // namespace

void add_parser(py::module_ m, names_ptr n) {
    m.attr("_astreaming_parse") = vrt::async_generator_function(
        m,
        {"_astreaming_parse",
         {vrt::annotated(vrt::arg("chunks"), "AsyncIterator[Any]"), vrt::arg("config")},
         "",
         "",
         "AsyncIterator[str]"},
        [n](vrt::call_args a) { return parse(std::move(a), n); });
}

}  // namespace relayne
