// The rerankers: built once at import from the configuration and only offered to
// the host.
#include "embeddings.hpp"
#include "runtime.hpp"

namespace velorin::embeddings {
namespace {

const std::vector<client_class>& reranker_classes() {
    static const std::vector<client_class> table = {
        {"LocalRerankEmbeddings",
         {{"model_name"}, {"openai_api_base"}, {"openai_api_key"}, {"rerank_input_point_num"}}},
        {"XinferenceReranker",
         {{"model_name"}, {"xinference_api_base"}, {"xinference_api_key"}, {"rerank_input_point_num"}}},
    };
    return table;
}

}  // namespace

py::dict build_rerankers(py::handle settings_list) {
    py::dict rerankers;
    for (py::handle settings : settings_list) {
        // Settings of any other type are not rerankers of this service.
        if (const client_class* cls = find_class(reranker_classes(), settings[py::str("type")])) {
            py::object client = construct(*cls, settings);
            rerankers[settings[py::str("model_name")]] = client;
        }
    }
    return rerankers;
}

}  // namespace velorin::embeddings
