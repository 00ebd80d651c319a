#include "Errors.h"

namespace vorin::python {

namespace pyb = pybind11;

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
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const IOError& e) {
            // OSError(errno, text) picks the matching subclass (FileNotFoundError, ...).
            PyObject* raised = PyObject_CallFunction(PyExc_OSError, "is", e.code(), e.what());
            if (raised) {
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised)), raised);
                Py_DECREF(raised);
            }
        } catch (const MessageError& e) {
            PyErr_SetString(error.ptr(), e.what());
        }
    });
}

}  // namespace vorin::python
