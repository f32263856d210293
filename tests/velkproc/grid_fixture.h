// tests/velkproc/grid_fixture.h: what the segmentation, model and render
// tests share: a grid that releases itself, and regions joined by label.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <utility>
#include <vector>

#include "tests/support/stages.h"
#include "tests/support/tiff_files.h"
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

inline uint32_t Grey(uint32_t v) { return Rgba(v, v, v); }

// NModels is read by the union and the sweep; every test leaves it as found.
// Gives the listed pixels their model numbers (every other pixel a private
// negative number) and builds the model records.
inline void set_models(velk_run& g, const std::vector<std::pair<int, int32_t>>& seeds) {
  std::vector<int32_t> nummod(size_t(g.Wi) * g.H);
  for (size_t p = 0; p < nummod.size(); p++) nummod[p] = -1 - int32_t(p);
  for (const auto& s : seeds) nummod[s.first] = s.second;
  ASSERT_EQ(1, claqueModeles(g, nummod.data(), g.Wi, g.H));
}

inline int count_roots(velk_run& g) {
  int n = 0;
  for (int p = 0; p < g.Wi * g.H; p++) n += FindCompress(g, uint32_t(p)) == uint32_t(p);
  return n;
}
