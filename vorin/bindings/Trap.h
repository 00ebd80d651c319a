// The one error trap of the C boundary: every entry point runs its body through it, so no
// exception ever leaves an extern "C" function.
#pragma once

#include <exception>
#include <string_view>

#include "vorin/util/Logger.h"

namespace vorin {

// Logs "Caught exception: " + text at error level. Never throws: when logging fails too (the
// formatter refusing a long text, a broken output), the report is dropped.
inline void reportCaught(std::string_view text) noexcept {
    try {
        logger().error("Caught exception: {}", text);
    } catch (...) {
    }
}

// Runs body and returns its value; any error is reported and turns into -1.
template <class F>
int trapped(F&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        reportCaught(e.what());
    } catch (...) {
        reportCaught("unknown error");
    }
    return -1;
}

// The same for entry points that return nothing.
template <class F>
void trappedVoid(F&& body) noexcept {
    trapped([&] {
        body();
        return 0;
    });
}

}  // namespace vorin
