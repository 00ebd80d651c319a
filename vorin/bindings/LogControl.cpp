#include "vorin/bindings/LogControl.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "vorin/bindings/LibraryState.h"
#include "vorin/util/Logger.h"
#include "vorin/util/Random.h"

namespace vorin {

void setLogLevel(int level) {
    static constexpr LogLevel levels[] = {LogLevel::None, LogLevel::Fatal, LogLevel::Error,
                                          LogLevel::Warn, LogLevel::Info};
    if (level < LOG_NONE || level > LOG_INFO) {
        logger().warn("Ignoring log level {}: it must be LOG_NONE .. LOG_INFO (0 .. 4)", level);
        return;
    }
    logger().setLevel(levels[level]);
}

void setLogDestination(const char* path) {
    Logger& log = logger();
    log.removeOutputs();
    if (path == nullptr) {
        log.addOutput(std::make_unique<StderrOutput>());
        return;
    }
    try {
        log.addOutput(std::make_unique<FileOutput>(path));
    } catch (const std::exception& e) {
        // The logger has no outputs left, so this is the only place the caller can learn of it.
        // The error's text is "<path> :: <reason>".
        std::fprintf(stderr, "vorin: cannot open the log file %s\n", e.what());
        throw;
    }
}

void applyParameters(const VORINParameters* p) {
    if (p == nullptr) return;
    initialize();
    setLogLevel(p->log_level);
    setLogDestination(p->log_destination);
    seed_random(static_cast<uint32_t>(p->random_seed));
}

}  // namespace vorin
