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

// Made once, at import, as private module globals read at call time (a closure would
// hold them where the collector cannot see them); only the full text is bound per call.
const vrt::global runnable_parallel{"_RunnableParallel"}, target_doc_id_fn{"_target_doc_id"},
    target_col_name_fn{"_target_col_name"};
const vrt::name target_doc_id_key{"target_doc_id"}, target_col_name_key{"target_col_name"},
    target_doc_entiro_key{"target_doc_entiro"};

// The chain returned here runs on the same record as a child run of `save_summary`.
py::object save_summary(const vrt::call_args& a) {
    const py::object summary_chain = import_summary_chain();
    const py::object& x = a["x"];
    const py::object text = joined_page_contents(x[keys::loader_result][keys::docs]);
    py::dict members;
    members[target_doc_id_key] = target_doc_id_fn.get();
    members[target_col_name_key] = target_col_name_fn.get();
    members[target_doc_entiro_key] = vrt::function(vrt::this_module(), {"target_doc_entiro", {vrt::arg("x")}},
                                                   [text](const vrt::call_args&) { return text; });
    return runnable_parallel.get()(members) | summary_chain;
}

}  // namespace

void add_summary(py::module_ m) {
    m.attr("_RunnableParallel") = py::module_::import("langchain_core.runnables").attr("RunnableParallel");
    m.attr("_target_doc_id") = vrt::function(m, {"target_doc_id", {vrt::arg("x")}}, target_doc_id);
    m.attr("_target_col_name") = vrt::function(m, {"target_col_name", {vrt::arg("x")}}, target_col_name);
    m.attr("save_summary") = vrt::chain(vrt::function(
        m,
        {"save_summary", {vrt::arg("x")},
         "Hands a document's full text (the loaded nodes' texts joined) to the host's summary chain "
         "chains.conversation_chain.savesummary_chain, with target_doc_id (the doc_id) and target_col_name (the "
         "kb_id). Takes the host's ingestion record; returns what the summary chain returns. "
         "A host without that chain fails with ImportError; the chain's errors pass through."},
        save_summary));
}

}  // namespace vaulton
