/* The C interface used from C, as a program linking the library would use it. Runs in a fresh
 * process, so the handle numbering starts at 0. Returns non-zero when a check fails. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/c_checks.h"
#include "vorin.h"

#define ROWS 300
#define COLS 8

static float data[ROWS * COLS];

/* Well separated groups of points, so that exact and approximate searches agree. */
static void fill_data(void) {
    int i, j;
    for (i = 0; i < ROWS; ++i)
        for (j = 0; j < COLS; ++j)
            data[i * COLS + j] = (float)(i % 10) * 100.0f + (float)((i * 7 + j * 3) % 13) +
                                 (j == 0 ? (float)i / 1000.0f : 0.0f);
}

static float sq_dist(const float* a, const float* b) {
    float s = 0;
    int j;
    for (j = 0; j < COLS; ++j) s += (a[j] - b[j]) * (a[j] - b[j]);
    return s;
}

static IndexParameters params_for(int algorithm) {
    IndexParameters p;
    p.algorithm = algorithm;
    p.checks = -1;
    p.trees = 4;
    p.branching = 4;
    p.iterations = 5;
    p.centers_init = CENTERS_RANDOM;
    p.target_precision = -1.0f;
    p.build_weight = 0.0f;
    p.memory_weight = 0.0f;
    return p;
}

