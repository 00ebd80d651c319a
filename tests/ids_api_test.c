/* The C interface's own ids, used from C: builds and adds with ids, searches answering them,
 * files keeping them, and bad ids refused with the index unchanged. A fresh process; returns
 * non-zero when a check fails. */
#define _POSIX_C_SOURCE 200809L
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "support/c_checks.h"
#include "support/c_scratch.h"
#include "vorin.h"

#define ROWS 200
#define COLS 4
#define NN 5
#define QUERIES 6

static float data[ROWS * COLS];
static int64_t ids[ROWS];

static float sq_dist(const float* a, const float* b) {
    float s = 0;
    int j;
    for (j = 0; j < COLS; ++j) s += (a[j] - b[j]) * (a[j] - b[j]);
    return s;
}

static void fill(void) {
    int i, j;
    for (i = 0; i < ROWS; ++i) {
        ids[i] = 9000000000LL + (int64_t)(ROWS - i) * 17;
        for (j = 0; j < COLS; ++j) data[i * COLS + j] = (float)((i * 37 + j * 11) % 101) + (float)i / 512.0f;
    }
}

/* The ids search answers the rows the row search finds, named by their ids, with the distances
 * of those rows. */
static void check_same_as_rows(int index, const int64_t* row_ids, int checks) {
    int rows[QUERIES * NN];
    int64_t found[QUERIES * NN];
    float dists[QUERIES * NN];
    int i;
    CHECK(vorin_find_nearest_neighbors_index(index, data, QUERIES, rows, NN, checks, NULL) == 0);
    CHECK(vorin_search_ids(index, data, QUERIES, found, dists, NN, checks, NULL) == 0);
    for (i = 0; i < QUERIES * NN; ++i) {
        CHECK(rows[i] >= 0 && found[i] == row_ids[rows[i]]);
        CHECK(dists[i] >= 0.0f);
    }
    /* Query q is row q: it finds itself first, at distance 0. */
    for (i = 0; i < QUERIES; ++i) CHECK(found[i * NN] == row_ids[i] && dists[i * NN] == 0.0f);
}

/* Allows the ids whose last digit is even. */
static int even_ids(int64_t id, void* context) {
    ++*(int*)context;
    return id % 2 == 0;
}

