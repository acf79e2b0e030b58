// The arguments a native body receives: bound values kept inline for up to six
// parameters, the extra keywords, and the slots a frame keeps across suspensions.
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>

#include "function.hpp"
#include "internal.hpp"

namespace vrt {

struct call_args::rare_parts {
    std::vector<std::string> own_names;        // names given with the values (not a function's)
    std::deque<py::object> slots;              // frame-owned slots
    std::unique_ptr<py::object[]> heap_values;  // beyond inline_capacity
};

call_args::call_args(std::vector<std::string> names, std::vector<py::object> values, py::dict extra)
    : extra_(std::move(extra)) {
    rare().own_names = std::move(names);
    names_ = &rare_->own_names;
    allocate(values.size());
    for (size_t i = 0; i < values.size(); ++i) this->values()[i] = std::move(values[i]);
}

call_args::call_args(const call_args& other) : owner_(other.owner_), extra_(other.extra_) {
    names_ = other.names_;
    if (other.rare_) {
        rare().own_names = other.rare_->own_names;
        rare_->slots = other.rare_->slots;
        if (other.names_ == &other.rare_->own_names) names_ = &rare_->own_names;
    }
    allocate(other.count_);
    for (size_t i = 0; i < count_; ++i) values()[i] = other.values()[i];
}

call_args::call_args() noexcept = default;
VRT_HOT_PATH call_args::call_args(call_args&& other) noexcept { take(other); }
VRT_HOT_PATH void call_args::destroy_content() noexcept {
    if (count_ <= inline_capacity) {
        py::object* held = values();
        for (size_t i = 0; i < count_; ++i) held[i].~object();
    }
    count_ = 0;
    delete std::exchange(rare_, nullptr);
}

call_args::rare_parts& call_args::rare() {
    if (!rare_) rare_ = new rare_parts();
    return *rare_;
}

static_assert(sizeof(py::object) == sizeof(PyObject*) && sizeof(py::dict) == sizeof(PyObject*),
              "call_args relocates its Python objects as single pointers");

call_args& call_args::operator=(const call_args& other) {
    if (this != &other) {
        call_args copy(other);
        release();
        take(copy);
    }
    return *this;
}

call_args& call_args::operator=(call_args&& other) noexcept {
    if (this != &other) {
        release();
        take(other);
    }
    return *this;
}

py::object* call_args::values() noexcept {
    if (count_ > inline_capacity) return rare_->heap_values.get();
    return std::launder(reinterpret_cast<py::object*>(inline_));
}

void call_args::allocate(size_t count) {
    if (count > inline_capacity) [[unlikely]] {
        rare().heap_values = std::make_unique<py::object[]>(count);
    } else {
        // An empty py::object is a null pointer: all bits zero.
        std::memset(inline_, 0, count * sizeof(py::object));
    }
    count_ = count;
}

// Moves `other`'s content into this instance, which holds nothing; `other` is left
// empty. Every member is a pointer or a single-pointer owner (py::object, unique_ptr),
// so the content is relocated bit for bit and `other` made anew, without running a
// destructor on either side.
VRT_HOT_PATH void call_args::take(call_args& other) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(call_args));
    new (&other) call_args();
}

void call_args::release() noexcept {
    destroy_content();
    owner_ = py::object();
    extra_ = py::reinterpret_steal<py::dict>(py::handle());
    names_ = nullptr;
}

int call_args::visit_objects(int (*visit)(PyObject*, void*), void* arg) const {
    const py::object* held = values();
    for (size_t i = 0; i < count_; ++i)
        if (held[i] && visit(held[i].ptr(), arg)) return 1;
    if (extra_ && visit(extra_.ptr(), arg)) return 1;
    if (owner_ && visit(owner_.ptr(), arg)) return 1;
    if (rare_)
        for (const py::object& kept : rare_->slots)
            if (kept && visit(kept.ptr(), arg)) return 1;
    return 0;
}

py::object& call_args::slot(py::object value) {
    rare().slots.push_back(std::move(value));
    return rare_->slots.back();
}

const py::object& call_args::operator[](size_t i) const {
    if (i >= count_) throw std::out_of_range("no parameter number " + std::to_string(i));
    return values()[i];
}

const py::object& call_args::operator[](std::string_view name) const {
    if (names_)
        for (size_t i = 0; i < count_ && i < names_->size(); ++i)
            if ((*names_)[i] == name) return values()[i];
    throw std::out_of_range("no parameter named " + std::string(name));
}

const py::dict& call_args::extra() const {
    if (!extra_) extra_ = py::dict();
    return extra_;
}

}  // namespace vrt
