// A small module exposing each runtime mechanism, so the runtime can be tested
// through LangChain, pydantic and `inspect` themselves.
#include <unistd.h>

#include <pybind11/pybind11.h>

#include "runtime.hpp"

namespace py = pybind11;

namespace {

// Appends to a Python list (or None: nothing) when destroyed: shows that a C++ frame
// was unwound. It refers to the list where the frame's arguments hold it, so the
// collector sees the reference.
struct cleanup_marker {
    // The marker must be destroyed before the arguments that own this object; as a local of the
    // body it is, because a coroutine's parameter copies outlive its locals.
    const py::object& log;
    std::string text;
    ~cleanup_marker() {
        // An empty handle or None skips the append, so `count_to` and `relay` called without `log`
        // (default None) log nothing.
        if (log && !log.is_none()) log.attr("append")(py::str(text));
    }
};

// asyncio, imported once at init as the module attribute a Python module's `import asyncio` makes.
const vrt::global asyncio{"asyncio"};
// The attribute that `sleep_zero` calls on asyncio; `asyncio.sleep(0)` gives the event loop one
// turn and resolves to None.
const vrt::name sleep{"sleep"};

// asyncio.sleep(0)
py::object sleep_zero() { return vrt::call_method(asyncio.get(), sleep, 0); }

// Returns a new dict of the two arguments as they arrived, so a caller sees what the binding
// passed, including the None default of `config`.
py::object echo(const vrt::call_args& a) {
    py::dict out;
    out["input"] = a["input"];
    out["config"] = a["config"];
    return out;
}

// With the defaults b=2 and scale=1, add(1) gives (1+2)*1 = 3; add(1, 3, scale=2) gives (1+3)*2 =
// 8. `scale` is keyword-only as registered below.
py::object add(const vrt::call_args& a) { return (a["a"] + a["b"]) * a["scale"]; }

// Suspends once on the event loop before it returns a+b, so the result comes from a resumed frame,
// not from the first step.
vrt::task async_add(vrt::call_args a) {
    co_await sleep_zero();
    co_return a["a"] + a["b"];
}

// Awaits whatever awaitable it is given and returns its result unchanged.
vrt::task await_value(vrt::call_args a) {
    py::object value = co_await a["awaitable"];
    co_return value;
}

vrt::task guarded_wait(vrt::call_args a) {
    // On success the log reads "done" then "cleanup", because locals are destroyed after
    // co_return; if the await raises, only "cleanup" appears, as the frame unwinds.
    cleanup_marker marker{a["log"], "cleanup"};
    py::object value = co_await a["awaitable"];
    a["log"].attr("append")(py::str("done"));
    co_return value;
}

vrt::task fail_with(vrt::call_args a) {
    // The suspension first makes the error leave a resumed coroutine, not its first step.
    co_await sleep_zero();
    // Calls `exc_type` with the message and raises the result.
    vrt::raise(a["exc_type"], vrt::str(a["message"]));
}

// Turns an error from the await into (type name, str of the value): awaiting something that raises
// ValueError("x") gives ("ValueError", "x"). Success gives None.
vrt::task catch_error(vrt::call_args a) {
    try {
        co_await a["awaitable"];
    } catch (py::error_already_set& e) {
        co_return py::make_tuple(e.type().attr("__name__"), py::str(e.value()));
    }
    co_return py::none();
}

// Counts the awaitables `next` returns until one resolves to None (co_await in a loop condition).
vrt::task count_until_none(vrt::call_args a) {
    // Each turn calls `next()` for a fresh awaitable and awaits it; awaitables resolving to 1, 2,
    // then None give 2.
    int count = 0;
    while (!(co_await a["next"]()).is_none()) ++count;
    co_return py::int_(count);
}

// count_to(3) yields 0, 1, 2. A non-int `n` fails the cast before the first yield. Ending or
// closing the generator unwinds the frame, and the marker logs "count closed".
vrt::generator count_to(vrt::call_args a) {
    cleanup_marker marker{a["log"], "count closed"};
    const int n = a["n"].cast<int>();
    for (int i = 0; i < n; ++i) {
        // `next()` sends None, so only values passed by `send(x)` reach the log.
        py::object sent = co_yield py::int_(i);
        if (!sent.is_none()) a["log"].attr("append")(sent);
    }
}

// Yields 'first', then what `inner` yields (co_await in a generator is `yield from`), then its result.
vrt::generator delegate_to(vrt::call_args a) {
    // If `inner` yields 'a' and 'b' and returns 'r', the whole generator yields 'first', 'a', 'b',
    // 'r'.
    co_yield py::str("first");
    py::object result = co_await a["inner"];
    co_yield result;
}

// Raises `replacement` while handling the error of calling `fail`.
py::object replace_error(const vrt::call_args& a) {
    try {
        a["fail"]();
    } catch (py::error_already_set&) {
        // Calls `replacement` with "replaced" and raises it while the error from `fail` is being
        // handled.
        vrt::raise(a["replacement"], "replaced");
    }
    // Reached only when `fail` returns without raising.
    return py::none();
}

// Raises `replacement` while handling the error of awaiting `awaitable`.
vrt::task replace_awaited_error(vrt::call_args a) {
    // The coroutine form of replace_error: the first error comes from an await, not from a call.
    try {
        co_await a["awaitable"];
    } catch (py::error_already_set&) {
        vrt::raise(a["replacement"], "replaced");
    }
    // Reached only when the await succeeds.
    co_return py::none();
}

// count_up(3) yields 0, 1, 2, giving the event loop one turn before each item.
vrt::async_gen count_up(vrt::call_args a) {
    const int n = a["n"].cast<int>();
    for (int i = 0; i < n; ++i) {
        co_await sleep_zero();
        co_yield py::int_(i);
    }
}

// Upper-cases each item of an async input, then reports the end of the input.
vrt::async_gen relay(vrt::call_args a) {
    cleanup_marker marker{a["log"], "relay closed"};
    // Iterates through the reference that `a.slot` hands back, not through a local copy of the
    // iterator.
    py::object& items = a.slot(vrt::aiter(a["input"]));
    int count = 0;
    // The result of next_item is empty once the input is exhausted, which ends the loop. Input
    // "a", "b" gives "A", "B", "end after 2"; if the generator is closed first, the end line is
    // not yielded and the marker logs "relay closed".
    while (auto item = co_await vrt::next_item{items}) {
        ++count;
        co_yield item->attr("upper")();
    }
    co_yield py::str("end after " + std::to_string(count));
}

// Hands on every item of an async input.
vrt::async_gen relay_items(vrt::call_args a) {
    // Each item is yielded unchanged, in input order.
    py::object& items = a.slot(vrt::aiter(a["input"]));
    while (auto item = co_await vrt::next_item{items}) co_yield *item;
}

// Yields "ready" until it is closed; then awaits (cleanup that needs the event loop)
// before it logs "cleaned up".
vrt::async_gen tidy(vrt::call_args a) {
    // The flag carries the close out of the handler, because C++ forbids co_await inside a catch
    // block; the await must come after it.
    bool closing = false;
    try {
        for (;;) co_yield py::str("ready");
    } catch (py::error_already_set& e) {
        // Only GeneratorExit, which aclose throws in at the co_yield, starts the cleanup; any
        // other error is rethrown.
        if (!e.matches(PyExc_GeneratorExit)) throw;
        closing = true;
    }
    if (closing) {
        // Awaiting here means aclose must itself be awaited on a running loop. The body then ends
        // without yielding, as a close requires.
        co_await sleep_zero();
        a["log"].attr("append")(py::str("cleaned up"));
    }
}

// Yields "first", then "again" whatever is thrown in (GeneratorExit included).
vrt::async_gen stubborn(vrt::call_args) {
    // Every error thrown in at the first yield is swallowed, so a close is answered by another
    // yield. In Python, an async generator doing this makes aclose raise RuntimeError.
    try {
        co_yield py::str("first");
    } catch (py::error_already_set&) {
    }
    co_yield py::str("again");
}

// Yields what it is sent; an exception thrown in is yielded as its message.
vrt::async_gen talk(vrt::call_args) {
    // The first `__anext__` or asend(None) yields None; asend(x) then yields x, and
    // athrow(ValueError("m")) yields "m". Only a non-Exception error, such as GeneratorExit,
    // leaves the endless loop.
    py::object received = py::none();
    for (;;) {
        try {
            received = co_yield received;
        } catch (py::error_already_set& e) {
            if (!vrt::is_exception(e)) throw;  // GeneratorExit (aclose) ends it
            received = py::str(e.value());
        }
    }
}

// Each calls `fn()` inside its frame and hands on the result: errors leave the frame as the body's own.
vrt::task call_in_coroutine(vrt::call_args a) {
    co_await sleep_zero();
    co_return a["fn"]();
}

// Yields the one result of `fn()`, then ends.
vrt::generator call_in_generator(vrt::call_args a) { co_yield a["fn"](); }

vrt::async_gen call_in_async_generator(vrt::call_args a) { co_yield a["fn"](); }

// Calls `fn` while holding a Python object nothing else holds; its release says so on
// stderr with a plain write, as it may come where no Python code can run.
py::object call_holding_an_object(const vrt::call_args& a) {
    // The capsule wraps the address of `a` only because a capsule needs a non-null pointer; its
    // destructor never reads it. The capsule is released when this function returns or unwinds.
    const py::capsule held(&a, [](void*) {
        constexpr char said[] = "an object only a native frame held was released\n";
        // `sizeof said - 1` leaves out the array's terminating NUL. The count written is not
        // checked.
        [[maybe_unused]] const ssize_t written = write(2, said, sizeof said - 1);
    });
    return a["fn"]();
}

// A host name read per call through a vrt::global, as a Python function reads a global.
const vrt::global host_hook{"host_hook"};

// The level and message name used by `logged_format`, which passes the text as a separate argument
// beside them.
const vrt::name info_level{"info"}, said{"said: {}"};

// Logs from a resumed coroutine, after one turn of the event loop.
vrt::task async_logged(vrt::call_args a) {
    co_await sleep_zero();
    vrt::log("info", vrt::text("said: ", a["text"]));
    co_return py::none();
}

void build_classes(py::module_ m) {
    vrt::class_spec record{"Record"};
    // Each field is (name, annotation text, default). The annotations name Document and typing
    // names, so they resolve only against the module attributes bound in the init function.
    record.fields = {
        {"name", "str", py::str("anonymous")},
        {"tags", "List[str]", py::list()},
        {"docs", "Optional[List[Document]]", py::none()},
        {"mode", "Literal['fast', 'slow']", py::str("fast")},
        {"size", "int | None", py::none()},
        {"required", "int", py::object()},
    };
    record.doc = "A record built from a table of fields.";
    m.attr("Record") = vrt::model_class(m, record);
    // Record(name="x").describe() gives "record x"; with the default name it gives "record
    // anonymous".
    vrt::method(m.attr("Record"), {"describe", {vrt::arg("self")}, "Names the record."},
                [](const vrt::call_args& a) { return py::str("record " + vrt::str(a["self"].attr("name"))); });

    py::object base = py::module_::import("langchain_core.runnables").attr("RunnableSerializable");
    py::object builtins = py::module_::import("builtins");
    vrt::class_spec doubler_spec{"Doubler"};
    doubler_spec.fields = {{"factor", "int", py::int_(2)}};
    // The single base is RunnableSerializable subscripted with (int, int).
    doubler_spec.bases = py::make_tuple(base[py::make_tuple(builtins.attr("int"), builtins.attr("int"))]);
    py::object doubler = vrt::model_class(m, doubler_spec);
    // With the default factor 2, invoke(3) gives 6. Extra keywords are accepted by var_kwargs and
    // ignored.
    vrt::method(doubler, {"invoke", {vrt::arg("self"), vrt::arg("input"), vrt::arg("config", py::none()), vrt::var_kwargs()}},
                [](const vrt::call_args& a) { return a["input"] * a["self"].attr("factor"); });
    // The same product as invoke, after one turn of the event loop.
    vrt::coroutine_method(
        doubler, {"ainvoke", {vrt::arg("self"), vrt::arg("input"), vrt::arg("config", py::none()), vrt::var_kwargs()}},
        [](vrt::call_args a) -> vrt::task {
            co_await sleep_zero();
            co_return a["input"] * a["self"].attr("factor");
        });
    // Doubler, unlike Record, gets finish_class after its methods are attached and before it is
    // bound on the module.
    vrt::finish_class(doubler);
    m.attr("Doubler") = doubler;

    // A tree node: forward references to itself, and a field validator that is a native function.
    vrt::class_spec node_spec{"Node"};
    node_spec.fields = {
        {"label", "str", py::object()},
        {"parent", "Optional['Node']", py::none()},
        {"children", "List['Node']", py::list()},
    };
    // A plain native function taking (cls, value). Node(label="a").label becomes "A".
    py::object shout = vrt::function(m, {"shout", {vrt::arg("cls"), vrt::arg("value")}},
                                     [](const vrt::call_args& a) { return a["value"].attr("upper")(); });
    // allow_reuse=True keeps pydantic from refusing the same function when it is registered as a
    // validator again.
    node_spec.attributes["shout_label"] = py::module_::import("pydantic").attr("validator")("label", py::arg("allow_reuse") = true)(shout);
    // Node must be bound on the module before the next line, since pydantic resolves the 'Node'
    // strings in the module's namespace.
    m.attr("Node") = vrt::model_class(m, node_spec);
    m.attr("Node").attr("update_forward_refs")();

    // The str mixin makes each member equal to its text value: Color.red == "red".
    m.attr("Color") = vrt::enum_class(m, "Color", {{"red", py::str("red")}, {"blue", py::str("blue")}},
                                      builtins.attr("str"), "Colours.");
}

}  // namespace

