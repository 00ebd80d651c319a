#include "Errors.h"

namespace vorin::python {

namespace pyb = pybind11;

namespace {

// Raises type(text of e) as the pending Python error.
void raise(PyObject* type, const MessageError& e) {
    PyObject* text = newLibraryText(e.message());
    if (!text) return;  // the error Python set making it (a MemoryError) stays pending
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

}  // namespace

PyObject* newLibraryText(std::string_view text) noexcept {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                "backslashreplace");
}

pyb::str libraryText(std::string_view text) {
    PyObject* s = newLibraryText(text);
    if (!s) throw pyb::error_already_set();
    return pyb::reinterpret_steal<pyb::str>(s);
}

void registerErrors(pyb::module_& m) {
    // Kept for the life of the process: the translator below may run until the interpreter
    // shuts down, after the module object itself is gone.
    static pyb::handle error = pyb::exception<MessageError>(m, "Error", PyExc_Exception).release();
    m.attr("Error").attr("__doc__") =
        "An error the vorin library reported: its text is the library's own message.";
    pyb::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const ArgumentError& e) {
            raise(PyExc_ValueError, e);
        } catch (const IOError& e) {
            // OSError(errno, text) picks the matching subclass (FileNotFoundError, ...).
            PyObject* text = newLibraryText(e.message());
            PyObject* raised =
                text ? PyObject_CallFunction(PyExc_OSError, "iN", e.code(), text) : nullptr;
            if (raised) {
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised)), raised);
                Py_DECREF(raised);
            }
        } catch (const MessageError& e) {
            raise(error.ptr(), e);
        }
    });
}

}  // namespace vorin::python
