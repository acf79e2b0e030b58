// The unwind that ends a thread, and how native frames let it pass.
//
// CPython 3.10 ends a thread that re-takes the GIL while the interpreter finalises
// (a daemon thread inside a native call when the host exits) with pthread_exit, which
// unwinds the thread's stack as an exception of its own (abi::__forced_unwind). A
// handler that catches it must throw it on: one that ends without doing so aborts the
// process ("FATAL: exception not rethrown"), and std::current_exception cannot keep it
// for later. The thread holds no GIL while it unwinds, so no handler may run Python on
// its way out either. pybind11's own dispatcher lets it pass too.
//
//   try { ... }
//   catch (...) {
//       if (vrt::handling_thread_end()) throw;
//       ...
//   }
//
// The runtime's boundaries (vrt::detail::guarded, the coroutine promise) do this once
// for all native functions and frames; a `catch (...)` elsewhere that runs Python
// before throwing again (closing a file, releasing a lock) needs the line too.
//
// While the interpreter finalises, that unwind goes no further than the first native
// frame it meets: the unwinder asks this shared object's personality routine
// (thread_end.cpp) about each of its frames, and the routine makes the thread wait there
// for the process to end, as CPython 3.14 makes such threads wait. So no native frame's
// destructor releases a Python object without the GIL while the main thread frees the
// interpreter; the frames of Python code release nothing either. The handlers above let
// the unwind pass at any other time; native code that takes the GIL back itself may call
// wait_for_exit_if_finalizing in its handler, the same wait.
#pragma once

#include <exception>

namespace vrt {

// True in a `catch (...)` handler when what it handles is the end of the thread: no C++
// exception, so libstdc++ gives no exception_ptr for it. (Catching abi::__forced_unwind
// by name would bind a reference to the null object libstdc++ hands a handler of it.)
inline bool handling_thread_end() noexcept { return !std::current_exception(); }

// In a handler of the end of the thread, right where native code took the GIL back:
// while the interpreter finalises, the thread waits there for the process to end (as
// CPython 3.14 makes such threads do), so no frame above releases anything without the
// GIL; otherwise (the thread is cancelled) it returns, and the handler throws on.
void wait_for_exit_if_finalizing();

}  // namespace vrt
