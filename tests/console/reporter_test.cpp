/*
 * Checks the report back ends from the chain that passes a row on, through the console, file and
 * SQLite writers, to the registry that creates them by name. A row of named values is filled in
 * order, handed to flush, and the outcome is read back from captured output, a file or a database.
 * The database tests run the real sqlite3 program and look at both the rows it stored and the
 * lines that reached the log. Tests that create back ends by name call registerReporters first.
 */
#include "vorin/console/report/Reporter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/error_text.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "vorin/console/report/ConsoleReporter.h"
#include "vorin/console/report/FileReporter.h"
#include "vorin/console/report/SqliteReporter.h"
#include "vorin/util/Logger.h"
#include "vorin/util/Registry.h"

namespace vorin {
namespace {

using testing::readFile;
using testing::TempFolder;

// Records which back end was flushed with which row.
class Recorder : public ReportBackend {
  public:
    // Keeps a reference to the caller's vector, so that several recorders append to one list and
    // their relative order shows. The vector must outlive the recorder.
    Recorder(std::string name, std::vector<std::string>& calls) : name_(name), calls_(calls) {}
    void flush(const OrderedParams& result) override {
        calls_.push_back(name_ + ":" + result.toString());
    }

  private:
    std::string name_;
    std::vector<std::string>& calls_;
};

TEST(ReporterTest, BackEndsAreFlushedNewestFirstUntilCleared) {
    std::vector<std::string> calls;
    Recorder console("console", calls);
    Recorder file("file", calls);
    Reporter r;
    r.resultRow["checks"] = 32;
    // The back ends are passed by address and stay owned by the test. They are declared before the
    // Reporter, so they are still alive when it is destroyed.
    r.addBackend(&console).addBackend(&file).flush();
    EXPECT_EQ(calls, (std::vector<std::string>{"file:[checks: 32]", "console:[checks: 32]"}));
    EXPECT_EQ(r.resultRow.size(), 1u) << "the row is kept after a flush";

    EXPECT_THROW(r.addBackend(&console), VORINException) << "a back end already in the list";
    calls.clear();
    // Flushing with an empty chain is allowed and does nothing.
    r.clearBackends().flush();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(r.backends, nullptr);
}

TEST(ReporterTest, ConsoleWritesValuesRightAlignedInFiveColumns) {
    OrderedParams row;
    row["checks"] = 32;
    row["algorithm"] = "kmeans-wide";
    row["precision"] = 0.5f;
    row["x"] = "";
    ConsoleReporter console;
    ::testing::internal::CaptureStdout();
    console.flush(row);
    // Values are padded on the left to five places and followed by one space. 32 gets three spaces
    // in front, the longer kmeans-wide is not cut, and the empty text becomes five spaces, which
    // with the separators on both sides makes the seven before the line end.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "   32 kmeans-wide 0.5000000000       \n");
}

TEST(ReporterTest, EachFileFlushReplacesTheFile) {
    TempFolder dir;
    const std::string path = dir.file("report.txt");
    FileReporter file(path);
    OrderedParams row;
    row["trees"] = 4;
    row["algorithm"] = "kdtree";
    file.flush(row);
    EXPECT_EQ(readFile(path), "4 kdtree \n");
    row["trees"] = 8;
    file.flush(row);
    EXPECT_EQ(readFile(path), "8 kdtree \n");

    // Constructing the reporter with an unusable path succeeds; the missing folder is reported by
    // flush, when the file is opened.
    FileReporter nowhere(dir.file("no/such/report.txt"));
    EXPECT_EQ(VORIN_ERROR_TEXT(nowhere.flush(row)),
              dir.file("no/such/report.txt") + " :: No such file or directory");
}

TEST(ReporterTest, RegisteredCreatorsShareOnlyTheConsole) {
    registerReporters();
    auto a = Registry::create<ReportBackend>("console_reporter");
    // The console creator accepts an argument it has no use for and still returns the shared
    // object.
    auto b = Registry::create<ReportBackend>("console_reporter", {Variant(3)});
    EXPECT_EQ(a, b);
    EXPECT_NE(dynamic_cast<ConsoleReporter*>(a.get()), nullptr);

    auto f1 = Registry::create<FileReporter>("file_reporter", {Variant("a.txt")});
    auto f2 = Registry::create<FileReporter>("file_reporter", {Variant("a.txt")});
    // Compares the pointers: equal file names still give two separate objects.
    EXPECT_NE(f1, f2);
    EXPECT_EQ(f1->fileName, "a.txt");
    auto s = Registry::create<SqliteReporter>("sqlite_reporter", {Variant("r.db")});
    EXPECT_EQ(s->database, "r.db");

    // No argument, one of the wrong type and one too many give the same message, so both the count
    // and the type are checked.
    for (const char* name : {"file_reporter", "sqlite_reporter"}) {
        EXPECT_EQ(VORIN_ERROR_TEXT(Registry::create(name)), "Expected 1 argument of type char[]");
        EXPECT_EQ(VORIN_ERROR_TEXT(Registry::create(name, {Variant(1)})),
                  "Expected 1 argument of type char[]");
        EXPECT_EQ(VORIN_ERROR_TEXT(Registry::create(name, {Variant("a"), Variant("b")})),
                  "Expected 1 argument of type char[]");
    }
    EXPECT_EQ(Registry::find("no_such_reporter"), nullptr);
    // The name is registered, but the object it yields is not a FileReporter, and the typed create
    // refuses it instead of returning null.
    EXPECT_THROW(Registry::create<FileReporter>("console_reporter"), VORINException);
}

TEST(ReporterTest, TheSharedReporterIsOneObject) {
    registerReporters();
    EXPECT_EQ(&report(), &report());
}

TEST(ReporterTest, RegisteringAgainReplacesACreator) {
    Registry::registerCreator(
        "test_creator", [](const std::vector<Variant>&) { return std::make_shared<Object>(); });
    auto first = Registry::find("test_creator");
    Registry::registerCreator("test_creator", [](const std::vector<Variant>&) {
        return std::static_pointer_cast<Object>(std::make_shared<ConsoleReporter>());
    });
    // Looking the name up gives the same entry before and after, while the create below already
    // gets its object from the second creator.
    EXPECT_EQ(Registry::find("test_creator"), first) << "one entry per name";
    EXPECT_NE(Registry::create<ConsoleReporter>("test_creator"), nullptr);
}

TEST(SqliteReporterTest, StatementQuotesNamesAndTextValues) {
    OrderedParams row;
    row["name"] = "it's";
    row["say \"hi\""] = 3;
    row["p"] = 0.5f;
    // Column names go in double quotes and text in single quotes, with a quote inside either one
    // doubled; numbers stand bare. Columns keep the order in which the row was filled.
    EXPECT_EQ(SqliteReporter::statement(row),
              "CREATE TABLE IF NOT EXISTS results(\"name\",\"say \"\"hi\"\"\",\"p\");"
              "INSERT INTO results(\"name\",\"say \"\"hi\"\"\",\"p\") "
              "VALUES('it''s',3,0.5000000000);");
}

// The output of an sqlite3 query, through the real program.
std::string query(const std::string& database, const std::string& sql) {
    // The shell sees the SQL inside double quotes, so callers must escape double quotes in it with
    // a backslash, and the path must not contain a single quote.
    const std::string command = "sqlite3 -separator '|' '" + database + "' \"" + sql + "\"";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return "popen failed";
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Gives each test its own temporary folder and log capture, and skips the test where sqlite3
// cannot be found by the shell.
class SqliteBackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::system("command -v sqlite3 > /dev/null") != 0) {
            GTEST_SKIP() << "sqlite3 is not installed";
        }
    }