VELORIN_MODULE(_velorin_runtime_probe, m) {
    m.attr("asyncio") = py::module_::import("asyncio");
    m.attr("Document") = py::module_::import("langchain_core.documents").attr("Document");
    // Binds these typing names as module attributes, so the annotation strings here and in
    // build_classes can resolve.
    vrt::import_names(m, "typing", {"Any", "Dict", "List", "Optional", "Union", "Literal"});
    m.attr("typed") = vrt::function(
        m,
        {"typed",
         {vrt::annotated(vrt::arg("input"), "Dict"), vrt::annotated(vrt::arg("config", py::none()), "Optional[Any]")},
         "",
         "",
         "str"},
        [](const vrt::call_args& a) { return py::str(a["input"]); });
    m.attr("echo") = vrt::function(m, {"echo", {vrt::arg("input"), vrt::arg("config", py::none())}, "Echoes."}, echo);
    m.attr("add") = vrt::function(
        m, {"add", {vrt::arg("a"), vrt::arg("b", py::int_(2)), vrt::kwonly("scale", py::int_(1))}}, add);
    m.attr("async_add") = vrt::coroutine_function(m, {"async_add", {vrt::arg("a"), vrt::arg("b")}}, async_add);
    m.attr("await_value") = vrt::coroutine_function(m, {"await_value", {vrt::arg("awaitable")}}, await_value);
    m.attr("guarded_wait") =
        vrt::coroutine_function(m, {"guarded_wait", {vrt::arg("awaitable"), vrt::arg("log")}}, guarded_wait);
    m.attr("fail_with") =
        vrt::coroutine_function(m, {"fail_with", {vrt::arg("exc_type"), vrt::arg("message")}}, fail_with);
    m.attr("catch_error") = vrt::coroutine_function(m, {"catch_error", {vrt::arg("awaitable")}}, catch_error);
    m.attr("count_until_none") =
        vrt::coroutine_function(m, {"count_until_none", {vrt::arg("next")}}, count_until_none);
    m.attr("count_to") =
        vrt::generator_function(m, {"count_to", {vrt::arg("n"), vrt::arg("log", py::none())}}, count_to);
    m.attr("delegate_to") = vrt::generator_function(m, {"delegate_to", {vrt::arg("inner")}}, delegate_to);
    m.attr("replace_error") =
        vrt::function(m, {"replace_error", {vrt::arg("fail"), vrt::arg("replacement")}}, replace_error);
    m.attr("replace_awaited_error") = vrt::coroutine_function(
        m, {"replace_awaited_error", {vrt::arg("awaitable"), vrt::arg("replacement")}}, replace_awaited_error);
    m.attr("count_up") = vrt::async_generator_function(m, {"count_up", {vrt::arg("n")}}, count_up);
    m.attr("relay") = vrt::async_generator_function(
        m, {"relay", {vrt::arg("input"), vrt::arg("log", py::none()), vrt::arg("config", py::none())}}, relay);
    m.attr("relay_items") = vrt::async_generator_function(m, {"relay_items", {vrt::arg("input")}}, relay_items);
    m.attr("tidy") = vrt::async_generator_function(m, {"tidy", {vrt::arg("log")}}, tidy);
    m.attr("stubborn") = vrt::async_generator_function(m, {"stubborn", {}}, stubborn);
    m.attr("talk") = vrt::async_generator_function(m, {"talk", {}}, talk);
    // The plain-function counterpart of the three call_in_* bodies above.
    m.attr("call_in_function") =
        vrt::function(m, {"call_in_function", {vrt::arg("fn")}}, [](const vrt::call_args& a) { return a["fn"](); });
    m.attr("call_in_coroutine") =
        vrt::coroutine_function(m, {"call_in_coroutine", {vrt::arg("fn")}}, call_in_coroutine);
    m.attr("call_in_generator") =
        vrt::generator_function(m, {"call_in_generator", {vrt::arg("fn")}}, call_in_generator);
    m.attr("call_in_async_generator") =
        vrt::async_generator_function(m, {"call_in_async_generator", {vrt::arg("fn")}}, call_in_async_generator);
    m.attr("call_holding_an_object") =
        vrt::function(m, {"call_holding_an_object", {vrt::arg("fn")}}, call_holding_an_object);
    m.attr("logged") = vrt::function(m, {"logged", {vrt::arg("text")}}, [](const vrt::call_args& a) {
        vrt::log("info", vrt::text("said: ", a["text"]));
        return py::none();
    });
    m.attr("logged_format") = vrt::function(m, {"logged_format", {vrt::arg("text")}}, [](const vrt::call_args& a) {
        vrt::log(info_level, said, a["text"]);
        return py::none();
    });
    // The explicit return type is needed because the body never returns; without it the lambda
    // would be deduced as returning void.
    m.attr("raise_text") = vrt::function(m, {"raise_text", {vrt::arg("text")}}, [](const vrt::call_args& a) -> py::object {
        vrt::raise(PyExc_ValueError, vrt::text("said: ", a["text"]));
    });
    m.attr("attribute_or_none") = vrt::function(m, {"attribute_or_none", {vrt::arg("obj"), vrt::arg("name")}},
                                                [](const vrt::call_args& a) {
                                                    // Gives None when the attribute is missing instead
                                                    // of raising.
                                                    return vrt::getattr(a["obj"], a["name"], py::none());
                                                });
    m.attr("has_attribute") =
        vrt::function(m, {"has_attribute", {vrt::arg("obj"), vrt::arg("name")}},
                      [](const vrt::call_args& a) { return py::bool_(vrt::hasattr(a["obj"], a["name"])); });
    m.attr("head") = vrt::function(m, {"head", {vrt::arg("text"), vrt::arg("length")}}, [](const vrt::call_args& a) {
        // A negative length fails the cast to size_t and raises.
        return vrt::head(a["text"], a["length"].cast<size_t>());
    });
    m.attr("replace_field") =
        vrt::function(m, {"replace_field", {vrt::arg("record"), vrt::arg("field"), vrt::arg("value")}},
                      [](const vrt::call_args& a) { return vrt::replace_field(a["record"], a["field"], a["value"]); });
    m.attr("async_logged") = vrt::coroutine_function(m, {"async_logged", {vrt::arg("text")}}, async_logged);
    m.attr("call_hook") = vrt::function(m, {"call_hook", {vrt::arg("value")}},
                                        [](const vrt::call_args& a) { return host_hook(a["value"]); });
    // Builds a new native function on every call; with no `m` in scope, it reaches the module
    // through vrt::this_module(). made(x) returns its first argument by position.
    m.attr("make_function") = vrt::function(m, {"make_function", {}}, [](const vrt::call_args&) {
        return vrt::function(vrt::this_module(), {"made", {vrt::arg("x")}}, [](const vrt::call_args& a) { return a[0]; });
    });
    m.attr("import_name") = vrt::function(m, {"import_name", {vrt::arg("module"), vrt::arg("name")}},
                                          [](const vrt::call_args& a) {
                                              // The two temporary strings live until the end of
                                              // the full expression, so both c_str pointers stay
                                              // valid for the whole import_from call.
                                              return vrt::import_from(vrt::str(a["module"]).c_str(),
                                                                      vrt::str(a["name"]).c_str());
                                          });
    m.attr("shown_url") = vrt::function(m, {"shown_url", {vrt::arg("url")}},
                                        [](const vrt::call_args& a) { return vrt::http::shown_url(a["url"]); });
    m.attr("masked_text") =
        vrt::function(m, {"masked_text", {vrt::arg("text"), vrt::arg("url")}},
                      [](const vrt::call_args& a) { return vrt::http::masked_text(a["text"], a["url"]); });
    m.attr("whole_call_seconds") =
        vrt::function(m, {"whole_call_seconds", {vrt::arg("timeout")}}, [](const vrt::call_args& a) -> py::object {
            return py::float_(vrt::http::whole_call_seconds(a["timeout"]));
        });
    // Runs last, after Document and the typing names are bound, because the class annotations
    // refer to them.
    build_classes(m);
}