/* Filtered, removed and radius searches against a brute force over the rows they may return. */
static void check_filters_removal_and_radius(int index, VORINParameters* vp, const char* log_path) {
    int64_t found[QUERIES * NN], gone[3];
    float dists[QUERIES * NN];
    int64_t within[QUERIES * 8];
    float within_d[QUERIES * 8];
    int counts[QUERIES];
    unsigned char bits[(ROWS + 7) / 8];
    int calls = 0, q, j, r, cut;
    VORINFilter f;

    memset(&f, 0, sizeof f);
    f.allow = even_ids;
    f.context = &calls;
    CHECK(vorin_search_ids_filtered(index, data, QUERIES, found, dists, NN, -1, &f, vp) == 0);
    CHECK(calls > 0);
    for (q = 0; q < QUERIES; ++q)
        for (j = 0; j < NN; ++j) CHECK(found[q * NN + j] >= 0 && found[q * NN + j] % 2 == 0);
    /* Query 1 is row 1, whose id is odd: its nearest even-id row is at a positive distance. */
    CHECK(dists[1 * NN] > 0.0f);

    /* A bitset of rows 10..19 only: exactly those ten, nearest first, whatever NN. */
    memset(bits, 0, sizeof bits);
    for (r = 10; r < 20; ++r) bits[r / 8] |= (unsigned char)(1u << (r % 8));
    memset(&f, 0, sizeof f);
    f.row_bits = bits;
    f.row_bit_count = ROWS;
    CHECK(vorin_search_ids_filtered(index, data + 15 * COLS, 1, found, dists, NN, -1, &f, vp) == 0);
    CHECK(found[0] == ids[15] && dists[0] == 0.0f);
    for (j = 1; j < NN; ++j) {
        int row = -1, k;
        for (k = 10; k < 20; ++k)
            if (ids[k] == found[j]) row = k;
        CHECK(row >= 10 && dists[j] >= dists[j - 1]);
    }
    f.row_bit_count = ROWS - 1;
    CHECK(vorin_search_ids_filtered(index, data, 1, found, dists, NN, -1, &f, vp) == -1);
    CHECK(log_contains(log_path, "The row bitset covers 199 rows, the index has 200"));

    /* Removed ids never come back; an unknown one fails the call and removes nothing. */
    gone[0] = ids[0];
    gone[1] = ids[1];
    gone[2] = 12345;
    CHECK(vorin_remove_ids(index, gone, 3, vp) == -1);
    CHECK(log_contains(log_path, "The index has no row with id 12345 (at position 2)"));
    CHECK(vorin_search_ids(index, data, 1, found, dists, NN, -1, vp) == 0 && found[0] == ids[0]);
    CHECK(vorin_remove_ids(index, gone, 2, vp) == 0);
    CHECK(vorin_search_ids(index, data, 2, found, dists, NN, -1, vp) == 0);
    for (j = 0; j < 2 * NN; ++j) CHECK(found[j] != ids[0] && found[j] != ids[1] && found[j] >= 0);

    /* Radius: every row within it, exactly, at most 8; the cut queries are counted. */
    cut = vorin_radius_search_ids(index, data, QUERIES, 400.0f, 8, -1, NULL, within, within_d,
                                  counts, vp);
    CHECK(cut >= 0);
    {
        int expected_cut = 0;
        for (q = 0; q < QUERIES; ++q) {
            int inside = 0;
            for (r = 2; r < ROWS; ++r) inside += sq_dist(data + q * COLS, data + r * COLS) <= 400.0f;
            expected_cut += inside > 8;
            CHECK(counts[q] == (inside < 8 ? inside : 8));
            for (j = 0; j < counts[q]; ++j) CHECK(within_d[q * 8 + j] <= 400.0f);
            for (j = counts[q]; j < 8; ++j) CHECK(within[q * 8 + j] == -1);
        }
        CHECK(cut == expected_cut);
    }
    CHECK(vorin_radius_search_ids(index, data, 1, -1.0f, 8, -1, NULL, within, within_d, counts,
                                  vp) == -1);
    CHECK(log_contains(log_path, "A radius search needs a radius of at least 0, not -1"));
}

static double dot(const float* a, const float* b) {
    double s = 0;
    int j;
    for (j = 0; j < COLS; ++j) s += (double)a[j] * (double)b[j];
    return s;
}

static int by_value(const void* a, const void* b) {
    const float x = *(const float*)a, y = *(const float*)b;
    return (x > y) - (x < y);
}

/* Under ip a distance is 1 - <x, q>, below 0 for most of these rows: a negative radius asks for
 * the rows of inner product at least 1 - radius, and an exact search finds exactly those,
 * nearest first, at most the cap (the cut queries counted). NaN stays refused. */
