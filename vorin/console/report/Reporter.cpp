/*
 * Keeps report back ends in a list linked through the objects themselves and sends the current
 * result row to each. New ones go to the head, so a flush reaches the latest addition first.
 * registerReporters offers the back ends to the registry by name.
 */
#include "vorin/console/report/Reporter.h"

#include <memory>
#include <vector>

#include "vorin/console/report/ConsoleReporter.h"
#include "vorin/console/report/FileReporter.h"
#include "vorin/console/report/SqliteReporter.h"
#include "vorin/util/Registry.h"

namespace vorin {

Reporter& Reporter::addBackend(ReportBackend* backend) {
    // The list is linked through the back ends themselves: adding one twice would close a loop.
    for (ReportBackend* b = backends; b != nullptr; b = b->nextBackend) {
        if (b == backend) throw VORINException("Report back end is already in the list");
    }
    backend->nextBackend = backends;
    backends = backend;
    return *this;
}

Reporter& Reporter::clearBackends() {
    // Drops only the head: the back ends are not owned, and addBackend overwrites a stale
    // nextBackend when one returns.
    backends = nullptr;
    return *this;
}

Reporter& Reporter::flush() {
    for (ReportBackend* b = backends; b != nullptr; b = b->nextBackend) b->flush(resultRow);
    return *this;
}

Reporter& report() {
    static Reporter shared;
    return shared;
}

namespace {

// Checks count and type before reading, so a wrong call raises an error instead of creating a
// reporter.
std::string textArgument(const std::vector<Variant>& args) {
    if (args.size() != 1 || !args[0].isA<std::string>()) {
        throw VORINException("Expected 1 argument of type char[]");
    }
    return args[0].get<std::string>();
}

}  // namespace

void registerReporters() {
    // Creates the shared reporter now.
    report();
    RegisterSingleton<"console_reporter", ConsoleReporter>::registerCreator();
    Registry::registerCreator("file_reporter", [](const std::vector<Variant>& args) {
        return std::static_pointer_cast<Object>(std::make_shared<FileReporter>(textArgument(args)));
    });
    Registry::registerCreator("sqlite_reporter", [](const std::vector<Variant>& args) {
        return std::static_pointer_cast<Object>(
            std::make_shared<SqliteReporter>(textArgument(args)));
    });
}

}  // namespace vorin
