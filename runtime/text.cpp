#include "text.hpp"

namespace vrt {

std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }

}  // namespace vrt
