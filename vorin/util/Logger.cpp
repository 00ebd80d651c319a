#include "vorin/util/Logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vorin/util/defines.h"

namespace vorin {

namespace {

// Level names padded to six characters so that message texts line up.
const char* levelName(LogLevel l) {
    switch (l) {
        case LogLevel::Trace:
            return "Trace ";
        case LogLevel::Info:
            return "Info  ";
        case LogLevel::Warn:
            return "Warn  ";
        case LogLevel::Error:
            return "Error ";
        case LogLevel::Fatal:
            return "Fatal ";
        case LogLevel::None:
            break;
    }
    return "None  ";
}

}  // namespace

void StderrOutput::write(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

FileOutput::FileOutput(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw VORINException(path + " :: " + std::strerror(errno));
}

FileOutput::~FileOutput() {
    if (fd_ >= 0) ::close(fd_);
}

void FileOutput::write(const std::string& line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A log that cannot be written must not fail the work it describes, and the logger
            // has no other place to say so. Later lines are still tried: space may come back.
            if (!failureReported_) {
                failureReported_ = true;
                std::fprintf(stderr, "vorin: cannot write the log file %s :: %s\n", path_.c_str(),
                             std::strerror(errno));
            }
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void Logger::write(LogLevel l, std::string_view text) {
    if (!enabled(l)) return;
    std::string line;
    line.reserve(6 + name_.size() + 3 + text.size() + 1);
    line += levelName(l);
    line += name_;
    line += " - ";
    line += text;
    line += '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& out : outputs_) out->record(l, text, line);
}

Logger& logger() {
    // Every message until a caller sets a level: a program that never passes a VORINParameters
    // sees what the library does. Quiet front ends (the Python package, the command) set their own.
    static Logger instance("log");
    return instance;
}

}  // namespace vorin
