/* What the C tests that work with files share: a fresh folder of their own under TMPDIR (so no
 * run sees what an earlier one left), an error log in it, and an exact linear index's settings.
 * Needs _POSIX_C_SOURCE 200809L defined before the first include, for mkdtemp. */
#ifndef VORIN_TESTS_C_SCRATCH_H
#define VORIN_TESTS_C_SCRATCH_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorin.h"

/* Makes <TMPDIR or /tmp>/vorin-<name>-XXXXXX into folder; 0, or -1 with a line on stderr. */
static int scratch_folder(char* folder, size_t size, const char* name) {
    const char* tmp = getenv("TMPDIR");
    snprintf(folder, size, "%s/vorin-%s-XXXXXX", tmp != NULL && tmp[0] != '\0' ? tmp : "/tmp",
             name);
    if (mkdtemp(folder) != NULL) return 0;
    fprintf(stderr, "cannot create %s\n", folder);
    return -1;
}

/* Errors into the log at log_path, a fixed seed. */
static VORINParameters logging_errors_to(char* log_path) {
    VORINParameters vp;
    vp.log_level = LOG_ERROR;
    vp.log_destination = log_path;
    vp.random_seed = 1;
    return vp;
}

static IndexParameters exact_linear(void) {
    IndexParameters p;
    memset(&p, 0, sizeof p);
    p.algorithm = LINEAR;
    p.checks = -1;
    p.target_precision = -1.0f;
    return p;
}

#endif
