/* tests/symbols/clash.c: a C program that links libvelk.a statically while
 * defining, for itself, every plain name the library's own code has used
 * (the classic TIFF forms and ori among them, in C's one namespace). It
 * must link, and the library must still call only its own functions: the
 * segmentation image it writes is read back through the library and
 * compared with its rendering, the region table is written, and none of
 * the program's functions below is ever called.
 *
 *   clash DIRECTORY   (writes image.tif and regions.csv there)
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <velk.h>

static int stub_calls = 0;
#define STUB(name) \
  void name(void); \
  void name(void) { stub_calls++; }
STUB(FindCompress) STUB(OracleProbabiliste) STUB(PSIS) STUB(Union) STUB(adopt_pixels)
STUB(big_alloc) STUB(build_seed_tree) STUB(carre) STUB(cercle) STUB(checked_pixel_count)
STUB(checked_seed_memory) STUB(claqueModeles) STUB(clear_why) STUB(copy_text) STUB(croix)
STUB(drop_labels) STUB(ecart) STUB(eliminer_petites_regions) STUB(eliminer_threshold)
STUB(drop_models) STUB(end_seed_search) STUB(export_largest) STUB(free_couples) STUB(free_grid) STUB(free_model)
STUB(group_row) STUB(itoa) STUB(label_map) STUB(ligne) STUB(losange) STUB(make_grid)
STUB(model_colour) STUB(model_groups) STUB(nearest_seed_scan) STUB(nearest_seed_search)
STUB(noModel) STUB(number_model_less) STUB(plus) STUB(point) STUB(progress_done)
STUB(progress_stage) STUB(progress_update) STUB(putModels) STUB(quicksortcroisslinkage)
STUB(random_colours) STUB(rank_groups) STUB(readBmRGB) STUB(readMarkertiff) STUB(readModeles)
STUB(readRGBtiff) STUB(readRGBtiffallparam) STUB(readRGBtiffinfo) STUB(readRGBtiffparam)
STUB(readRGBtiffraster) STUB(readRGBtiffsized) STUB(read_raster) STUB(region_adjacency)
STUB(region_groups) STUB(region_roots) STUB(region_table) STUB(render_segmentation)
STUB(rgbtiffAbandon) STUB(rgbtiffCommit) STUB(rgbtiffFreeStrips) STUB(rgbtiffLabelStripRows)
STUB(rgbtiffOpen) STUB(rgbtiffOpenLabels) STUB(rgbtiffOpenText) STUB(rgbtiffPackLabelRows)
STUB(rgbtiffWriteLabelRow) STUB(rgbtiffWriteRow) STUB(rgbtiffWriteRows) STUB(rgbtiffWriteStrips)
STUB(rgbtiffWriteText) STUB(run_error) STUB(run_failed_file) STUB(run_note) STUB(run_print)
STUB(run_report) STUB(sauveParts) STUB(sauvePartsModels) STUB(sauveRGBimage)
STUB(sauveRGBimageModels) STUB(say_why) STUB(seed) STUB(seed_left_its_box)
STUB(segmentation_raster) STUB(sobel) STUB(sort_keyed) STUB(sort_keyed_portable)
STUB(sortedlinkage) STUB(stage_mark) STUB(staged_copy_into_pipe) STUB(staged_finish)
STUB(staged_named) STUB(staged_open) STUB(staged_release) STUB(staged_remove) STUB(text_abandon)
STUB(text_commit) STUB(text_open) STUB(text_write) STUB(topModel) STUB(triangleinf)
STUB(trianglesup) STUB(write_label_map) STUB(write_raster) STUB(write_region_adjacency)
STUB(write_region_table)

int ori = 7;
void saveRGBtiff(void);
void saveRGBtiff(void) { stub_calls++; }

static int fail(velk_run* run, const char* what) {
  fprintf(stderr, "clash: %s: %s\n", what, run != NULL ? velk_message(run) : "");
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: clash DIRECTORY\n");
    return 2;
  }
  char image[4096], table[4096];
  snprintf(image, sizeof image, "%s/image.tif", argv[1]);
  snprintf(table, sizeof table, "%s/regions.csv", argv[1]);
  /* 5 x 3: a dark left half and a bright right half, so two regions. */
  enum { W = 5, H = 3 };
  uint8_t pixels[W * H * 4];
  for (int p = 0; p < W * H; p++) {
    const uint8_t v = (p % W) < 2 ? 10 : 240;
    pixels[4 * p] = v;
    pixels[4 * p + 1] = (uint8_t)(v / 2);
    pixels[4 * p + 2] = (uint8_t)(255 - v);
    pixels[4 * p + 3] = 255;
  }
  velk_run* run = velk_create();
  velk_run* back = velk_create();
  if (run == NULL || back == NULL) return fail(NULL, "velk_create");
  if (velk_load_rgba(run, pixels, W, H, 0) != VELK_OK) return fail(run, "velk_load_rgba");
  if (velk_segment(run) != VELK_OK) return fail(run, "velk_segment");
  uint8_t rendered[W * H * 4], read[W * H * 4];
  if (velk_render(run, rendered, 0) != VELK_OK) return fail(run, "velk_render");
  if (velk_write_image(run, image) != VELK_OK) return fail(run, "velk_write_image");
  if (velk_write_regions(run, table) != VELK_OK) return fail(run, "velk_write_regions");
  int w = 0, h = 0;
  if (velk_load_tiff(back, image) != VELK_OK) return fail(back, "velk_load_tiff");
  if (velk_size(back, &w, &h) != VELK_OK || w != W || h != H) return fail(back, "velk_size");
  if (velk_pixels(back, read, 0) != VELK_OK) return fail(back, "velk_pixels");
  if (memcmp(rendered, read, sizeof read) != 0) return fail(NULL, "the image read back differs");
  FILE* f = fopen(table, "r");
  if (f == NULL || fgetc(f) == EOF) return fail(NULL, "the region table is empty");
  fclose(f);
  velk_free(back);
  velk_free(run);
  if (stub_calls != 0 || ori != 7) return fail(NULL, "the library reached the program's names");
  printf("linked and ran beside the program's own names\n");
  return 0;
}
