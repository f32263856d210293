// tests/support/stages.cc: the classic stage forms of stages.h, over the
// shipped grid's allocation, border contrast, bound, merge test and
// partition step.
#include "tests/support/stages.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "velkproc/partition.h"

// Copies the raster into a buffer from big_alloc and passes that to adopt_pixels, so the caller's
// array is only read. If the allocation fails, the grid is freed and the result is 0.
int make_grid(regionGrid& grid, const uint32_t* raster, int w, int h) {
  size_t n = size_t(w) * size_t(h);
  uint32_t* pixels = static_cast<uint32_t*>(big_alloc(n * sizeof(uint32_t)));
  if (pixels == nullptr) {
    free_grid(grid);
    return 0;
  }
  memcpy(pixels, raster, n * sizeof(uint32_t));
  return adopt_pixels(grid, pixels, w, h);
}

// Contrast across the border between two adjacent pixels, as the largest channel result. It weighs
// the three pixels beyond each side 1, 2, 1, and the division by 4 restores the channel scale: 10
// on one side and 50 on the other give (200 - 40) / 4 = 40. The first pixel must be the left or
// upper one, and both need a neighbour on every side.
int sobel(const regionGrid& g, int W, int H, int i1, int j1, int i2, int j2) {
  (void)H;
  auto P = [&](int i, int j, int c) { return channel_of(g.pix[size_t(i) * W + j], c); };
  int best = 0;
  for (int c = 0; c < 3; c++) {
    int s;
    if (i1 == i2) {
      int i = i1;
      s = P(i - 1, j2 + 1, c) + 2 * P(i, j2 + 1, c) + P(i + 1, j2 + 1, c) - P(i - 1, j1 - 1, c) -
          2 * P(i, j1 - 1, c) - P(i + 1, j1 - 1, c);
    } else {
      VELK_ASSERT(j1 == j2, "j1==j2");
      int j = j1;
      s = P(i2 + 1, j - 1, c) + 2 * P(i2 + 1, j, c) + P(i2 + 1, j + 1, c) - P(i1 - 1, j - 1, c) -
          2 * P(i1 - 1, j, c) - P(i1 - 1, j + 1, c);
    }
    best = std::max(best, abs(s / 4));
  }
  return best;
}

// Pairs touching the image edge lack the neighbours that sobel reads, so they fall back to the
// plain difference of the two pixels.
int ecart(const regionGrid& g, int W, int H, int i1, int j1, int i2, int j2) {
  bool border = i1 == 0 || i2 == 0 || i1 == H - 1 || i2 == H - 1 || j1 == 0 || j2 == 0 ||
                j1 == W - 1 || j2 == W - 1;
  if (!border) return sobel(g, W, H, i1, j1, i2, j2);
  return plain_diff(g.pix[size_t(i1) * W + j1], g.pix[size_t(i2) * W + j2]);
}

int OracleProbabiliste(int W, int H, const regionC& r1, const regionC& r2, double coarseness) {
  // The pass tables the bounds of 4095 sizes; one test computes its two.
  const double L = image_term(W, H);
  // The allowed gap between the means is the sum of both regions' bounds, each taken from that
  // region's own size.
  return close_enough(mean_of(r1), mean_of(r2),
                      region_bound(r1.size, L, coarseness) + region_bound(r2.size, L, coarseness));
}

namespace {

template <class KeyAt, class Exchange>
void croiss_sort(int64_t lo, int64_t hi, KeyAt key, Exchange exchange) {
  // The lambda's lo and hi shadow the outer ones, so each step partitions the range it is handed.
  partition_all(lo, hi,
                [&](int64_t lo, int64_t hi) { return plain_partition(lo, hi, key, exchange); });
}

}  // namespace

// Orders by diff by swapping the couples themselves, not the pointers. The array keeps its
// addresses, while a pointer held elsewhere may see another couple's contents afterwards.
void quicksortcroisslinkage(couple** a, int lo, int hi) {
  croiss_sort(
      lo, hi, [a](int64_t k) { return a[k]->diff; },
      [a](int64_t x, int64_t y) { std::swap(*a[x], *a[y]); });
}

