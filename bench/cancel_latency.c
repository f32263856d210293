/* bench/cancel_latency.c: how soon velk_load_rgba and velk_segment return
 * once a progress callback starts answering "stop". One run goes through
 * uncancelled and notes when each stage begins and the longest gap between
 * two callback calls in it (the worst latency); then a run per stage is
 * cancelled by a second thread half way through that stage, and the time
 * from the request to the return is printed.
 * Usage: cancel_latency [WIDTH HEIGHT] (default 10000 x 10000). */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "include/velk.h"

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

#define kStages 8
struct Watch {
  atomic_int stop;
  const char* target;       /* the stage to cancel in */
  _Atomic double target_at; /* when it began, 0 until then */
  double last_call;
  const char* last_stage;
  double last_fraction;
  const char* names[kStages];
  const char* gap_after[kStages]; /* the call before the longest gap */
  double gap_fraction[kStages];
  double began[kStages], gap[kStages];
  int count;
};

static int stage_index(struct Watch* w, const char* stage) {
  for (int k = 0; k < w->count; k++)
    if (strcmp(w->names[k], stage) == 0) return k;
  if (w->count == kStages) return kStages - 1;
  w->names[w->count] = stage;
  w->began[w->count] = now();
  w->gap[w->count] = 0;
  return w->count++;
}

static int watch(void* user, const char* stage, double fraction) {
  struct Watch* w = user;
  const double t = now();
  if (stage != NULL) {
    if (w->target != NULL && atomic_load(&w->target_at) == 0 && strcmp(stage, w->target) == 0)
      atomic_store(&w->target_at, t);
    const int k = stage_index(w, stage);
    if (t - w->last_call > w->gap[k]) {
      w->gap[k] = t - w->last_call;
      w->gap_after[k] = w->last_stage;
      w->gap_fraction[k] = w->last_fraction;
    }
  }
  w->last_call = t;
  w->last_stage = stage != NULL ? stage : "(end)";
  w->last_fraction = fraction;
  return atomic_load(&w->stop);
}

struct Request {
  struct Watch* watch;
  double delay, asked;
};

static void* request(void* arg) {
  struct Request* r = arg;
  while (atomic_load(&r->watch->target_at) == 0 ||
         now() < atomic_load(&r->watch->target_at) + r->delay) {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
  }
  r->asked = now();
  atomic_store(&r->watch->stop, 1);
  return NULL;
}

/* One load and segmentation; cancelled delay seconds into stage target
 * (null: never). Returns the time of the last return, sets *status. */
static double one_run(const uint8_t* px, int w, int h, struct Watch* wt, const char* target,
                      double delay, double* asked, int* status) {
  velk_run* run = velk_create();
  memset(wt, 0, sizeof *wt);
  wt->target = target;
  wt->last_call = now();
  velk_set_progress_callback(run, watch, wt);
  struct Request r = {wt, delay, 0};
  pthread_t thread;
  const int at = target != NULL;
  if (at) pthread_create(&thread, NULL, request, &r);
  *status = velk_load_rgba(run, px, w, h, 0);
  if (*status == VELK_OK) *status = velk_segment(run);
  const double done = now();
  if (at) pthread_join(thread, NULL);
  *asked = r.asked;
  velk_free(run);
  return done;
}

int main(int argc, char** argv) {
  const int w = argc > 2 ? atoi(argv[1]) : 10000, h = argc > 2 ? atoi(argv[2]) : 10000;
  uint8_t* px = malloc((size_t)w * (size_t)h * 4);
  if (px == NULL) return 1;
  /* Soft bands and a little noise: regions of many sizes, as a photograph. */
  uint32_t seed = 1;
  for (size_t p = 0; p < (size_t)w * (size_t)h; p++) {
    seed = seed * 1103515245u + 12345u;
    const int r = (int)(p / (size_t)w), c = (int)(p % (size_t)w);
    const int band = ((r / 97) + (c / 131)) % 5;
    px[4 * p] = (uint8_t)(40 * band + (seed >> 16) % 9);
    px[4 * p + 1] = (uint8_t)(200 - 30 * band + (seed >> 20) % 9);
    px[4 * p + 2] = (uint8_t)(90 + (seed >> 24) % 9);
    px[4 * p + 3] = 255;
  }
  struct Watch full;
  double asked;
  int status;
  const double start = now();
  const double end = one_run(px, w, h, &full, NULL, 0, &asked, &status);
  printf("%d x %d: uncancelled %.2f s, status %d\n", w, h, end - start, status);
  for (int k = 0; k < full.count; k++) {
    const double next = k + 1 < full.count ? full.began[k + 1] : end;
    const double half = (next - full.began[k]) / 2;
    printf("  %-17s from %6.2f s, longest gap before a call %6.1f ms (after %s, %g)",
           full.names[k], full.began[k] - start, 1e3 * full.gap[k],
           full.gap_after[k] != NULL ? full.gap_after[k] : "the start", full.gap_fraction[k]);
    struct Watch cut;
    const double done = one_run(px, w, h, &cut, full.names[k], half, &asked, &status);
    printf(", cancelled %.2f s in: returned after %.1f ms (status %d)\n", half,
           1e3 * (done - asked), status);
  }
  free(px);
  return 0;
}
