/* examples/api/segment.c: a program of its own built on velk's C API.
 * Segments a TIFF image, writes the average-colour rendering, and prints how
 * many regions there are and which is the largest.
 *
 *   segment [-k COARSENESS] input.tif output.tif
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <velk.h>

static int fail(velk_run* run, const char* what) {
  fprintf(stderr, "segment: %s: %s\n", what, velk_message(run));
  velk_free(run);
  return 1;
}

int main(int argc, char** argv) {
  double coarseness = 1.0;
  int first = 1;
  if (argc == 5 && strcmp(argv[1], "-k") == 0) {
    coarseness = atof(argv[2]);
    first = 3;
  } else if (argc != 3) {
    fprintf(stderr, "usage: segment [-k COARSENESS] input.tif output.tif\n");
    return 2;
  }
  const char* input = argv[first];
  const char* output = argv[first + 1];

  velk_run* run = velk_create();
  if (run == NULL) {
    fprintf(stderr, "segment: out of memory\n");
    return 1;
  }
  /* The library stays silent (no velk_set_messages): each failure is
   * printed once, by fail(), with the run's reason. */
  if (velk_load_tiff(run, input) != VELK_OK) return fail(run, input);
  if (velk_set_coarseness(run, coarseness) != VELK_OK) return fail(run, "-k");
  velk_set(run, VELK_SORTIE, 2); /* borders over each region's average colour */
  if (velk_segment(run) != VELK_OK) return fail(run, input);
  if (velk_write_image(run, output) != VELK_OK) return fail(run, output);

  /* The region table: ask for its size, then fill it. */
  size_t count = 0;
  if (velk_regions(run, NULL, 0, &count) != VELK_OK) return fail(run, "regions");
  velk_region* rows = malloc(count * sizeof *rows);
  if (rows == NULL || velk_regions(run, rows, count, &count) != VELK_OK) {
    free(rows);
    return fail(run, "regions");
  }
  size_t largest = 0;
  for (size_t k = 1; k < count; k++)
    if (rows[k].pixels > rows[largest].pixels) largest = k;
  printf("%zu regions; the largest, label %d, has %lld pixels of mean colour (%.3f, %.3f, %.3f)\n",
         count, (int)rows[largest].label, (long long)rows[largest].pixels, rows[largest].mean_red,
         rows[largest].mean_green, rows[largest].mean_blue);
  free(rows);
  velk_free(run);
  return 0;
}
