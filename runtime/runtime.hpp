// The velorin runtime: what makes C++ functions, coroutines, async generators and
// classes look native to LangChain, pydantic and `inspect`.
//
// Modules include this one header. Everything that knows CPython internals lives
// in runtime/; a module's code reads like the pipeline it builds.
#pragma once

#include "classes.hpp"
#include "configured.hpp"
#include "coro.hpp"
#include "docs.hpp"
#include "function.hpp"
#include "host.hpp"
#include "http.hpp"
#include "module.hpp"
#include "names.hpp"
#include "python.hpp"
#include "text.hpp"
#include "thread_end.hpp"
