// Writes tests/data/golden/<dataset>.txt from what the library answers now. Run it only when an
// answer is meant to change: golden_answers_test holds every later build to these files.
//   golden_answers [dataset ...]    (default: sift fashion)
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "support/golden.h"

int main(int argc, char** argv) {
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) names.emplace_back(argv[i]);
    if (names.empty()) names = {"sift", "fashion"};
    try {
        for (const std::string& ds : names) {
            const std::string path = vorin::golden::filePath(ds);
            std::ofstream out(path);
            if (!out) throw std::runtime_error("cannot write " + path);
            out << "# Answers recorded by tests/tools/golden_answers; see tests/support/golden.h.\n"
                << "# " << vorin::golden::kQueries << " queries, " << vorin::golden::kNN
                << " neighbours, seed " << vorin::golden::kSeed << ".\n";
            for (const auto& c : vorin::golden::cases()) {
                if (ds != c.dataset) continue;
                for (const auto& [name, lines] : vorin::golden::answer(c)) {
                    out << "[" << name << "]\n";
                    for (const auto& line : lines) out << line << "\n";
                }
                std::fprintf(stderr, "%s %s\n", c.dataset, c.name);
            }
            if (!out.flush()) throw std::runtime_error("cannot write " + path);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "golden_answers: %s\n", e.what());
        return 1;
    }
    return 0;
}
