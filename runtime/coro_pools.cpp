// Released C++ frames kept for reuse: promise_base allocates every frame here.
#include "coro_pools.hpp"

#include <cstddef>
#include <new>

#include "coro.hpp"
#include "internal.hpp"

namespace vrt::detail {

namespace {

// Released C++ frames kept for reuse, by size in steps of 16 bytes up to 512 (a
// coroutine made per call reuses the last one's memory). Only touched under the GIL;
// never emptied, so nothing runs at exit.
struct frame_cache {
    static constexpr std::size_t step = 16, classes = 32, depth = 8;
    void* blocks[classes][depth];
    int counts[classes] = {};

    static std::size_t class_of(std::size_t size) { return (size + step - 1) / step; }
};
frame_cache frames;

}  // namespace

VRT_HOT_PATH void* promise_base::operator new(std::size_t size) {
    const std::size_t size_class = frame_cache::class_of(size);
    if (size_class < frame_cache::classes) {
        if (frames.counts[size_class] > 0) return frames.blocks[size_class][--frames.counts[size_class]];
        size = size_class * frame_cache::step;  // any frame of its class may reuse the block
    }
    void* frame = PyObject_Malloc(size);
    if (!frame) throw std::bad_alloc();
    return frame;
}

VRT_HOT_PATH void promise_base::operator delete(void* frame, std::size_t size) noexcept {
    const std::size_t size_class = frame_cache::class_of(size);
    if (size_class < frame_cache::classes && frames.counts[size_class] < static_cast<int>(frame_cache::depth)) {
        frames.blocks[size_class][frames.counts[size_class]++] = frame;
        return;
    }
    PyObject_Free(frame);
}

}  // namespace vrt::detail
