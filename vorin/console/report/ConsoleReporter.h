// Writes each result row to standard output as one line of its values, each right-aligned in at
// least five columns and followed by a space.
#pragma once

#include <cstdio>
#include <string>

#include "vorin/console/report/ReportBackend.h"
#include "vorin_export.h"

namespace vorin {

class VORIN_EXPORT ConsoleReporter : public ReportBackend {
  public:
    void flush(const OrderedParams& result) override {
        std::string line;
        for (const auto& [name, value] : result.items()) {
            // "{,5} " padded by hand: the message formatter caps its output at 256 characters.
            const std::string text = value.toStringImpl();
            if (text.size() < 5) line.append(5 - text.size(), ' ');
            line += text;
            line += ' ';
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
};

}  // namespace vorin
