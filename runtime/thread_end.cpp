#include "thread_end.hpp"

#include <unistd.h>

#include <Python.h>

namespace vrt {

void wait_for_exit_if_finalizing() {
    if (!_Py_IsFinalizing()) return;
    for (;;) pause();
}

}  // namespace vrt
