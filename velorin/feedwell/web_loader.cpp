// The direct web loader: LangChain's AsyncHtmlLoader whose every load — load(), aload()
// and their lazy forms, however the loader was built — ends within the load's time
// limit, its pages fetched as web_pages.cpp fetches one.
#include <optional>

#include "feedwell.hpp"

namespace feedwell {
namespace {

// One load (every page, every attempt and the pauses between them) ends within this many seconds.
constexpr double default_load_timeout = 60.0;
// A page larger than this is refused, not held.
constexpr long long default_page_max_bytes = 10LL * 1024 * 1024;
// With ignore_load_errors a page still unfetched at the load's limit ends by its own
// bound as an empty page; the load's bound waits this much longer, so that it does not
// cut those pages off and fail the load the flag keeps.
constexpr double skipped_pages_grace = 1.0;

const vrt::global ServerTimeoutError{"ServerTimeoutError"}, asyncio_module{"_asyncio"},
    asyncio_timeout{"_AsyncioTimeoutError"}, monotonic{"_monotonic"}, load_deadline{"_load_deadline"},
    collect_pages_global{"_collect_pages"}, bounded_pages_global{"_bounded_pages"},
    web_load_timeout{"web_load_timeout"}, web_page_max_bytes{"web_page_max_bytes"};
const vrt::name fetch_with_rate_limit{"_fetch_with_rate_limit"}, requests_per_second_attr{"requests_per_second"},
    semaphore_name{"Semaphore"}, create_task{"create_task"}, as_completed{"as_completed"}, cancel{"cancel"},
    gather{"gather"}, return_exceptions_kw{"return_exceptions"}, to_document{"_to_document"}, web_paths_attr{"web_paths"},
    preserve_order_attr{"preserve_order"}, ignore_load_errors_attr{"ignore_load_errors"}, wait_for{"wait_for"},
    set{"set"}, join{"join"}, result{"result"};
const vrt::name load_timed_out{"no complete pages from {} within the load's time limit of {:g} s"},
    separator{", "}, no_page_at_a_time{"requests_per_second must be at least 1, not {!r}"};

// The results of the finished page `tasks`, in their order.
py::list pages_in_order(py::handle tasks) {
    py::list pages;
    for (const py::handle task : tasks) pages.append(vrt::call_method(task, result));
    return pages;
}

// The pages of one load, (address, text) pairs, each fetched by a task of its own as
// LangChain's loader fetches them (at most requests_per_second at a time), in the order
// of `urls` or, without preserve_order, as they come. It runs as a task of its own, whose
// context hands the load's deadline to its page tasks. The pages are awaited as they
// come, so the first page that fails ends the load whatever its place; the other page
// tasks are then cancelled and awaited (as when the load is given up): none outlives its
// load, waits for a slower page, or leaves an error nobody retrieved.
vrt::task collect_pages(vrt::call_args a) {
    const py::object& self = a["self"];
    vrt::call_method(load_deadline.get(), set, a["deadline"]);
    const py::object asyncio = asyncio_module.get();
    const py::object semaphore = asyncio.attr(semaphore_name)(self.attr(requests_per_second_attr));
    py::list started;
    for (const py::handle url : a["urls"])
        started.append(vrt::call_method(asyncio, create_task, vrt::call_method(self, fetch_with_rate_limit, url, semaphore)));
    py::object& tasks = a.slot(started);
    py::object& order = a.slot(py::iter(vrt::call_method(asyncio, as_completed, tasks)));
    py::list pages;
    std::optional<py::error_already_set> failure;
    try {
        for (py::handle page = PyIter_Next(order.ptr()); page; page = PyIter_Next(order.ptr())) {
            const py::object next = py::reinterpret_steal<py::object>(page);
            pages.append(co_await next);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_GeneratorExit)) throw;
        failure = e;
    }
    if (!failure) co_return truthy(a["preserve_order"]) ? pages_in_order(tasks) : pages;
    for (const py::handle task : tasks) vrt::call_method(task, cancel);
    py::dict gathering;
    gathering[return_exceptions_kw] = true;
    co_await asyncio.attr(gather)(*tasks, **gathering);
    throw *failure;
}

// A loader that may fetch no page at a time would only wait out the load's limit.
void check_requests_per_second(py::handle loader) {
    const py::object rate = loader.attr(requests_per_second_attr);
    if (rate < py::int_(1)) vrt::raise(PyExc_ValueError, vrt::format(no_page_at_a_time, rate));
}

// Every page of one load within the load's time limit; past it, aiohttp's time-out error
// naming the limit (a page's own time-out error, earlier, stays as it is). With
// ignore_load_errors, each page ends by the limit itself, fetched or empty.
vrt::task bounded_pages(vrt::call_args a) {
    const double seconds = vrt::http::whole_call_seconds(web_load_timeout.get());
    vrt::http::reply_bytes_limit(web_page_max_bytes.get());  // refused before any page is asked for
    check_requests_per_second(a["self"]);
    const double started = monotonic().cast<double>();
    const double bound = truthy(a["self"].attr(ignore_load_errors_attr)) ? seconds + skipped_pages_grace : seconds;
    try {
        py::object& pages =
            a.slot(collect_pages_global(a["self"], a["urls"], a["preserve_order"], py::float_(started + seconds)));
        co_return co_await vrt::call_method(asyncio_module.get(), wait_for, pages, bound);
    } catch (py::error_already_set& e) {
        const bool past_limit = monotonic().cast<double>() - started >= seconds;
        if (!past_limit || !e.matches(asyncio_timeout.get())) throw;
    }
    py::list shown;
    for (const py::handle url : a["urls"]) shown.append(vrt::http::shown_url(url));
    vrt::raise(ServerTimeoutError.get(), vrt::format(load_timed_out, vrt::call_method(separator, join, shown), seconds));
}

// load() and lazy_load(): the pages' texts, in the order of `urls`.
vrt::task fetch_all(vrt::call_args a) {
    const py::object pages = co_await bounded_pages_global(a["self"], a["urls"], py::bool_(true));
    py::list texts;
    for (const py::handle page : pages) texts.append(vrt::item_at(page, 1));
    co_return texts;
}

// aload() and alazy_load(): a document per page, in the order the loader's
// preserve_order asks for, once the whole load is done.
vrt::async_gen alazy_load(vrt::call_args a) {
    const py::object& self = a["self"];
    const py::object pages = co_await bounded_pages_global(self, self.attr(web_paths_attr), self.attr(preserve_order_attr));
    for (const py::handle page : pages)
        co_yield vrt::call_method(self, to_document, vrt::item_at(page, 0), vrt::item_at(page, 1));
}

}  // namespace

