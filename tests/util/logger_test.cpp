/*
 * Follows a message from the logging call through level filter and formatter to the attached
 * outputs. Most tests replace real outputs with ones that store what they receive in a vector
 * owned by the test, since the logger takes ownership of the output objects themselves. The file
 * and stderr outputs are then checked against a real file and the captured stream, and the last
 * test covers the shared logger.
 */
#include "vorin/util/Logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "vorin/util/defines.h"

namespace vorin {
namespace {

// Keeps every line it is given.
class CaptureOutput : public LogOutput {
  public:
    // Stores a reference, so the vector must outlive any logging through this output. The test
    // reads results from that vector after handing the output over to the logger.
    explicit CaptureOutput(std::vector<std::string>& lines) : lines_(lines) {}
    void write(const std::string& line) override { lines_.push_back(line); }

  private:
    std::vector<std::string>& lines_;
};

// An argument whose text form counts how often it was built.
struct CountingArg {
    // A pointer, so that the const toString() can still count, and so that copies of the argument
    // share one counter.
    int* calls;
    std::string toString() const {
        ++*calls;
        return "counted";
    }
};

// Gives each test a fresh logger with one capturing output attached, so lines holds what that
// logger has written.
class LoggerTest : public ::testing::Test {
  protected:
    LoggerTest() : log("log") { log.addOutput(std::make_unique<CaptureOutput>(lines)); }

    // Declared before log so that it is built first and destroyed last, as the output owned by log
    // refers to it.
    std::vector<std::string> lines;
    Logger log;
};

TEST_F(LoggerTest, WritesOneLinePerMessageWithPaddedLevel) {
    log.trace("t {}", 1);
    log.info("Algorithm={}", "kmeans");
    log.warn("w");
    log.error("e {:f1}", 0.25);
    log.fatal("f");
    // write() takes finished text, so the braces stay as they are. The methods named after levels
    // would treat them as a placeholder.
    log.write(LogLevel::Info, "direct {}");
    // Level names are padded to five characters, which gives "Info " and "Warn " an extra space
    // and lines up the logger names. The line feed is part of the line an output receives.
    const std::vector<std::string> expected{"Trace log - t 1\n", "Info  log - Algorithm=kmeans\n",
                                            "Warn  log - w\n",   "Error log - e 0.3\n",
                                            "Fatal log - f\n",   "Info  log - direct {}\n"};
    EXPECT_EQ(lines, expected);
}

TEST_F(LoggerTest, UsesItsOwnName) {
    Logger other("index");
    // Shares the vector with the fixture's logger, which stays silent here, so the one line must
    // carry the name "index".
    other.addOutput(std::make_unique<CaptureOutput>(lines));
    EXPECT_EQ(other.name(), "index");
    other.info("x");
    EXPECT_EQ(lines, std::vector<std::string>{"Info  index - x\n"});
}

TEST_F(LoggerTest, LevelFiltersMessages) {
    EXPECT_EQ(log.level(), LogLevel::Trace);
    // A level lets through itself and the more severe ones, in the order Trace, Info, Warn, Error,
    // Fatal. The limit applies to write() as well as to the level methods.
    log.setLevel(LogLevel::Warn);
    EXPECT_FALSE(log.enabled(LogLevel::Info));
    EXPECT_TRUE(log.enabled(LogLevel::Warn));
    EXPECT_TRUE(log.enabled(LogLevel::Fatal));
    log.trace("no");
    log.info("no");
    log.warn("yes");
    log.error("yes");
    log.write(LogLevel::Info, "no");
    EXPECT_EQ(lines, (std::vector<std::string>{"Warn  log - yes\n", "Error log - yes\n"}));

    lines.clear();
    log.setLevel(LogLevel::None);
    EXPECT_FALSE(log.enabled(LogLevel::Fatal));
    // None is a setting and not a level to log at. A plain "at least the current level" comparison
    // would answer true here.
    EXPECT_FALSE(log.enabled(LogLevel::None));
    log.fatal("no");
    log.write(LogLevel::Fatal, "no");
    EXPECT_TRUE(lines.empty());
}

// Disabled messages must cost no formatting: the counter stays 0 for Info and Warn while the level
// is Error, then becomes exactly 1.
TEST_F(LoggerTest, BuildsTheTextOnlyWhenEnabled) {
    int calls = 0;
    log.setLevel(LogLevel::Error);
    log.info("{}", CountingArg{&calls});
    log.warn("{}", CountingArg{&calls});
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(lines.empty());
    log.error("{}", CountingArg{&calls});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lines, std::vector<std::string>{"Error log - counted\n"});
}

TEST_F(LoggerTest, TextWithoutArgumentsStillGoesThroughTheFormatter) {
    // Even without arguments, "{{" shrinks to "{" and "{}" becomes an error marker. Text that may
    // contain braces therefore belongs in write() or in an argument.
    log.info("a {{ b");
    log.info("c {}");
    EXPECT_EQ(lines,
              (std::vector<std::string>{"Info  log - a { b\n", "Info  log - c {invalid index}\n"}));
    // The formatter's limit of 256 characters applies to log messages too, and its exception
    // reaches the code that logs.
    EXPECT_THROW(log.info(std::string(300, 'x')), VORINException);
}

TEST_F(LoggerTest, EveryOutputGetsTheLineAndOutputsCanBeRemoved) {
    std::vector<std::string> second;
    log.addOutput(std::make_unique<CaptureOutput>(second));
    EXPECT_EQ(log.outputCount(), 2u);
    log.info("both");
    EXPECT_EQ(lines, std::vector<std::string>{"Info  log - both\n"});
    EXPECT_EQ(second, std::vector<std::string>{"Info  log - both\n"});
    log.removeOutputs();
    EXPECT_EQ(log.outputCount(), 0u);
    // Logging with no outputs attached is no error. The count of 1 below is the line from before
    // the removal.
    log.info("none");
    EXPECT_EQ(lines.size(), 1u);
}

// Keeps each message's level and bare text, as an output handing messages to another logging
// system does.
class RecordOutput : public LogOutput {
  public:
    // The defaulted comparison lets the test compare whole vectors of entries, with level, bare
    // text and full line checked together.
    struct Entry {
        LogLevel level;
        std::string text, line;
        bool operator==(const Entry&) const = default;
    };
    explicit RecordOutput(std::vector<Entry>& entries) : entries_(entries) {}
    // The logger has to call record() on its outputs. An output that overrides just write(), like
    // CaptureOutput, still gets its lines, but one that overrides record() must not be sent the
    // message a second time.
    void write(const std::string&) override { ADD_FAILURE() << "record() should be called"; }
    void record(LogLevel level, std::string_view text, const std::string& line) override {
        // The text arrives as a view and is copied, because the entry is kept after the call
        // returns.
        entries_.push_back({level, std::string(text), line});
    }

