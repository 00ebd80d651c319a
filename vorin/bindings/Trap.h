// The one error trap of the C boundary: every entry point runs its body through it, so no
// exception ever leaves an extern "C" function.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "vorin/util/Format.h"
#include "vorin/util/Logger.h"

namespace vorin {

// What reportCaught logs for text: "Caught exception: " + text, within the formatter's bound of
// FORMAT_BUFFER_SIZE characters like every other log line. A longer text (a long path quoted in
// a message) loses its middle, marked by CUT_MARK: the start says what failed, the end is where
// messages put the reason ("<path> :: No such file or directory"), so both reach the log. A cut
// never splits a UTF-8 character.
inline constexpr std::string_view CAUGHT_PREFIX = "Caught exception: ";
inline constexpr std::string_view CUT_MARK = "[...cut...]";

inline std::string caughtLine(std::string_view text) {
    std::string line(CAUGHT_PREFIX);
    if (line.size() + text.size() <= FORMAT_BUFFER_SIZE) {
        line += text;
        return line;
    }
    const auto continuation = [&](size_t i) {
        return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    const size_t room = FORMAT_BUFFER_SIZE - CAUGHT_PREFIX.size() - CUT_MARK.size();
    size_t headEnd = room / 2;
    while (headEnd > 0 && continuation(headEnd)) --headEnd;
    size_t tailStart = text.size() - (room - room / 2);
    while (tailStart < text.size() && continuation(tailStart)) ++tailStart;
    line += text.substr(0, headEnd);
    line += CUT_MARK;
    line += text.substr(tailStart);
    return line;
}

// Logs caughtLine(text) at error level. Never throws: when logging fails too (memory, a broken
// output), the report is dropped.
inline void reportCaught(std::string_view text) noexcept {
    try {
        logger().write(LogLevel::Error, caughtLine(text));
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