static void check_ip_radius(VORINParameters* vp, const char* log_path) {
    enum { CAP = 40 };
    const float radius = -9000.0f;
    int64_t within[QUERIES * CAP];
    float within_d[QUERIES * CAP], inside_d[ROWS];
    int counts[QUERIES];
    int q, r, j, cut, index, kind;
    const char* settings[] = {"algorithm=linear metric=ip", "algorithm=kdtree trees=2 metric=ip",
                              "algorithm=graph graph-degree=8 build-width=16 metric=ip"};
    for (kind = 0; kind < 3; ++kind) {
        int expected_cut = 0;
        index = vorin_build_index_settings_ids(data, ROWS, COLS, ids, settings[kind], vp);
        CHECK(index >= 0);
        cut = vorin_radius_search_ids(index, data + 10 * COLS, QUERIES, radius, CAP, -1, NULL,
                                      within, within_d, counts, vp);
        for (q = 0; q < QUERIES; ++q) {
            const float* query = data + (10 + q) * COLS;
            int inside = 0;
            for (r = 0; r < ROWS; ++r) {
                const float d = (float)(1.0 - dot(query, data + r * COLS));
                if (d <= radius) inside_d[inside++] = d;
            }
            qsort(inside_d, (size_t)inside, sizeof inside_d[0], by_value);
            expected_cut += inside > CAP;
            CHECK(counts[q] == (inside < CAP ? inside : CAP));
            for (j = 0; j < counts[q]; ++j) {
                /* Nearest first, the brute force's distances, each that of the row of its id. */
                CHECK(within_d[q * CAP + j] == inside_d[j]);
                for (r = 0; r < ROWS && ids[r] != within[q * CAP + j]; ++r) {}
                CHECK(r < ROWS && within_d[q * CAP + j] == (float)(1.0 - dot(query, data + r * COLS)));
            }
            for (j = counts[q]; j < CAP; ++j) CHECK(within[q * CAP + j] == -1);
        }
        CHECK(cut == expected_cut && cut > 0);
        CHECK(vorin_radius_search_ids(index, data, 1, (float)NAN, 8, -1, NULL, within, within_d,
                                      counts, vp) == -1);
        CHECK(log_contains(log_path,
                           "A radius search under the ip metric needs a number or inf as its "
                           "radius, not nan"));
        vorin_free_index(index, vp);
    }
}

/* An index started empty: graph only, either element type; it answers nothing until points
 * are added, then as a graph does; it removes, compacts, saves and loads without a dataset. */