void add_web_loader(py::module_ m) {
    m.attr("web_load_timeout") = default_load_timeout;
    m.attr("web_page_max_bytes") = py::int_(default_page_max_bytes);
    m.attr("_collect_pages") = vrt::coroutine_function(
        m, {"collect_pages", {vrt::arg("self"), vrt::arg("urls"), vrt::arg("preserve_order"), vrt::arg("deadline")}},
        collect_pages);
    m.attr("_bounded_pages") = vrt::coroutine_function(
        m, {"bounded_pages", {vrt::arg("self"), vrt::arg("urls"), vrt::arg("preserve_order")}}, bounded_pages);
    // LangChain's loader under its own name, and velorin's in its place.
    m.attr("_AsyncHtmlLoader") = m.attr("AsyncHtmlLoader");
    py::dict attributes;
    attributes["__module__"] = m.attr("__name__");
    attributes["__qualname__"] = "AsyncHtmlLoader";
    attributes["__doc__"] =
        "LangChain's AsyncHtmlLoader (AsyncHtmlLoader(web_path, ...); load() and aload() return one Document per "
        "page), bounded however it is built: a whole load, every page, attempt and pause, within web_load_timeout "
        "seconds (aiohttp's ServerTimeoutError past it), each page within web_page_max_bytes (ResponseTooLarge), "
        "and a page is only the 2xx reply of its address (a redirect or an error status fails the load, whatever "
        "requests_kwargs say), read in the charset its reply names or, naming none, its bytes show (as "
        "BSHTMLLoader reads a file). With ignore_load_errors, a page that fails so, does not decode or is cut off "
        "by the limit is an empty page, with a warning, and the others are kept. Its warnings and errors show a "
        "page's address without its secrets.";
    const py::object loader = vrt::plain_class("AsyncHtmlLoader", attributes, py::make_tuple(m.attr("_AsyncHtmlLoader")));
    vrt::coroutine_method(loader,
                          {"fetch_all", {vrt::arg("self"), vrt::arg("urls")},
                           "The pages of `urls` (texts, in order), fetched as LangChain's loader does, all within "
                           "web_load_timeout seconds; raises aiohttp's ServerTimeoutError naming the pages and the "
                           "limit past it. A coroutine function."},
                          fetch_all);
    vrt::async_generator_method(loader,
                                {"alazy_load", {vrt::arg("self")},
                                 "A Document per page of web_paths, once the whole load is done within "
                                 "web_load_timeout seconds (in order with preserve_order, else as they came). "
                                 "An async generator function."},
                                alazy_load);
    add_web_pages(m, loader);
    m.attr("AsyncHtmlLoader") = loader;
}

}  // namespace feedwell
