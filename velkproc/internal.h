// velkproc/internal.h: the processing library's own view. The region records
// and the grid that holds them, the run context that one segmentation reads
// and changes, and the stages with their contracts. Records live in one block
// indexed like the grid (i * Wi + j, grid row 0 the bottom image row), so a
// record's index is its pixel's grid position and records never move.
#pragma once

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "include/velk.h"
#include "rgbtiff/rgbtiff.h"

// Always-on assertion: reports the function, the module and the condition
// as written, flushes stdout (abort() would drop what is still buffered),
// then aborts. A plain assert would vanish in Release builds.
[[noreturn]] void velk_assert_fail(const char* function, const char* condition);
#define VELK_ASSERT(cond, text)                    \
  do {                                             \
    if (!(cond)) velk_assert_fail(__func__, text); \
  } while (0)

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

// Adds region o's pixels to a region's or a model's statistics: what every
// union does to the set that stays.
template <class To>
inline void add_region(To& to, const regionC& o) {
  to.sumR += o.sumR;
  to.sumG += o.sumG;
  to.sumB += o.sumB;
  to.size += o.size;
}

// How many images -P 1 writes at most: the largest regions without models,
// the largest model groups with them.
constexpr int kMostRegions = VELK_MAX_REGION_EXPORTS;
constexpr int kMostGroups = VELK_MAX_MODEL_EXPORTS;

// A seed region's mean colour: its sums over its size, in doubles.
struct seedMean {
  double R, G, B;
};

// A region's mean colour, as the merge test and the seed search compute it.
inline seedMean mean_of(const regionC& r) {
  const double n = r.size;
  return {double(r.sumR) / n, double(r.sumG) / n, double(r.sumB) / n};
}

// One channel (0 red, 1 green, 2 blue) of an RGBA word.
inline int channel_of(uint32_t word, int c) { return int((word >> (8 * c)) & 0xff); }

// The largest of the three channels' differences: the contrast of a couple
// on the image's border, where no 3 x 3 neighbourhood fits.
inline int plain_diff(uint32_t a, uint32_t b) {
  int best = abs(channel_of(a, 0) - channel_of(b, 0));
  best = std::max(best, abs(channel_of(a, 1) - channel_of(b, 1)));
  return std::max(best, abs(channel_of(a, 2) - channel_of(b, 2)));
}

// ---- the merge test of two regions (the merging pass's, segment.cc) ----

// The image term of the bound.
inline double image_term(int W, int H) {
  double wh = double(W * H);
  return log(6.0 * (wh * wh));
}

// The bound of one region of size pixels, given the image term L and the
// coarseness C: at C = 1 the product is the bound itself, bit for bit.
inline double region_bound(int32_t size, double L, double C) {
  double n = size;
  return (65536.0 / (64.0 * n)) * (std::min(256.0, n) * log(n + 1.0) + L) * C;
}

inline double sq(double x) { return x * x; }

// The merge test on two means and the sum of the two regions' bounds: every
// channel's squared difference strictly below it.
inline bool close_enough(const seedMean& a, const seedMean& b, double bound) {
  return sq(a.R - b.R) < bound && sq(a.G - b.G) < bound && sq(a.B - b.B) < bound;
}

struct seedTree;  // the seed search's index (velkproc/seed_search.h)

// The large blocks a run has finished with (an image's colours, records,
// couples, model arrays, renderings), kept for its next image instead of
// going back to the system: a fresh page costs a fault and its zeroing at
// its first touch, and a run loaded again mostly asks for blocks of the
// sizes it had. A block is handed out whole to a request it fits, holding
// whatever its last user left. Owns the blocks it keeps; release() or the
// destructor gives them back.
class memoryReserve {
 public:
  memoryReserve() = default;
  ~memoryReserve() { release(); }
  memoryReserve(const memoryReserve&) = delete;
  memoryReserve& operator=(const memoryReserve&) = delete;
  // The smallest kept block of at least bytes, else a new one from
  // big_alloc (the kept blocks too small for it are released first, so
  // that a larger image does not hold the smaller one's blocks beside its
  // own); null when memory cannot be had. The caller owns the block.
  void* take(size_t bytes);
  // Keeps a block from big_alloc or the malloc family (null is taken);
  // blocks under kSmallest bytes go back to the system.
  void give(void* block);
  void release();
  size_t bytes() const;  // the bytes of the blocks kept

  static constexpr size_t kSmallest = size_t(64) << 10;

