/* The wider automatic choice reached from C through settings text: vorin_build_index_chosen
 * hands back the settings and budget it chose, that text builds the same index again, the
 * recall it reports is the one a caller measures, and bad requests fail with their reasons.
 * Real rows: the first rows of the bundled SIFT sample. A fresh process; returns non-zero when a
 * check fails. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "support/c_checks.h"
#include "support/c_scratch.h"
#include "vorin.h"

#define ROWS 2000
#define QUERIES 200
#define COLS 128
#define K 10

static float data[ROWS * COLS];
static float queries[QUERIES * COLS];

/* Rows 0 .. ROWS-1 of the sample indexed, the next QUERIES rows as queries. */
static int read_sift(void) {
    FILE* f = fopen(VORIN_SOURCE_DIR "/data/sift10K.dat", "r");
    int i, v;
    if (f == NULL) return -1;
    for (i = 0; i < (ROWS + QUERIES) * COLS; ++i) {
        if (fscanf(f, "%d", &v) != 1) {
            fclose(f);
            return -1;
        }
        if (i < ROWS * COLS)
            data[i] = (float)v;
        else
            queries[i - ROWS * COLS] = (float)v;
    }
    fclose(f);
    return 0;
}

/* Recall at K of found (QUERIES x K) against the exact answers of exact (the same shape). */
static float recall_of(const int* found, const int* exact) {
    int q, i, j, hits = 0;
    for (q = 0; q < QUERIES; ++q)
        for (i = 0; i < K; ++i)
            for (j = 0; j < K; ++j)
                if (found[q * K + i] >= 0 && found[q * K + i] == exact[q * K + j]) ++hits;
    return (float)hits / (float)(QUERIES * K);
}

