// Hands the library's log messages to Python's logging, logger "vorin", so that applications
// filter, format and route them like any other library's.
#pragma once

namespace vorin::python {

// Replaces the library logger's outputs by the one forwarding to Python, and removes it again
// when the interpreter exits (the library's logger outlives it).
void routeLogToPython();

}  // namespace vorin::python
