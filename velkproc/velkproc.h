// velkproc/velkproc.h: the processing module. The region records and the
// grid that holds them, the union-find over them, the segmentation stages,
// the models and the renderers. Records live in one block indexed like the
// grid (i * Wi + j, grid row 0 the bottom image row), so a record's index is
// its pixel's grid position and records never move.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

// Always-on assertion: reports the function, the module and the condition
// as written, flushes stdout (abort() would drop what is still buffered),
// then aborts. A plain assert would vanish in Release builds.
[[noreturn]] void velk_assert_fail(const char* function, const char* condition);
#define VELK_ASSERT(cond, text) \
  do {                          \
    if (!(cond)) velk_assert_fail(__func__, text); \
  } while (0)

// A broken model-file record: the assertion report, then an orderly stop
// with status 1 (nothing has been written yet).
[[noreturn]] void velk_assert_stop(const char* function, const char* condition);

// The program's orderly stops (a malformed model record, the union's model
// conflict): flush stdout and end the process with this status.
[[noreturn]] void velk_exit(int status);

// One region record per pixel. The statistics are valid at a root; a record
// joined under another keeps the values it had then. The sums are 64-bit so
// that a region of any size that fits in memory gets its exact mean. The
// alpha sum is not kept: only the average-colour renderings read it, and
// they total it from the pixels when they need it.
struct regionC {
  uint32_t parent;  // grid index of the parent; a root is its own parent
  int32_t size;     // pixels of the region
  int64_t sumR, sumG, sumB;
};

// A user model's record, shared by all its seeds. Model-less pixels need no
// record of their own: their record's number is the pixel's nummod value
// and its statistics are always those of the region's root.
struct modelC {
  int32_t nom;       // model number k > 0
  int32_t count;     // number of seeds
  uint32_t* seeds;   // grid indices of the seeds, in seed (grid raster) order
  int32_t* rows;     // grid row of each seed
  int32_t* cols;     // grid column of each seed
  // Each seed region's mean colour (its sums over its size, in doubles), kept
  // up to date by Union: the seed search reads them in order instead of
  // reaching each seed's record across the image.
  double* meanR;
  double* meanG;
  double* meanB;
  int64_t sumR, sumG, sumB;
  int64_t sumA;      // the seeds' alpha only: like the records, merges carry no alpha
  int64_t size;      // pixels of all regions that carry the model
};

// The region grid and everything kept per pixel.
struct regionGrid {
  regionC* rec = nullptr;     // Wi * H records, one block
  uint32_t* pix = nullptr;    // the pixel's RGBA word as read (red in the low byte)
  uint32_t* rnd = nullptr;    // random colours, drawn on first use (random_colours)
  // Only when a user model has pixels (otherwise every pixel is model-less
  // and all of these stay null): the nom of the record each pixel's model
  // field refers to (k > 0 a user model, negative the private record of the
  // pixel with that nummod value), and the seed index. Both lag behind the
  // root as path compression leaves them.
  int32_t* model = nullptr;
  int32_t* seedIndex = nullptr;
  modelC** models = nullptr;  // models[k] for k = 1..nmodels, null when model k has no pixel
  int32_t nmodels = 0;
  int32_t Wi = 0, H = 0;
  bool opaque = false;  // every pixel's alpha is 255 (every region's mean alpha too)
};

// Five signed ints: a couple of adjacent pixels with its contrast, or a
// ranking entry of the exports (diff holds the size).
struct couple {
  int32_t i1, j1, i2, j2, diff;
};

// Counters of the merging pass, never reset.
extern int32_t NIT;
extern int32_t checkint;
extern int32_t mergesMade;

// The decimal text of value in a static buffer that the next call reuses.
extern char BUF[12];
char* itoa(int value);

// ---- loading and union-find (grid.cc) ----

// Reads the image into a new grid. Returns 0 after printing
// "erreur readRGBtiffparam" or "erreur readRGBtiff" (or a velk: message on
// stderr for an image too large to hold); no grid is kept then. Wi and H hold
// the file's dimensions whenever the size could be read. The grid's arrays
// belong to the caller, who releases them with free_grid.
int readBmRGB(const char* name, regionGrid& grid, int& Wi, int& H);
// Allocates an image of w x h one-pixel regions from RGBA words (bottom row
// first); for tests and fuzzing. Returns 0 when memory cannot be had.
int make_grid(regionGrid& grid, const uint32_t* raster, int w, int h);
void free_grid(regionGrid& grid);
// malloc for the per-pixel arrays: large blocks are aligned for huge pages.
// Released with free(); null when memory cannot be had.
void* big_alloc(size_t bytes);
// The pixels' random colours (red, green, blue from three rand() draws each,
// in grid order), drawn on the first call: only the random-colour rendering
// needs them, and the generator is never used for anything else. Null when
// memory cannot be had.
const uint32_t* random_colours(regionGrid& g);

uint32_t FindCompress(regionGrid& g, uint32_t x);
// FindCompress for a forest without model copies, inlined into the hot loops.
inline uint32_t find_plain(regionC* rec, uint32_t x) {
  uint32_t root = x;
  while (rec[root].parent != root) root = rec[root].parent;
  while (x != root) {
    uint32_t up = rec[x].parent;
    rec[x].parent = root;
    x = up;
  }
  return root;
}
int32_t topModel(const regionGrid& g, uint32_t x);  // nom of the region's record
bool noModel(const regionGrid& g, uint32_t x);
void Union(regionGrid& g, uint32_t x, uint32_t y);

