// bench/sort_bench.cc: the couples' sort alone, on the key arrays that make
// it slow or fast: a photograph's contrasts, the rising-contrast stripes, a
// sorted run of all 256 keys and uniform noise; both compilations of it.
// Copying the unsorted keys back before each pass is not timed.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/stages.h"
#include "velkproc/internal.h"

namespace {

constexpr int kSide = 2048;  // every input has the couple count of a 2048 x 2048 image

// The couple keys exactly as the couple builder lays them out: horizontal
// couples row by row, then vertical ones, each with velk's own contrast.
std::vector<uint8_t> couple_keys(const uint32_t* raster, int w, int h) {
  velk_run g;
  if (!make_grid(g, raster, w, h)) abort();
  std::vector<uint8_t> key;
  key.reserve(size_t(h) * (w - 1) + size_t(w) * (h - 1));
  for (int i = 0; i < h; i++)
    for (int j = 0; j + 1 < w; j++) key.push_back(uint8_t(ecart(g, w, h, i, j, i, j + 1)));
  for (int i = 0; i + 1 < h; i++)
    for (int j = 0; j < w; j++) key.push_back(uint8_t(ecart(g, w, h, i, j, i + 1, j)));
  free_grid(g);
  return key;
}

// The example photograph, tiled to kSide x kSide (mirrored at every tile
// edge, so the seams add no contrast that the photograph lacks).
std::vector<uint8_t> photograph_keys() {
  velk_run g;
  int w = 0, h = 0;
  const char* path = getenv("VELK_PHOTO");
  if (path == nullptr) path = "examples/astronaut.tif";  // run from the repository root
  if (!readBmRGB(g, path, w, h)) {
    fprintf(stderr, "sort_bench: cannot read %s (set VELK_PHOTO)\n", path);
    abort();
  }
  std::vector<uint32_t> raster(size_t(kSide) * kSide);
  for (int i = 0; i < kSide; i++) {
    int si = (i / h) % 2 ? h - 1 - i % h : i % h;
    for (int j = 0; j < kSide; j++) {
      int sj = (j / w) % 2 ? w - 1 - j % w : j % w;
      raster[size_t(i) * kSide + j] = g.pix[size_t(si) * w + sj];
    }
  }
  free_grid(g);
  return couple_keys(raster.data(), kSide, kSide);
}

// Vertical stripes of two greys whose difference grows from 0 at grid row
// 0 to 255 at the top: the horizontal couples' keys rise with the row.
std::vector<uint8_t> stripes_keys() {
  std::vector<uint32_t> raster(size_t(kSide) * kSide);
  for (int i = 0; i < kSide; i++) {
    int d = int(int64_t(255) * i / (kSide - 1));
    uint32_t lo = uint32_t(127 - d / 2), hi = lo + uint32_t(d);
    for (int j = 0; j < kSide; j++) {
      uint32_t v = (j & 1) ? hi : lo;
      raster[size_t(i) * kSide + j] = v | v << 8 | v << 16 | 0xff000000u;
    }
  }
  return couple_keys(raster.data(), kSide, kSide);
}

size_t couple_count() { return size_t(kSide) * (kSide - 1) * 2; }

// Every key 0..255 in equal runs, ascending.
std::vector<uint8_t> sorted_keys() {
  std::vector<uint8_t> key(couple_count());
  for (size_t k = 0; k < key.size(); k++) key[k] = uint8_t(k * 256 / key.size());
  return key;
}

std::vector<uint8_t> random_keys() {
  std::vector<uint8_t> key(couple_count());
  std::mt19937 gen(12345);
  for (uint8_t& k : key) k = uint8_t(gen());
  return key;
}

const std::vector<uint8_t>& input(int which) {
  static std::vector<uint8_t> made[4];
  if (made[which].empty()) {
    switch (which) {
      case 0:
        made[which] = photograph_keys();
        break;
      case 1:
        made[which] = stripes_keys();
        break;
      case 2:
        made[which] = sorted_keys();
        break;
      default:
        made[which] = random_keys();
        break;
    }
  }
  return made[which];
}

// range(0): 0 photograph, 1 stripes, 2 sorted, 3 random.
template <void (*Sort)(uint8_t*, uint32_t*, int64_t, int64_t)>
void sort_couples(benchmark::State& state) {
  const std::vector<uint8_t>& source = input(int(state.range(0)));
  const int64_t n = int64_t(source.size());
  std::vector<uint8_t> key(source.size());
  std::vector<uint32_t> payload(source.size());
  for (auto _ : state) {
    state.PauseTiming();
    key = source;
    for (int64_t k = 0; k < n; k++) payload[size_t(k)] = uint32_t(k);
    state.ResumeTiming();
    Sort(key.data(), payload.data(), 0, n - 1);
    benchmark::DoNotOptimize(payload.data());
  }
  state.counters["ns_per_couple"] =
      benchmark::Counter(double(n) * double(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  static const char* const kNames[] = {"photograph", "stripes", "sorted256", "random"};
  state.SetLabel(kNames[state.range(0)]);
}

void sort_keyed_bytes(uint8_t* key, uint32_t* payload, int64_t lo, int64_t hi) {
  sort_keyed(key, payload, lo, hi);
}

// The sort as velk runs it here: the form for the processor's bit
// instructions when it has them.
void BM_SortKeyed(benchmark::State& state) { sort_couples<sort_keyed_bytes>(state); }
BENCHMARK(BM_SortKeyed)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void sort_keyed_portable_bytes(uint8_t* key, uint32_t* payload, int64_t lo, int64_t hi) {
  sort_keyed_portable(key, payload, lo, hi);
}

// The form for any x86-64, which processors without them run.
void BM_SortKeyedPortable(benchmark::State& state) {
  sort_couples<sort_keyed_portable_bytes>(state);
}
BENCHMARK(BM_SortKeyedPortable)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
