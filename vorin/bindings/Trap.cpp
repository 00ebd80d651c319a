/*
 * Logs a caught exception's text, dropping any error the logging raises.
 */
#include "vorin/bindings/Trap.h"

#include "vorin/util/Logger.h"

namespace vorin {

void reportCaught(std::string_view text) noexcept {
    try {
        logger().error("Caught exception: {}", text);
    } catch (...) {
    }
}

}  // namespace vorin
