// Parameter files: one "key = value" line per entry.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorin/util/FileUtils.h"
#include "vorin/util/ReplaceFile.h"
#include "vorin/util/Params.h"
#include "vorin/util/defines.h"

namespace vorin {

namespace {

constexpr std::string_view WHITESPACE = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
    const size_t first = s.find_first_not_of(WHITESPACE);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(WHITESPACE) - first + 1);
}

}  // namespace

std::string Params::fileText() const {
    std::string text;
    for (const auto& [key, value] : items()) {
        text += key;
        text += " = ";
        text += value.toStringImpl();
        text += '\n';
    }
    return text;
}

void Params::save(const std::string& file) const {
    // Rendered whole before the file is opened, and not through the bounded message formatter,
    // so that a long value cannot fail half-way through the file.
    const std::string text = fileText();
    replaceFile(file, [&](TextOutput& out) { out.write(text); });
}

void Params::load(const std::string& file) {
    FileInput in(file);
    load(in);
    in.close();
}

void Params::load(InputStream& in) {
    const auto tooLarge = [&] {
        return VORINException(in.path() + " :: parameter file is too large to fit within " +
                              std::to_string(MAX_FILE_BYTES) + " bytes (" +
                              std::to_string(MAX_FILE_BYTES >> 20) + " MiB)");
    };
    // The size the input states refuses a sparse or huge file before a byte is read; the reading
    // keeps the bound too, for a file that grows meanwhile or states no size (as /proc's do).
    const uint64_t stated = in.size();
    if (stated > MAX_FILE_BYTES) throw tooLarge();
    std::string text;
    text.reserve(static_cast<size_t>(stated));
    char block[16384];
    in.rewind();
    while (size_t n = in.read(block, sizeof block)) {
        if (text.size() + n > MAX_FILE_BYTES) throw tooLarge();
        text.append(block, n);
    }

    // Every line is parsed before anything is stored, so an error leaves the dictionary as it was.
    std::vector<std::pair<std::string, std::string>> found;
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        found.emplace_back(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    for (auto& [key, value] : found) set(key, Variant(std::move(value)));
}

}  // namespace vorin