  private:
    std::vector<Entry>& entries_;
};

TEST_F(LoggerTest, RecordingOutputsGetLevelAndBareTextOfEnabledMessagesOnly) {
    std::vector<RecordOutput::Entry> entries;
    log.addOutput(std::make_unique<RecordOutput>(entries));
    log.setLevel(LogLevel::Info);
    log.trace("hidden");
    log.info("Algorithm={}", "kmeans");
    log.fatal("f {:d2}", 1.5);
    // The bare text has its placeholders filled in but lacks the level, the logger name and the
    // line feed, which appear in the line alone.
    const std::vector<RecordOutput::Entry> expected{
        {LogLevel::Info, "Algorithm=kmeans", "Info  log - Algorithm=kmeans\n"},
        {LogLevel::Fatal, "f 1.50", "Fatal log - f 1.50\n"}};
    EXPECT_EQ(entries, expected);
    // Outputs that only write lines still get them.
    EXPECT_EQ(lines, std::vector<std::string>({expected[0].line, expected[1].line}));
}

using vorin::testing::readFile;

class FileOutputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time from sharing a file.
        // Removing the path first clears what an aborted run with the same id may have left.
        path = std::filesystem::temp_directory_path() /
               ("vorin_logger_test_" + std::to_string(::getpid()) + ".log");
        std::filesystem::remove(path);
    }
    void TearDown() override { std::filesystem::remove(path); }

    std::filesystem::path path;
};

TEST_F(FileOutputTest, CreatesAppendsAndFlushesEveryLine) {
    { std::ofstream(path) << "earlier\n"; }
    Logger log("log");
    // The file already holds a line, which must survive: the output appends and doesn't truncate.
    log.addOutput(std::make_unique<FileOutput>(path.string()));
    log.info("first {}", 1);
    // Visible to a reader while the output is still open.
    EXPECT_EQ(readFile(path), "earlier\nInfo  log - first 1\n");
    log.warn("second");
    EXPECT_EQ(readFile(path), "earlier\nInfo  log - first 1\nWarn  log - second\n");
    // Drops the first output before a second one opens the same path, so the next check shows that
    // reopening also keeps the earlier lines.
    log.removeOutputs();

    log.addOutput(std::make_unique<FileOutput>(path.string()));
    log.error("third");
    EXPECT_EQ(readFile(path),
              "earlier\nInfo  log - first 1\nWarn  log - second\nError log - third\n");
}

TEST_F(FileOutputTest, CreatesAMissingFile) {
    {
        FileOutput out(path.string());
        out.write("line\n");
    }
    EXPECT_EQ(readFile(path), "line\n");
}

TEST_F(FileOutputTest, UnopenablePathNamesThePathAndTheReason) {
    // The folder has to be missing, since a missing file alone would just be created, as the test
    // above shows.
    const std::string bad = (path.parent_path() / "no-such-dir-vorin" / "x.log").string();
    try {
        FileOutput out(bad);
        FAIL() << "opened " << bad;
    } catch (const VORINException& e) {
        // Takes the reason from strerror, so the check follows the wording of the system it runs
        // on.
        EXPECT_EQ(std::string(e.what()), bad + " :: " + std::strerror(ENOENT));
    }
}

TEST(StderrOutputTest, WritesTheLineToStandardError) {
    Logger log("log");
    log.addOutput(std::make_unique<StderrOutput>());
    ::testing::internal::CaptureStderr();
    log.warn("to stderr {}", 2);
    // Ends the capture and restores stderr as well as returning the text, so it must run once
    // after the logging call.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warn  log - to stderr 2\n");
}

TEST(LibraryLogger, IsOneLoggerNamedLog) {
    EXPECT_EQ(logger().name(), "log");
    // Two calls give the same object, so a level or output set through one call also applies to
    // code that calls logger() elsewhere.
    EXPECT_EQ(&logger(), &logger());
}

}  // namespace
}  // namespace vorin