 private:
  static constexpr int kSlots = 16;
  void* block_[kSlots] = {};
  size_t size_[kSlots] = {};
  int count_ = 0;
};
// The same through a reserve that may be null (then straight big_alloc and
// free).
void* take_block(memoryReserve* reserve, size_t bytes);
void give_block(memoryReserve* reserve, void* block);
// An array of count T from the reserve that goes back to it when dropped
// (null when memory cannot be had). Its contents are undefined.
struct reserveGiver {
  memoryReserve* reserve;
  void operator()(void* block) const { give_block(reserve, block); }
};
template <class T>
using reservedArray = std::unique_ptr<T[], reserveGiver>;
template <class T>
reservedArray<T> take_array(memoryReserve* reserve, size_t count) {
  return reservedArray<T>(static_cast<T*>(take_block(reserve, count * sizeof(T))),
                          reserveGiver{reserve});
}

// A user model's record, shared by all its seeds. Model-less pixels need no
// record of their own: their record's number is the pixel's nummod value
// and its statistics are always those of the region's root.
struct modelC {
  int32_t nom;      // model number k > 0
  int32_t count;    // number of seeds
  uint32_t* seeds;  // grid indices of the seeds, in seed (grid raster) order
  // Each seed region's mean colour, kept up to date by Union until the
  // merging pass ends (then released, null): the seed search reads them
  // side by side instead of reaching each seed's record across the image.
  // Seed e's is mean[slot[e]]; slot and order (slot's inverse) stay null,
  // the identity, until the search index of a large model orders the means
  // by colour.
  seedMean* mean;
  int32_t* slot;
  int32_t* order;
  seedTree* tree;  // null until a large model has been searched a few times
  int32_t scans;   // questions the scan answered
  // The search's last question and answer, valid while asked_at is moves + 1
  // (no mean has moved since; 0: nothing asked yet).
  int32_t answer;
  seedMean asked;
  uint64_t asked_at;
  uint64_t moves;  // mean updates so far
  int64_t sumR, sumG, sumB;
  int64_t sumA;  // the seeds' alpha only: like the records, merges carry no alpha
  int64_t size;  // pixels of all regions that carry the model
};

// The region grid and everything kept per pixel. Every array is malloc'd
// (big_alloc, or taken from the reserve) and owned by the grid; free_grid
// gives them all to the reserve, or back to the system when there is none.
struct regionGrid {
  regionC* rec = nullptr;   // Wi * H records, one block
  uint32_t* pix = nullptr;  // the pixel's RGBA word as read (red in the low byte)
  // The random colours, drawn on first use (random_colours): rnd[k] is the
  // colour of pixel rnd_owner[k] (ascending), or, when rnd_owner is null,
  // rnd[p] that of pixel p.
  uint32_t* rnd = nullptr;
  uint32_t* rnd_owner = nullptr;
  size_t rnd_count = 0;
  // Only when a user model has pixels (otherwise every pixel is model-less
  // and all of these stay null): the nom of the record each pixel's model
  // field refers to (k > 0 a user model, negative the private record of the
  // pixel with that nummod value), and the seed index. At a root both are
  // always exact: a root's fields never change, and a seed stays the root of
  // its region. Elsewhere they lag behind the root as path compression
  // leaves them, and only the order of the seed marks reads that lag: when
  // no two models' marks can meet (seed_marks_apart), that order shows in
  // no pixel, so the copies are not kept. seedIndex is then null, model
  // says only which roots are seeds (k at model k's seeds; elsewhere a
  // negative number, the pixel's own nummod value until the merging and -1
  // after it, that names no record), and the forest's shape below the roots
  // is free.
  int32_t* model = nullptr;
  int32_t* seedIndex = nullptr;
  modelC** models = nullptr;  // models[k] for k = 1..nmodels, null when model k has no pixel
  int32_t nmodels = 0;
  int32_t Wi = 0, H = 0;
  bool opaque = false;  // every pixel's alpha is 255 (every region's mean alpha too)
  // Where the per-pixel arrays come from and go to: the run's own reserve,
  // null for a grid without a run (straight big_alloc and free).
  memoryReserve* reserve = nullptr;
};

