// C++20 coroutines that are Python coroutines and async generators.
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
// unchanged, its StopIteration value resumes the C++ frame, and an exception it
// raises is thrown at the `co_await` as py::error_already_set. `throw()` (task
// cancellation) goes to the awaited object first; `close()` destroys the frame,
// so destructors of its locals run.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

namespace vrt {
namespace py = pybind11;

namespace detail {

// What a suspended C++ frame shares with the Python object that drives it.
struct frame_state {
    py::object delegate;      // iterator of the awaitable the frame is waiting on
    py::object resume_value;  // what the frame's co_await / co_yield resumes with
    py::object resume_error;  // exception instance to raise where the frame resumes
    py::object yielded;       // value of the last co_yield (async generators)
    bool has_yielded = false;
    bool started = false;     // the frame has run past its initial suspension
    bool yield_from = false;  // co_await takes iter(obj), as `yield from` in a plain generator
    py::object result;        // co_return value (tasks)
    std::exception_ptr failure;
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
    bool await_suspend(std::coroutine_handle<>) { return begin_await(st, awaitable); }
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
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { failure = std::current_exception(); }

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
        task get_return_object() { return task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        void return_value(py::object value) { result = std::move(value); }
    };

    // The Python coroutine object that owns and drives this frame.
    py::object to_python(py::str name, py::str qualname) &&;

private:
    explicit task(std::coroutine_handle<promise_type> h) : frame_(h) {}
    detail::frame_owner<promise_type> frame_;
};

namespace detail {

// The promise of frames that co_yield (generators and async generators).
template <class Generator>
struct yield_promise : promise_base {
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
    struct promise_type : detail::yield_promise<async_gen> {};

    // The Python async generator object that owns and drives this frame.
    py::object to_python(py::str name, py::str qualname) &&;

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
        promise_type() { yield_from = true; }
    };

    // The Python generator object that owns and drives this frame.
    py::object to_python(py::str name, py::str qualname) &&;

private:
    friend detail::yield_promise<generator>;
    explicit generator(std::coroutine_handle<promise_type> h) : frame_(h) {}
    detail::frame_owner<promise_type> frame_;
};

// Sets the current Python error from a C++ exception (as pybind11 would at a call boundary).
void set_python_error(std::exception_ptr failure);

}  // namespace vrt
