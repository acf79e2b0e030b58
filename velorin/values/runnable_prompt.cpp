// RunnablePrompt: returns its prompt text, or its chat messages when no text is set.
#include "runtime.hpp"
#include "values.hpp"

namespace velorin::values {
namespace {

constexpr const char* log_heading = "RunnablePrompt:\n";

const vrt::name prompt_attr{"prompt"}, messages_attr{"messages"}, set_value_method{"set_value"};

// The test is against None, not truthiness, so an empty prompt "" is still returned rather than
// the messages. With no prompt the messages come back, an empty list by default.
py::object set_value(py::handle self) {
    py::object prompt = self.attr(prompt_attr);
    py::object output = prompt.is_none() ? py::object(self.attr(messages_attr)) : prompt;
    vrt::log("debug", vrt::text(log_heading, output));
    return output;
}

}  // namespace

void define_runnable_prompt(py::module_ m) {
    vrt::class_spec spec{"RunnablePrompt"};
    spec.bases = vrt::runnable_bases();
    spec.fields = {
        {"prompt", "Optional[str]", py::none()},
        {"messages", "Optional[List[Dict]]", py::list()},
    };
    py::object cls = vrt::model_class(m, spec);
    // Input and config are ignored. The call goes through the set_value attribute, so a subclass's
    // override is the one that runs.
    vrt::method(cls, invoke_spec("Any"), [](const vrt::call_args& a) { return vrt::call_method(a["self"], set_value_method); });
    vrt::method(cls, {"set_value", {vrt::arg("self")}}, [](const vrt::call_args& a) { return set_value(a["self"]); });
    vrt::finish_class(cls);
    m.attr("RunnablePrompt") = cls;
}

}  // namespace velorin::values
