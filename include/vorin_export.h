/*
 * VORIN_EXPORT marks what the library exports: the C entry points of vorin.h and the C++ classes
 * and functions of the installed headers. The library is built with everything else hidden.
 */
#ifndef VORIN_EXPORT_H
#define VORIN_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define VORIN_EXPORT __attribute__((visibility("default")))
#else
#define VORIN_EXPORT
#endif

#endif /* VORIN_EXPORT_H */
