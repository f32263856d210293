/* bench/export_calls.c: what the exports cost a program that asks for
 * them one at a time: velk_export_count, then velk_export_image for each
 * of the 15 largest regions, against the segmentation they come from.
 * Usage: export_calls [SIDE] (default 2048: 4.2 Mpx of soft bands and
 * noise). Memory is warm: the run has touched every array before. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "include/velk.h"

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

int main(int argc, char** argv) {
  const int side = argc > 1 ? atoi(argv[1]) : 2048;
  const size_t n = (size_t)side * (size_t)side;
  uint8_t* px = malloc(n * 4);
  uint8_t* out = malloc(n * 4);
  if (px == NULL || out == NULL) return 1;
  uint32_t seed = 1;
  for (size_t p = 0; p < n; p++) {
    seed = seed * 1103515245u + 12345u;
    const int band = (int)((p / (size_t)side) / 97 + (p % (size_t)side) / 131) % 5;
    px[4 * p] = (uint8_t)(40 * band + (seed >> 16) % 9);
    px[4 * p + 1] = (uint8_t)(200 - 30 * band + (seed >> 20) % 9);
    px[4 * p + 2] = (uint8_t)(90 + (seed >> 24) % 9);
    px[4 * p + 3] = 255;
  }
  velk_run* run = velk_create();
  if (velk_load_rgba(run, px, side, side, 0) != VELK_OK) return 1;
  const double t0 = now();
  if (velk_segment(run) != VELK_OK) return 1;
  const double t1 = now();
  int count = 0;
  if (velk_export_count(run, &count) != VELK_OK) return 1;
  for (int k = 0; k < count; k++)
    if (velk_export_image(run, k, out, 0) != VELK_OK) return 1;
  const double t2 = now();
  printf("%d x %d: segmentation %.3f s; export count and %d export images %.3f s (%.2f of it)\n",
         side, side, t1 - t0, count, t2 - t1, (t2 - t1) / (t1 - t0));
  velk_free(run);
  free(px);
  free(out);
  return 0;
}
