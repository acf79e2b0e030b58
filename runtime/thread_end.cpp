#include "thread_end.hpp"

#include <dlfcn.h>
#include <unistd.h>
#include <unwind.h>

#include <Python.h>

namespace vrt {

void wait_for_exit_if_finalizing() {
    if (!_Py_IsFinalizing()) return;
    for (;;) pause();
}

}  // namespace vrt

namespace {

using personality_routine = _Unwind_Reason_Code (*)(int, _Unwind_Action, _Unwind_Exception_Class,
                                                    _Unwind_Exception*, _Unwind_Context*);

// The C++ library's own routine, which this shared object's frames would otherwise name.
personality_routine cxx_personality() {
    static const auto routine = reinterpret_cast<personality_routine>(dlsym(RTLD_NEXT, "__gxx_personality_v0"));
    return routine;
}

}  // namespace

// The routine the unwinder asks, frame by frame, what a native frame of this shared object
// does with an exception passing through it. The end of a thread while the interpreter
// finalises meets it at the first native frame above the Python code that took the GIL
// back: the thread waits there for the process to end, so no native frame releases its
// Python objects without the GIL while the main thread frees the interpreter (CPython 3.14
// makes such threads wait for the end in the same way). Every other unwind is the C++
// library's.
extern "C" [[gnu::visibility("hidden")]] _Unwind_Reason_Code __gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class, _Unwind_Exception* exception,
    _Unwind_Context* context) {
    if (actions & _UA_FORCE_UNWIND) vrt::wait_for_exit_if_finalizing();
    return cxx_personality()(version, actions, exception_class, exception, context);
}
