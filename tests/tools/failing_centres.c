/* Preloaded into the cluster driver to stand in for a library whose cluster-centre computation
 * fails: every call reports the failure as the library does, with -1. */
#include <stdio.h>

#include "vorin.h"

int vorin_compute_cluster_centers(float* dataset, int rows, int cols, int clusters, float* result,
                                  IndexParameters* index_params, VORINParameters* vorin_params) {
    (void)dataset;
    (void)rows;
    (void)cols;
    (void)clusters;
    (void)result;
    (void)index_params;
    (void)vorin_params;
    fprintf(stderr, "Error log - Caught exception: cluster centres failed on purpose\n");
    return -1;
}