    // Flushes with standard output captured and returns what was printed.
    std::string flush(SqliteReporter& backend, const OrderedParams& row) {
        ::testing::internal::CaptureStdout();
        backend.flush(row);
        return ::testing::internal::GetCapturedStdout();
    }

    TempFolder dir;
    testing::LogCapture capture;
    // Must stay below capture, since members are initialised in declaration order and this one
    // refers into it.
    std::vector<std::string>& log = capture.raw;
};

TEST_F(SqliteBackendTest, RowsLandInANewDatabaseIntact) {
    const std::string db = dir.file("results.db");
    SqliteReporter backend(db);
    OrderedParams row;
    row["algorithm"] = "it's a 'kd' tree; DROP TABLE results;--";
    row["col\"quote"] = 7;
    row["precision"] = 0.5f;
    const std::string printed = flush(backend, row);
    // The statement is echoed to standard output as well as run.
    EXPECT_EQ(printed, SqliteReporter::statement(row) + "\n");
    row["col\"quote"] = 8;
    flush(backend, row);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty log.
    EXPECT_TRUE(log.empty()) << log.front();

    // The name passes through three layers of quoting: C++ leaves \"col\"\"quote\", the shell
    // turns that into "col""quote", and SQL reads it as col"quote. The second row shows that a
    // later flush adds to the existing table.
    EXPECT_EQ(query(db, "SELECT algorithm, \\\"col\\\"\\\"quote\\\", precision FROM results;"),
              "it's a 'kd' tree; DROP TABLE results;--|7|0.5\n"
              "it's a 'kd' tree; DROP TABLE results;--|8|0.5\n");
    EXPECT_EQ(query(db, "SELECT name FROM pragma_table_info('results') ORDER BY cid;"),
              "algorithm\ncol\"quote\nprecision\n");
}

