/*
 * Turns a result row into SQL text, prints that text on standard output and passes it to a child
 * sqlite3 process. The reporter blocks until the child ends, so rows are inserted one after
 * another in flush order. A failure comes back as a non-empty string and is logged, not thrown, so
 * the caller carries on without that row.
 */
#include "vorin/console/report/SqliteReporter.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "vorin/util/Logger.h"

extern char** environ;

namespace vorin {

namespace {

// Doubles each quote character inside the text, which is how SQL escapes it: with a single quote,
// it's becomes 'it''s'.
std::string quoted(const std::string& text, char quote) {
    std::string out(1, quote);
    for (char c : text) {
        if (c == quote) out += quote;
        out += c;
    }
    out += quote;
    return out;
}

}  // namespace

std::string Process::run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // The argument array must end with a null pointer; its other entries point into program and
    // args, which outlive the call.
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawnp returns its error number instead of reporting it through errno.
    if (rc != 0) return program + ": " + std::strerror(rc);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal handler can interrupt the wait while the child still runs, so EINTR means wait
        // again.
        if (errno != EINTR) return program + ": " + std::strerror(errno);
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return {};
        return program + " exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return program + " was ended by signal " + std::to_string(WTERMSIG(status));
    }
    return program + " ended abnormally";
}

SqliteReporter::SqliteReporter(std::string database) : database(std::move(database)) {}

std::string SqliteReporter::statement(const OrderedParams& result) {
    std::string columns;
    std::string values;
    for (const auto& [name, value] : result.items()) {
        // A quoted name has at least its two quotes, so columns is empty only before the first
        // pair.
        if (!columns.empty()) {
            columns += ',';
            values += ',';
        }
        columns += quoted(name, '"');
        values +=
            value.isA<std::string>() ? quoted(value.toStringImpl(), '\'') : value.toStringImpl();
    }
    return "CREATE TABLE IF NOT EXISTS results(" + columns + ");INSERT INTO results(" + columns +
           ") VALUES(" + values + ");";
}

void SqliteReporter::flush(const OrderedParams& result) {
    // A row without columns has nothing to insert and no valid statement.
    if (result.items().empty()) return;
    const std::string sql = statement(result);
    std::fwrite(sql.data(), 1, sql.size(), stdout);
    std::fputc('\n', stdout);
    // Empties the buffer before the child starts, so the statement precedes anything sqlite3
    // prints to the same output.
    std::fflush(stdout);

    // sqlite3 takes an argument that starts with '-' for an option; "./" names the same file.
    const std::string path = !database.empty() && database[0] == '-' ? "./" + database : database;
    const std::string failure = process.run("sqlite3", {path, sql});
    if (!failure.empty()) logger().error("Process execution failed: {}", failure);
}

}  // namespace vorin
