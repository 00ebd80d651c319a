// Checks of what a C caller can get wrong, each raising a VORINException that names the argument.
#pragma once

namespace vorin {

void requireNonNull(const void* pointer, const char* name);

// value >= minimum; what names the quantity ("number of rows").
void requireAtLeast(int value, int minimum, const char* what);

// a x b elements must be addressable with int arithmetic, as the C interface's counts are.
void requireProductFits(int a, int b, const char* what);

// Every value of the rows x cols matrix is finite. A NaN or an infinity would poison the
// k-means centres and make every distance compare false, so indexes would answer arbitrarily.
void requireFinite(const float* values, int rows, int cols, const char* name);

}  // namespace vorin
