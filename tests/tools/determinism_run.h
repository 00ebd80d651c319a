/* One seeded build-and-search (or cluster-centre) run of the C interface whose result bytes must
 * not depend on the process or on what ran before it. Shared by the determinism test, which runs
 * it in its own process, and by determinism_probe, which runs it in a fresh one. */
#ifndef VORIN_TESTS_DETERMINISM_RUN_H
#define VORIN_TESTS_DETERMINISM_RUN_H

#include <stddef.h>
#include <string.h>

#include "vorin.h"

#define PROBE_ROWS 600
#define PROBE_COLS 16
#define PROBE_QUERIES 25
#define PROBE_NN 6
#define PROBE_CENTRES 30
#define PROBE_SEED 20240611L
/* Room for either result: the centres, or approximate plus exact neighbours. */
#define PROBE_MAX_BYTES \
    (PROBE_CENTRES * PROBE_COLS * sizeof(float) + 2 * PROBE_QUERIES * PROBE_NN * sizeof(int))

/* Clustered integer-valued rows (like image descriptors), then queries near them. Fixed by the
 * generator alone, so every process builds the same matrix. */
static void probe_fill(float* data, int rows, unsigned seed) {
    unsigned state = seed;
    int i, j;
    for (i = 0; i < rows; ++i) {
        const int group = i % 9;
        for (j = 0; j < PROBE_COLS; ++j) {
            state = state * 1664525u + 1013904223u;
            data[i * PROBE_COLS + j] = (float)(group * 20 + (int)((state >> 16) % 17) + j % 3);
        }
    }
}

struct probe_kind {
    const char* name;
    int algorithm;
    int centers_init;
    int centres; /* 1: cluster centres instead of a search */
};

static const struct probe_kind probe_kinds[] = {
    {"linear", LINEAR, CENTERS_RANDOM, 0},
    {"kdtree", KDTREE, CENTERS_RANDOM, 0},
    {"kmeans-random", KMEANS, CENTERS_RANDOM, 0},
    {"kmeans-gonzales", KMEANS, CENTERS_GONZALES, 0},
    {"kmeans-kmeanspp", KMEANS, CENTERS_KMEANSPP, 0},
    {"composite", COMPOSITE, CENTERS_KMEANSPP, 0},
    {"graph", GRAPH, CENTERS_RANDOM, 0},
    {"centres-random", KMEANS, CENTERS_RANDOM, 1},
    {"centres-gonzales", KMEANS, CENTERS_GONZALES, 1},
    {"centres-kmeanspp", KMEANS, CENTERS_KMEANSPP, 1},
};
#define PROBE_KIND_COUNT (sizeof probe_kinds / sizeof probe_kinds[0])

/* Writes the result bytes of the run seeded with seed into out (PROBE_MAX_BYTES of room) and
 * returns their number, or -1 when the kind is unknown or a call fails. A search run gives the
 * neighbours of an approximate search (a small budget, so the shape of the trees shows) and then of
 * an exact one; a centres run gives the centres. */
static int probe_run(const char* kind, long seed, unsigned char* out) {
    static float data[PROBE_ROWS * PROBE_COLS];
    static float queries[PROBE_QUERIES * PROBE_COLS];
    static int found[2 * PROBE_QUERIES * PROBE_NN];
    static float centres[PROBE_CENTRES * PROBE_COLS];
    const struct probe_kind* k = NULL;
    IndexParameters p;
    VORINParameters vp;
    size_t i;
    int id, n;

    for (i = 0; i < PROBE_KIND_COUNT; ++i)
        if (strcmp(probe_kinds[i].name, kind) == 0) k = &probe_kinds[i];
    if (k == NULL) return -1;
    probe_fill(data, PROBE_ROWS, 7u);
    probe_fill(queries, PROBE_QUERIES, 99u);

    p.algorithm = k->algorithm;
    p.checks = 4;
    p.trees = 3;
    p.branching = 5;
    p.iterations = 6;
    p.centers_init = k->centers_init;
    p.target_precision = -1.0f;
    p.build_weight = 0.0f;
    p.memory_weight = 0.0f;
    vp.log_level = LOG_ERROR;
    vp.log_destination = NULL;
    vp.random_seed = seed;

    if (k->centres) {
        memset(centres, 0, sizeof centres);
        n = vorin_compute_cluster_centers(data, PROBE_ROWS, PROBE_COLS, PROBE_CENTRES, centres, &p,
                                          &vp);
        if (n < 1) return -1;
        memcpy(out, centres, (size_t)n * PROBE_COLS * sizeof(float));
        return n * PROBE_COLS * (int)sizeof(float);
    }
    id = vorin_build_index(data, PROBE_ROWS, PROBE_COLS, NULL, &p, &vp);
    if (id < 0) return -1;
    n = vorin_find_nearest_neighbors_index(id, queries, PROBE_QUERIES, found, PROBE_NN, p.checks,
                                           NULL) == 0 &&
        vorin_find_nearest_neighbors_index(
            id, queries, PROBE_QUERIES, found + PROBE_QUERIES * PROBE_NN, PROBE_NN, -1, NULL) == 0;
    vorin_free_index(id, NULL);
    if (!n) return -1;
    memcpy(out, found, sizeof found);
    return (int)sizeof found;
}

#endif
