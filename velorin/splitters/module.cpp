// velorin.splitters: a loaded document's nodes become chunks, cut by the splitter
// the run chooses, with the sizes and separators configured or set per run.
#include "splitters.hpp"

namespace py = pybind11;

// What help(velorin.splitters) says of the module.
constexpr const char* module_doc =
    "Splitting: splitter takes the loaded document's mapping and returns its chunks under \"docs\", "
    "cut by the splitter the run chooses with the sizes and separators configured or set per run; "
    "update_metadata gives chunks their chunk metadata.";

VELORIN_MODULE(splitters, m) {
    m.doc() = module_doc;
    vrt::import_names(m, "configs", {"get_configs", "Parameters"});
    vrt::import_names(m, "utils", {"logger"});
    vrt::import_names(m, "community.text_splitters", {"RecursiveCharacterTextSplitterByToken"});
    vrt::import_names(m, "velorin.protocol", {"SplitterInputModel", "SplitterOutputModel"});
    vrt::import_names(m, "velorin.values",
                      {"create_config_runnable", "create_single_config_runnable", "create_multi_config_runnable"});
    vrt::import_names(m, "langchain_core.documents", {"Document"});
    vrt::import_names(m, "langchain_core.runnables",
                      {"RouterRunnable", "RunnableBranch", "RunnableLambda", "RunnableParallel",
                       "RunnablePassthrough"});
    m.attr("json") = py::module_::import("json");
    vrt::import_names(m, "typing", {"List"});

    splitters::add_splitter_construction(m);
    splitters::add_chunk_metadata(m);
    splitters::add_splitter_selection(m);
}
