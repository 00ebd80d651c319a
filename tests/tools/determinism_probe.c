/* Prints, in hexadecimal on one line, the result bytes of one seeded run (see determinism_run.h)
 * of the kind named by its argument. Exit status 1 when the run fails, 2 on a wrong argument. */
#include <stdio.h>

#include "determinism_run.h"

int main(int argc, char** argv) {
    static unsigned char bytes[PROBE_MAX_BYTES];
    int n, i;
    if (argc != 2) {
        fprintf(stderr, "usage: determinism_probe KIND\n");
        return 2;
    }
    n = probe_run(argv[1], PROBE_SEED, bytes);
    if (n < 0) return 1;
    for (i = 0; i < n; ++i) printf("%02x", bytes[i]);
    printf("\n");
    return 0;
}