// Root of every pixel, without touching the forest (the lagging copies and
// parents stay as they are). roots must hold Wi * H entries.
void region_roots(const regionGrid& g, uint32_t* roots);

// ---- segmentation (segment.cc) ----

int ecart(const regionGrid& g, int W, int H, int i1, int j1, int i2, int j2);
int sobel(const regionGrid& g, int W, int H, int i1, int j1, int i2, int j2);
// The sort on five-int records, exchanging record contents.
void quicksortcroisslinkage(couple** a, int lo, int hi);
// The same arrangement on parallel arrays of keys and payloads; used for the
// couples and the export rankings, where a record is a key and one int.
void sort_keyed(uint8_t* key, uint32_t* payload, int64_t lo, int64_t hi);
void sort_keyed(int32_t* key, uint32_t* payload, int64_t lo, int64_t hi);

// The sorted couples of the image: diff[k] is the contrast of couple k and
// pos[k] its first pixel's grid index, bit 31 set for a vertical couple.
struct coupleArray {
  uint8_t* diff = nullptr;
  uint32_t* pos = nullptr;
  int64_t n = 0;
};
int sortedlinkage(const regionGrid& g, int W, int H, coupleArray& out);  // 0: no memory
void free_couples(coupleArray& c);

int OracleProbabiliste(int W, int H, const regionC& r1, const regionC& r2);
// Returns 0 when memory for the couples cannot be had (message on stderr).
int PSIS(regionGrid& g, int W, int H);
int eliminer_threshold(int W, int H);
void eliminer_petites_regions(regionGrid& g, int W, int H);

// ---- models (models.cc) ----

// Reads the model files of inputfile into a new nummod array (released by
// the caller with free()). Returns 0 after a velk: message on stderr naming
// the file (and record) when a file is missing, unreadable, cut short,
// malformed or out of the image; the malformed -1 records stop the process.
int readModeles(const char* name, int32_t*& nummod, int Wi, int H);
// Gives every pixel its model; 0 when memory cannot be had.
int claqueModeles(regionGrid& g, const int32_t* nummod, int Wi, int H);
// The renderers and exports return 1 when every image was written, 0 when
// one was not ("erreur readtiffgl" printed).
int sauveRGBimageModels(const char* name, regionGrid& g, int Wi, int H);
void putModels(regionGrid& g, uint32_t* raster, int Wi, int H);
int sauvePartsModels(regionGrid& g, int Wi, int H);

// ---- rendering (render.cc) ----

int sauveRGBimage(const char* name, regionGrid& g, int Wi, int H);
int sauveParts(regionGrid& g, int Wi, int H);

// The marker primitives draw into a raster in grid order, clipped at its edges.
uint32_t model_colour(int num);
void point(uint32_t* raster, int col, int row, int thickness, int Wi, int H, int num);
void ligne(int num, uint32_t* raster, int r1, int c1, int r2, int c2, int thickness, int Wi,
           int H);
void cercle(int num, uint32_t* raster, int row, int col, int radius, int thickness, int Wi, int H);
void carre(int num, uint32_t* raster, int row, int col, int size, int thickness, int Wi, int H);
void croix(int num, uint32_t* raster, int row, int col, int size, int thickness, int Wi, int H);
void plus(int num, uint32_t* raster, int row, int col, int size, int thickness, int Wi, int H);
void trianglesup(int num, uint32_t* raster, int row, int col, int size, int thickness, int Wi,
                 int H);
void triangleinf(int num, uint32_t* raster, int row, int col, int size, int thickness, int Wi,
                 int H);
void losange(int num, uint32_t* raster, int row, int col, int size, int thickness, int Wi, int H);

// Shared by the renderers: swap grid row i with row H - 1 - i.
void reverse_rows(uint32_t* raster, int Wi, int H);
// Writes the raster (grid order) top image row first; prints "erreur
// readtiffgl" and returns 0 when the file was not written.
int write_raster(const char* name, uint32_t* raster, int Wi, int H);
// The segmentation image, with models (display records, markers) or without.
int render_segmentation(const char* name, regionGrid& g, int Wi, int H, bool models);
// One export image: the pixels of group m as read, every other pixel white,
// a black frame; alpha always the pixel's own.
int save_group_image(const char* name, const regionGrid& g, const uint32_t* group, uint32_t m);
// Ranks the groups (numbered 0..n-1, sizes[t] the size of group t) and
// writes the largest `most` of them as prefix<k>.tif.
int export_largest(const regionGrid& g, const uint32_t* group, const std::vector<int32_t>& sizes,
                   int most, const char* prefix);

// ---- progress on stderr (progress.cc) ----

// Shown only when stderr is a terminal; otherwise every call does nothing.
void progress_stage(const char* stage);
// Marks where a stage begins for the developer build's stage times; shows
// nothing.
void stage_mark(const char* stage);
void progress_update(uint64_t done, uint64_t total);
void progress_done();
