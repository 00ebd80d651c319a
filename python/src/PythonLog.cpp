#include "PythonLog.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "Errors.h"
#include "vorin/util/Logger.h"

namespace vorin::python {

namespace pyb = pybind11;

namespace {

int pythonLevel(LogLevel l) {
    switch (l) {
        case LogLevel::Trace:
            return 10;  // DEBUG
        case LogLevel::Info:
            return 20;
        case LogLevel::Warn:
            return 30;
        case LogLevel::Error:
            return 40;
        case LogLevel::Fatal:
        case LogLevel::None:
            break;
    }
    return 50;  // CRITICAL
}

// Messages may come from a thread that does not hold the GIL (builds run without it), so each
// takes it. The logger is looked up per message rather than held: the library's logger lives
// until the process ends, longer than any Python object.
class PythonOutput : public LogOutput {
  public:
    void write(const std::string& line) override { send(LogLevel::Info, line); }

    void record(LogLevel level, std::string_view text, const std::string& /*line*/) override {
        send(level, text);
    }

  private:
    static void send(LogLevel level, std::string_view text) {
        if (!Py_IsInitialized()) return;
        pyb::gil_scoped_acquire gil;
        try {
            pyb::module_::import("logging").attr("getLogger")("vorin").attr("log")(
                pythonLevel(level), "%s", libraryText(text));
        } catch (pyb::error_already_set& e) {
            if (e.matches(PyExc_KeyboardInterrupt)) {
                // Ctrl-C arrived while a handler ran. The line cannot carry it out of the
                // library, so it is handed back as a pending interrupt: the next check (the
                // progress watch of a build, or the return to Python) raises it as if the key
                // had been pressed a moment later, instead of losing it.
                PyErr_SetInterrupt();
                return;
            }
            // A failing handler must not fail the build or search that logged.
            e.discard_as_unraisable("vorin log message");
        }
    }
};

}  // namespace

void routeLogToPython() {
    {
        pyb::gil_scoped_release release;
        Logger& log = logger();
        log.removeOutputs();
        log.setLevel(LogLevel::Trace);
        log.addOutput(std::make_unique<PythonOutput>());
    }
    // The logger's lock is taken without the GIL: a build on another thread may hold it while
    // waiting for the GIL to log.
    pyb::module_::import("atexit").attr("register")(pyb::cpp_function([] {
        pyb::gil_scoped_release release;
        logger().removeOutputs();
    }));
}

}  // namespace vorin::python
