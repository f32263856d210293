// tests/velkproc/markers_test.cc: the seeds' markers as putModels draws
// them: which shape, size and pen each model takes, every seed of it, and
// the order in which the models are drawn over each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/velkproc/grid_fixture.h"
#include "velkproc/internal.h"

namespace {

using Cells = std::set<std::pair<int, int>>;

Cells painted(const std::vector<uint32_t>& raster, int w, int h) {
  Cells s;
  for (int r = 0; r < h; r++)
    for (int c = 0; c < w; c++)
      if (raster[size_t(r) * w + c] != 0) s.insert({r, c});
  return s;
}

Cells line_cells(const velk_run& run, int r1, int c1, int r2, int c2, int w, int h) {
  std::vector<uint32_t> k(size_t(w) * h, 0);
  ligne(run, 1, k.data(), r1, c1, r2, c2, 1, w, h);
  return painted(k, w, h);
}

// The triangles and the diamond of size 10 are three or four strokes
// between their corners, worked out by hand: the apex 10 rows off the
// centre and the base 5 rows off on the other side, 8 columns either way
// (half the side of an equilateral triangle of circumradius 10 is 8.66);
// the diamond's tips 15 rows up and down and 8 columns across. Catches a
// corner moved or a stroke drawn to the wrong corner.
TEST(Markers, ShapesAreStrokesBetweenTheirCorners) {
  velk_run run;
  run.NModels = 7;
  const int w = 41, h = 41, r = 20, c = 20;
  using Corner = std::pair<int, int>;
  struct Case {
    const char* name;
    void (*draw)(const velk_run&, int, uint32_t*, int, int, int, int, int, int);
    std::vector<Corner> corners;  // in drawing order, closed
  };
  const Case cases[] = {
      {"trianglesup", trianglesup, {{r - 10, c}, {r + 5, c + 8}, {r + 5, c - 8}}},
      {"triangleinf", triangleinf, {{r + 10, c}, {r - 5, c + 8}, {r - 5, c - 8}}},
      {"losange", losange, {{r + 15, c}, {r, c + 8}, {r - 15, c}, {r, c - 8}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint32_t> raster(size_t(w) * h, 0);
    k.draw(run, 1, raster.data(), r, c, 10, 1, w, h);
    Cells want;
    for (size_t e = 0; e < k.corners.size(); e++) {
      const Corner& a = k.corners[e];
      const Corner& b = k.corners[(e + 1) % k.corners.size()];
      const Cells s = line_cells(run, a.first, a.second, b.first, b.second, w, h);
      want.insert(s.begin(), s.end());
    }
    EXPECT_EQ(want, painted(raster, w, h));
  }
}

// The circle of radius 10 as a pen of 1 draws it, worked out point by point:
// 100 points at the angles 2 pi i / 100, with pi taken as 3.141592, each
// offset (10 sin, 10 cos) truncated toward zero. Row offsets 9 down to -9,
// column offsets -9 to 10 (10 only at angle 0, since cos 0 is exactly 1).
// Catches another count of points or angle step, a radius off by one, and
// sin and cos swapped (the outline would then reach row 10, not column 10).
TEST(Markers, CircleOutlineOfRadiusTen) {
  const char* const kOutline[19] = {
      ".....#########......",  // 9
      "....##.......##.....",  // 8
      "...#...........#....",  // 7
      "..#.............#...",  // 6
      ".#...............#..",  // 5
      "##...............##.",  // 4
      "#.................#.",  // 3
      "#.................#.",  // 2
      "#.................#.",  // 1
      "#.................##",  // 0
      "#.................#.",  // -1
      "#.................#.",  // -2
      "#.................#.",  // -3
      "##...............##.",  // -4
      ".#...............#..",  // -5
      "..#.............#...",  // -6
      "...#...........#....",  // -7
      "....##.......##.....",  // -8
      ".....#########......",  // -9
  };
  velk_run run;  // the markers read its NModels
  run.NModels = 5;
  const int w = 41, h = 41, centre = 20;
  std::vector<uint32_t> raster(size_t(w) * h, 0);
  cercle(run, 5, raster.data(), centre, centre, 10, 1, w, h);
  Cells want;
  for (int k = 0; k < 19; k++)
    for (int c = 0; c < 20; c++)
      if (kOutline[k][c] == '#') want.insert({centre + 9 - k, centre - 9 + c});
  EXPECT_EQ(want, painted(raster, w, h));
}

// A grid whose pixels are all model-less but the seeds listed.
struct SeededGrid {
  Grid t;
  SeededGrid(int w, int h, int nmodels, const std::vector<std::pair<size_t, int32_t>>& seeds)
      : t(std::vector<uint32_t>(size_t(w) * h, Rgba(9, 9, 9)), w, h) {
    t.g.NModels = nmodels;
    std::vector<int32_t> nummod(size_t(w) * h);
    for (size_t p = 0; p < nummod.size(); p++) nummod[p] = -1 - int32_t(p);
    for (const auto& s : seeds) nummod[s.first] = s.second;
    EXPECT_EQ(1, claqueModeles(t.g, nummod.data(), w, h));
  }
};

using Shape = void (*)(const velk_run&, int, uint32_t*, int, int, int, int, int, int);

// Model k takes shape (k - 1) mod 7 of losange, croix, trianglesup, carre,
// cercle, plus, triangleinf, always of size 10 with the pen of thickness 4,
// in its own colour, at every one of its seeds (grid row and column). Eight
// models in a row, far apart; model 1 has a second seed below its first.
TEST(Markers, EachModelTakesItsShapeAtEverySeed) {
  const int w = 250, h = 40;
  std::vector<std::pair<size_t, int32_t>> seeds;
  for (int k = 1; k <= 8; k++) seeds.push_back({size_t(20) * w + size_t(20 + 30 * (k - 1)), k});
  seeds.push_back({size_t(33) * w + 24, 1});
  SeededGrid s(w, h, 8, seeds);
  std::vector<uint32_t> got(size_t(w) * h, 0);
  ASSERT_EQ(1, putModels(s.t.g, got.data(), w, h));

  const Shape shapes[] = {losange, croix, trianglesup, carre, cercle, plus, triangleinf, losange};
  std::vector<uint32_t> want(size_t(w) * h, 0);
  for (int k = 1; k <= 8; k++)
    shapes[k - 1](s.t.g, k, want.data(), 20, 20 + 30 * (k - 1), 10, 4, w, h);
  losange(s.t.g, 1, want.data(), 33, 24, 10, 4, w, h);
  for (int r = 0; r < h; r++) {
    for (int c = 0; c < w; c++) {
      ASSERT_EQ(want[size_t(r) * w + c], got[size_t(r) * w + c]) << "row " << r << ", column " << c;
    }
  }
}

// Models are drawn in the order in which the scan (grid order) first meets
// a pixel whose own model field names them, each once, later over earlier.
// Here the scan meets pixel 0 first, whose field still holds the private
// record it joined before that record's root joined model 1: it names no
// model. Model 2's first seed comes next, then pixel 640 (which joined
// model 1 itself), then model 1's seed and model 2's second seed, which are
// not drawn again. The markers overlap: model 1's diamond covers model 2's
// crosses where they meet. Catches an order taken from the roots instead of
// the fields, and a model drawn again when it is met again.
TEST(Markers, ModelsInTheOrderTheirFieldsAreMet) {
  const int w = 40, h = 40;
  const size_t q = 0, s2a = 15 * 40 + 20, r1 = 16 * 40, s1 = 22 * 40 + 20, s2b = 30 * 40 + 20;
  SeededGrid s(w, h, 2, {{s2a, 2}, {s1, 1}, {s2b, 2}});
  Union(s.t.g, uint32_t(r1), uint32_t(q));   // q takes r1's private record
  Union(s.t.g, uint32_t(s1), uint32_t(r1));  // r1 joins model 1; q's field lags
  ASSERT_LT(s.t.g.model[q], 0);
  ASSERT_EQ(1, topModel(s.t.g, uint32_t(q)));
  std::vector<uint32_t> got(size_t(w) * h, 0);
  ASSERT_EQ(1, putModels(s.t.g, got.data(), w, h));

  std::vector<uint32_t> want(size_t(w) * h, 0);
  croix(s.t.g, 2, want.data(), 15, 20, 10, 4, w, h);
  croix(s.t.g, 2, want.data(), 30, 20, 10, 4, w, h);
  losange(s.t.g, 1, want.data(), 22, 20, 10, 4, w, h);
  const uint32_t one = model_colour(s.t.g, 1), two = model_colour(s.t.g, 2);
  int covered = 0;
  for (int r = 0; r < h; r++) {
    for (int c = 0; c < w; c++) {
      const size_t p = size_t(r) * w + c;
      ASSERT_EQ(want[p], got[p]) << "row " << r << ", column " << c;
      covered += got[p] == one;
    }
  }
  // Both colours show, so the order is visible.
  EXPECT_GT(covered, 0);
  EXPECT_NE(std::find(got.begin(), got.end(), two), got.end());
}

// The scan ends once every model with seeds is drawn: here model 2 has no
// seed and model 3's only seed is the grid's last pixel, so the scan must
// run to the end for it. Catches a scan that ends before every model with
// seeds has been drawn.
TEST(Markers, AModelWhoseOnlySeedIsTheLastPixel) {
  const int w = 31, h = 25;
  const size_t last = size_t(w) * h - 1;
  SeededGrid s(w, h, 3, {{size_t(5) * w + 5, 1}, {last, 3}});
  std::vector<uint32_t> got(size_t(w) * h, 0);
  ASSERT_EQ(1, putModels(s.t.g, got.data(), w, h));

  std::vector<uint32_t> want(size_t(w) * h, 0);
  losange(s.t.g, 1, want.data(), 5, 5, 10, 4, w, h);
  trianglesup(s.t.g, 3, want.data(), h - 1, w - 1, 10, 4, w, h);
  for (int r = 0; r < h; r++) {
    for (int c = 0; c < w; c++) {
      ASSERT_EQ(want[size_t(r) * w + c], got[size_t(r) * w + c]) << "row " << r << ", column " << c;
    }
  }
}

}  // namespace
