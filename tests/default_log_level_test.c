/* A program that never chooses a log level: it gets the library's info messages on standard
 * error, and a level it then sets holds them back. Runs in a fresh process of its own, so nothing
 * else has touched the level yet. Returns non-zero when a check fails. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "support/c_checks.h"
#include "vorin.h"

#define ROWS 40
#define COLS 3

static float data[ROWS * COLS];

/* Builds and frees a linear scan, passing no VORINParameters, with standard error going to the
 * file at path; returns whether the build succeeded. */
static int build_with_stderr_in(const char* path) {
    IndexParameters p = {0};
    int saved = dup(fileno(stderr));
    int id;
    p.algorithm = LINEAR;
    p.target_precision = -1.0f;
    fflush(stderr);
    if (saved < 0 || freopen(path, "w", stderr) == NULL) return 0;
    id = vorin_build_index(data, ROWS, COLS, NULL, &p, NULL);
    if (id >= 0) vorin_free_index(id, NULL);
    fflush(stderr);
    dup2(saved, fileno(stderr));
    close(saved);
    return id >= 0;
}

int main(void) {
    const char* first = "default_log_level_test.first.err";
    const char* quiet = "default_log_level_test.quiet.err";
    int i;
    for (i = 0; i < ROWS * COLS; ++i) data[i] = (float)(i % 17);

    CHECK(build_with_stderr_in(first));
    CHECK(log_contains(first, "Info  log - Building index using params: "));
    CHECK(log_contains(first, "Info  log - Building index took: "));

    /* README's way of quietening the library. */
    vorin_log_verbosity(LOG_WARN);
    CHECK(build_with_stderr_in(quiet));
    CHECK(!log_contains(quiet, "Info  "));

    remove(first);
    remove(quiet);
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    return failures != 0;
}