// The random colours' generator: the additive feedback sequence that glibc's
// rand() gives from its unseeded start, owned by one run, so the host's
// rand() is never touched and every C library gives the same colours.
struct velkRandom {
  uint32_t r[34];
  int i;  // r[i % 34] is the next word to replace
  velkRandom() { seed(1); }
  void seed(uint32_t s);
  // The next value, in 0..RAND_MAX (2^31 - 1) as glibc's rand() returns it.
  inline int32_t next() {
    uint32_t v = r[(i + 3) % 34] + r[(i + 31) % 34];  // r[i-31] + r[i-3]
    r[i] = v;
    i = i + 1 == 34 ? 0 : i + 1;
    return int32_t(v >> 1);
  }
};

// velk_set_progress's terminal bar, drawn through the progress callback.
struct velkTerminalBar {
  FILE* stream = nullptr;
  int on_terminal = -1;  // -1 until looked at
  int shown = 0;
  int last_percent = -1;
  const char* stage = nullptr;  // the stage shown; null between stages
};

// What the run tells the caller while a call works (progress.cc), and the
// developer build's stage times.
struct velkProgress {
  velk_progress_fn fn = nullptr;  // null: nothing is told, nothing cancels
  void* user = nullptr;
  velkTerminalBar bar;
  const char* stage = nullptr;  // the open stage's name
  int open = 0;
  int last_permille = -1;  // the thousandths last told in the open stage
  int cancelled = 0;       // the callback asked this call to stop
  uint64_t work = 0;       // units since the last poll
  double last_mark = 0;    // stage times: when the current stage began
  const char* marked = "start";
};

// The segmentation's label numbering, made by the first call that needs it
// and shared by the label map, the region table and the adjacency, so that
// asking for all three reads the forest once. It stands for the forest as
// it was then: loading drops it (drop_labels), and the run releases it.
struct labelCache {
  struct Release {
    void operator()(void* p) const { free(p); }
  };
  std::unique_ptr<int32_t[], Release> map;    // Wi x H labels, file rows from the top (big_alloc)
  std::unique_ptr<uint32_t[], Release> root;  // root[k]: the root of label models + 1 + k
  int32_t models = 0;                         // labels 1..models are the models'
  int32_t largest = 0;
  // The table or adjacency a sizing call (velk_regions or velk_adjacency
  // with too small a capacity) made, kept for the call that fills: the
  // idiom of asking the size, then the rows, makes them once.
  std::vector<velk_region> table_rows;
  std::vector<velk_adjacent> pair_rows;
  bool table_kept = false, pairs_kept = false;
};

// One run: its settings (the command line's names), its counters, the
// orientation of its input, its generator and progress display, the grid
// and the models, and what it says. Nothing of a run lives outside it.
struct velk_run : regionGrid {
  velk_run() { reserve = &spare; }
  velk_run(const velk_run&) = delete;
  velk_run& operator=(const velk_run&) = delete;
  // What the run allocates beside the grid (a run made inside the library
  // or a test releases its grid itself, with free_grid).
  ~velk_run() {
    free(kept);
    free(nummod);
  }
  int32_t Sortie = 0;          // output type of the segmentation image, 0..3
  int32_t BorderColor = 0;     // 0 black borders, anything else white (types 0 and 2)
  int32_t PartialRegions = 0;  // exactly 1: export the largest regions or model groups
  int32_t ShowModels = 1;      // exactly 1: mark the model seeds on the output
  int32_t NModels = 0;         // number of models; 0 or less means none
  int32_t DataOutputs = 0;     // VELK_OUTPUT_* the caller will ask for: sizes the estimate
  double coarseness = 1.0;     // scales every region's bound in the merge test
  int32_t minRegionSize = -1;  // the sweep's threshold in pixels; -1: eliminer_threshold's
  int32_t threads = 1;         // threads a stage may run on; 1: the caller's alone
  // How the input file is read (velk_load_file, velk_load_tiff), each off
  // by default: the depth of 16-bit samples (0 libtiff's rounding, -1 the
  // image's own range, 9..16 that many significant bits), TIFFs of any
  // colour space, the page (0: the first, with a note when there are more;
  // k: page k), and strict reading (any strip or tile that fails refuses).
  int32_t depth = 0;
  int32_t colourSpaces = 0;
  int32_t page = 0;
  int32_t strict = 0;
  // The rendered image and the exports: 0 uncompressed (the classic), 1
  // Deflate, 2 ZSTD.
  int32_t compression = 0;
  // Counters of the merging pass.
  int32_t NIT = 0;
  int32_t checkint = 0;
  int32_t mergesMade = 0;
  int32_t ori = 0;  // Orientation of the input (0: none), written on every output
  velkRandom rng;
  velkProgress progress;
  // A run made inside the library prints as the command line does; the
  // public API's runs start silent (velk_create clears both).
  FILE* out = stdout;  // the classic messages; null: silent
  FILE* err = stderr;  // the reasons of failures, as "velk: ..." lines; null: silent
  // Told of each temporary file in flight (velk_set_temporary_files).
  void (*temporary)(void* user, const char* path, int in_flight) = nullptr;
  void* temporary_user = nullptr;
  char message[512] = "";
  int status = VELK_OK;
  // Seeds given before the segmentation: a model number per pixel (0 none,
  // grid order, one extra slot), malloc'd, released once the models are set.
  int32_t* nummod = nullptr;
  int loaded = 0, segmented = 0;
  // With models, the forest as the segmentation left it (parents, then the
  // model fields), so that every rendering starts from the same lagging
  // copies; taken by the first rendering.
  uint32_t* kept = nullptr;
  int rendered = 0;
  labelCache labels;  // empty until a label map, table or adjacency is asked for
  // The blocks of the images before, for the next (velk_release_memory
  // empties it; the run's end releases it).
  memoryReserve spare;
  // The export groups, made by the first velk_export_count or
  // velk_export_image and kept as the labels are (the groups follow the
  // roots, which no rendering moves): a group number per pixel (grid
  // order) and the groups ranked largest first (number[k] the k-th).
  struct {
    std::unique_ptr<uint32_t[]> group, number;
    size_t groups = 0;
  } exports;
};

