/* tests/alloc/segment_again.c: a caller that meets a failed segmentation
 * and asks again. Run under the failalloc shim, one allocation failing:
 * whatever velk_segment fails with, the run it leaves must either segment
 * again to what a run without failures gives, or refuse; never give a
 * different segmentation or crash.
 *   segment_again SEEDS want FILE   writes the rendering of a run without failures
 *   segment_again SEEDS FILE        exits 0 when the run holds to it, 1 when
 *                                   the segmentation asked again differs
 * SEEDS picks the seeds: "apart" (one model: the run keeps no lagging
 * copies) or "meet" (two models whose marks meet: it keeps them). */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "velk.h"

enum { W = 40, H = 30 };

static void image(uint8_t* rgb) {
  uint32_t s = 12345;
  for (int p = 0; p < W * H; p++) {
    s = s * 1103515245u + 12345u;
    const int block = ((p % W) / 10 + (p / W) / 10) % 3;
    for (int c = 0; c < 3; c++) rgb[3 * p + c] = (uint8_t)(block * 80 + ((s >> (8 + 4 * c)) & 15));
  }
}

static int seeded(velk_run* run, int meet) {
  const int32_t rows1[] = {2, 3, 20}, cols1[] = {2, 30, 5};
  const int32_t rows2[] = {3, 25}, cols2[] = {31, 35};
  int st = velk_set(run, VELK_NMODELS, meet ? 2 : 1);
  if (st == VELK_OK) st = velk_add_seeds(run, 1, rows1, cols1, 3);
  if (st == VELK_OK && meet) st = velk_add_seeds(run, 2, rows2, cols2, 2);
  return st;
}

/* Loads, seeds and segments (once, or again after a failure when
 * `again`), then renders the segmentation into out. Returns the status of
 * the last step taken. */
static int segmented(int meet, int again, uint8_t* out, int* failed_once) {
  static uint8_t rgb[W * H * 3];
  image(rgb);
  velk_run* run = velk_create();
  if (run == NULL) return VELK_ERROR_MEMORY;
  int st = velk_load_rgb(run, rgb, W, H, 3 * W);
  if (st == VELK_OK) st = seeded(run, meet);
  if (st == VELK_OK) {
    st = velk_segment(run);
    if (st != VELK_OK && st != VELK_ERROR_ARGUMENT && again) {
      *failed_once = 1;
      st = velk_segment(run);
    }
  }
  if (st == VELK_OK) st = velk_render(run, out, 4 * W);
  velk_free(run);
  return st;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int meet = strcmp(argv[1], "meet") == 0;
  static uint8_t got[W * H * 4], want[W * H * 4];
  int failed_once = 0;
  if (strcmp(argv[2], "want") == 0) {
    FILE* f = argc > 3 ? fopen(argv[3], "wb") : NULL;
    if (f == NULL || segmented(meet, 0, want, &failed_once) != VELK_OK ||
        fwrite(want, 1, sizeof want, f) != sizeof want)
      return 2;
    return fclose(f) == 0 ? 0 : 2;
  }
  /* Read without stdio, whose buffers would be the allocations failed. */
  const int fd = open(argv[2], O_RDONLY);
  if (fd < 0 || read(fd, want, sizeof want) != (ssize_t)sizeof want) return 2;
  close(fd);
  const int st = segmented(meet, 1, got, &failed_once);
  if (st == VELK_OK && memcmp(got, want, sizeof got) != 0) {
    fprintf(stderr, "segment_again: the segmentation asked again after a failure differs\n");
    return 1;
  }
  printf("%s\n", st == VELK_OK ? (failed_once ? "segmented again" : "segmented") : velk_status_name(st));
  return 0;
}
