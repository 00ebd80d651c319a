/* One build, search and free of every index kind through vorin.h, small enough to run under
 * valgrind: a linear scan, a kd-forest, a k-means tree, a composite and a graph (also built from
 * text in two threads and grown), one automatic choice, one
 * combined build-and-search, one refused build, and an index left for vorin_term to release.
 * Exits non-zero when a call fails or an answer is out of place. */
#include <stdio.h>
#include <stdlib.h>

#include "vorin.h"

#define ROWS 400
#define COLS 16
#define QUERIES 20
#define NN 5

static float dataset[ROWS * COLS];
static int result[QUERIES * NN];

static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        printf("memcheck_cycle: %s\n", what);
        ++failures;
    }
}

/* Deterministic values, so every run exercises the same trees. */
static void fill(float* data, int count) {
    unsigned state = 12345u;
    int i;
    for (i = 0; i < count; ++i) {
        state = state * 1103515245u + 12345u;
        data[i] = (float)((state >> 16) % 256u);
    }
}

static IndexParameters settings(int algorithm) {
    IndexParameters p;
    p.algorithm = algorithm;
    p.checks = 64;
    p.trees = 4;
    p.branching = 8;
    p.iterations = 5;
    p.centers_init = CENTERS_RANDOM;
    p.target_precision = -1;
    p.build_weight = 0.01f;
    p.memory_weight = 0;
    return p;
}

/* The queries are the first dataset rows, so an exact search finds each row itself first. */
static void search(int id, int checks, int exact, const char* kind) {
    int i;
    int rc = vorin_find_nearest_neighbors_index(id, dataset, QUERIES, result, NN, checks, NULL);
    check(rc == 0, kind);
    for (i = 0; i < QUERIES * NN; ++i) check(result[i] >= -1 && result[i] < ROWS, kind);
    if (exact) {
        for (i = 0; i < QUERIES; ++i) check(result[i * NN] == i, kind);
    }
}

int main(void) {
    static const int kinds[] = {LINEAR, KDTREE, KMEANS, COMPOSITE, GRAPH};
    static const char* names[] = {"linear", "kdtree", "kmeans", "composite", "graph"};
    VORINParameters lib;
    IndexParameters p;
    float speedup = 0;
    int i, id;

    lib.log_level = LOG_WARN;
    lib.log_destination = NULL;
    lib.random_seed = 7;
    fill(dataset, ROWS * COLS);
    vorin_init();

    for (i = 0; i < 5; ++i) {
        p = settings(kinds[i]);
        id = vorin_build_index(dataset, ROWS, COLS, NULL, &p, &lib);
        check(id >= 0, names[i]);
        search(id, kinds[i] == LINEAR ? -1 : p.checks, kinds[i] == LINEAR, names[i]);
        vorin_free_index(id, NULL);
    }

    p = settings(KMEANS);
    p.target_precision = 0.8f;
    id = vorin_build_index(dataset, ROWS / 2, COLS, &speedup, &p, &lib);
    check(id >= 0, "automatic build");
    search(id, p.checks, 0, "automatic build");
    vorin_free_index(id, NULL);

    p = settings(KDTREE);
    check(vorin_find_nearest_neighbors(dataset, ROWS, COLS, dataset, QUERIES, result, NN, &p,
                                       &lib) == 0,
          "combined build and search");

    /* A graph built from text in two threads, then grown by added points. */
    id = vorin_build_index_settings(dataset, ROWS, COLS, "algorithm=graph build-threads=2", &lib);
    check(id >= 0, "graph from text");
    check(vorin_add_points(id, dataset, QUERIES, &lib) == 0, "added points");
    check(vorin_find_nearest_neighbors_index(id, dataset, QUERIES, result, NN, 32, NULL) == 0,
          "grown graph");
    for (i = 0; i < QUERIES * NN; ++i)
        check(result[i] >= -1 && result[i] < ROWS + QUERIES, "grown graph answers");
    /* Each query now has two copies: its row and the added row after the original ones. */
    check(vorin_find_nearest_neighbors_index(id, dataset, QUERIES, result, NN, -1, NULL) == 0,
          "grown graph, exact");
    for (i = 0; i < QUERIES; ++i)
        check(result[i * NN] == i && result[i * NN + 1] == ROWS + i, "grown graph, exact answers");
    vorin_free_index(id, NULL);

    /* An error leaves through the library's trap; nothing it allocated may stay behind. */
    lib.log_level = LOG_NONE;
    p = settings(KMEANS);
    p.branching = 1;
    check(vorin_build_index(dataset, ROWS, COLS, NULL, &p, &lib) == -1, "refused build");

    p = settings(KMEANS);
    check(vorin_build_index(dataset, ROWS, COLS, NULL, &p, &lib) >= 0, "index kept for term");
    vorin_term();

    if (failures == 0) printf("memcheck_cycle: all cycles done\n");
    return failures == 0 ? 0 : 1;
}