TEST_F(SqliteBackendTest, APathStartingWithADashIsAFileNotAnOption) {
    const std::string cwd = std::filesystem::current_path();
    // The name has to be relative to begin with a dash, so the working directory of the whole
    // process is moved for the flush and put back before the checks.
    std::filesystem::current_path(dir.path());
    SqliteReporter backend("-version");
    OrderedParams row;
    row["n"] = 1;
    flush(backend, row);
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(log.empty()) << log.front();
    EXPECT_TRUE(std::filesystem::exists(dir.file("-version")));
    EXPECT_EQ(query(dir.file("-version"), "SELECT n FROM results;"), "1\n");
}

TEST_F(SqliteBackendTest, FailuresAreLoggedAndFlushReturns) {
    const std::string db = dir.file("results.db");
    SqliteReporter backend(db);
    OrderedParams row;
    row["a"] = 1;
    flush(backend, row);
    ASSERT_TRUE(log.empty());

    // The table exists with column a only, so this insert fails inside sqlite3.
    OrderedParams other;
    other["b"] = 2;
    ::testing::internal::CaptureStderr();
    // Standard error is captured around this call and dropped, leaving the log line with the exit
    // status as the evidence of the failure.
    flush(backend, other);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "Error log - Process execution failed: sqlite3 exited with status 1\n");

    // Without sqlite3 on the search path the process cannot start.
    log.clear();
    const char* oldPath = std::getenv("PATH");
    // Copied before setenv changes the variable, because the pointer from getenv may no longer be
    // valid afterwards.
    const std::string saved = oldPath ? oldPath : "";
    ::setenv("PATH", dir.path().c_str(), 1);
    flush(backend, row);
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "Error log - Process execution failed: sqlite3: No such file or directory\n");
    // Needs the restored PATH to find sqlite3. The count is 1 because neither of the two failed
    // flushes stored a row.
    EXPECT_EQ(query(db, "SELECT count(*) FROM results;"), "1\n");
}

TEST_F(SqliteBackendTest, AnEmptyRowRunsNothing) {
    const std::string db = dir.file("results.db");
    SqliteReporter backend(db);
    // With no columns there is no statement to echo, and since sqlite3 is not started, no database
    // file appears.
    EXPECT_EQ(flush(backend, OrderedParams()), "");
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(std::filesystem::exists(db));
}

}  // namespace
}  // namespace vorin
