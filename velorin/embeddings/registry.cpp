// The embedding registry: model id -> list of entries, rebuilt when the registration
// version in Redis changes.
//
// Readers index the registry right after get_embedding_runnables() returns, from
// any thread. A rebuild therefore prepares the new content apart and installs it
// into the one registry mapping with dict operations that run no Python code, so
// no reader can see it empty or half filled; a Python lock (waited on without the
// GIL) makes every caller that notices the same change share one rebuild, and a
// caller that arrives while a rebuild is under way waits for its result.
//
// A read of the registrations that fails leaves the registry it would replace serving
// (only the import, with nothing to serve yet, raises): a host record that cannot be
// read must not stop every knowledge base. The failure is logged once, and the same
// stored version is read again no sooner than `registration_retry_seconds` later, so a
// lasting failure costs one read and one line per interval, and a new version is read
// at once.
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include <pybind11/gil_safe_call_once.h>

#include "embeddings.hpp"
#include "runtime.hpp"

namespace velorin::embeddings {
namespace {

constexpr const char* internal_id = "internal_embedding";
constexpr const char* default_id = "default_embedding";
constexpr const char* reserved_model_name = "Tessaro_Text_Embedding_Model";
constexpr const char* internal_client_class = "LocalOpenAIEmbeddings";  // every internal client
constexpr const char* version_hash = "model_version";
constexpr const char* version_field = "embedding";
constexpr const char* failed_registration_log = "error when update embedding model:";
constexpr const char* failed_read_log = "error when read embedding registrations of version:";
constexpr double default_retry_seconds = 5;

const vrt::global get_redis_data{"get_redis_data"}, version_global{"version"},
    embedding_runnables{"embedding_runnables"}, retry_seconds{"registration_retry_seconds"};
const vrt::name acquire_method{"acquire"}, release_method{"release"};

using clock = std::chrono::steady_clock;

// The last read that failed. A module imported again starts without one.
struct failed_read {
    py::object module;
    py::object version;  // the stored version that could not be read
    clock::time_point at;
};

struct refresh_state {
    py::object lock;          // threading.RLock: one rebuild at a time
    unsigned long lock_holder = 0;  // the thread holding `lock`, while one does
    bool rebuilding = false;  // read and written only with the GIL held
    unsigned long rebuilder = 0;  // the thread running the rebuild, while `rebuilding`
    std::optional<failed_read> failure;
    py::object unreadable_interval;  // the retry interval last warned about
};

py::object new_lock() { return py::module_::import("threading").attr("RLock")(); }

refresh_state& refresh() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<refresh_state> storage;
    return storage.call_once_and_store_result([] { return refresh_state{new_lock()}; }).get_stored();
}

class rebuild_mark {
public:
    rebuild_mark() {
        refresh().rebuilding = true;
        refresh().rebuilder = PyThread_get_thread_ident();
    }
    ~rebuild_mark() { refresh().rebuilding = false; }
    rebuild_mark(const rebuild_mark&) = delete;
    rebuild_mark& operator=(const rebuild_mark&) = delete;
};

// A change is a difference between values of which at least one is set; a text
// and a number never compare equal.
bool version_changed(py::handle seen, py::handle stored) {
    return (vrt::truthy(seen) || vrt::truthy(stored)) && !seen.equal(stored);
}

py::object stored_version() { return get_redis_data(version_hash, version_field); }

py::dict registry_mapping() {
    py::object registry = vrt::module_attr("embedding_runnables");
    if (!py::isinstance<py::dict>(registry)) vrt::raise(PyExc_TypeError, "embedding_runnables must be a dict");
    return py::reinterpret_borrow<py::dict>(registry);
}

py::dict entry(py::object model_name, py::object client, py::object dimension, py::object model_id) {
    py::dict e;
    e["model_name"] = std::move(model_name);
    e["runnable"] = query_runnable(client);
    e["embeddings"] = client;
    e["dimension"] = std::move(dimension);
    e["model_id"] = std::move(model_id);
    return e;
}

// Adds one registration to the new content; Python errors reach the caller.
void register_one(py::dict& content, py::handle params, py::handle internal) {
    py::object client = vrt::module_attr("get_embedding_instance_by_class")(params[py::str("class")], params);
    py::object model_name = params[py::str("model_name")];
    py::object model_id = params[py::str("model_id")];
    if (model_name.equal(py::str(reserved_model_name))) {
        content[model_id] = internal;
        return;
    }
    py::object dimension = params.attr("get")("dimension");
    if (!vrt::truthy(dimension)) dimension = params.attr("get")("length");
    py::dict e = entry(model_name, client, dimension, model_id);
    e["batch_size"] = vrt::to_int(params[py::str("batch_size")]);

    if (!content.contains(model_id)) {
        py::list entries;
        entries.append(e);
        content[model_id] = entries;
        return;
    }
    py::object bound = content[model_id];
    if (bound.is(internal)) {
        // The internal list is shared by the internal ids and lives for the process:
        // an ordinary registration must not grow it.
        vrt::log("info", vrt::text(failed_registration_log, model_id));
        return;
    }
    bound.attr("append")(e);
}

py::dict registry_content(py::handle registrations) {
    py::object internal = vrt::module_attr("internal_embeddings");
    py::dict content = internal_registry(internal);
    for (py::handle params : registrations) {
        try {
            register_one(content, params, internal);
        } catch (py::error_already_set& e) {
            if (!vrt::is_exception(e)) throw;
            vrt::log("info", vrt::text(failed_registration_log, params.attr("get")("model_id")));
        }
    }
    return content;
}

// Replaces the registry's content with `content` without a visible gap (ids are texts
// and numbers from JSON); a reader could at worst see a stale id, never a missing one.
void install(py::dict registry, const py::dict& content) { vrt::replace_dict_contents(registry, content); }

void rebuild(py::handle stored) {
    rebuild_mark mark;
    py::object registrations = vrt::module_attr("fetch_embedding_params")();
    install(registry_mapping(), registry_content(registrations));
    // Recorded last: a version whose read failed is read again later.
    vrt::this_module().attr("version") = stored;
}

// The interval as set, or the default while it is set to something float() cannot read
// (None, "abc"): it is read only while a failed read is on record, and raising then would
// make every call fail instead of serving the last registry. Such a value is named in
// one WARNING, again only when another one is set. A whole number past any float is as
// long (or as far below zero) as an infinite one.
double retry_interval_seconds() {
    const py::object setting = retry_seconds.get();
    PyObject* seconds = PyNumber_Float(setting.ptr());
    if (seconds) return py::reinterpret_steal<py::float_>(seconds).cast<double>();
    if (PyLong_Check(setting.ptr()) && PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        const double endless = std::numeric_limits<double>::infinity();
        return setting > py::int_(0) ? endless : -endless;
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
        throw py::error_already_set();
    PyErr_Clear();
    py::object& warned = refresh().unreadable_interval;
    if (!warned.is(setting)) {
        warned = setting;
        vrt::log("warning", vrt::text("registration_retry_seconds ", py::repr(setting),
                                      " is not a number of seconds: the default, ",
                                      static_cast<long>(default_retry_seconds), " s, is used"));
    }
    return default_retry_seconds;
}

// True while `stored` is the version whose read failed last and its interval has not
// passed: the registry keeps serving without a read.
bool retry_waits(py::handle stored) {
    const std::optional<failed_read>& failure = refresh().failure;
    if (!failure || !failure->module.is(vrt::this_module()) || !failure->version.equal(stored)) return false;
    // Compared in seconds as a float: an interval too long for the clock's ticks (or
    // infinite, never again) must not wrap round to one already passed.
    return std::chrono::duration<double>(clock::now() - failure->at).count() < retry_interval_seconds();
}

bool rebuild_due(py::handle stored) {
    return version_changed(version_global.get(), stored) && !retry_waits(stored);
}

void keep_serving_after(const py::error_already_set& e, py::handle stored) {
    refresh().failure = failed_read{vrt::this_module(), py::reinterpret_borrow<py::object>(stored), clock::now()};
    vrt::log("error", vrt::text(failed_read_log, stored, ", still serving version:", version_global.get(),
                                ", error: ", error_text(e)));
}

void rebuild_or_keep_serving(py::handle stored, bool keep_serving) {
    try {
        rebuild(stored);
        refresh().failure.reset();
    } catch (py::error_already_set& e) {
        if (!keep_serving || !vrt::is_exception(e)) throw;
        keep_serving_after(e, stored);
    }
}

// Under the lock the version is read again: the first read may be older than a
// rebuild another thread has finished (or failed) meanwhile.
void refresh_under_lock(bool keep_serving) {
    py::object lock = refresh().lock;
    vrt::call_method(lock, acquire_method);
    refresh().lock_holder = PyThread_get_thread_ident();
    try {
        py::object stored = stored_version();
        if (rebuild_due(stored)) rebuild_or_keep_serving(stored, keep_serving);
    } catch (...) {
        if (vrt::handling_thread_end()) throw;  // no GIL to release it with: left to the exiting process
        refresh().lock_holder = 0;
        vrt::call_method(lock, release_method);
        throw;
    }
    refresh().lock_holder = 0;
    vrt::call_method(lock, release_method);
}

// fork(): the child goes on with the forking thread alone. A lock another thread held
// there, for a rebuild or to see whether one is due, would stay held for ever and every
// later call would wait for it: the child starts with a free lock and no rebuild under
// way, unless the forking thread holds it itself (a client constructor forking within it).
void free_the_lock_in_child() {
    refresh_state& state = refresh();
    if (state.lock_holder == 0 || state.lock_holder == PyThread_get_thread_ident()) return;
    state.lock = new_lock();
    state.lock_holder = 0;
    state.rebuilding = false;
}

// A call made from within the rebuild on its own thread (a client constructor reading
// the registry) gets the registry being replaced: a rebuild of its own would start
// the same rebuild again, without end.
bool called_from_rebuild() { return refresh().rebuilding && refresh().rebuilder == PyThread_get_thread_ident(); }

py::object get_embedding_runnables(bool keep_serving) {
    if (called_from_rebuild()) return embedding_runnables.get();
    py::object stored = stored_version();
    // During a rebuild, wait for it rather than hand out the content it replaces.
    if (refresh().rebuilding || rebuild_due(stored)) refresh_under_lock(keep_serving);
    return embedding_runnables.get();
}

}  // namespace

py::object embeddings_setting(const char* key) {
    return vrt::module_attr("get_configs")("configurables").attr("get")("embeddings").attr("get")(key);
}

py::list build_internal_embeddings(py::handle settings_list) {
    py::list internal;
    for (py::handle settings : settings_list) {
        py::object client = build_client(py::str(internal_client_class), settings);
        internal.append(entry(settings[py::str("model_name")], client, settings[py::str("length")], py::str(internal_id)));
    }
    return internal;
}

py::dict internal_registry(py::handle internal_embeddings) {
    py::dict registry;
    registry[internal_id] = internal_embeddings;
    registry[default_id] = internal_embeddings;
    return registry;
}

void add_get_embedding_runnables(py::module_ m) {
    m.attr("registration_retry_seconds") = py::float_(default_retry_seconds);
    m.attr("get_embedding_runnables") = vrt::function(
        m, {"get_embedding_runnables", {}, "The embedding registry, rebuilt first when the registrations changed. A read of "
                                     "the registrations that fails leaves the last registry serving; it is tried "
                                     "again after registration_retry_seconds, or at once for a newer version."},
        [](const vrt::call_args&) { return get_embedding_runnables(true); });
}

void refresh_registry_at_import() { get_embedding_runnables(false); }

void free_registry_lock_in_forked_children(py::module_ m) {
    static const bool registered = [&] {
        py::module_::import("os").attr("register_at_fork")(
            py::arg("after_in_child") = vrt::function(m, {"free_the_lock_in_child", {}}, [](const vrt::call_args&) {
                free_the_lock_in_child();
                return py::none();
            }));
        return true;
    }();
    (void)registered;
}

}  // namespace velorin::embeddings
