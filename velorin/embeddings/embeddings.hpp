// velorin.embeddings: the embedding clients of the system, built from the host
// configuration and the model registrations in Redis, and the registry that maps
// a model id to its entries.
#pragma once

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

namespace velorin::embeddings {
namespace py = pybind11;

// A client class the module imports, with the settings its constructor takes by keyword.
struct keyword {
    const char* name;
    bool none_when_false = false;  // a false setting (such as "") is passed as None
};
struct client_class {
    const char* name;  // the class name in settings, and the module attribute holding the class
    std::vector<keyword> keywords;
};
// The entry of `table` whose name equals `name` (Python equality), or nullptr.
// "<error type>: <error text>", as a log line names an error.
std::string error_text(const py::error_already_set& e);

const client_class* find_class(const std::vector<client_class>& table, py::handle name);
// Constructs the class, each keyword taken from the same-named (required) setting.
py::object construct(const client_class& cls, py::handle settings);

// registrations.cpp
// Keeps the key written into Xinference registrations (None: the default key).
void set_xinference_api_key(py::handle configured);
// One embedding client of a supported class.
py::object build_client(py::handle class_name, py::handle params);
void add_client_factory(py::module_ m);
void add_fetch_embedding_params(py::module_ m);

// similarity.cpp
void add_embed_query(py::module_ m);
// `RunnablePassthrough.assign(model=<returns client>) | embed_query`.
py::object query_runnable(py::object client);
py::dict build_bm25_embedding();
void add_similarity_functions(py::module_ m);

// registry.cpp
// get_configs("configurables").get("embeddings").get(key)
py::object embeddings_setting(const char* key);
py::list build_internal_embeddings(py::handle settings_list);
py::dict internal_registry(py::handle internal_embeddings);
void add_get_embedding_runnables(py::module_ m);
// The import's refresh: a read of the registrations that fails raises, as nothing is
// served yet.
void refresh_registry_at_import();
// Makes a child process of fork() start with the registry's lock free, unless its forking
// thread holds it. Once per process.
void free_registry_lock_in_forked_children(py::module_ m);

// rerankers.cpp
py::dict build_rerankers(py::handle settings_list);

}  // namespace velorin::embeddings
