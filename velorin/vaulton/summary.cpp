// Summary feed: the document's full text, with its ids, goes to the host's summary chain.
#include "vaulton.hpp"

namespace vaulton {
namespace {

constexpr const char* summary_chain_module = "chains.conversation_chain";
constexpr const char* summary_chain_name = "savesummary_chain";

// Imported at call time: a host without the chain fails with an import error.
py::object import_summary_chain() { return vrt::import_from(summary_chain_module, summary_chain_name); }

py::object target_doc_id(const vrt::call_args& a) { return get(a["x"], keys::doc_id); }

py::object target_col_name(const vrt::call_args& a) { return py::str(a["x"][keys::kb_id]); }

// The members that read the record are made once; the full text is bound per call.
struct summary_members {
    py::object runnable_parallel, target_doc_id, target_col_name;
};

// The chain returned here runs on the same record as a child run of `save_summary`.
py::object save_summary(const summary_members& fixed, const vrt::call_args& a) {
    const py::object summary_chain = import_summary_chain();
    const py::object& x = a["x"];
    const py::object text = joined_page_contents(x[keys::loader_result][keys::docs]);
    py::dict members;
    members["target_doc_id"] = fixed.target_doc_id;
    members["target_col_name"] = fixed.target_col_name;
    members["target_doc_entiro"] = vrt::function(vrt::this_module(), {"target_doc_entiro", {vrt::arg("x")}},
                                                 [text](const vrt::call_args&) { return text; });
    return fixed.runnable_parallel(members) | summary_chain;
}

}  // namespace

void add_summary(py::module_ m) {
    summary_members fixed{
        py::module_::import("langchain_core.runnables").attr("RunnableParallel"),
        vrt::function(m, {"target_doc_id", {vrt::arg("x")}}, target_doc_id),
        vrt::function(m, {"target_col_name", {vrt::arg("x")}}, target_col_name)};
    m.attr("save_summary") = vrt::chain(vrt::function(
        m, {"save_summary", {vrt::arg("x")}},
        [fixed](const vrt::call_args& a) { return save_summary(fixed, a); }));
}

}  // namespace vaulton
