// vorin_compare_auto [sift200k|fashion|sift10k|all]: the search sweep of vorin_compare_search,
// then vorin_build_index's automatic choice for target precisions 0.9 and 0.95 (build weight
// 0.01): build time, the settings chosen, recall@10 and queries/s beside the fastest manual
// setting of the kinds that choice chooses among, at the same recall. Then the wider choice
// (chooseIndex) for recall@10 0.9, 0.95 and 0.99 on queries not indexed: the recall its budget
// reaches on the workload's queries, its queries/s against the fastest setting of the sweep at
// that recall, and the time of the whole choice against the chosen index's own build.
//
// VORIN_AUTO_ONLY=wider skips the C interface's choice; VORIN_AUTO_QUERIES=given has the wider
// choice measure on queries given (for fashion: test images 1000-1999, none of them among the
// 1000 measured here) instead of rows held out of the data. VORIN_AUTO_TARGETS="0.9,0.99" runs
// those targets only; VORIN_AUTO_CANDIDATES=1 prints every candidate's record after each choice;
// VORIN_AUTO_LOG=1 has the choice log each measurement on stderr.
#include <cstdlib>
#include <memory>

#include "sweep.h"
#include "vorin/algo/BatchSearch.h"
#include "vorin/nn/Autotune.h"

