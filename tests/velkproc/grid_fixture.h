// tests/velkproc/grid_fixture.h: what the segmentation, model and render
// tests share: a grid that releases itself, and regions joined by label.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "velkproc/internal.h"

// The number of models that the runs of the grids made next start with:
// set for the length of a test by NModelsGuard.
inline int32_t& fixture_nmodels() {
  static int32_t n = 0;
  return n;
}
struct NModelsGuard {
  int32_t saved = fixture_nmodels();
  explicit NModelsGuard(int32_t value) { fixture_nmodels() = value; }
  ~NModelsGuard() { fixture_nmodels() = saved; }
};

// A lone region record of size pixels with these channel sums, for the
// merge test's rows.
inline regionC Region(int32_t size, int64_t r, int64_t g, int64_t b) {
  regionC x;
  x.parent = 0;
  x.size = size;
  x.sumR = r;
  x.sumG = g;
  x.sumB = b;
  return x;
}

// A run over a grid that releases itself; words are given bottom grid row
// first.
struct Grid {
  velk_run g;
  Grid(const std::vector<uint32_t>& words, int w, int h) {
    EXPECT_EQ(size_t(w) * h, words.size());
    EXPECT_EQ(1, make_grid(g, words.data(), w, h));
    g.NModels = fixture_nmodels();
  }
  ~Grid() { free_grid(g); }
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;
};

// Joins the pixels of each label into one region rooted at the label's
// first pixel in grid order (which, for a model region, must be its seed).
inline void join(velk_run& g, const std::vector<int>& label) {
  std::vector<int> first(label.size(), -1);
  for (size_t p = 0; p < label.size(); p++) {
    int& f = first[size_t(label[p])];
    if (f < 0)
      f = int(p);
    else
      Union(g, uint32_t(f), uint32_t(p));
  }
}
