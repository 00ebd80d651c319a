// The library's logger: level-filtered messages written as one line each to every attached
// output (standard error or an appended log file).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vorin/util/Format.h"
#include "vorin_export.h"

namespace vorin {

enum class LogLevel : int { Trace = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4, None = 5 };

// Receives finished lines, newline included.
class VORIN_EXPORT LogOutput {
  public:
    virtual ~LogOutput() = default;
    virtual void write(const std::string& line) = 0;
    // The same message with its level and bare text, for outputs that hand messages on to
    // another logging system (Python's, say) rather than writing lines.
    virtual void record(LogLevel /*level*/, std::string_view /*text*/, const std::string& line) {
        write(line);
    }
};

class VORIN_EXPORT StderrOutput : public LogOutput {
  public:
    void write(const std::string& line) override;
};

// Appends to a file (created when missing) and hands every line to the system at once, so a
// crash loses nothing already logged and other processes can read the file while it is open.
class VORIN_EXPORT FileOutput : public LogOutput {
  public:
    // Throws VORINException(path + " :: " + strerror(errno)) when the file cannot be opened.
    explicit FileOutput(const std::string& path);
    ~FileOutput() override;
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;

    // Never throws: the first line that cannot be written (a full disk) is reported on standard
    // error as "vorin: cannot write the log file <path> :: <reason>", later failures are silent.
    void write(const std::string& line) override;

  private:
    std::string path_;
    int fd_ = -1;
    bool failureReported_ = false;
};

// Safe to use from any number of threads: lines are written whole, one at a time, and a change of
// level or outputs applies from the next line on.
class VORIN_EXPORT Logger {
  public:
    explicit Logger(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    void setLevel(LogLevel level) { level_.store(level, std::memory_order_relaxed); }
    LogLevel level() const { return level_.load(std::memory_order_relaxed); }
    bool enabled(LogLevel l) const {
        const LogLevel current = level();
        return current != LogLevel::None && l != LogLevel::None && l >= current;
    }

    void addOutput(std::unique_ptr<LogOutput> out) {
        std::lock_guard<std::mutex> lock(mutex_);
        outputs_.push_back(std::move(out));
    }
    void removeOutputs() {
        std::lock_guard<std::mutex> lock(mutex_);
        outputs_.clear();
    }
    // Replaces every output by out in one step, so no line falls between the two.
    void replaceOutputs(std::unique_ptr<LogOutput> out) {
        std::lock_guard<std::mutex> lock(mutex_);
        outputs_.clear();
        outputs_.push_back(std::move(out));
    }
    size_t outputCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return outputs_.size();
    }

    // Writes "<level> <name> - <text>\n" to every output when the level is enabled.
    void write(LogLevel l, std::string_view text);

    // The message text is only built when the level is enabled.
    template <class... A>
    void log(LogLevel l, std::string_view fmt, const A&... a) {
        if (enabled(l)) write(l, format(fmt, a...));
    }
    template <class... A>
    void trace(std::string_view fmt, const A&... a) {
        log(LogLevel::Trace, fmt, a...);
    }
    template <class... A>
    void info(std::string_view fmt, const A&... a) {
        log(LogLevel::Info, fmt, a...);
    }
    template <class... A>
    void warn(std::string_view fmt, const A&... a) {
        log(LogLevel::Warn, fmt, a...);
    }
    template <class... A>
    void error(std::string_view fmt, const A&... a) {
        log(LogLevel::Error, fmt, a...);
    }
    template <class... A>
    void fatal(std::string_view fmt, const A&... a) {
        log(LogLevel::Fatal, fmt, a...);
    }

  private:
    std::string name_;
    std::atomic<LogLevel> level_{LogLevel::Trace};
    mutable std::mutex mutex_;  // guards outputs_ and the writes to them
    std::vector<std::unique_ptr<LogOutput>> outputs_;
};

// The library's logger "log": level Trace and no outputs until configured (the C entry points
// add standard error on first use).
VORIN_EXPORT Logger& logger();

}  // namespace vorin