int main(void) {
    char log_path[] = "c_api_test.log";
    VORINParameters vp;
    IndexParameters p;
    float centres[16 * COLS];
    int result[5 * 3];
    int ids[70];
    int i, j, n, algorithm;

    fill_data();
    remove(log_path);
    vp.log_level = LOG_INFO;
    vp.log_destination = log_path;
    vp.random_seed = 3;

    /* No vorin_init: the first call initialises the library. */
    p = params_for(KMEANS);
    n = vorin_compute_cluster_centers(data, ROWS, COLS, 16, centres, &p, &vp);
    CHECK(n >= 1 && n <= 16);
    CHECK(log_contains(log_path, "Info  log - Algorithm=kmeans"));
    vorin_init();

    /* Errors come back as -1 with a line in the log. */
    p.algorithm = 7;
    CHECK(vorin_compute_cluster_centers(data, ROWS, COLS, 16, centres, &p, &vp) == -1);
    CHECK(
        log_contains(log_path, "Error log - Caught exception: Cannot find param index:algorithm"));
    CHECK(vorin_compute_cluster_centers(data, ROWS, COLS, 16, centres, NULL, &vp) == -1);
    CHECK(log_contains(log_path, "The index_params agument must be non-null"));

    /* Handles are numbered 0, 1, 2, ... and a failed build takes none. */
    for (algorithm = LINEAR; algorithm <= COMPOSITE; ++algorithm) {
        p = params_for(algorithm);
        ids[algorithm] = vorin_build_index(data, ROWS, COLS, NULL, &p, &vp);
        CHECK(ids[algorithm] == algorithm);
    }
    p = params_for(-2);
    CHECK(vorin_build_index(data, ROWS, COLS, NULL, &p, &vp) == -1);

    /* Exact searches: every index finds the same distances as a scan; the first hit of a
     * dataset row is the row itself. */
    for (algorithm = LINEAR; algorithm <= COMPOSITE; ++algorithm) {
        float* queries = data + 40 * COLS;
        CHECK(vorin_find_nearest_neighbors_index(ids[algorithm], queries, 5, result, 3, -1, NULL) ==
              0);
        for (i = 0; i < 5; ++i) {
            CHECK(result[i * 3] == 40 + i);
            for (j = 1; j < 3; ++j) {
                CHECK(result[i * 3 + j] >= 0 && result[i * 3 + j] < ROWS);
                if (result[i * 3 + j] >= 0 && result[i * 3 + j] < ROWS)
                    CHECK(sq_dist(queries + i * COLS, data + result[i * 3 + j] * COLS) >=
                          sq_dist(queries + i * COLS, data + result[i * 3 + j - 1] * COLS));
            }
        }
    }

    /* Freed and never issued ids are refused; freeing twice is harmless. */
    vorin_free_index(ids[KDTREE], NULL);
    vorin_free_index(ids[KDTREE], NULL);
    CHECK(vorin_find_nearest_neighbors_index(ids[KDTREE], data, 1, result, 3, -1, NULL) == -1);
    CHECK(vorin_find_nearest_neighbors_index(4, data, 1, result, 3, -1, NULL) == -1);
    CHECK(log_contains(log_path, "Error log - Caught exception: Invalid index ID"));
    vorin_free_index(1000, NULL);
    CHECK(vorin_find_nearest_neighbors_index(ids[LINEAR], NULL, 0, NULL, 3, -1, NULL) == 0);

    /* More neighbours than rows: the places past the last row hold -1. */
    p = params_for(LINEAR);
    n = vorin_build_index(data, 2, COLS, NULL, &p, &vp);
    CHECK(n == 4);
    CHECK(vorin_find_nearest_neighbors_index(n, data, 1, result, 5, -1, NULL) == 0);
    CHECK(result[0] == 0 && result[1] == 1 && result[2] == -1 && result[3] == -1 &&
          result[4] == -1);

    /* Up to a full table of 64 and one more: the 65th build gets id 64. */
    for (i = 5; i < 65; ++i) {
        ids[i] = vorin_build_index(data, ROWS, COLS, NULL, &p, NULL);
        CHECK(ids[i] == i);
    }
    CHECK(vorin_find_nearest_neighbors_index(ids[LINEAR], data + 7 * COLS, 1, result, 1, -1,
                                             NULL) == 0);
    CHECK(result[0] == 7);

    /* The one-call search. */
    p = params_for(KMEANS);
    p.checks = 64;
    CHECK(vorin_find_nearest_neighbors(data, ROWS, COLS, data + 9 * COLS, 1, result, 3, &p, &vp) ==
          0);
    CHECK(result[0] == 9);

    /* After vorin_term the numbering goes on in fresh tables. */
    vorin_term();
    vorin_init();
    CHECK(vorin_find_nearest_neighbors_index(ids[LINEAR], data, 1, result, 1, -1, &vp) == -1);
    p = params_for(LINEAR);
    CHECK(vorin_build_index(data, ROWS, COLS, NULL, &p, &vp) == 65);

    /* Saved and loaded indexes answer as the built ones, with the caller's rows or the file's. */
    for (algorithm = LINEAR; algorithm <= GRAPH; ++algorithm) {
        const char* file = "c_api_test.index";
        const char* alone = "c_api_test.index-alone";
        int built, loaded, standalone, checks, k;
        int expected[10 * 5], got[10 * 5];
        p = params_for(algorithm);
        built = vorin_build_index(data, ROWS, COLS, NULL, &p, &vp);
        CHECK(vorin_save_index(built, file, &vp) == 0);
        CHECK(vorin_save_index_with_data(built, alone, &vp) == 0);
        loaded = vorin_load_index(file, data, ROWS, COLS, &vp);
        standalone = vorin_load_index(alone, NULL, 0, 0, &vp);
        CHECK(loaded > built && standalone > loaded);
        for (checks = -1; checks <= 16; checks += 17) {
            CHECK(vorin_find_nearest_neighbors_index(built, data + 3 * COLS, 10, expected, 5,
                                                     checks, NULL) == 0);
            CHECK(vorin_find_nearest_neighbors_index(loaded, data + 3 * COLS, 10, got, 5, checks,
                                                     NULL) == 0);
            for (k = 0; k < 50; ++k) CHECK(got[k] == expected[k]);
            CHECK(vorin_find_nearest_neighbors_index(standalone, data + 3 * COLS, 10, got, 5,
                                                     checks, NULL) == 0);
            for (k = 0; k < 50; ++k) CHECK(got[k] == expected[k]);
        }
        /* Other rows than the index was built on, or none for a file without its rows. */
        CHECK(vorin_load_index(file, data, ROWS - 1, COLS, &vp) == -1);
        CHECK(vorin_load_index(file, NULL, 0, 0, &vp) == -1);
        vorin_free_index(built, NULL);
        vorin_free_index(loaded, NULL);
        vorin_free_index(standalone, NULL);
        remove(file);
        remove(alone);
    }
    CHECK(log_contains(log_path, "Caught exception: The dataset does not match the one the index "
                                 "was built on (c_api_test.index was built on 300 x 8 rows, the "
                                 "dataset is 299 x 8)"));
    CHECK(log_contains(log_path, "Caught exception: c_api_test.index: does not hold its rows"));
    CHECK(vorin_save_index(9999, "c_api_test.never", &vp) == -1);
    CHECK(vorin_save_index(ids[LINEAR], NULL, &vp) == -1);
    CHECK(vorin_load_index("c_api_test.missing", NULL, 0, 0, &vp) == -1);
    CHECK(log_contains(log_path, "Caught exception: c_api_test.missing :: No such file"));
    CHECK(vorin_load_index(NULL, data, ROWS, COLS, &vp) == -1);

    /* The graph: settings as text, searches, points added after the build, and its errors. */
    {
        static float extra[10 * COLS];
        const int graph = vorin_build_index_settings(
            data, ROWS, COLS, "algorithm=graph graph-degree=8, build-width=16;\n", &vp);
        CHECK(graph > 65);
        CHECK(vorin_find_nearest_neighbors_index(graph, data + 40 * COLS, 1, result, 3, 20, &vp) ==
              0);
        CHECK(result[0] == 40);
        for (i = 0; i < 10 * COLS; ++i) extra[i] = data[i] + 0.25f;
        CHECK(vorin_add_points(graph, extra, 10, &vp) == 0);
        CHECK(vorin_find_nearest_neighbors_index(graph, extra + 3 * COLS, 1, result, 1, 20, &vp) ==
              0);
        CHECK(result[0] == ROWS + 3);
        CHECK(vorin_find_nearest_neighbors_index(graph, extra + 3 * COLS, 1, result, 1, -1, &vp) ==
              0);
        CHECK(result[0] == ROWS + 3);

        CHECK(vorin_add_points(65, extra, 10, &vp) == -1);
        CHECK(log_contains(log_path, "This index kind cannot add points; only a graph index can"));
        CHECK(vorin_add_points(graph, NULL, 10, &vp) == -1);
        CHECK(vorin_add_points(graph, extra, 0, &vp) == -1);
        extra[5] = NAN;
        CHECK(vorin_add_points(graph, extra, 10, &vp) == -1);
        CHECK(log_contains(log_path, "The points holds a NaN at row 0, column 5"));

        CHECK(vorin_build_index_settings(data, ROWS, COLS, "algorithm=graph graph-degree=1",
                                         &vp) == -1);
        CHECK(log_contains(log_path, "graph-degree must be between 2 and 4096, not 1"));
        CHECK(vorin_build_index_settings(data, ROWS, COLS, "algorithm=graph colour=blue", &vp) ==
              -1);
        CHECK(log_contains(log_path, "Unknown setting colour"));
        CHECK(vorin_build_index_settings(data, ROWS, COLS, "graph-degree=8", &vp) == -1);
        CHECK(log_contains(log_path, "The settings name no algorithm"));
        CHECK(vorin_build_index_settings(data, ROWS, COLS, NULL, &vp) == -1);

        /* The record reaches the graph too, with its default settings. */
        p = params_for(GRAPH);
        n = vorin_build_index(data, ROWS, COLS, NULL, &p, &vp);
        CHECK(n == graph + 1);
        CHECK(vorin_find_nearest_neighbors_index(n, data + 8 * COLS, 1, result, 1, 10, &vp) == 0);
        CHECK(result[0] == 8);
    }

    /* The metric through the settings text: every kind finds the row of largest inner product
     * under ip, and a row again, scaled, under cosine. Rows may tie, so the inner products are
     * compared. */
    {
        static const char* const kinds[] = {
            "algorithm=linear", "algorithm=graph graph-degree=8 build-width=16",
            "algorithm=kdtree trees=2",
            "algorithm=kmeans branching=4 max-iterations=3 centers-init=random",
            "algorithm=composite trees=2 branching=4 max-iterations=3 centers-init=random"};
        char text[160];
        float query[COLS], best = 0.0f;
        for (j = 0; j < COLS; ++j) query[j] = (float)(j + 1);
        for (i = 0; i < ROWS; ++i) {
            float dot = 0.0f;
            for (j = 0; j < COLS; ++j) dot += data[i * COLS + j] * query[j];
            if (dot > best) best = dot;
        }
        for (n = 0; n < 5; ++n) {
            int index;
            float dot = 0.0f;
            snprintf(text, sizeof text, "%s metric=ip", kinds[n]);
            index = vorin_build_index_settings(data, ROWS, COLS, text, &vp);
            CHECK(index >= 0);
            CHECK(vorin_find_nearest_neighbors_index(index, query, 1, result, 1, -1, &vp) == 0);
            for (j = 0; j < COLS; ++j) dot += data[result[0] * COLS + j] * query[j];
            CHECK(dot == best);
            vorin_free_index(index, NULL);

            snprintf(text, sizeof text, "%s metric=cosine", kinds[n]);
            index = vorin_build_index_settings(data, ROWS, COLS, text, &vp);
            CHECK(index >= 0);
            for (j = 0; j < COLS; ++j) query[j] = 3.0f * data[47 * COLS + j];
            CHECK(vorin_find_nearest_neighbors_index(index, query, 1, result, 1, -1, &vp) == 0);
            CHECK(result[0] % 130 == 47);
            for (j = 0; j < COLS; ++j) query[j] = (float)(j + 1);
            vorin_free_index(index, NULL);
        }
        CHECK(vorin_build_index_settings(data, ROWS, COLS, "algorithm=graph metric=dot", &vp) ==
              -1);
        CHECK(log_contains(log_path,
                           "The setting metric=dot names no metric (known: l2, ip, cosine)"));
    }

    /* Out-of-range log levels are ignored. */
    vorin_log_verbosity(42);
    vorin_log_verbosity(LOG_NONE);
    CHECK(vorin_find_nearest_neighbors_index(-1, data, 1, result, 1, -1, NULL) == -1);

    vorin_term();
    remove(log_path);
    if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}