namespace {

using namespace bench;

void automaticBuilds(const Workload& w, const Table& table) {
    std::printf(
        "| target | build s | chosen | recall@10 | q/s | fastest manual vorin | q/s |\n"
        "|--:|--:|---|--:|--:|---|--:|\n");
    for (float target : {0.9f, 0.95f}) {
        IndexParameters p{};
        p.algorithm = KMEANS;
        p.target_precision = target;
        p.build_weight = 0.01f;
        VORINParameters vp{LOG_WARN, nullptr, 0};
        const double t = seconds();
        const int id = vorin_build_index(const_cast<float*>(w.base.data.data()), w.base.rows,
                                         w.base.cols, nullptr, &p, &vp);
        const double build = seconds() - t;
        if (id < 0) {
            std::printf("| %.2f | automatic build failed | | | | | |\n", target);
            continue;
        }
        std::vector<int> found(static_cast<size_t>(w.queries.rows) * K);
        const double qps = bestQps(w.queries.rows, [&] {
            vorin_find_nearest_neighbors_index(id, const_cast<float*>(w.queries.data.data()),
                                               w.queries.rows, found.data(), K, p.checks, nullptr);
        });
        const vorin::KindRecord* kind = vorin::kindByNumber(p.algorithm);
        char chosen[160];
        std::snprintf(chosen, sizeof chosen, "%s trees=%d b=%d it=%d checks=%d",
                      kind ? std::string(kind->name).c_str() : "?", p.trees, p.branching,
                      p.iterations, p.checks);
        const double r = recall(w, found);
        // The fastest point of the kinds the C interface's choice measures.
        const Point* manual = nullptr;
        for (const vorin::KindRecord& k : vorin::indexKinds()) {
            if (!k.grid || k.grid->tunedIn != vorin::TunedIn::CInterface) continue;
            const Point* p = fastest(table, {"vorin", std::string(k.name), ""}, r);
            if (p && (!manual || p->qps > manual->qps)) manual = p;
        }
        std::printf("| %.2f | %.1f | %s | %.4f | %.0f | %s |\n", target, build, chosen, r, qps,
                    cell(manual).c_str());
        vorin_free_index(id, &vp);
    }
    std::printf("\n");
}

void widerChoice(const Workload& w, const Table& table) {
    const char* mode = std::getenv("VORIN_AUTO_QUERIES");
    const bool given = mode != nullptr && std::string(mode) == "given";
    Matrix tuningQueries;
    if (given) {
        if (w.name != "fashion") throw std::runtime_error("VORIN_AUTO_QUERIES=given: fashion only");
        const Matrix both = readIdxImages(fashionTest(), 2000);
        tuningQueries = slice(both, 1000, 1000);
    }
    std::printf("## %s: the wider choice, recall@10 on %s\n\n", w.name.c_str(),
                given ? "1000 other test images given as queries" : "rows held out of the data");
    std::printf(
        "| target | chosen | checks | its recall | recall@10 | q/s | fastest of the sweep at that "
        "recall | q/s | q/s ratio | choice s | own build s | time ratio |\n"
        "|--:|---|--:|--:|--:|--:|---|--:|--:|--:|--:|--:|\n");
    vorin::Dataset<float> rows(const_cast<float*>(w.base.data.data()), w.base.rows, w.base.cols);
    vorin::Dataset<float> queries;
    if (given)
        queries = vorin::Dataset<float>(tuningQueries.data.data(), tuningQueries.rows,
                                        tuningQueries.cols);
    std::vector<float> targets{0.9f, 0.95f, 0.99f};
    if (const char* asked = std::getenv("VORIN_AUTO_TARGETS")) {
        targets.clear();
        for (std::string rest = asked; !rest.empty();) {
            const size_t comma = rest.find(',');
            targets.push_back(std::stof(rest.substr(0, comma)));
            rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        }
    }
    const bool records = std::getenv("VORIN_AUTO_CANDIDATES") != nullptr;
    // The choice's own log (every measurement, with the time it ended at) on stderr.
    if (std::getenv("VORIN_AUTO_LOG") != nullptr) vorin_log_verbosity(LOG_INFO);
    std::string details;
    for (float target : targets) {
        vorin::ChoiceRequest request;
        request.target = target;
        request.seed = 1;
        if (given) request.queries = &queries;
        double ownBuild = 0;
        const double t = seconds();
        vorin::IndexChoice choice =
            vorin::chooseIndex(rows, request, [&](const vorin::Params& p) {
                std::unique_ptr<vorin::NNIndex> index =
                    vorin::findKind(p.at("algorithm").get<std::string>())->makeFloat(rows, p);
                const double b = seconds();
                index->buildIndex();
                ownBuild = seconds() - b;
                return index;
            });
        const double total = seconds() - t;
        const int checks = choice.params.at("checks").get<int>();
        std::vector<int> found(static_cast<size_t>(w.queries.rows) * K);
        const double qps = bestQps(w.queries.rows, [&] {
            vorin::searchBatch(*choice.index, w.queries.data.data(), w.queries.rows, K, checks,
                               found.data(), nullptr, 1);
        });
        const double r = recall(w, found);
        std::string label;
        for (const vorin::TunedCandidate& c : choice.candidates)
            if (c.chosen) label = c.label;
        const Point* manual = fastest(table, {"vorin", "", "float"}, r);
        std::printf("| %.2f | %s%s | %d | %.4f | %.4f | %.0f | %s | %s | %.1f | %.1f | %.2f |\n",
                    target, label.c_str(), choice.reached ? "" : " (missed)", checks,
                    choice.recall, r, qps,
                    cell(manual).c_str(),
                    manual ? (std::to_string(qps / manual->qps).substr(0, 4)).c_str() : "-",
                    total, ownBuild, total / ownBuild);
        std::fflush(stdout);
        if (records) {
            char line[512];
            std::snprintf(line, sizeof line,
                          "\n### target %.2f: candidates (rows of the last sample measured; "
                          "predicted over %d rows)\n\n| candidate | rows | checks | recall | "
                          "pass s | build s | predicted pass s | predicted build s | cost | note "
                          "|\n|---|--:|--:|--:|--:|--:|--:|--:|--:|---|\n",
                          target, w.base.rows);
            details += line;
            for (const vorin::TunedCandidate& c : choice.candidates) {
                std::snprintf(line, sizeof line,
                              "| %s%s | %d | %d | %.4f | %.4f | %.3f | %.4f | %.2f | %.3f | %s |\n",
                              c.label.c_str(), c.chosen ? " (chosen)" : "", c.rows, c.checks,
                              c.precision, c.searchTime, c.buildTime, c.predictedSearchTime,
                              c.predictedBuildTime, c.cost.cost, c.note.c_str());
                details += line;
            }
        }
    }
    std::printf("\n%s\n", details.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    return runComparison("vorin_compare_auto", [&] {
        for (const std::string& name : workloadNames(argc, argv)) {
            const Workload w = load(name);
            Table table;
            searchSweep(w, table);
            const char* only = std::getenv("VORIN_AUTO_ONLY");
            if (only == nullptr || std::string(only) != "wider") automaticBuilds(w, table);
            widerChoice(w, table);
        }
    });
}
