// The unwind that ends a thread, and how native frames let it pass.
//
// CPython 3.10 ends a thread that re-takes the GIL while the interpreter finalises
// (a daemon thread inside a native call when the host exits) with pthread_exit, which
// unwinds the thread's stack as an exception of its own (abi::__forced_unwind). A
// handler that catches it must throw it on: one that ends without doing so aborts the
// process ("FATAL: exception not rethrown"), and it is no C++ exception that
// std::current_exception could keep. The thread holds no GIL while it unwinds, so no
// handler may run Python on its way out either. pybind11's own dispatcher does the same.
//
//   try { ... }
//   catch (const vrt::thread_end&) { throw; }   // before any catch (...)
//   catch (...) { ...; }
//
// The runtime's boundaries (vrt::detail::guarded, the coroutine promise) do this once
// for all native functions and frames; a `catch (...)` elsewhere that runs Python
// before throwing again (closing a file, releasing a lock) needs the line too.
#pragma once

#include <cxxabi.h>

namespace vrt {

using thread_end = abi::__forced_unwind;

}  // namespace vrt
