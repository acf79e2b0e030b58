// Memory kept for reuse by the coroutine machinery: released C++ frames (by size, in
// coro_pools.cpp) and released Python objects of one type (object_pool). A coroutine
// made per call then reuses the last one's memory instead of allocating anew.
#pragma once

#include <pybind11/pybind11.h>

namespace vrt::detail {

// Released objects of one type kept for reuse (under the GIL; never emptied, so nothing
// runs at exit): a pooled object keeps its reference to its type.
template <class Object>
struct object_pool {
    static constexpr int capacity = 16;
    Object* items[capacity];
    int count = 0;

    Object* take() {
        if (count == 0) return nullptr;
        Object* object = items[--count];
        _Py_NewReference(reinterpret_cast<PyObject*>(object));
        return object;
    }
    bool keep(Object* object) {
        if (count == capacity) return false;
        items[count++] = object;
        return true;
    }
};

}  // namespace vrt::detail
