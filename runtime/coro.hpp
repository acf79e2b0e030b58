// C++20 coroutines that are Python coroutines, generators and async generators.
//
//   vrt::task fetch(vrt::call_args a) {
//       py::object v = co_await some_python_awaitable;   // like `await`
//       co_return v;
//   }
//   vrt::generator items(vrt::call_args a) {              // a plain generator
//       co_yield py::int_(1);
//   }
//   vrt::async_gen stream(vrt::call_args a) {
//       co_yield py::str("piece");                       // like `yield`
//   }
//
// `co_await` delegates to the awaitable's iterator exactly as `yield from` does:
// what it yields (an asyncio Future, or None) goes up to the event loop
// unchanged, its return value resumes the C++ frame, and an exception it raises
// is thrown at the `co_await` as py::error_already_set. `throw()` (task
// cancellation) goes to the awaited object first. `close()`, `aclose()` and
// `athrow(GeneratorExit)` raise GeneratorExit where the frame is suspended, so its
// `catch` blocks and destructors run as a Python `finally` would (a body that
// catches it must end, not yield again). Frames are driven through `am_send`:
// neither an awaited result nor a yielded item goes through StopIteration.
//
// What the garbage collector sees. A frame object reports to the collector its
// bound arguments (the `call_args` the body received, while the body keeps it), the
// frame-owned slots (`call_args::slot`), what it awaits, values in flight and the
// function it came from. Python objects held in other C++ locals across a
// suspension are out of its sight: a reference cycle through one of them is never
// collected (nothing breaks; the cycle just stays). So a body that keeps an object
// across a `co_await`/`co_yield` and that object may lead back to the frame (an
// iterator over its own input, a list the caller also holds) keeps it in a slot:
//
//   vrt::async_gen relay(vrt::call_args a) {
//       py::object& items = a.slot(vrt::aiter(a["input"]));   // seen by the collector
//       while (auto item = co_await vrt::next_item{items}) co_yield *item;
//   }
//
// A slot lives as long as the frame; the collector may empty it (py::object())
// only when the frame itself is garbage, after which the frame never resumes.
// Objects captured by a body's C++ closure (lambda captures) are never seen.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

namespace vrt {
namespace py = pybind11;

class call_args;

namespace detail {

// What a suspended C++ frame shares with the Python object that drives it.
struct frame_state {
    py::object delegate;      // iterator of the awaitable the frame is waiting on
    py::object outgoing;      // what the delegate yielded on its first step (goes to the driver)
    py::object resume_value;  // what the frame's co_await / co_yield resumes with
    py::object resume_error;  // exception instance to raise where the frame resumes
    py::object yielded;       // value of the last co_yield (async generators)
    bool has_yielded = false;
    bool started = false;     // the frame has run past its initial suspension
    bool yield_from = false;  // co_await takes iter(obj), as `yield from` in a plain generator
    py::object result;        // co_return value (tasks)
    std::exception_ptr failure;
    call_args* args = nullptr;  // the body's own arguments, inside the C++ frame
};

// Raises the pending resume_error as py::error_already_set, or returns the resume value.
py::object take_resume(frame_state& st);
// Starts awaiting: stores the awaitable's iterator as the frame's delegate.
bool begin_await(frame_state& st, py::handle awaitable);

// Awaiters hold borrowed handles only: the awaited object lives as long as the
// full expression around `co_await`, and a trivially destructible awaiter stays
// correct even where a compiler destroys a condition's temporaries twice.
struct python_awaiter {
    frame_state& st;
    py::handle awaitable;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<>);
    py::object await_resume() { return take_resume(st); }
};

struct yield_awaiter {
    frame_state& st;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) noexcept {}
    py::object await_resume() { return take_resume(st); }
};

// Awaits the next item of an async iterator: nullopt at its end (StopAsyncIteration).
struct next_item_awaiter {
    frame_state& st;
    py::handle iterator;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<>);
    std::optional<py::object> await_resume();
};

}  // namespace detail

// `co_await vrt::next_item(it)`: the next item of async iterator `it`, or nullopt at its end.
struct next_item {
    py::handle iterator;  // kept alive by the caller for the whole iteration
};

// `aiter(obj)`.
py::object aiter(py::handle async_iterable);

