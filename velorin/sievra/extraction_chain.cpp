// The exported chain: gather the definitions; with none, answer an empty mapping
// without a model call; else ask the chosen model through the prompt runnable and
// pair its values with the definitions read again beside the call.
#include "sievra.hpp"

namespace velorin::sievra {
namespace {

// Prompt name put into the state as template_name on each run, whatever the input, before the
// prompt runnable reads the state.
constexpr const char* template_name = "retriever_sievra_template";

// The models key used when the request carries no model_name entry at all; only the key's presence
// is checked, not its value.
const vrt::name configurable_key{"configurable"}, model_name{"model_name"}, default_model{"output_llm"};
const vrt::name app_id{"app_id"}, app_doc_kvs_str{"app_doc_kvs_str"}, question_key{"question"}, history{"history"},
    multi_round_num{"multi_round_num"};
const vrt::name update{"update"}, debug{"debug"}, bound_key{"bound"}, config_key{"config"};
const vrt::global models{"models"}, prompt{"prompt"}, RunnableBinding{"RunnableBinding"},
    format_history{"format_history"};

// RunnableBinding(bound=runnable, config=config).
py::object bind(py::handle runnable, py::handle config) {
    py::dict fields;
    fields[bound_key] = runnable;
    fields[config_key] = config;
    return RunnableBinding(**fields);
}

// The request's configurable mapping itself (updated in place with the run's entries),
// bound to both the prompt runnable and the chosen model.
py::object model_binding(const vrt::call_args& a) {
    const py::object& x = a[0];
    // When the request carries a configurable mapping, that same object is updated in place, so
    // the run's configurable entries overwrite the request's on shared keys; otherwise a fresh
    // dict is used.
    const py::object configurable =
        vrt::contains(x, configurable_key) ? py::object(x[configurable_key]) : py::object(py::dict());
    vrt::call_method(configurable, update, vrt::get(a[1], configurable_key, py::dict()));
    const py::object model_key =
        vrt::contains(x, model_name) ? py::object(x[model_name]) : py::reinterpret_borrow<py::object>(default_model);
    // A model_key missing from the models mapping fails here with that mapping's lookup error,
    // before anything is bound.
    const py::object model = models.get()[model_key];
    py::dict binding_config;
    binding_config[configurable_key] = configurable;
    // Both bindings share one config dict, so the prompt and the model see the same configurable
    // entries; the prompt's output feeds the model.
    return bind(prompt.get(), binding_config) | bind(model, binding_config);
}

// A step that logs the state and passes it on unchanged.
using describe_fn = py::object (*)(py::handle state);
py::object debug_log_step(py::module_ m, const char* name, describe_fn describe) {
    // The function pointer is captured by value. RunnablePassthrough calls the function for its
    // side effect and passes its own input on, so returning None does not change the state.
    const py::object log = vrt::function(m, {name, {vrt::arg("x")}}, [describe](const vrt::call_args& a) {
        vrt::call_method(logger.get(), debug, describe(a[0]));
        return py::none();
    });
    return m.attr("RunnablePassthrough")(log);
}

py::object describe_definitions(py::handle state) {
    return vrt::py_text(vrt::text("app_id:", state[app_id], ",app_doc_kvs_str:", state[app_doc_kvs_str]));
}
py::object describe_reply(py::handle reply) { return vrt::py_text(vrt::text("sievra llm_result:", reply)); }
py::object describe_values(py::handle values) { return vrt::py_text(vrt::text("sievra json:", values)); }

// RunnablePassthrough.assign keeps the state's entries and adds key, computed from the state, so
// later steps see both.
py::object assign(py::module_ m, const char* key, py::object value) {
    py::dict members;
    members[key] = std::move(value);
    return m.attr("RunnablePassthrough").attr("assign")(**members);
}

py::object state_function(py::module_ m, const char* name, vrt::plain_body body) {
    return vrt::function(m, {name, {vrt::arg("x")}}, std::move(body));
}

// The model's values for the state's question and history.
py::object extracted_values(py::module_ m) {
    const py::object template_value = m.attr("RunnableValue")(py::arg("value") = template_name);
    const py::object question = state_function(m, "question", [](const vrt::call_args& a) -> py::object {
        return a[0][question_key];
    });
    const py::object chat_history = state_function(m, "chat_history", [](const vrt::call_args& a) -> py::object {
        // multi_round_num is turned into an int before format_history gets it, so a numeric string
        // is also accepted.
        return format_history(a[0][history], vrt::to_int(a[0][multi_round_num]));
    });
    // Order matters: template_name, question and chat_history must be in the state before
    // model_binding runs the prompt. The reply is then turned into text, logged, parsed by
    // parse_llm_kvs_result and logged again.
    return assign(m, "template_name", template_value) | assign(m, "question", question) |
           assign(m, "chat_history", chat_history) | m.attr("model_binding") | m.attr("zelStrOutputParser")() |
           debug_log_step(m, "log_llm_result", describe_reply) |
           m.attr("RunnableLambda")(m.attr("parse_llm_kvs_result")) |
           debug_log_step(m, "log_doc_kvs_result", describe_values);
}

py::object retriever_kvs(py::module_ m) {
    py::dict members;
    // Both members run on the same state, so the definitions are read from the host again here
    // instead of reusing app_doc_kvs_str; generate_retriever_kvs then receives both results
    // together.
    members["doc_kvs_result"] = extracted_values(m);
    members["doc_kvs_def"] = m.attr("get_app_document_kvs_from_redis");
    return m.attr("RunnableParallel")(members) | m.attr("RunnableLambda")(m.attr("generate_retriever_kvs"));
}

py::object definitions_or_nothing(py::module_ m) {
    // The condition returns app_doc_kvs_str itself, which RunnableBranch tests for truth. When no
    // definitions exist it is None, so no_properties answers {} and the model is never called.
    const py::object has_definitions = state_function(m, "has_definitions", [](const vrt::call_args& a) {
        return vrt::get(a[0], app_doc_kvs_str, py::none());
    });
    const py::object no_properties = state_function(m, "no_properties", [](const vrt::call_args&) -> py::object {
        return py::dict();
    });
    return m.attr("RunnableBranch")(py::make_tuple(has_definitions, retriever_kvs(m)), no_properties);
}

}  // namespace

// Must run before add_extraction_chain, which reads m.attr("model_binding") while building its
// pipeline.
void add_model_binding(py::module_ m) {
    const py::object binding = vrt::function(
        m,
        {"model_binding", {vrt::arg("x"), vrt::arg("config")},
         "The prompt runnable and the chosen chat model, bound to the run's configurable entries."},
        model_binding);
    m.attr("model_binding") = vrt::documented_like(m.attr("chain_decorator")(binding), binding);
}

void add_extraction_chain(py::module_ m) {
    // The definitions text is computed and logged first, then definitions_or_nothing picks the
    // model path or the empty answer from it.
    const py::object steps = assign(m, "app_doc_kvs_str", m.attr("get_app_document_kvs_str")) |
                             debug_log_step(m, "log_app_doc_kvs_str", describe_definitions) |
                             definitions_or_nothing(m);
    m.attr("chain") = vrt::documented(
        steps.attr("with_types")(py::arg("input_type") = m.attr("SievraInputModel"),
                                 py::arg("output_type") = m.attr("SievraOutputModel")),
        "The document properties a question names. Takes the request (SievraInputModel: app_id, question, history, "
        "multi_round_num, model_name: the chat model that reads them, \"output_llm\" when empty). The property "
        "definitions of the application's knowledge bases are gathered first; with none it returns {} without a "
        "model call. Otherwise the model answers through the prompt \"retriever_sievra_template\", and it "
        "returns {property name: (its type, the value named)}, for the retriever's retriever_doc_kvs. An unknown "
        "model_name, or a property the model made up, raises KeyError; a reply that is not JSON raises "
        "json.JSONDecodeError.");
}

}  // namespace velorin::sievra
