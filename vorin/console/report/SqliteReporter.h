// Inserts each result row into the table "results" of an SQLite database by running the sqlite3
// program; the table is created with the row's column names when it is missing.
#pragma once

#include <string>
#include <vector>

#include "vorin/console/report/ReportBackend.h"
#include "vorin_export.h"

namespace vorin {

// Runs a program found through PATH with the given arguments, without a shell, and waits for it.
class VORIN_EXPORT Process {
  public:
    // Empty when the program ran and exited with status 0; otherwise the reason it failed.
    std::string run(const std::string& program, const std::vector<std::string>& args);
};

class VORIN_EXPORT SqliteReporter : public ReportBackend {
  public:
    explicit SqliteReporter(std::string database);

    void flush(const OrderedParams& result) override;

    // "CREATE TABLE IF NOT EXISTS results(...);INSERT INTO results(...) VALUES(...);"
    static std::string statement(const OrderedParams& result);

    std::string database;
    Process process;
};

}  // namespace vorin
