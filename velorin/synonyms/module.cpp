// velorin.synonyms: importing it reads nothing; it defines the steps and builds the chains.
#include "synonyms.hpp"

namespace py = pybind11;
namespace vs = velorin::synonyms;

namespace {

// Binds each host and library name as an attribute of the module, under the same names the
// gathering step reads as globals, such as json, get_redis_data, getall_redis_data and
// get_langfuse_trace.
void import_host_names(py::module_ m) {
    vrt::import_names(m, "langchain_core.runnables", {"RunnableBranch", "RunnableLambda", "RunnableSequence"});
    vrt::import_names(m, "ahocorasick", {"Automaton"});
    m.attr("json") = py::module_::import("json");
    vrt::import_names(m, "utils.dbs", {"get_redis_data", "getall_redis_data"});
    vrt::import_names(m, "utils.logger", {"logger"});
    vrt::import_names(m, "utils.langfuse_tools", {"get_langfuse_trace"});
}

}  // namespace

// What help(velorin.synonyms) says of the module.
constexpr const char* module_doc =
    "Synonym rewriting: chain replaces the synonyms in a question by their standard words, and "
    "synonym_history_detect_chain does the same over a conversation history, with the synonym "
    "sets the application chose in Redis, found by a keyword automaton kept per synonym list.";

VELORIN_MODULE(synonyms, m) {
    m.doc() = module_doc;
    // Host names are bound before any step is added, and the chains are added last, after the
    // steps they are named for.
    import_host_names(m);
    vs::add_actree_builder(m);
    vs::add_gathering(m);
    vs::add_detection(m);
    vs::add_chains(m);
}
