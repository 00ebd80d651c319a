#include "Progress.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "Errors.h"
#include "vorin/util/Progress.h"

namespace vorin::python {

namespace pyb = pybind11;

namespace {

// What one thread's callback shares with the translation of its Cancelled: the exception the
// Python function raised (or Ctrl-C), kept until the work has unwound. The callback may run on
// the library's worker threads; the translation runs on the thread that started the work.
struct Listener {
    pyb::object function;  // None: only Ctrl-C is watched
    std::mutex mutex;
    std::optional<pyb::error_already_set> raised;  // guarded by mutex
};

thread_local std::shared_ptr<Listener> threadListener;

bool report(Listener& l, std::string_view stage, long long done, long long total) {
    pyb::gil_scoped_acquire gil;
    try {
        // A build runs without the GIL, so Python's own Ctrl-C handling waits for it; here the
        // interpreter gets the chance to raise KeyboardInterrupt.
        if (PyErr_CheckSignals() != 0) throw pyb::error_already_set();
        if (l.function.is_none()) return true;
        const pyb::object answer = l.function(libraryText(stage), done, total);
        return answer.is_none() || pyb::bool_(answer);
    } catch (pyb::error_already_set& e) {
        std::lock_guard lock(l.mutex);
        if (!l.raised) l.raised = std::move(e);
        return false;
    }
}

int dropListener(void* l) {
    delete static_cast<Listener*>(l);
    return 0;
}

void setCallback(const pyb::object& function) {
    if (function.is_none()) {
        setProgressCallback(nullptr);
        threadListener.reset();
        return;
    }
    if (!PyCallable_Check(function.ptr()))
        throw pyb::type_error("The progress callback must be callable or None");
    // Released under the GIL: the library may drop its copy of the callback without it, and a
    // thread that ends drops its own copy in its thread-local destructors, after Python has let
    // go of the thread. Such a release does not take the GIL: if the interpreter began to
    // finalize meanwhile, a thread waiting for the GIL is ended by unwinding it, and unwinding
    // through this destructor ends the process ("terminate called without an active
    // exception"). It hands the listener to the interpreter's pending calls instead, which the
    // main thread runs under the GIL. Once the interpreter has finalized, or if the queue is
    // full, its Python objects are left to the ending process.
    std::shared_ptr<Listener> listener(new Listener{function, {}, {}}, [](Listener* l) {
        if (!Py_IsInitialized()) return;
        if (PyGILState_Check()) {
            delete l;
            return;
        }
        (void)Py_AddPendingCall(&dropListener, l);
    });
    threadListener = listener;
    setProgressCallback([listener](std::string_view stage, long long done, long long total) {
        return report(*listener, stage, done, total);
    });
}

}  // namespace

void registerProgress(pyb::module_& m) {
    // Kept for the life of the process, like Error: translations may run until shutdown.
    static pyb::handle cancelled =
        pyb::exception<Cancelled>(m, "Cancelled", m.attr("Error").ptr()).release();
    m.attr("Cancelled").attr("__doc__") =
        "The progress callback returned False: the work stopped and what it had built is gone.";

    m.def("set_progress_callback", &setCallback, pyb::arg("callback").none(true),
          "Reports long work of the calling thread to callback(stage, done, total); see the "
          "package's set_progress_callback.");

    // Registered after the package's other translations, so it is asked first.
    pyb::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Cancelled& e) {
            const std::shared_ptr<Listener> listener = threadListener;
            if (listener) {
                std::optional<pyb::error_already_set> raised;
                {
                    std::lock_guard lock(listener->mutex);
                    raised.swap(listener->raised);
                }
                if (raised) {
                    raised->restore();
                    return;
                }
            }
            PyErr_SetString(cancelled.ptr(), e.what());
        }
    });
}

}  // namespace vorin::python
