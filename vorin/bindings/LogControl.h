// The library-wide settings a caller controls through the C interface: log level, log
// destination and random seed.
#pragma once

#include "vorin.h"

namespace vorin {

// Maps LOG_NONE .. LOG_INFO onto the logger. Any other value keeps the current level and logs a
// warning saying so.
void setLogLevel(int level);

// Replaces every log output by standard error (path NULL) or by the file at path, appended to.
// A file that cannot be opened leaves the logger without outputs, is reported on standard error
// (path and reason), and the error is raised.
void setLogDestination(const char* path);

// Applies level, destination and seed of p; a NULL p changes nothing and initialises nothing.
// Raises what setLogDestination raises.
void applyParameters(const VORINParameters* p);

}  // namespace vorin
