/* What vorin_save_index replaces, from C: a symbolic link is written through to its target, and
 * a path that is not a regular file (a pipe, a folder, a device) is refused before anything is
 * written. Works in a fresh folder of its own under TMPDIR. Returns non-zero when a check fails. */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/c_checks.h"
#include "support/c_scratch.h"
#include "vorin.h"

#define ROWS 200
#define COLS 4

/* Names in folder other than "." and "..". */
static int entries(const char* folder) {
    int n = 0;
    struct dirent* e;
    DIR* d = opendir(folder);
    if (d == NULL) return -1;
    while ((e = readdir(d)) != NULL)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
    closedir(d);
    return n;
}

int main(void) {
    static float data[ROWS * COLS];
    char folder[4096], log_path[4200], fifo[4200], sub[4200], link[4200], target[4200],
        message[8500];
    VORINParameters vp;
    IndexParameters p;
    struct stat st;
    int i, id, loaded, result[1];

    for (i = 0; i < ROWS * COLS; ++i) data[i] = (float)((i * 37) % 101);
    if (scratch_folder(folder, sizeof folder, "save-target") != 0) return 1;
    snprintf(log_path, sizeof log_path, "%s/log", folder);
    snprintf(fifo, sizeof fifo, "%s/pipe.index", folder);
    snprintf(sub, sizeof sub, "%s/sub.index", folder);
    snprintf(link, sizeof link, "%s/link.index", folder);
    snprintf(target, sizeof target, "%s/sub.index/real.index", folder);
    CHECK(mkfifo(fifo, 0600) == 0);
    CHECK(mkdir(sub, 0700) == 0);

    vp = logging_errors_to(log_path);
    p = exact_linear();
    id = vorin_build_index(data, ROWS, COLS, NULL, &p, &vp);
    CHECK(id >= 0);

    /* A pipe and a folder: refused, left as they were, no temporary beside them. */
    CHECK(vorin_save_index(id, fifo, &vp) == -1);
    snprintf(message, sizeof message, "Cannot save the index to %s: %s is not a regular file", fifo,
             fifo);
    CHECK(log_contains(log_path, message));
    CHECK(lstat(fifo, &st) == 0 && S_ISFIFO(st.st_mode));
    CHECK(vorin_save_index_with_data(id, sub, &vp) == -1);
    snprintf(message, sizeof message, "%s is not a regular file", sub);
    CHECK(log_contains(log_path, message));
    CHECK(stat(sub, &st) == 0 && S_ISDIR(st.st_mode));
    /* A device: safe to aim at only because the refusal comes before any write, and then only
     * where this process could not replace it anyway. */
    if (geteuid() != 0) {
        CHECK(vorin_save_index(id, "/dev/null", &vp) == -1);
        CHECK(log_contains(log_path, "/dev/null is not a regular file"));
    }
    CHECK(stat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode));
    CHECK(entries(folder) == 3);  /* log, pipe, sub */
    CHECK(entries(sub) == 0);

    /* A link: the file it leads to is written, the link stays, and the file loads. */
    CHECK(symlink("sub.index/real.index", link) == 0);
    CHECK(vorin_save_index_with_data(id, link, &vp) == 0);
    CHECK(lstat(link, &st) == 0 && S_ISLNK(st.st_mode));
    CHECK(stat(target, &st) == 0 && S_ISREG(st.st_mode));
    CHECK(entries(folder) == 4 && entries(sub) == 1);
    loaded = vorin_load_index(target, NULL, 0, 0, &vp);
    CHECK(loaded >= 0);
    CHECK(vorin_find_nearest_neighbors_index(loaded, data + 17 * COLS, 1, result, 1, -1, &vp) == 0);
    CHECK(result[0] == 17);

    vorin_free_index(loaded, &vp);
    vorin_free_index(id, &vp);
    unlink(target);
    unlink(link);
    unlink(fifo);
    unlink(log_path);
    rmdir(sub);
    rmdir(folder);
    return failures == 0 ? 0 : 1;
}