static void check_empty_start(VORINParameters* vp, const char* log_path, const char* folder) {
    char path[300];
    int64_t found[2 * NN], more_ids[4] = {70, 71, 72, 73}, gone[2] = {71, 2};
    float dists[2 * NN], points[8 * COLS];
    int64_t within[2 * 4];
    float within_d[2 * 4];
    int counts[2], rows_of[2];
    int type, e, loaded, j, save;
    snprintf(path, sizeof path, "%s/empty.vidx", folder);
    for (j = 0; j < 8 * COLS; ++j) points[j] = (float)((j * 29) % 251);

    CHECK(vorin_create_index_settings("algorithm=kmeans branching=4", COLS, ELEMENT_FLOAT32, vp) == -1);
    CHECK(log_contains(log_path, "A kmeans index cannot start empty: it takes no added points; "
                                 "only a graph index does"));
    CHECK(vorin_create_index_settings("algorithm=linear", COLS, ELEMENT_FLOAT32, vp) == -1);
    CHECK(log_contains(log_path, "A linear index cannot start empty"));
    CHECK(vorin_create_index_settings("algorithm=graph", COLS, 2, vp) == -1);
    CHECK(log_contains(log_path, "The element type must be ELEMENT_FLOAT32 (0) or ELEMENT_UINT8 (1), not 2"));
    CHECK(vorin_create_index_settings("algorithm=graph", 0, ELEMENT_FLOAT32, vp) == -1);
    CHECK(vorin_create_index_settings("algorithm=graph graph-degree=1", COLS, ELEMENT_UINT8, vp) == -1);
    CHECK(log_contains(log_path, "graph-degree must be between 2"));
    CHECK(vorin_create_index_settings(NULL, COLS, ELEMENT_UINT8, vp) == -1);

    for (type = ELEMENT_FLOAT32; type <= ELEMENT_UINT8; ++type)
        for (save = 0; save < 2; ++save) {
            e = vorin_create_index_settings("algorithm=graph graph-degree=8 build-width=16", COLS,
                                            type, vp);
            CHECK(e >= 0);
            CHECK(vorin_index_rows(e, vp) == 0);
            /* Nothing to find: -1 and +infinity in every place; no row within any radius. */
            CHECK(vorin_search_ids(e, points, 2, found, dists, NN, -1, vp) == 0);
            for (j = 0; j < 2 * NN; ++j) CHECK(found[j] == -1 && dists[j] > 1e38f);
            CHECK(vorin_radius_search_ids(e, points, 2, 1e30f, 4, 16, NULL, within, within_d,
                                          counts, vp) == 0);
            CHECK(counts[0] == 0 && counts[1] == 0 && within[0] == -1);
            /* Points with ids and without: the latter take the ids after the largest held. */
            CHECK(vorin_add_points_ids(e, points, 4, more_ids, vp) == 0);
            CHECK(vorin_add_points(e, points + 4 * COLS, 4, vp) == 0);
            CHECK(vorin_index_rows(e, vp) == 8);
            CHECK(vorin_search_ids(e, points, 2, found, dists, NN, -1, vp) == 0);
            CHECK(found[0] == 70 && dists[0] == 0.0f && found[NN] == 71 && dists[NN] == 0.0f);
            CHECK(vorin_search_ids(e, points + 5 * COLS, 1, found, dists, 1, -1, vp) == 0);
            CHECK(found[0] == 75);
            /* A byte index takes whole numbers 0..255 only. */
            if (type == ELEMENT_UINT8) {
                float half = 0.5f;
                float row[COLS] = {1, 2, 3, 4};
                row[1] = half;
                CHECK(vorin_add_points(e, row, 1, vp) == -1);
                CHECK(log_contains(log_path, "A byte index takes only integers 0..255"));
            }
            /* Removed and compacted, saved and loaded with no dataset: the same answers. */
            CHECK(vorin_remove_ids(e, gone, 2, vp) == -1); /* 2 was never given */
            gone[1] = 74;
            CHECK(vorin_remove_ids(e, gone, 2, vp) == 0);
            gone[1] = 2;
            CHECK(vorin_compact_index(e, vp) == 0);
            CHECK(vorin_index_rows(e, vp) == 6);
            CHECK((save ? vorin_save_index_with_data(e, path, vp) : vorin_save_index(e, path, vp)) == 0);
            loaded = vorin_load_index(path, NULL, 0, 0, vp);
            CHECK(loaded >= 0);
            {
                int64_t a[2 * NN], b[2 * NN];
                float ad[2 * NN], bd[2 * NN];
                CHECK(vorin_search_ids(e, points, 2, a, ad, NN, 4, vp) == 0);
                CHECK(vorin_search_ids(loaded, points, 2, b, bd, NN, 4, vp) == 0);
                CHECK(memcmp(a, b, sizeof a) == 0 && memcmp(ad, bd, sizeof ad) == 0);
                CHECK(a[NN] != 71);
            }
            CHECK(vorin_rows_of_ids(loaded, more_ids, 2, rows_of, vp) == 0);
            CHECK(rows_of[0] == 0 && rows_of[1] == -1);
            /* A dataset given for it must be the (no) rows it was built on. */
            CHECK(vorin_load_index(path, data, ROWS, COLS, vp) == -1);
            CHECK(log_contains(log_path, "was built on 0 x 4 rows, the dataset is 200 x 4"));
            vorin_free_index(loaded, vp);
            vorin_free_index(e, vp);
        }
    remove(path);
}