int main(void) {
    char folder[256], log_path[300], chosen[VORIN_CHOSEN_SETTINGS_SIZE];
    static int exact[QUERIES * K], found[QUERIES * K], again[QUERIES * K];
    VORINParameters vp;
    IndexParameters linear = exact_linear();
    int linear_id, id, rebuilt, checks = 0, i, same = 1;
    float recall = -1.0f;

    if (read_sift() != 0) {
        fprintf(stderr, "cannot read the SIFT sample\n");
        return 1;
    }
    if (scratch_folder(folder, sizeof folder, "auto-settings") != 0) return 1;
    snprintf(log_path, sizeof log_path, "%s/errors.log", folder);
    vp = logging_errors_to(log_path);
    vp.random_seed = 7;
    vorin_set_num_threads(1);

    linear_id = vorin_build_index(data, ROWS, COLS, NULL, &linear, &vp);
    CHECK(linear_id >= 0);
    CHECK(vorin_find_nearest_neighbors_index(linear_id, queries, QUERIES, exact, K, -1, &vp) == 0);

    /* The choice on the caller's queries: it measures its budget on the index it returns, so the
     * recall it reports is the caller's own at that budget. */
    id = vorin_build_index_chosen(data, ROWS, COLS,
                                  "algorithm=auto target-precision=0.9 kinds=kmeans+kdtree "
                                  "time-budget=60",
                                  queries, QUERIES, chosen, (int)sizeof chosen, &checks, &recall,
                                  &vp);
    CHECK(id >= 0);
    CHECK(strncmp(chosen, "algorithm=kmeans ", 17) == 0 || strncmp(chosen, "algorithm=kdtree ", 17) == 0);
    CHECK(strstr(chosen, " checks=") != NULL);
    CHECK(checks > 0);
    CHECK(recall >= 0.9f);
    CHECK(vorin_find_nearest_neighbors_index(id, queries, QUERIES, found, K, checks, &vp) == 0);
    CHECK(recall_of(found, exact) >= recall - 0.005f && recall_of(found, exact) <= recall + 0.005f);

    /* The chosen text, with the same seed, builds the same index: the same answers. */
    rebuilt = vorin_build_index_settings(data, ROWS, COLS, chosen, &vp);
    CHECK(rebuilt >= 0);
    CHECK(vorin_find_nearest_neighbors_index(rebuilt, queries, QUERIES, again, K, checks, &vp) ==
          0);
    for (i = 0; i < QUERIES * K; ++i) same = same && found[i] == again[i];
    CHECK(same);

    /* The settings text alone runs the choice too, on rows held out of the candidates, with
     * settings every candidate takes (here the metric) and without a chosen buffer. */
    id = vorin_build_index_settings(data, ROWS, COLS,
                                    "algorithm=auto, target-precision=0.8; kinds=kmeans metric=l2",
                                    &vp);
    CHECK(id >= 0);
    id = vorin_build_index_chosen(data, ROWS, COLS, "algorithm=auto kinds=linear", NULL, 0, NULL,
                                  0, &checks, NULL, &vp);
    CHECK(id >= 0);
    CHECK(checks == -1);

    /* A target no candidate reaches in the time given: the best found, said so. */
    vp.log_level = LOG_WARN;
    id = vorin_build_index_chosen(data, ROWS, COLS,
                                  "algorithm=auto target-precision=1 kinds=graph time-budget=0.05",
                                  NULL, 0, chosen, (int)sizeof chosen, &checks, &recall, &vp);
    CHECK(id >= 0);
    CHECK(recall < 1.0f);
    CHECK(strncmp(chosen, "algorithm=graph ", 16) == 0);
    CHECK(log_contains(log_path, "No candidate reached recall@10 of 1.000"));
    vp.log_level = LOG_ERROR;

    /* Bad requests, each with its reason. */
    {
        static const struct {
            const char* text;
            const char* message;
        } bad[] = {
            {"algorithm=auto target-precision=1.5", "needs a target recall in (0, 1], got 1.5"},
            {"algorithm=auto k=0", "needs at least one neighbour (k), got 0"},
            {"algorithm=auto k=ten", "The setting k=ten needs a whole number"},
            {"algorithm=auto time-budget=-2", "needs a time budget above 0 seconds"},
            {"algorithm=auto sample-fraction=2", "needs a sample fraction in (0, 1]"},
            {"algorithm=auto kinds=kmeans+colour", "names no kind the automatic choice weighs"},
            {"algorithm=auto algorithm=graph", "The setting algorithm is given twice"},
            {"algorithm=auto k=5 k=6", "The setting k is given twice"},
            {"algorithm=kmeans time-budget=3", "belongs to the automatic choice, algorithm=auto"},
            {"algorithm=auto colour=blue", "Unknown setting colour"},
        };
        for (i = 0; i < (int)(sizeof bad / sizeof bad[0]); ++i) {
            CHECK(vorin_build_index_settings(data, ROWS, COLS, bad[i].text, &vp) == -1);
            if (!log_contains(log_path, bad[i].message)) {
                fprintf(stderr, "%s: no \"%s\" in the log\n", bad[i].text, bad[i].message);
                ++failures;
            }
        }
    }
    CHECK(vorin_build_index_chosen(data, ROWS, COLS, "algorithm=kmeans trees=1 branching=32 "
                                   "max-iterations=5 centers-init=random",
                                   NULL, 0, chosen, (int)sizeof chosen, NULL, NULL, &vp) == -1);
    CHECK(log_contains(log_path, "its settings text needs algorithm=auto"));
    CHECK(vorin_build_index_chosen(data, ROWS, COLS, "algorithm=auto", NULL, 0, chosen, 100, NULL,
                                   NULL, &vp) == -1);
    CHECK(log_contains(log_path, "The buffer for the chosen settings holds 100 bytes; it needs 512"));
    CHECK(vorin_build_index_chosen(data, ROWS, COLS, "algorithm=auto", queries, -1, NULL, 0, NULL,
                                   NULL, &vp) == -1);
    CHECK(vorin_build_index_chosen(data, ROWS, COLS, "algorithm=auto", NULL, 5, NULL, 0, NULL,
                                   NULL, &vp) == -1);
    CHECK(vorin_build_index_chosen(data, ROWS, COLS, NULL, NULL, 0, NULL, 0, NULL, NULL, &vp) ==
          -1);

    remove(log_path);
    rmdir(folder);
    return failures == 0 ? 0 : 1;
}