namespace detail {

struct promise_base : frame_state {
    // Receives the coroutine's parameters (the closure first, for a lambda): notes
    // where the frame keeps its call_args, so the collector can see them.
    template <class... Params>
    explicit promise_base(Params&... params) noexcept {
        (note_parameter(params), ...);
    }
    template <class Param>
    void note_parameter(Param& param) noexcept {
        if constexpr (std::is_same_v<std::remove_cv_t<Param>, call_args>) args = &param;
    }

    // Frames live in the interpreter's small-object allocator (created and destroyed under the GIL).
    static void* operator new(std::size_t size);
    static void operator delete(void* frame, std::size_t size) noexcept;

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    // Kept, to be raised where the frame's driver reports its end; the end of the thread
    // leaves the frame and its driver instead (see thread_end.hpp).
    void unhandled_exception();

    template <class T>
        requires std::is_base_of_v<py::handle, std::remove_cvref_t<T>>
    python_awaiter await_transform(T&& awaitable) {
        return {*this, py::handle(awaitable)};
    }
    next_item_awaiter await_transform(next_item next) { return {*this, next.iterator}; }
};

// Owns a coroutine frame until it is handed to a Python object.
template <class Promise>
class frame_owner {
public:
    using handle = std::coroutine_handle<Promise>;
    explicit frame_owner(handle h) : h_(h) {}
    frame_owner(frame_owner&& other) noexcept : h_(std::exchange(other.h_, {})) {}
    frame_owner& operator=(frame_owner&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, {});
        }
        return *this;
    }
    frame_owner(const frame_owner&) = delete;
    frame_owner& operator=(const frame_owner&) = delete;
    ~frame_owner() { reset(); }

    handle release() { return std::exchange(h_, {}); }

private:
    void reset() {
        if (h_) h_.destroy();
        h_ = {};
    }
    handle h_;
};

}  // namespace detail

// Return type of a C++ coroutine that becomes a Python coroutine object.
class task {
public:
    struct promise_type : detail::promise_base {
        using promise_base::promise_base;
        task get_return_object() { return task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        void return_value(py::object value) { result = std::move(value); }
    };

    // The Python coroutine object that owns and drives this frame; its body reads
    // `module` (default: the running module), shows `code` as cr_code (default: none)
    // and, in the traceback of an error leaving it, the function defined at `where`.
    py::object to_python(const py::str& name, const py::str& qualname, py::handle module = {}, py::handle code = {},
                         std::source_location where = {}) &&;

private:
    explicit task(std::coroutine_handle<promise_type> h) : frame_(h) {}
    detail::frame_owner<promise_type> frame_;
};

namespace detail {

// The promise of frames that co_yield (generators and async generators).
template <class Generator>
struct yield_promise : promise_base {
    using promise_base::promise_base;
    Generator get_return_object() {
        using promise = typename Generator::promise_type;
        return Generator{std::coroutine_handle<promise>::from_promise(static_cast<promise&>(*this))};
    }
    yield_awaiter yield_value(py::object value) {
        yielded = std::move(value);
        has_yielded = true;
        return {*this};
    }
    void return_void() {}
};

}  // namespace detail

// Return type of a C++ coroutine that becomes a Python async generator.
class async_gen {
public:
    struct promise_type : detail::yield_promise<async_gen> {
        using yield_promise::yield_promise;
    };

    // The Python async generator object that owns and drives this frame (see task::to_python).
    py::object to_python(const py::str& name, const py::str& qualname, py::handle module = {}, py::handle code = {},
                         std::source_location where = {}) &&;

private:
    friend detail::yield_promise<async_gen>;
    explicit async_gen(std::coroutine_handle<promise_type> h) : frame_(h) {}
    detail::frame_owner<promise_type> frame_;
};

// Return type of a C++ coroutine that becomes a Python generator (co_yield only;
// a co_await inside delegates like `yield from`).
class generator {
public:
    struct promise_type : detail::yield_promise<generator> {
        template <class... Params>
        explicit promise_type(Params&... params) noexcept : yield_promise(params...) {
            yield_from = true;
        }
    };

    // The Python generator object that owns and drives this frame (see task::to_python).
    py::object to_python(const py::str& name, const py::str& qualname, py::handle module = {}, py::handle code = {},
                         std::source_location where = {}) &&;

private:
    friend detail::yield_promise<generator>;
    explicit generator(std::coroutine_handle<promise_type> h) : frame_(h) {}
    detail::frame_owner<promise_type> frame_;
};

// Sets the current Python error from a C++ exception (as pybind11 would at a call boundary).
void set_python_error(std::exception_ptr failure);

}  // namespace vrt
