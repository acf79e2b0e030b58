// velorin.sievra: importing it reads no configuration and no Redis; it defines the
// functions and builds the shared chain.
#include "sievra.hpp"

namespace py = pybind11;
namespace vs = velorin::sievra;

namespace {

// Binds the host names that the sievra files read as module globals; vrt::global entries such as
// json, logger and ConversationHistory are resolved against these at call time.
void import_names(py::module_ m) {
    vrt::import_names(m, "langchain_core.runnables",
                      {"RunnableBinding", "RunnableBranch", "RunnableLambda", "RunnableParallel", "RunnablePassthrough"});
    // This is imported as chain_decorator so it does not take the name chain, which
    // add_extraction_chain gives to the module's exported chain.
    m.attr("chain_decorator") = vrt::import_from("langchain_core.runnables", "chain");
    m.attr("json") = py::module_::import("json");
    vrt::import_names(m, "community.models.stroutput_parser", {"zelStrOutputParser"});
    vrt::import_names(m, "utils.dbs", {"get_redis_data", "getall_redis_data"});
    vrt::import_names(m, "utils.logger", {"logger"});
    vrt::import_names(m, "velorin.values", {"RunnableValue"});
    vrt::import_names(m, "velorin.models", {"models"});
    m.attr("prompt") = vrt::import_from("velorin.prompts", "chain");
    // ConversationHistory is the record that format_history turns plain-mapping turns into.
    vrt::import_names(m, "velorin.protocol", {"ConversationHistory", "SievraInputModel", "SievraOutputModel"});
}

}  // namespace

// What help(velorin.sievra) says of the module.
constexpr const char* module_doc =
    "Document properties read from a question: chain takes a SievraInputModel request and asks a "
    "language model to fill the document properties defined for the application's knowledge bases "
    "from the question and its history, and returns them as the \"retriever_doc_kvs\" mapping that "
    "narrows retrieval.";

VELORIN_MODULE(sievra, m) {
    m.doc() = module_doc;
    // This runs before the add_ calls, which define functions on the names it binds and build the
    // shared chain from them.
    import_names(m);
    vs::add_definitions(m);
    vs::add_reply_parsing(m);
    vs::add_format_history(m);
    vs::add_model_binding(m);
    vs::add_extraction_chain(m);
}
