// bench/stages_bench.cc: the stages of one run timed in-process, on a
// synthetic textured image of 1 and 4 Mpx and on the rising-contrast stripes,
// so that a whole-process time from run.sh can be split into its parts.
// Each stage starts from the state the stages before it leave; building
// that state is not timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tiffio.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "driver/settings.h"
#include "rgbtiff/rgbtiff.h"
#include "tests/support/stages.h"
#include "velkproc/internal.h"

namespace {

constexpr int kStripesSide = 2048;

// A deterministic hash of a few ints, for texture and noise.
inline uint32_t mix(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t h = a * 0x9e3779b1u ^ (b + 0x7f4a7c15u) * 0x85ebca77u ^ (c + 0x165667b1u) * 0xc2b2ae3du;
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  return h;
}

inline uint32_t clamp_byte(int v) { return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Something like a photograph for the merging: patches of flat colour of
// irregular size (cells of 40 x 28 px whose corners wander), a slow
// gradient across each, and a few levels of pixel noise. Opaque.
std::vector<uint32_t> textured_raster(int w, int h) {
  std::vector<uint32_t> raster(size_t(w) * size_t(h));
  for (int i = 0; i < h; i++) {
    for (int j = 0; j < w; j++) {
      int ci = (i + int(mix(j / 40, 0, 1) % 14)) / 28;
      int cj = (j + int(mix(i / 28, 0, 2) % 20)) / 40;
      uint32_t cell = mix(ci, cj, 3);
      uint32_t noise = mix(i, j, 4);
      int ramp = ((i % 28) + (j % 40)) / 8;
      int r = int(cell & 0xff) + ramp + int(noise & 7) - 4;
      int g = int((cell >> 8) & 0xff) + ramp + int((noise >> 3) & 7) - 4;
      int b = int((cell >> 16) & 0xff) - ramp + int((noise >> 6) & 7) - 4;
      raster[size_t(i) * w + j] =
          clamp_byte(r) | clamp_byte(g) << 8 | clamp_byte(b) << 16 | 0xff000000u;
    }
  }
  return raster;
}

// Vertical stripes: columns alternate between two greys whose difference
// grows with the grid row (0 at row 0, 255 at the top row), so the
// horizontal couples come out of the couple builder with rising keys.
std::vector<uint32_t> stripes_raster(int side) {
  std::vector<uint32_t> raster(size_t(side) * size_t(side));
  for (int i = 0; i < side; i++) {
    int d = int(int64_t(255) * i / (side - 1));
    uint32_t lo = uint32_t(127 - d / 2), hi = lo + uint32_t(d);
    for (int j = 0; j < side; j++) {
      uint32_t v = (j & 1) ? hi : lo;
      raster[size_t(i) * side + j] = v | v << 8 | v << 16 | 0xff000000u;
    }
  }
  return raster;
}

// The stripes are meant to feed the sort keys that already rise: check with
// velk's own contrast that no horizontal couple's key falls below the key of
// a couple in an earlier row.
void check_stripes_rise(const std::vector<uint32_t>& raster, int side) {
  velk_run g;
  if (!make_grid(g, raster.data(), side, side)) abort();
  int previous_max = 0;
  for (int i = 0; i < side; i++) {
    int lo = 256, hi = 0;
    for (int j = 0; j + 1 < side; j++) {
      int d = ecart(g, side, side, i, j, i, j + 1);
      lo = d < lo ? d : lo;
      hi = d > hi ? d : hi;
    }
    if (lo < previous_max) {
      fprintf(stderr, "stages_bench: stripes row %d has key %d below %d\n", i, lo, previous_max);
      abort();
    }
    previous_max = hi;
  }
  free_grid(g);
  if (previous_max < 200) {
    fprintf(stderr, "stages_bench: the stripes' keys reach only %d\n", previous_max);
    abort();
  }
}

// The synthetic inputs, made once per size.
const std::vector<uint32_t>& input(int side) {
  static std::vector<uint32_t> by_side[3];
  int slot = side == 1024 ? 0 : side == 2048 ? 1 : 2;
  if (by_side[slot].empty()) {
    if (side == 0) {
      by_side[slot] = stripes_raster(kStripesSide);
      check_stripes_rise(by_side[slot], kStripesSide);
    } else {
      by_side[slot] = textured_raster(side, side);
    }
  }
  return by_side[slot];
}

// range(0): the side of the square image, 0 for the stripes.
int side_of(const benchmark::State& state) {
  return state.range(0) == 0 ? kStripesSide : int(state.range(0));
}

// PSIS and the exports print progress to stdout, where the benchmark's own
// table goes: send stdout to /dev/null while they run.
class QuietStdout {
 public:
  QuietStdout() {
    fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY);
    if (saved_ < 0 || null < 0 || dup2(null, 1) < 0) abort();
    close(null);
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

void load_grid(velk_run& g, const benchmark::State& state) {
  int side = side_of(state);
  if (!make_grid(g, input(int(state.range(0))).data(), side, side)) abort();
  // Each run keeps its own counters.
  g.NIT = 0;
  g.mergesMade = 0;
}

void run_psis(velk_run& g) {
  QuietStdout quiet;
  if (!PSIS(g, g.Wi, g.H)) abort();
}

// Time per pixel of the image, shown in ns beside each row.
void per_pixel(benchmark::State& state) {
  int side = side_of(state);
  state.counters["per_px"] =
      benchmark::Counter(double(side) * side, benchmark::Counter::kIsIterationInvariantRate |
                                                  benchmark::Counter::kInvert);
}

void BM_make_grid(benchmark::State& state) {
  input(int(state.range(0)));
  for (auto _ : state) {
    velk_run g;
    load_grid(g, state);
    benchmark::DoNotOptimize(g.rec);
    free_grid(g);
  }
  per_pixel(state);
}

// An uncompressed 3-sample RGB TIFF of a raster in grid order, the kind of
// file run.sh feeds velk. Returns 0 when it could not be written.
int write_rgb_tiff(const char* name, const uint32_t* raster, int w, int h) {
  TIFF* tif = TIFFOpen(name, "w");
  if (tif == nullptr) return 0;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(w));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(h));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
  TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_NONE));
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  std::vector<uint8_t> line(size_t(w) * 3);
  int ok = 1;
  for (int r = 0; r < h && ok; r++) {
    const uint32_t* src = raster + size_t(h - 1 - r) * w;  // file row 0 is the top
    for (int j = 0; j < w; j++) {
      line[3 * j] = uint8_t(src[j]);
      line[3 * j + 1] = uint8_t(src[j] >> 8);
      line[3 * j + 2] = uint8_t(src[j] >> 16);
    }
    ok = TIFFWriteScanline(tif, line.data(), uint32_t(r), 0) == 1;
  }
  if (ok) ok = TIFFFlush(tif) == 1;
  TIFFClose(tif);
  return ok;
}

