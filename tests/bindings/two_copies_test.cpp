// Two copies of the shared library in one process, as two plugins that each link it would load
// them: each copy must build with its own index table, code and random generator.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bindings/bindings_support.h"
#include "vorin.h"

namespace {

using vorin::testing::siftRows;
using vorin::testing::TempFolder;

// The entry points of one loaded copy.
struct LibraryCopy {
    void* handle = nullptr;
    decltype(&init_vorin_parameters) setParameters = nullptr;
    decltype(&vorin_compute_cluster_centers) clusterCenters = nullptr;
    decltype(&vorin_build_index) buildIndex = nullptr;
    decltype(&vorin_find_nearest_neighbors_index) search = nullptr;

    explicit LibraryCopy(const std::string& path) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
            return;
        }
        setParameters = load<decltype(setParameters)>("init_vorin_parameters");
        clusterCenters = load<decltype(clusterCenters)>("vorin_compute_cluster_centers");
        buildIndex = load<decltype(buildIndex)>("vorin_build_index");
        search = load<decltype(search)>("vorin_find_nearest_neighbors_index");
    }
    ~LibraryCopy() {
        if (handle != nullptr) dlclose(handle);
    }
    LibraryCopy(const LibraryCopy&) = delete;
    LibraryCopy& operator=(const LibraryCopy&) = delete;

    bool ready() const { return setParameters && clusterCenters && buildIndex && search; }

    void seed(long seed) const {
        VORINParameters p = {LOG_NONE, nullptr, seed};
        setParameters(&p);
    }

    // Random initial centres: every value depends on the generator's draws.
    std::vector<float> centres(std::vector<float>& data, int rows) const {
        IndexParameters p = {KMEANS, 32, 1, 4, 3, CENTERS_RANDOM, -1.0f, 0.0f, 0.0f};
        std::vector<float> out(static_cast<size_t>(16) * 128);
        const int n = clusterCenters(data.data(), rows, 128, 16, out.data(), &p, nullptr);
        EXPECT_GT(n, 0);
        out.resize(static_cast<size_t>(n < 0 ? 0 : n) * 128);
        return out;
    }

    // A kd-forest searched with a small budget: which rows it finds depends on its random splits.
    std::vector<int> forestAnswers(std::vector<float>& data, int rows) const {
        IndexParameters p = {KDTREE, 8, 2, 32, 5, CENTERS_RANDOM, -1.0f, 0.0f, 0.0f};
        const int id = buildIndex(data.data(), rows, 128, nullptr, &p, nullptr);
        EXPECT_GE(id, 0);
        std::vector<int> out(static_cast<size_t>(50) * 5);
        EXPECT_EQ(search(id, data.data() + static_cast<size_t>(rows - 50) * 128, 50, out.data(), 5,
                         8, nullptr),
                  0);
        return out;
    }

  private:
    template <class F>
    F load(const char* name) {
        F f = reinterpret_cast<F>(dlsym(handle, name));
        if (f == nullptr) ADD_FAILURE() << "no symbol " << name;
        return f;
    }
};

TEST(TwoLibraryCopies, EachBuildsWithItsOwnTablesAndGenerator) {
#ifndef VORIN_SHARED_LIBRARY
    GTEST_SKIP() << "the library is built static";
#else
    // Two files, so the loader maps two copies rather than handing out the first one again.
    TempFolder dir("two-copies");
    const std::filesystem::path first = dir.path() / "first.so";
    const std::filesystem::path second = dir.path() / "second.so";
    std::filesystem::copy_file(VORIN_SHARED_LIBRARY, first);
    std::filesystem::copy_file(VORIN_SHARED_LIBRARY, second);

    std::vector<float> data = vorin::testing::siftRows(2000);
    LibraryCopy a(first.string());
    LibraryCopy b(second.string());
    ASSERT_TRUE(a.ready() && b.ready());
    ASSERT_NE(a.handle, b.handle);

    // What one copy gives alone, twice over from the same seed.
    a.seed(5);
    const std::vector<float> centres = a.centres(data, 2000);
    const std::vector<int> answers = a.forestAnswers(data, 2000);
    a.seed(5);
    ASSERT_EQ(a.centres(data, 2000), centres);
    ASSERT_EQ(a.forestAnswers(data, 2000), answers);

    // Both seeded alike, then used in turn: if one copy built with the other's code, it would
    // draw from the other's generator and both sequences would change.
    a.seed(5);
    b.seed(5);
    EXPECT_EQ(b.centres(data, 2000), centres);
    EXPECT_EQ(a.centres(data, 2000), centres);
    EXPECT_EQ(a.forestAnswers(data, 2000), answers);
    EXPECT_EQ(b.forestAnswers(data, 2000), answers);
#endif
}

}  // namespace