int main(void) {
    char folder[256], log_path[300], path[300];
    VORINParameters vp;
    IndexParameters p = exact_linear();
    int64_t all[ROWS + 3];
    int64_t bad[ROWS];
    int64_t more_ids[3] = {5, 6, 7};
    float more[3 * COLS];
    int rows_of[4];
    int64_t asked[4];
    const char* graph = "algorithm=graph graph-degree=8 build-width=16";
    int lin, g, loaded, i;

    if (scratch_folder(folder, sizeof folder, "ids") != 0) return 1;
    snprintf(log_path, sizeof log_path, "%s/errors.log", folder);
    snprintf(path, sizeof path, "%s/graph.vidx", folder);
    vp = logging_errors_to(log_path);
    fill();

    lin = vorin_build_index_ids(data, ROWS, COLS, ids, NULL, &p, &vp);
    CHECK(lin >= 0);
    check_same_as_rows(lin, ids, -1);
    CHECK(vorin_index_rows(lin, &vp) == ROWS);
    asked[0] = ids[7];
    asked[1] = 7;
    asked[2] = ids[199];
    asked[3] = -3;
    CHECK(vorin_rows_of_ids(lin, asked, 4, rows_of, &vp) == 0);
    CHECK(rows_of[0] == 7 && rows_of[1] == -1 && rows_of[2] == 199 && rows_of[3] == -1);

    /* Without ids the rows are their own ids: the ids search answers the row numbers. */
    for (i = 0; i < ROWS; ++i) all[i] = i;
    g = vorin_build_index_settings_ids(data, ROWS, COLS, NULL, graph, &vp);
    CHECK(g >= 0);
    check_same_as_rows(g, all, 64);
    vorin_free_index(g, &vp);

    g = vorin_build_index_settings_ids(data, ROWS, COLS, ids, graph, &vp);
    CHECK(g >= 0);
    check_same_as_rows(g, ids, 64);

    /* Bad ids fail the call and change nothing. */
    memcpy(bad, ids, sizeof bad);
    bad[150] = bad[3];
    CHECK(vorin_build_index_ids(data, ROWS, COLS, bad, NULL, &p, &vp) == -1);
    CHECK(log_contains(log_path, "Caught exception: The id 9000003349 is given twice, at position 3 and position 150"));
    for (i = 0; i < 3 * COLS; ++i) more[i] = (float)(i * 5 % 17);
    more_ids[1] = ids[0];
    CHECK(vorin_add_points_ids(g, more, 3, more_ids, &vp) == -1);
    CHECK(log_contains(log_path, "(at position 1) is already in the index, at row 0"));
    more_ids[1] = -2;
    CHECK(vorin_add_points_ids(g, more, 3, more_ids, &vp) == -1);
    CHECK(log_contains(log_path, "Ids must be non-negative; got -2 at position 1"));
    CHECK(vorin_index_rows(g, &vp) == ROWS);
    check_same_as_rows(g, ids, 64);
    CHECK(vorin_add_points_ids(lin, more, 3, NULL, &vp) == -1);
    CHECK(log_contains(log_path, "only a graph index can"));

    /* Added points keep their ids; saved and loaded, the ids come back. */
    more_ids[1] = 6;
    CHECK(vorin_add_points_ids(g, more, 3, more_ids, &vp) == 0);
    memcpy(all, ids, sizeof ids);
    memcpy(all + ROWS, more_ids, sizeof more_ids);
    CHECK(vorin_index_rows(g, &vp) == ROWS + 3);
    check_same_as_rows(g, all, 64);
    CHECK(vorin_save_index(g, path, &vp) == 0);
    loaded = vorin_load_index(path, data, ROWS, COLS, &vp);
    CHECK(loaded >= 0);
    check_same_as_rows(loaded, all, 64);
    asked[0] = 6;
    CHECK(vorin_rows_of_ids(loaded, asked, 1, rows_of, &vp) == 0 && rows_of[0] == ROWS + 1);

    check_filters_removal_and_radius(lin, &vp, log_path);
    check_ip_radius(&vp, log_path);
    check_empty_start(&vp, log_path, folder);
    CHECK(vorin_compact_index(lin, &vp) == -1);
    CHECK(log_contains(log_path, "only a graph index compacts"));
    /* A compacted graph keeps every id but the removed ones. */
    asked[0] = ids[3];
    CHECK(vorin_remove_ids(loaded, asked, 1, &vp) == 0);
    CHECK(vorin_compact_index(loaded, &vp) == 0);
    CHECK(vorin_index_rows(loaded, &vp) == ROWS + 2);
    asked[0] = ids[4];
    asked[1] = ids[3];
    CHECK(vorin_rows_of_ids(loaded, asked, 2, rows_of, &vp) == 0);
    CHECK(rows_of[0] == 3 && rows_of[1] == -1);

    /* A NULL distances matrix is refused like a NULL result. */
    CHECK(vorin_search_ids(loaded, data, 1, asked, NULL, 1, -1, &vp) == -1);
    CHECK(log_contains(log_path, "The distances argument must be non-null"));

    vorin_term();
    remove(path);
    remove(log_path);
    rmdir(folder);
    if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
    return failures != 0;
}
