// The library's progress callback as Python sees it: vorin.set_progress_callback and
// vorin.Cancelled.
#pragma once

#include <pybind11/pybind11.h>

namespace vorin::python {

// Adds set_progress_callback and Cancelled (a subclass of Error) to the module, and the
// translation that turns a cancelled piece of work back into what stopped it.
void registerProgress(pybind11::module_& m);

}  // namespace vorin::python
