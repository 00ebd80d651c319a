/* What the tests written in C share: a check that counts failures instead of stopping, and a
 * look into the log file. */
#ifndef VORIN_TESTS_C_CHECKS_H
#define VORIN_TESTS_C_CHECKS_H

#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

/* Whether a line of the file at path contains text. */
static int log_contains(const char* path, const char* text) {
    char line[512];
    int found = 0;
    FILE* f = fopen(path, "r");
    if (f == NULL) return 0;
    while (!found && fgets(line, sizeof line, f) != NULL) found = strstr(line, text) != NULL;
    fclose(f);
    return found;
}

#endif
