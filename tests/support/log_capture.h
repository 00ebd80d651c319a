// Collects the library log's lines for the length of one test, and can cut a run short at a
// chosen message by throwing from the log output.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vorin/util/Logger.h"

namespace vorin::testing {

// Thrown by the capture when the message named in stopAt arrives.
struct StopRun {};

class LogCapture {
  public:
    LogCapture() : previousLevel_(logger().level()) {
        logger().removeOutputs();
        logger().setLevel(LogLevel::Trace);
        logger().addOutput(std::make_unique<Sink>(*this));
    }
    ~LogCapture() {
        logger().removeOutputs();
        logger().setLevel(previousLevel_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool contains(const std::string& text) const { return count(text) > 0; }
    int count(const std::string& text) const {
        int n = 0;
        for (const auto& l : lines) n += l == text;
        return n;
    }
    // The whole lines that contain text, in order.
    std::vector<std::string> matching(const std::string& text) const {
        std::vector<std::string> out;
        for (const auto& l : raw)
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }
    // The texts of the lines that start with prefix, in order.
    std::vector<std::string> startingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }

    std::vector<std::string> raw;    // whole lines as written, level and newline included
    std::vector<std::string> lines;  // message texts only
    std::string stopAt;              // when not empty, this message text throws StopRun

  private:
    LogLevel previousLevel_;

    class Sink : public LogOutput {
      public:
        explicit Sink(LogCapture& owner) : owner_(owner) {}
        void write(const std::string& line) override {
            owner_.raw.push_back(line);
            std::string text = line;
            if (auto dash = text.find(" - "); dash != std::string::npos) text.erase(0, dash + 3);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            owner_.lines.push_back(text);
            if (!owner_.stopAt.empty() && text == owner_.stopAt) throw StopRun{};
        }

      private:
        LogCapture& owner_;
    };
};

}  // namespace vorin::testing
