/* The progress callback used from C: a counter passed as user data, a build it watches to the
 * end, one it stops, and the callback removed again. Returns non-zero when a check fails. */
#include <stdio.h>
#include <string.h>

#include "support/c_checks.h"
#include "vorin.h"

#define ROWS 2000
#define COLS 4

static float data[ROWS * COLS];

struct watch {
    int calls;
    long long last_done;
    long long last_total;
    int stop_at; /* stop at this call; 0: never */
    char stage[64];
};

static int on_progress(const char* stage, long long done, long long total, void* user_data) {
    struct watch* w = (struct watch*)user_data;
    ++w->calls;
    w->last_done = done;
    w->last_total = total;
    strncpy(w->stage, stage, sizeof w->stage - 1);
    return w->stop_at != 0 && w->calls >= w->stop_at;
}

int main(void) {
    char log_path[] = "progress_test.log";
    VORINParameters vp = {LOG_WARN, log_path, 0};
    IndexParameters p = {KMEANS, 32, 1, 8, 5, CENTERS_RANDOM, -1.0f, 0.0f, 0.0f};
    struct watch w;
    int i, id;

    for (i = 0; i < ROWS * COLS; ++i) data[i] = (float)((i * 7919) % 1000);
    remove(log_path);

    memset(&w, 0, sizeof w);
    vorin_set_progress_callback(on_progress, &w);
    id = vorin_build_index(data, ROWS, COLS, NULL, &p, &vp);
    CHECK(id == 0);
    CHECK(w.calls >= 2);
    CHECK(strcmp(w.stage, "k-means tree build") == 0);
    CHECK(w.last_done == ROWS && w.last_total == ROWS);

    memset(&w, 0, sizeof w);
    w.stop_at = 3;
    CHECK(vorin_build_index(data, ROWS, COLS, NULL, &p, &vp) == -1);
    CHECK(w.calls == 3);
    CHECK(log_contains(log_path,
                       "Caught exception: Cancelled by the progress callback in stage "
                       "\"k-means tree build\""));

    /* The graph reports its insertions, at the build and for added points. */
    {
        IndexParameters g = {GRAPH, 32, 1, 8, 5, CENTERS_RANDOM, -1.0f, 0.0f, 0.0f};
        int graph;
        memset(&w, 0, sizeof w);
        graph = vorin_build_index(data, ROWS - 500, COLS, NULL, &g, &vp);
        CHECK(graph == 1);
        CHECK(strcmp(w.stage, "graph build") == 0);
        CHECK(w.last_done == ROWS - 500 && w.last_total == ROWS - 500);
        memset(&w, 0, sizeof w);
        CHECK(vorin_add_points(graph, data + (ROWS - 500) * COLS, 500, &vp) == 0);
        CHECK(strcmp(w.stage, "graph insertion") == 0);
        CHECK(w.last_done == 500 && w.last_total == 500);
        vorin_free_index(graph, &vp);
    }

    /* Without a callback nothing is called and nothing stops. */
    vorin_set_progress_callback(NULL, NULL);
    memset(&w, 0, sizeof w);
    CHECK(vorin_build_index(data, ROWS, COLS, NULL, &p, &vp) == 2);
    CHECK(w.calls == 0);

    vorin_term();
    remove(log_path);
    if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}
