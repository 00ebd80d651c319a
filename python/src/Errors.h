// How failures reach Python. The library's own errors become vorin.Error; what the caller got
// wrong becomes ValueError and a failing file operation (IOError) becomes OSError with its
// errno, each with the library's message.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "vorin/util/defines.h"

namespace vorin::python {

// The library's text as a new Python str, or nullptr with a Python error set. Its messages quote
// what files hold, which need not be UTF-8: such bytes are shown as \xNN escapes, so that no
// message is lost (or replaced by a UnicodeDecodeError) on its way to Python.
PyObject* newLibraryText(std::string_view text) noexcept;

// The same as a pybind11 str; throws error_already_set when Python cannot make it.
pybind11::str libraryText(std::string_view text);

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
