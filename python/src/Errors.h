// How failures reach Python. The library's own errors become vorin.Error; what the caller got
// wrong becomes ValueError and a failing file operation (IOError) becomes OSError with its
// errno, each with the library's message.
#pragma once

#include <pybind11/pybind11.h>

#include "vorin/util/defines.h"

namespace vorin::python {

// A bad argument: raised as ValueError.
class ArgumentError : public MessageError {
  public:
    using MessageError::MessageError;
};

// Runs f and raises whatever library error comes out of it as an ArgumentError: used where the
// only thing the library can object to is a setting the caller passed.
template <class F>
decltype(auto) asArgumentError(F&& f) {
    try {
        return f();
    } catch (const ArgumentError&) {
        throw;
    } catch (const MessageError& e) {
        throw ArgumentError(e.message());
    }
}

// Creates vorin._vorin.Error and installs the translation of every library exception.
void registerErrors(pybind11::module_& m);

}  // namespace vorin::python
