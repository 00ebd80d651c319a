/* Uses an installed vorin from C: build a linear index, find the two rows nearest a query. */
#include <stdio.h>
#include <vorin.h>
int main(void) {
    float data[8] = {0, 0, 1, 1, 2, 2, 3, 3};
    float q[2] = {2.1f, 2.1f};
    int res[2];
    IndexParameters p = {LINEAR, -1, 1, 2, 1, 0, -1.f, 0.f, 0.f};
    VORINParameters fp = {LOG_WARN, NULL, 0};
    int id = vorin_build_index(data, 4, 2, NULL, &p, &fp);
    int r = vorin_find_nearest_neighbors_index(id, q, 1, res, 2, -1, &fp);
    printf("%d %d %d %d\n", id, r, res[0], res[1]);
    return !(r == 0 && res[0] == 2 && res[1] == 3);
}
