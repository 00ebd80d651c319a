// The metric in index files: a save and a load keep it and the answers, files without it (every
// file written before metrics existed) load as l2.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "algo/index_test_helpers.h"
#include "index_file_support.h"
#include "vorin/algo/LinearSearch.h"
#include "vorin/algo/Metric.h"
#include "vorin/nn/IndexFile.h"

namespace vorin {
namespace {

using index_file_test::answers;
using index_file_test::buildIndex;
using index_file_test::queriesFor;

// One settings map serves all the kinds: the tree settings and the graph settings sit side by
// side, and only copy-rows depends on the kind.
Params metricSettings(const char* kind, const char* metric) {
    Params p = index_file_test::settings(4, 3, "random", 2);
    p["graph-degree"] = 8;
    p["build-width"] = 16;
    if (std::string(kind) != "graph") p["copy-rows"] = 1;
    p["metric"] = metric;
    return p;
}

// Five kinds, two metrics and two ways of saving make 20 round trips for each element type. The
// index still in memory is the reference for the loaded one, so no expected answers are written
// down.
template <class T>
void saveAndLoadKeepTheMetric() {
    Dataset<T> data = test_support::randomDataset<T>(150, 6, 9, 200.0f);
    const auto queries = queriesFor(data, 10, 3, 200.0f);
    for (const char* kind : {"linear", "graph", "kmeans", "kdtree", "composite"}) {
        for (const char* metric : {"ip", "cosine"}) {
            SCOPED_TRACE(std::string(kind) + " " + metric);
            auto index = buildIndex<T>(kind, metricSettings(kind, metric), data);
            // Checked before any save, so a metric dropped while building is not mistaken for one
            // lost in the file.
            EXPECT_EQ(index->parameters().at("metric").template get<std::string>(), metric);
            for (bool withData : {false, true}) {
                // A fresh stream for each pass, so a load can only read what the save just above
                // it wrote.
                std::stringstream file;
                saveIndex(*index, file, withData);
                // Saved without rows, the index needs the dataset handed to it; saved with them,
                // it gets null and must take the rows from the stream.
                LoadedIndex<T> loaded =
                    loadIndex<T>(file, withData ? nullptr : &data, "a saved index");
                EXPECT_EQ(loaded.index->parameters().at("metric").template get<std::string>(),
                          metric);
                EXPECT_EQ(loaded.index->usedMemory(), index->usedMemory());
                EXPECT_EQ(answers(*loaded.index, queries), answers(*index, queries));
            }
        }
    }
}

TEST(MetricFiles, SaveAndLoadKeepTheMetricAndTheAnswersFloat) {
    saveAndLoadKeepTheMetric<float>();
}

TEST(MetricFiles, SaveAndLoadKeepTheMetricAndTheAnswersBytes) {
    saveAndLoadKeepTheMetric<uint8_t>();
}

// The committed files were written before the metric existed: they hold no metric, load as l2
// and answer with squared Euclidean distances.
TEST(MetricFiles, AFileWithoutAMetricLoadsAsL2) {
    const std::string dir = std::string(VORIN_SOURCE_DIR) + "/tests/data/index_files/";
    for (const char* kind : {"linear", "graph", "kmeans", "kdtree", "composite"}) {
        const std::string path = dir + kind + "-float32.vidx";
        SCOPED_TRACE(path);
        // Without this the test could pass on a file that names l2 itself, and the default would
        // go untested.
        EXPECT_FALSE(readIndexInfo(path).params.contains("metric"));
        LoadedIndex<float> loaded = loadIndex<float>(path, nullptr, DataLoading::Read);
        EXPECT_EQ(metricSetting(loaded.index->parameters(), kind), Metric::L2);
        // The default is applied when the setting is read; loading does not add the key to the
        // parameters.
        EXPECT_FALSE(loaded.index->parameters().contains("metric"));
        // The reference is an exact scan with default parameters over the rows the file held. It
        // uses the rows of `loaded`, which is declared first and so outlives it.
        LinearSearch<float> scan(*loaded.data, Params());
        scan.buildIndex();
        for (const auto& q : queriesFor(*loaded.data, 5, 1, 10.0f))
            EXPECT_EQ(test_support::search(*loaded.index, q, 5, -1),
                      test_support::search(scan, q, 5, -1));
    }
}

}  // namespace
}  // namespace vorin
