// tests/velkproc/grid_fixture.h: what the segmentation, model and render
// tests share: a grid that releases itself, and regions joined by label.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "velkproc/velkproc.h"

// A grid that releases itself; words are given bottom grid row first.
struct Grid {
  regionGrid g;
  Grid(const std::vector<uint32_t>& words, int w, int h) {
    EXPECT_EQ(size_t(w) * h, words.size());
    EXPECT_EQ(1, make_grid(g, words.data(), w, h));
  }
  ~Grid() { free_grid(g); }
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;
};

// Joins the pixels of each label into one region rooted at the label's
// first pixel in grid order (which, for a model region, must be its seed).
inline void join(regionGrid& g, const std::vector<int>& label) {
  std::vector<int> first(label.size(), -1);
  for (size_t p = 0; p < label.size(); p++) {
    int& f = first[size_t(label[p])];
    if (f < 0)
      f = int(p);
    else
      Union(g, uint32_t(f), uint32_t(p));
  }
}
