// Sends one row of named result values at a time to every back end in its list.
#pragma once

#include "vorin/console/report/ReportBackend.h"
#include "vorin/util/Params.h"
#include "vorin_export.h"

namespace vorin {

class VORIN_EXPORT Reporter {
  public:
    virtual ~Reporter() = default;

    // Back ends are flushed newest first. The reporter does not own them.
    virtual Reporter& addBackend(ReportBackend* backend);
    virtual Reporter& clearBackends();
    // Hands the current row to every back end; the row is kept.
    virtual Reporter& flush();

    ReportBackend* backends = nullptr;
    OrderedParams resultRow;
};

// The process-wide reporter.
VORIN_EXPORT Reporter& report();

// Registers "console_reporter" (one shared ConsoleReporter), "file_reporter" and
// "sqlite_reporter" (a new back end per call, from one text argument).
VORIN_EXPORT void registerReporters();

}  // namespace vorin