// ---- what a run says (messages.cc) ----

// Records a failure: its status, its reason in message, and the reason on
// err as one "velk: " line. Returns 0, the stages' failure value.
int run_error(velk_run& run, int status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Records a failure's status and reason without printing it (the reason was
// printed already, or the caller prints its own).
void run_note(velk_run& run, int status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A "velk: " line on err that fails nothing (a note on the input).
void run_warning(velk_run& run, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Prints a classic message on out, when the run has one.
void run_print(velk_run& run, const char* format, ...) __attribute__((format(printf, 2, 3)));
// An rgbtiff report that prints where the run prints.
rgbtiffReport run_report(const velk_run& run);
// Takes an rgbtiff failure's reason into the run (already printed).
int run_failed_file(velk_run& run, int status, const rgbtiffReport& report);

// An array that grows as items come and says when it cannot (push returns
// false) instead of throwing, for counts the input decides. Owns its array.
template <class T>
class growableArray {
 public:
  growableArray() = default;
  ~growableArray() { free(v_); }
  growableArray(const growableArray&) = delete;
  growableArray& operator=(const growableArray&) = delete;
  bool push(T item) {
    if (n_ == capacity_) {
      const size_t more = capacity_ == 0 ? 64 : 2 * capacity_;
      void* p = realloc(v_, more * sizeof(T));
      if (p == nullptr) return false;
      v_ = static_cast<T*>(p);
      capacity_ = more;
    }
    v_[n_++] = item;
    return true;
  }
  size_t size() const { return n_; }
  T operator[](size_t k) const { return v_[k]; }
  const T* data() const { return v_; }

 private:
  T* v_ = nullptr;
  size_t n_ = 0, capacity_ = 0;
};
// The sizes of an export's groups, in group order: an image has as many
// groups as regions.
using groupSizes = growableArray<int32_t>;

// Five signed ints: a couple of adjacent pixels with its contrast, or a
// ranking entry of the exports (diff holds the size).
struct couple {
  int32_t i1, j1, i2, j2, diff;
};

// The decimal text of value in buf, which it returns.
char* itoa(int value, char (&buf)[12]);

// ---- loading and union-find (grid.cc) ----

// Reads the image into a new grid, taking the orientation into run.ori.
// Returns 0 after printing "erreur readRGBtiffparam" or "erreur readRGBtiff"
// on out (and the reason on err); no grid is kept then. Wi and H hold the
// file's dimensions whenever the size could be read. The grid's arrays
// belong to the run, which releases them with free_grid.
int readBmRGB(velk_run& run, const char* name, int& Wi, int& H);
// The 8-bit value of every 16-bit sample under the run's depth (load.cc):
// 9..16 bits map 0..2^bits - 1 onto 0..255, rounding to the nearest (halves
// up), larger values 255; the range lo..hi maps onto 0..255 in the same
// way, below lo 0 and above hi 255 (lo = hi: 0). map holds 65536 entries.
void depth_map(int32_t depth, uint16_t lo, uint16_t hi, uint8_t* map);
// Without a depth, says on err (failing nothing) that the classic reading
// flattens 16-bit samples from lo to hi: when they become at most 16
// levels of 0-255 while they hold more, as 12-bit data in 16-bit samples.
void shallow_note(velk_run& run, const char* name, uint16_t lo, uint16_t hi);
// Reads the image by what its first bytes are (load.cc): a PNG or JPEG file
// through imagefmt, with the reason on err alone when it fails; anything
// else as readBmRGB does, classic messages included. The orientation goes
// into run.ori, the grid into the run.
int readImage(velk_run& run, const char* name);
// Reads a marker image of the loaded image's size into markers (Wi x H
// values, rows as stored): a TIFF as readMarkertiff reads it, or an 8- or
// 16-bit grey PNG. Returns 0 with the reason (naming the format found) in
// the run and on err.
int readMarkers(velk_run& run, const char* name, int32_t* markers);
// A long loop's chance to stop (the load, the couples and their sort):
// go_on(user) is asked after about every kPollWork positions (pixels,
// couples, keys partitioned); once it says false the loop returns at once,
// its work half done, and stopped stays set.
constexpr uint64_t kPollWork = uint64_t(1) << 20;
struct workPoll {
  bool (*go_on)(void* user) = nullptr;
  void* user = nullptr;
  uint64_t work = 0;
  bool stopped = false;
  bool step(int64_t positions) {
    if (stopped) return false;
    work += uint64_t(positions);
    if (work < kPollWork) return true;
    work = 0;
    stopped = !go_on(user);
    return !stopped;
  }
};
// The same over a colour array that the grid takes over (malloc'd or
// big_alloc'd); on failure (no memory, or stopped by the poll: 0, poll's
// stopped set) the array is released too and no grid is kept. With threads
// above 1 the records are filled on that many threads (the same records).
int adopt_pixels(regionGrid& grid, uint32_t* pixels, int w, int h, workPoll* poll = nullptr,
                 int threads = 1);
// Releases every array of the grid (into its reserve, when it has one, which
// stays) and leaves it empty.
void free_grid(regionGrid& grid);
// Releases the model records and the per-pixel model arrays, those of a
// set-up that failed halfway too.
void drop_models(regionGrid& grid);

// ---- the memory budget (budget.cc) ----

// Refuses, with a reason in the run, an image that could not be held: no
// pixels, more than the counters can count, or more memory than the machine
// has for the run's peak with the settings in force (every allocation that
// grows with the image or the number of models, the seeds aside).
// extra_per_pixel counts what the caller adds to that peak.
int checked_pixel_count(velk_run& run, const char* name, int w, int h,
                        uint64_t extra_per_pixel = 0);
// The same for the loaded image once its seeds are known: refuses, with a
// reason, when the peak and the seeds' tables do not fit.
int checked_seed_memory(velk_run& run, uint64_t seeds);

// ---- the grid's arrays and colours (grid.cc) ----

// malloc for the per-pixel arrays: large blocks are aligned for huge pages.
// Released with free(); null when memory cannot be had.
void* big_alloc(size_t bytes);
// The random colour of every pixel is red, green and blue from three draws
// each, pixels in grid order, from the run's generator; only the
// random-colour rendering reads them, and only the roots' (a model region
// shows its first seed's, which is a root). random_colours draws them on
// the first call and keeps those of the roots (of every pixel when most
// pixels are roots); 0 when memory cannot be had. random_colour then gives
// the colour of root p.
int random_colours(velk_run& run);
inline uint32_t random_colour(const regionGrid& g, uint32_t p) {
  if (g.rnd_owner == nullptr) return g.rnd[p];
  size_t lo = 0, hi = g.rnd_count;  // the owner is there: p is a root
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (g.rnd_owner[mid] <= p)
      lo = mid;
    else
      hi = mid;
  }
  VELK_ASSERT(g.rnd_owner[lo] == p, "random_colour of a root");
  return g.rnd[lo];
}

// The root of x. With the lagging copies kept (seedIndex), each record on
// the path takes model and seedIndex from its old parent before being
// re-pointed at the root: the copies lag one level per call, and the marker
// order reads them.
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
// The index of seed p (a pixel of model m) among m's seeds.
int32_t seed_number(const modelC& m, uint32_t p);
// Links root y under root x: x takes y's sums and size, y's model field
// takes x's model, and a model seed's mean is brought up to date. Both must
// be roots. Returns 0 only for the model conflict (two regions of one model,
// which the merging rules never offer): the classic message is printed on
// out, status VELK_ERROR_CONFLICT set, and nothing is linked.
int Union(velk_run& run, uint32_t x, uint32_t y);

// Root of every pixel, without touching the forest (the lagging copies and
// parents stay as they are). roots must hold Wi * H entries.
void region_roots(const regionGrid& g, uint32_t* roots);

// ---- segmentation (segment.cc) ----

// The sort's arrangement on parallel arrays of keys and payloads; used for
// the couples and the export rankings, where a record is a key and one int.
// With threads above 1, on that many threads (the same arrangement).
void sort_keyed(uint8_t* key, uint32_t* payload, int64_t lo, int64_t hi, workPoll* poll = nullptr,
                int threads = 1);
void sort_keyed(int32_t* key, uint32_t* payload, int64_t lo, int64_t hi);

// The sorted couples of the image: diff[k] is the contrast of couple k and
// pos[k] its first pixel's grid index, bit 31 set for a vertical couple.
struct coupleArray {
  uint8_t* diff = nullptr;
  uint32_t* pos = nullptr;
  int64_t n = 0;
  memoryReserve* reserve = nullptr;  // the grid's, where the arrays came from and go back
};
// 0: no memory, or stopped by the poll (nothing kept either way). With
// threads above 1, the contrasts and the sort run on that many threads.
int sortedlinkage(const regionGrid& g, int W, int H, coupleArray& out, workPoll* poll = nullptr,
                  int threads = 1);
void free_couples(coupleArray& c);

// The merging pass: prints the banner, "done" and the elapsed time on out.
// Returns 0 when memory for the couples (or, with models, for the pass's
// links) cannot be had: reason in the run, forest untouched. The merging
// rules never offer the union's model conflict.
int PSIS(velk_run& run, int W, int H);
int eliminer_threshold(int W, int H);
// Joins every region of at most the threshold's size that a pixel meets on
// its left with that neighbour's region: the run's minRegionSize, or the
// classic eliminer_threshold when that is -1; a threshold of 0 sweeps
// nothing and finds nothing, so the lagging copies stay as the merging
// left them. Fails (0) only when the progress callback cancels it,
// leaving the sweep half done.
int eliminer_petites_regions(velk_run& run, int W, int H);
// The sweep's stage, as the progress and a cancel's reason name it.
constexpr const char* kSmallRegions = "small regions";
// The sweep without models at threshold T (above 0), on run.threads threads
// in bands of rows when the image has rows enough. The forest must be the
// merging pass's or the sweep's, whose regions are 4-connected. Every root,
// size and sum is the one-thread sweep's; which ancestor a non-root record
// points at may differ. Returns 0 when the progress callback cancels it,
// leaving the forest half swept.
int sweep_plain(velk_run& run, int W, int H, int T);
// The sweep's model rule for two roots ra != rb, ra's region small: two
// regions that both hold models stay apart (kSweepSkips); with user models
// a model-less ra goes under an rb that holds a model (kSweepJoinsUnder:
// Union(rb, ra)); otherwise ra takes rb (kSweepJoinsLeft: Union(ra, rb)).
enum { kSweepSkips, kSweepJoinsLeft, kSweepJoinsUnder };
inline int sweep_model_rule(const velk_run& g, uint32_t ra, uint32_t rb) {
  const bool ma = g.model[ra] > 0, mb = g.model[rb] > 0;
  if (ma && mb) return kSweepSkips;
  return g.NModels > 0 && !ma && mb ? kSweepJoinsUnder : kSweepJoinsLeft;
}
// The sweep with models in bands of rows, as sweep_plain's, for models that
// keep no lagging copies: -1 when it cannot run so (lagging copies, too few
// rows or threads, no memory; nothing changed), else as sweep_plain.
int sweep_models_bands(velk_run& run, int W, int H, int T);

// ---- models (models.cc) ----

// Reads the model files name_modele1.txt .. name_modele<NModels>.txt into
// nummod (Wi * H + 1 entries, 0 where no model): a pixel listed in several
// files keeps the highest number. Returns 0 after a reason naming the file
// (and record) when a file is missing, unreadable, cut short, malformed or
// out of the image; for the two malformed terminators the assertion report
// follows the reason on err and the status is VELK_ERROR_STOP. nummod then
// holds what was read before.
int readModeles(velk_run& run, const char* name, int32_t* nummod, int Wi, int H);
// Gives the model-less pixels of nummod the numbers -1, -2, ... in reading
// order, top image row first, as the model records' names.
void number_model_less(int32_t* nummod, int Wi, int H);
// Gives every pixel its model from a fully numbered nummod; 0 when memory
// cannot be had (reason in the run; what was built is released with the
// grid). lagging says whether the forest keeps its lagging model copies:
// decide keeps them only when two models' seed marks can meet; drop is for
// tests that compare what does not depend on them. adopt, when not null,
// is nummod's own block (from the run's reserve): a run that keeps no
// copies takes it as its model array, and *adopt becomes null.
enum class laggingCopies { decide, keep, drop };
int claqueModeles(velk_run& run, const int32_t* nummod, int Wi, int H,
                  laggingCopies lagging = laggingCopies::decide, int32_t** adopt = nullptr);
// The per-model export: the 25 largest model groups as fileModel<k>.tif in
// dir (null: the working directory). Returns 1 when every image was
// written, 0 when one was not ("erreur readtiffgl" printed).
int sauvePartsModels(velk_run& run, int Wi, int H, const char* dir = nullptr);
// Groups for the per-model export: group[p] numbers each pixel's model
// record in the order a raster scan meets them; sizes[t] is group t's size.
// Returns 0 when memory cannot be had.
int model_groups(const velk_run& run, uint32_t* group, groupSizes& sizes);

// The model array of a run without the lagging copies, from its seeds (k at
// model k's seeds, -1 elsewhere); 0 when memory cannot be had (model null).
int seed_model_array(velk_run& run);

// Releases a model record and everything it holds (null is taken).
void free_model(modelC* m);

// ---- markers and the model-marked image (markers.cc) ----

// The marker primitives draw into a raster of Wi x H words in grid order,
// clipped at its edges, in the colour of model num among the run's NModels.
uint32_t model_colour(const velk_run& run, int num);
void point(const velk_run& run, uint32_t* raster, int col, int row, int thickness, int Wi, int H,
           int num);
void ligne(const velk_run& run, int num, uint32_t* raster, int r1, int c1, int r2, int c2,
           int thickness, int Wi, int H);
void cercle(const velk_run& run, int num, uint32_t* raster, int row, int col, int radius,
            int thickness, int Wi, int H);
void carre(const velk_run& run, int num, uint32_t* raster, int row, int col, int size,
           int thickness, int Wi, int H);
void croix(const velk_run& run, int num, uint32_t* raster, int row, int col, int size,
           int thickness, int Wi, int H);
void plus(const velk_run& run, int num, uint32_t* raster, int row, int col, int size, int thickness,
          int Wi, int H);
void trianglesup(const velk_run& run, int num, uint32_t* raster, int row, int col, int size,
                 int thickness, int Wi, int H);
void triangleinf(const velk_run& run, int num, uint32_t* raster, int row, int col, int size,
                 int thickness, int Wi, int H);
void losange(const velk_run& run, int num, uint32_t* raster, int row, int col, int size,
             int thickness, int Wi, int H);
// Draws every seed's marker, models in the order the scan first meets a
// pixel whose (possibly lagging) model field names them; without the
// lagging copies, in model order. Returns 0 when memory cannot be had
// (reason in the run, nothing drawn).
int putModels(velk_run& run, uint32_t* raster, int Wi, int H);
// Whether no pixel can be painted by the marks of two models (no two seeds
// of different models lie within twice a mark's reach on both axes): then
// any order of the models paints the same image. Many seeds of several
// models close together may be taken to meet without being compared.
bool seed_marks_apart(const regionGrid& g);

// ---- rendering (render.cc) ----

// The segmentation image, the one path of velk_render and velk_write_image:
// the run's rendering, with models (NModels > 0) their display records and,
// when ShowModels is 1, the seeds' markers, every rendering from the forest
// as the segmentation left it. render_image gives it in a raster (grid
// order) the caller releases with free(), or null with the reason in the
// run; write_segmentation writes it to name (0 when not written, after
// "erreur readtiffgl" unless cancelled).
uint32_t* render_image(velk_run& run);
int write_segmentation(velk_run& run, const char* name);
// The largest-regions export: the 15 largest regions as fileRegion<k>.tif in
// dir (null: the working directory).
int sauveParts(velk_run& run, int Wi, int H, const char* dir = nullptr);
// Region numbers for the largest-regions export, in the order a raster scan
// first meets each region; sizes[t] is region t's size. Returns 0 when
// memory cannot be had.
int region_groups(velk_run& run, uint32_t* group, groupSizes& sizes);

// Writes the raster (grid order) top image row first with the run's
// orientation; prints "erreur readtiffgl" and returns 0 when the file was not
// written.
int write_raster(velk_run& run, const char* name, const uint32_t* raster, int Wi, int H);
// Renders the segmentation into raster (Wi * H words, grid order) in the
// run's rendering, with models (display records, not the markers) or
// without. Returns 0 when memory for the rendering's tables cannot be had
// (reason in the run).
int render_segmentation(velk_run& run, uint32_t* raster, bool models);
// One export image's scanline r (file order, top row first): the pixels of
// group m as read, every other pixel white, a black frame; alpha always the
// pixel's own.
void group_row(const regionGrid& g, const uint32_t* group, uint32_t m, int r, uint32_t* words);
// The groups ranked for an export, largest first (equal sizes in the
// reverse of the fixed sort's order): number[k] is the k-th group, in an
// array of sizes.size() that number takes. Returns 0 when memory cannot be
// had.
int rank_groups(const groupSizes& sizes, std::unique_ptr<uint32_t[]>& number);
// Writes the largest `most` groups as dir/prefix<k>.tif.
int export_largest(velk_run& run, const uint32_t* group, const groupSizes& sizes, int most,
                   const char* prefix, const char* dir);

// ---- the segmentation as data (labels.cc) ----

// Each of these reads the forest without changing it, through the run's
// label cache (made by the first, kept for the others): the forest must not
// change between them unless drop_labels is called in between.
//
// The label map into labels (Wi x H, file rows from the top, rows stride
// labels apart, 0: packed), the largest label in *largest. Returns 0 when
// memory cannot be had (reason in the run, labels undefined).
int label_map(velk_run& run, int32_t* labels, size_t stride, int32_t* largest);
// The region table in label order and the region adjacency sorted by a then
// b; 0 when memory cannot be had.
int region_table(velk_run& run, std::vector<velk_region>& rows);
int region_adjacency(velk_run& run, std::vector<velk_adjacent>& rows);
// The three as files, each through a temporary file renamed over path.
// Return 0 with the reason in the run when a file was not written.
int write_label_map(velk_run& run, const char* path);
int write_region_table(velk_run& run, const char* path);
int write_region_adjacency(velk_run& run, const char* path);
// Releases the label cache: the next call above numbers the forest afresh.
void drop_labels(velk_run& run);

// ---- progress and cancel (progress.cc) ----

// Records the cancel of the call in the open stage (VELK_ERROR_CANCELLED);
// returns 0.
int run_cancelled(velk_run& run);
// Every call of the public API starts with nothing cancelled.
void progress_begin_call(velk_run& run);
// The callback asked the current call to stop: each stage that sees it
// releases what it made and returns 0 with VELK_ERROR_CANCELLED.
bool progress_cancelled(const velk_run& run);
// velk_set_progress: the terminal bar as the run's callback (null: none).
void progress_terminal(velk_run& run, FILE* terminal);
// The percentage a told fraction stands for (the bar's).
int progress_percent(double fraction);
// A stage begins (the open one, if any, ends first): told with 0.
// Returns false once the call is cancelled, as the three below do.
bool progress_stage(velk_run& run, const char* stage);
// The open stage has done done of total: told when the thousandths change.
bool progress_update(velk_run& run, uint64_t done, uint64_t total);
// work more units (pixels, couples, keys) of a stage that does not say how
// far it is: told, with -1, once kPollWork units have gone by.
bool progress_poll(velk_run& run, const char* stage, uint64_t work);
// Tells stage with -1 now: the chance to stop at a stage's start.
bool progress_check(velk_run& run, const char* stage);
// The open stage ends: told with a null stage, whatever was cancelled.
void progress_done(velk_run& run);
// Marks where a stage begins for the developer build's stage times; tells
// nothing.
void stage_mark(velk_run& run, const char* stage);
// The polls (workPoll) of the load and of the couples: run is the
// velk_run; they ask "loading" and the open stage.
bool load_go_on(void* run);
bool sort_go_on(void* run);

// ---- the one test-only entry kept here: it reaches the portable compilation
// inside sort.cc (the other classic forms are tests/support/stages.h) ----

// The byte-keyed sort compiled for any x86-64 processor; sort_keyed runs
// the form built for the processor's bit instructions when it has them, so
// on such a machine only this entry reaches the other one.
void sort_keyed_portable(uint8_t* key, uint32_t* payload, int64_t lo, int64_t hi, int threads = 1);
