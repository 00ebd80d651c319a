// Writes each result row to a file as one line of space-terminated values; every flush replaces
// the file, so it holds the latest row only.
#pragma once

#include <string>
#include <utility>

#include "vorin/console/report/ReportBackend.h"
#include "vorin/util/FileUtils.h"
#include "vorin_export.h"

namespace vorin {

class VORIN_EXPORT FileReporter : public ReportBackend {
  public:
    explicit FileReporter(std::string fileName) : fileName(std::move(fileName)) {}

    void flush(const OrderedParams& result) override {
        const auto entries = result.items();
        withOpenFile(fileName, [&](TextOutput& out) {
            for (const auto& entry : entries) {
                out.write(entry.second.toStringImpl());
                out.put(' ');
            }
            out.writeln();
        });
    }

    std::string fileName;
};

}  // namespace vorin
