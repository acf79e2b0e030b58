// The texts and objects the module's functions share, and small lookups over them.
#include <array>

#include "relayne.hpp"

namespace relayne {
namespace {

// Order matters: each tag's index becomes its value in names::tags.
constexpr std::array<const char*, 4> hold_back_tags = {"<think>", "</think>", "<sup>", "</sup>"};

// (list key in the run metadata, event name, code attribute and data key) per notice level.
constexpr std::array<std::array<const char*, 3>, 3> notice_levels = {{
    {"debugs", "debug", "debug_code"},
    {"infos", "info", "info_code"},
    {"warnings", "warning", "warning_code"},
}};

// Source data-type labels map to kinds: the five QA variants collapse to "qa", and "tool" becomes
// "api".
py::dict data_type_mapping() {
    py::dict kinds;
    kinds["doc-chunk"] = "doc";
    for (const char* qa : {"QA", "Q", "Q-extension", "Q-API", "Q-DB"}) kinds[qa] = "qa";
    kinds["tool"] = "api";
    kinds["website"] = "website";
    kinds["metric"] = "metric";
    kinds["multi_src"] = "multi_src";
    kinds["web_search"] = "web_search";
    kinds["data_src"] = "data_src";
    kinds["external_src"] = "external_knowledge";
    return kinds;
}

}  // namespace

// The classes are read from this module's attributes, so the module's imports must already be in
// place.
names_ptr make_names() {
    auto n = std::make_shared<names>();
    const py::module_ m = vrt::this_module();
    const py::module_ builtins = py::module_::import("builtins");
    n->base_message = m.attr("BaseMessage");
    n->chat_prompt_template = m.attr("ChatPromptTemplate");
    n->str_type = builtins.attr("str");
    n->dict_type = builtins.attr("dict");
    n->value_error = builtins.attr("ValueError");
    n->type_error = builtins.attr("TypeError");
    n->overflow_error = builtins.attr("OverflowError");
    n->mapping_abc = py::module_::import("collections.abc").attr("Mapping");
    n->sleep = m.attr("asyncio").attr("sleep");
    n->datetime = m.attr("datetime").attr("datetime");
    n->data_type_mapping = data_type_mapping();
    py::list levels;
    // Each level becomes a tuple of (list key, event, code key).
    for (const auto& [key, event, code] : notice_levels) levels.append(py::make_tuple(key, event, code));
    n->notice_levels = py::tuple(levels);
    n->high_quality_response_types = py::make_tuple("DbQuery", "QaDbQuery", "QaApi", "Metric");
    for (size_t i = 0; i < hold_back_tags.size(); ++i) {
        const std::string tag = hold_back_tags[i];
        n->tags[py::str(tag)] = i;
        // Every proper beginning of each tag is added, with lengths 0 to size - 1. This includes
        // the empty text but not the whole tag, so "<sup>" adds "", "<", "<s", "<su" and "<sup".
        for (size_t length = 0; length < tag.size(); ++length) n->tag_beginnings.add(py::str(tag.substr(0, length)));
    }
    return n;
}

py::object get(const names& n, py::handle mapping, py::handle key, py::handle fallback) {
    // Exact dicts and dict subclasses are read directly, and the fallback is returned as is. Any
    // other mapping goes through its own method named by n.get.
    if (py::isinstance<py::dict>(mapping)) {
        const auto d = py::reinterpret_borrow<py::dict>(mapping);
        return d.contains(key) ? py::object(d[key]) : py::reinterpret_borrow<py::object>(fallback);
    }
    return mapping.attr(n.get)(key, fallback);
}

// The test goes through the container's method named by n.contains, and its result is read for
// truth.
bool contains(const names& n, py::handle container, py::handle item) {
    return vrt::truthy(container.attr(n.contains)(item));
}

// The attribute is fetched at each call, so a reassigned module attribute such as the logger takes
// effect at once.
py::object own(py::handle name) { return vrt::this_module().attr(name); }

void log(const names& n, const char* level, py::handle text) { own(n.logger).attr(level)(text); }

}  // namespace relayne