// Loading as the program does it: a TIFF file written once, read back.
void BM_readBmRGB(benchmark::State& state) {
  int side = side_of(state);
  const std::vector<uint32_t>& raster = input(int(state.range(0)));
  std::string name = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/stages_bench_" +
                     std::to_string(getpid()) + ".tif";
  if (!write_rgb_tiff(name.c_str(), raster.data(), side, side)) abort();
  for (auto _ : state) {
    velk_run g;
    int Wi = 0, H = 0;
    if (!readBmRGB(g, name.c_str(), Wi, H)) abort();
    benchmark::DoNotOptimize(g.rec);
    free_grid(g);
  }
  unlink(name.c_str());
  per_pixel(state);
}

void BM_sortedlinkage(benchmark::State& state) {
  velk_run g;
  load_grid(g, state);
  for (auto _ : state) {
    coupleArray c;
    if (!sortedlinkage(g, g.Wi, g.H, c)) abort();
    benchmark::DoNotOptimize(c.diff);
    free_couples(c);
  }
  free_grid(g);
  per_pixel(state);
}

// The whole merging pass: the couples, their order and the merges. The
// merges alone cost this minus sortedlinkage.
void BM_PSIS(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    velk_run g;
    load_grid(g, state);
    state.ResumeTiming();
    run_psis(g);
    state.PauseTiming();
    free_grid(g);
    state.ResumeTiming();
  }
  per_pixel(state);
}

void BM_eliminer_petites_regions(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    velk_run g;
    load_grid(g, state);
    run_psis(g);
    state.ResumeTiming();
    eliminer_petites_regions(g, g.Wi, g.H);
    state.PauseTiming();
    free_grid(g);
    state.ResumeTiming();
  }
  per_pixel(state);
}

// The rendering the benchmark runs use (-S 2, average colours), file
// written included; then the export of the largest regions (-P 1).
template <bool kExport>
void BM_render(benchmark::State& state) {
  char dir[] = "/tmp/stages_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) abort();
  Sortie = 2;
  PartialRegions = kExport ? 1 : 0;
  for (auto _ : state) {
    state.PauseTiming();
    velk_run g;
    load_grid(g, state);
    run_psis(g);
    eliminer_petites_regions(g, g.Wi, g.H);
    state.ResumeTiming();
    {
      QuietStdout quiet;
      int ok = kExport ? sauveParts(g, g.Wi, g.H) : write_segmentation(g, "out.tif");
      if (!ok) abort();
    }
    state.PauseTiming();
    free_grid(g);
    state.ResumeTiming();
  }
  // The files written: out.tif, or fileRegion0.tif .. fileRegion14.tif.
  unlink("out.tif");
  for (int k = 0; k < 15; k++) unlink(("fileRegion" + std::to_string(k) + ".tif").c_str());
  if (chdir("/") != 0 || rmdir(dir) != 0) fprintf(stderr, "stages_bench: %s left behind\n", dir);
  per_pixel(state);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1024)->Arg(2048)->Arg(0)->ArgName("side")->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_make_grid)->Apply(sizes);
BENCHMARK(BM_readBmRGB)->Apply(sizes);
BENCHMARK(BM_sortedlinkage)->Apply(sizes);
BENCHMARK(BM_PSIS)->Apply(sizes);
BENCHMARK(BM_eliminer_petites_regions)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_render, false)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_render, true)->Apply(sizes);

BENCHMARK_MAIN();
