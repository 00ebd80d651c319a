/* An index file changed after its load, from C: vorin_load_index(path, NULL, ...) reads the rows
 * and keeps answering as loaded; vorin_load_index_mapped fails the next search with a message
 * naming the file instead of dying. Returns non-zero when a check fails. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "support/c_checks.h"
#include "support/c_scratch.h"
#include "vorin.h"

#define ROWS 300
#define COLS 4

int main(void) {
    static float data[ROWS * COLS];
    /* Each buffer outsizes what is printed into it: the paths leave 104 bytes beyond the folder
       for a file name, and the message holds a whole path plus its text. */
    char folder[4096], log_path[4200], path[4200], message[8500];
    VORINParameters vp;
    IndexParameters p;
    int i, id, read, mapped, before[5], after[5];
    long size;
    FILE* f;

    /* Values repeat every 97 steps, so rows 97 apart are identical: rows 11, 108 and 205 all start
       with 4. */
    for (i = 0; i < ROWS * COLS; ++i) data[i] = (float)((i * 53) % 97);
    if (scratch_folder(folder, sizeof folder, "mapped-load") != 0) return 1;
    snprintf(log_path, sizeof log_path, "%s/log", folder);
    snprintf(path, sizeof path, "%s/live.index", folder);
    vp = logging_errors_to(log_path);
    p = exact_linear();

    id = vorin_build_index(data, ROWS, COLS, NULL, &p, &vp);
    CHECK(vorin_save_index_with_data(id, path, &vp) == 0);
    read = vorin_load_index(path, NULL, 0, 0, &vp);
    mapped = vorin_load_index_mapped(path, &vp);
    CHECK(read >= 0 && mapped >= 0);
    CHECK(vorin_find_nearest_neighbors_index(mapped, data + 11 * COLS, 1, before, 5, -1, &vp) == 0);
    /* Rows 108 and 205 tie with row 11 at distance zero, so this also needs the lowest row number
       to come first. */
    CHECK(before[0] == 11);

    f = fopen(path, "rb");
    CHECK(f != NULL && fseek(f, 0, SEEK_END) == 0);
    size = ftell(f);
    fclose(f);
    /* Both indexes must be loaded by now. Touching a mapped page wholly past the new end would
       raise SIGBUS. */
    CHECK(truncate(path, size / 2) == 0);

    CHECK(vorin_find_nearest_neighbors_index(read, data + 11 * COLS, 1, after, 5, -1, &vp) == 0);
    CHECK(memcmp(before, after, sizeof before) == 0);
    CHECK(vorin_find_nearest_neighbors_index(mapped, data + 11 * COLS, 1, after, 5, -1, &vp) == -1);
    /* The sizes must match the truncation above, including its rounding down: 4801 bytes would
       give 2400. */
    snprintf(message, sizeof message,
             "Caught exception: %s :: the file changed after its rows were mapped: it holds %ld "
             "bytes, not %ld; load it again",
             path, size / 2, size);
    CHECK(log_contains(log_path, message));
    CHECK(vorin_load_index_mapped(NULL, &vp) == -1);

    vorin_free_index(mapped, &vp);
    vorin_free_index(read, &vp);
    vorin_free_index(id, &vp);
    /* The folder must be empty before rmdir can remove it. */
    unlink(path);
    unlink(log_path);
    rmdir(folder);
    return failures == 0 ? 0 : 1;
}
