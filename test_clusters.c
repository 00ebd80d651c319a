/* Computes 100 cluster centres of the 10000 x 128 matrix in "sift10K.dat" with a hierarchical
 * k-means tree and writes the centres it gets back to "clusters.dat", both in the working
 * directory. */
#include <stdio.h>
#include <stdlib.h>

#include "vorin.h"

static void* obtain_floats(int rows, int cols) {
    size_t count = (rows > 0 && cols > 0) ? (size_t)rows * (size_t)cols : 1;
    void* p = malloc(count * sizeof(float));
    if (p == NULL) {
        printf("Cannot allocate memory.\n");
        exit(1);
    }
    return p;
}

float* read_dat_file(char* filename, int rows, int cols) {
    FILE* f = fopen(filename, "r");
    float* data;
    int i, j;
    if (f == NULL) {
        printf("Cannot open input file.\n");
        exit(1);
    }
    data = obtain_floats(rows, cols);
    for (i = 0; i < rows; ++i) {
        for (j = 0; j < cols; ++j) {
            /* A short or malformed file would otherwise leave values unset. */
            if (fscanf(f, "%g ", &data[(size_t)i * cols + j]) != 1) {
                printf("Cannot read input file.\n");
                exit(1);
            }
        }
    }
    fclose(f);
    return data;
}

void write_dat_file(char* filename, float* data, int rows, int cols) {
    FILE* f = fopen(filename, "w");
    int i, j;
    if (f == NULL) {
        printf("Cannot open output file.\n");
        exit(1);
    }
    for (i = 0; i < rows; ++i) {
        for (j = 0; j < cols; ++j) fprintf(f, "%g ", (double)data[(size_t)i * cols + j]);
        fprintf(f, "\n");
    }
    fclose(f);
}

int main(int argc, char** argv) {
    int rows = 10000;
    int cols = 128;
    float* dataset;
    float* clusters;
    int cluster_count;
    int c_count;
    IndexParameters p;
    VORINParameters fp;
    (void)argc;
    (void)argv;

    printf("Reading input dat file.\n");
    dataset = read_dat_file("sift10K.dat", rows, cols);

    p.algorithm = KMEANS;
    p.checks = 32;
    p.trees = 1;
    p.branching = 32;
    p.iterations = 7;
    p.centers_init = CENTERS_RANDOM;
    p.target_precision = -1;
    p.build_weight = 0;
    p.memory_weight = 0;

    fp.log_level = LOG_WARN;
    fp.log_destination = NULL;
    fp.random_seed = 0;

    cluster_count = 100;
    clusters = obtain_floats(cluster_count, cols);

    vorin_init();
    printf("Computing clusters.\n");
    c_count = vorin_compute_cluster_centers(dataset, rows, cols, cluster_count, clusters, &p, &fp);

    printf("Writing clusters to dat file.\n");
    write_dat_file("clusters.dat", clusters, c_count, cols);

    free(dataset);
    free(clusters);
    /* The library has logged why it failed; the empty clusters.dat alone would pass for success. */
    return c_count < 0 ? 1 : 0;
}
