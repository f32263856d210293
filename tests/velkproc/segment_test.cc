// tests/velkproc/segment_test.cc: the couples' contrasts and order and the
// small-region sweep, on in-memory grids of a few pixels. The sort, the
// merge predicate and the merging pass have their own files.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tests/support/stages.h"
#include "tests/support/test_support.h"
#include "tests/velkproc/grid_fixture.h"
#include "velkproc/internal.h"

namespace {

constexpr uint32_t kVertical = 0x80000000u;

uint32_t Red(uint32_t r) { return Rgba(r, 0, 0); }

// ---- contrasts ----

// Width 4, height 3: only (1,1)-(1,2) lies away from every edge. Its outer
// columns give S = 0 - (1 + 2*3 + 0) = -7 in red, which truncates to 1
// (rounding down would give 2); the couple's own pixels differ by 100.
const std::vector<uint32_t> k4x3 = {
    Red(1), Red(0),   Red(0),
    Red(0),  // grid row 0
    Red(3), Red(100), Red(0),
    Red(0),  // grid row 1
    Red(0), Red(0),   Rgba(0, 6, 0, 255),
    Red(0),  // grid row 2
};

struct CoupleCase {
  int i1, j1, i2, j2, diff;
};
const CoupleCase k4x3Couples[] = {
    {0, 0, 0, 1, 1}, {0, 1, 0, 2, 0},   {0, 2, 0, 3, 0}, {1, 0, 1, 1, 97},
    {1, 1, 1, 2, 1},  // the Sobel couple
    {1, 2, 1, 3, 0}, {2, 0, 2, 1, 0},   {2, 1, 2, 2, 6}, {2, 2, 2, 3, 6},
    {0, 0, 1, 0, 2}, {0, 1, 1, 1, 100}, {0, 2, 1, 2, 0}, {0, 3, 1, 3, 0},
    {1, 0, 2, 0, 3}, {1, 1, 2, 1, 100}, {1, 2, 2, 2, 6}, {1, 3, 2, 3, 0},
};

// Catches a Sobel window used at the border (it would read outside the
// image), a plain difference used inside, and a floor instead of truncation.
TEST(SegmentEcart, OnlyTheInnerCoupleOfA4x3ImageTakesTheSobelContrast) {
  Grid t(k4x3, 4, 3);
  for (const CoupleCase& c : k4x3Couples) {
    SCOPED_TRACE(testing::Message()
                 << "(" << c.i1 << "," << c.j1 << ")-(" << c.i2 << "," << c.j2 << ")");
    EXPECT_EQ(c.diff, ecart(t.g, 4, 3, c.i1, c.j1, c.i2, c.j2));
  }
  EXPECT_EQ(1, sobel(t.g, 4, 3, 1, 1, 1, 2));
}

// The couple array is built by its own code, not through ecart: it must
// give every couple the same contrast, at the position of its first pixel.
TEST(SegmentEcart, SortedLinkageGivesEachCoupleItsContrast) {
  Grid t(k4x3, 4, 3);
  coupleArray c;
  ASSERT_EQ(1, sortedlinkage(t.g, 4, 3, c));
  ASSERT_EQ(17, c.n);  // 3 * (4 - 1) + 4 * (3 - 1)
  for (const CoupleCase& e : k4x3Couples) {
    uint32_t pos = uint32_t(e.i1 * 4 + e.j1) | (e.i1 != e.i2 ? kVertical : 0);
    SCOPED_TRACE(testing::Message()
                 << "(" << e.i1 << "," << e.j1 << ")-(" << e.i2 << "," << e.j2 << ")");
    int found = 0;
    for (int64_t k = 0; k < c.n; k++) {
      if (c.pos[k] != pos) continue;
      found++;
      EXPECT_EQ(e.diff, c.diff[k]);
    }
    EXPECT_EQ(1, found);
  }
  for (int64_t k = 1; k < c.n; k++) EXPECT_LE(c.diff[k - 1], c.diff[k]) << "at " << k;
  free_couples(c);
}

// A vertical inner couple reads the row below the first pixel and the row
// above the second, over three columns; a horizontal formula, or one that
// reads the couple's own rows, gives another value.
TEST(SegmentEcart, VerticalInnerCoupleTakesTheRowsAroundIt) {
  // Width 3, height 4: only (1,1)-(2,1) is inside. Row 3 minus row 0:
  // green (2*20) - (8) = 32 -> 8; the pair itself differs by 200 in red.
  const std::vector<uint32_t> words = {
      Rgba(0, 8, 0, 255),
      Red(0),
      Red(0),  // grid row 0
      Red(0),
      Red(200),
      Red(0),  // grid row 1
      Red(0),
      Red(0),
      Red(0),  // grid row 2
      Red(0),
      Rgba(0, 20, 0, 255),
      Red(0),  // grid row 3
  };
  Grid t(words, 3, 4);
  EXPECT_EQ(8, ecart(t.g, 3, 4, 1, 1, 2, 1));
  EXPECT_EQ(8, sobel(t.g, 3, 4, 1, 1, 2, 1));
  EXPECT_EQ(200, ecart(t.g, 3, 4, 0, 1, 1, 1));  // border couple: the plain difference
  coupleArray c;
  ASSERT_EQ(1, sortedlinkage(t.g, 3, 4, c));
  for (int64_t k = 0; k < c.n; k++) {
    if (c.pos[k] == (4u | kVertical)) {
      EXPECT_EQ(8, c.diff[k]);
    }
  }
  free_couples(c);
}

// The two pixels differ by 255, but the columns left and right of them hold
// the same colours: the contrast is 0 and the couple comes first, before
// every border couple (all of which differ here).
TEST(SegmentEcart, EqualOuterColumnsPutAStrongInnerEdgeFirst) {
  const std::vector<uint32_t> words = {
      Red(0),   Red(60),  Red(120), Red(0),    // grid row 0
      Red(100), Red(0),   Red(255), Red(100),  // grid row 1
      Red(200), Red(140), Red(80),  Red(200),  // grid row 2
  };
  Grid t(words, 4, 3);
  EXPECT_EQ(0, ecart(t.g, 4, 3, 1, 1, 1, 2));
  coupleArray c;
  ASSERT_EQ(1, sortedlinkage(t.g, 4, 3, c));
  ASSERT_EQ(17, c.n);
  EXPECT_EQ(5u, c.pos[0]);  // (1,1), horizontal
  EXPECT_EQ(0, c.diff[0]);
  EXPECT_GT(c.diff[1], 0);
  free_couples(c);
}

TEST(SegmentEcartDeathTest, DiagonalCoupleIsRefused) {
  Grid t(k4x3, 4, 3);
  EXPECT_DEATH(sobel(t.g, 4, 3, 1, 1, 2, 2), "j1==j2");
}

// ---- couple order ----

// Distinct contrasts fix the order completely, so each position can be
// checked: catches swapped first/second pixels, a missing or misplaced
// vertical bit, and swapped width and height.
TEST(SegmentSortedLinkage, PositionsOfEveryCouple) {
  struct Case {
    const char* name;
    int w, h;
    std::vector<uint32_t> words;
    std::vector<int> diff;
    std::vector<uint32_t> pos;
  };
  const Case cases[] = {
      // Horizontal 1, 2, 20, 40; vertical 10, 29, 67.
      {"3x2",
       3,
       2,
       {Red(0), Red(1), Red(3), Red(10), Red(30), Red(70)},
       {1, 2, 10, 20, 29, 40, 67},
       {0, 1, 0 | kVertical, 3, 1 | kVertical, 4, 2 | kVertical}},
      // One pixel high: horizontal couples only, all border couples.
      {"4x1", 4, 1, {Red(0), Red(50), Red(10), Red(200)}, {40, 50, 190}, {1, 0, 2}},
      // One pixel wide: vertical couples only.
      {"1x4",
       1,
       4,
       {Rgba(0, 5, 0, 255), Red(0), Rgba(0, 0, 255, 255), Rgba(0, 0, 254, 255)},
       {1, 5, 255},
       {2 | kVertical, 0 | kVertical, 1 | kVertical}},
      {"1x1", 1, 1, {Red(9)}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Grid t(c.words, c.w, c.h);
    coupleArray a;
    ASSERT_EQ(1, sortedlinkage(t.g, c.w, c.h, a));
    ASSERT_EQ(int64_t(c.diff.size()), a.n);
    for (int64_t k = 0; k < a.n; k++) {
      EXPECT_EQ(c.diff[size_t(k)], a.diff[k]) << "at " << k;
      EXPECT_EQ(c.pos[size_t(k)], a.pos[k]) << "at " << k;
    }
    free_couples(a);
  }
}

// ---- the small-region sweep ----

TEST(SegmentEliminer, ThresholdFromTheWidth) {
  struct Case {
    int w, h, t;
  };
  const Case cases[] = {
      {128, 1000, 10}, {129, 129, 10}, {256, 512, 20}, {1024, 768, 80}, {1000, 100, 10},
      {128, 128, 10},  {255, 200, 10}, {300, 129, 20}, {300, 128, 10},  {128, 300, 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t, eliminer_threshold(c.w, c.h)) << c.w << "x" << c.h;
  }
}

// One row, a left region and a right one; the right one is the current
// pixel's region at the boundary. Catches a strict test against T, testing
// the left region's size, and keeping the larger region as root.
TEST(SegmentEliminer, SmallCurrentRegionBecomesTheRoot) {
  struct Case {
    int left, right;  // sizes; T is 10
    int regions;      // left after the sweep
  };
  const Case cases[] = {
      {10, 11, 2},  // T + 1 is not small
      {10, 10, 1},  // T is small
      {15, 3, 1},   // a small region absorbs a large one and becomes its root
      {3, 15, 2},   // the left neighbour's size does not matter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.left << " | " << c.right);
    const int w = c.left + c.right;
    Grid t(std::vector<uint32_t>(size_t(w), Grey(50)), w, 1);
    std::vector<int> label(static_cast<size_t>(w));
    for (int j = 0; j < w; j++) label[size_t(j)] = j < c.left ? 0 : 1;
    join(t.g, label);
    eliminer_petites_regions(t.g, w, 1);
    EXPECT_EQ(c.regions, count_roots(t.g));
    if (c.regions == 1) {
      EXPECT_EQ(uint32_t(c.left), FindCompress(t.g, 0));
      EXPECT_EQ(w, t.g.rec[c.left].size);
    }
  }
}

// The run's minRegionSize replaces the classic threshold, which stays the
// default (-1). Catches the setting ignored, the classic threshold used when
// a size is set, and a strict comparison against the set size.
TEST(SegmentEliminer, MinRegionSizeReplacesTheThreshold) {
  struct Case {
    int left, right;  // sizes; the classic T of a row this narrow is 10
    int32_t min_size;
    int regions;  // left after the sweep
  };
  const Case cases[] = {
      {10, 11, -1, 2}, {10, 10, -1, 1},  // the classic 10
      {10, 11, 11, 1}, {10, 12, 11, 2},  // above it
      {10, 3, 3, 1},   {10, 3, 2, 2},    // below it
      {10, 1, 0, 2},                     // 0: not even a single pixel is swept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.left << " | " << c.right << ", size " << c.min_size);
    const int w = c.left + c.right;
    Grid t(std::vector<uint32_t>(size_t(w), Grey(50)), w, 1);
    t.g.minRegionSize = c.min_size;
    std::vector<int> label(static_cast<size_t>(w));
    for (int j = 0; j < w; j++) label[size_t(j)] = j < c.left ? 0 : 1;
    join(t.g, label);
    eliminer_petites_regions(t.g, w, 1);
    EXPECT_EQ(c.regions, count_roots(t.g));
  }
}

// A minimum size of 0 is no sweep at all: not one find, so the forest (and,
// with models, the lagging copies that later stages read) stays as the
// merging left it. Pixel 3 lies two levels below the root, which any find
// on it would shorten to one.
TEST(SegmentEliminer, ZeroMinRegionSizeFindsNothing) {
  for (int32_t min_size : {-1, 0}) {
    SCOPED_TRACE(min_size);
    Grid t(std::vector<uint32_t>(4, Grey(50)), 4, 1);
    t.g.minRegionSize = min_size;
    join(t.g, {0, 0, 1, 1});
    Union(t.g, 0, 2);
    ASSERT_EQ(2u, t.g.rec[3].parent);
    eliminer_petites_regions(t.g, 4, 1);
    EXPECT_EQ(min_size == 0 ? 2u : 0u, t.g.rec[3].parent);
  }
}

// Column-0 regions are never the current pixel's region; only horizontal
// neighbours are joined; an image one pixel wide has no neighbours to join.
TEST(SegmentEliminer, OnlyLeftNeighboursAreJoined) {
  struct Case {
    const char* name;
    int w, h;
    std::vector<int> label;     // bottom grid row first
    std::vector<int> expected;  // root of each pixel after the sweep
  };
  const Case cases[] = {
      {"column 0 beside a large region",
       6,
       3,
       {0, 1, 1, 1, 1, 1,  //
        0, 1, 1, 1, 1, 1,  //
        0, 1, 1, 1, 1, 1},
       {0, 1, 1, 1, 1, 1,  //
        0, 1, 1, 1, 1, 1,  //
        0, 1, 1, 1, 1, 1}},
      {"column 0 beside a small region",
       6,
       3,
       {0, 1, 2, 2, 2, 2,  //
        0, 1, 2, 2, 2, 2,  //
        0, 1, 2, 2, 2, 2},
       {1, 1, 2, 2, 2, 2,  //
        1, 1, 2, 2, 2, 2,  //
        1, 1, 2, 2, 2, 2}},
      {"one pixel wide", 1, 4, {0, 1, 2, 3}, {0, 1, 2, 3}},
      // Every pixel small: each row becomes one region rooted at its last
      // pixel, and the rows are never joined to each other.
      {"no vertical joins", 3, 2, {0, 1, 2, 3, 4, 5}, {2, 2, 2, 5, 5, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Grid t(std::vector<uint32_t>(c.label.size(), Grey(50)), c.w, c.h);
    join(t.g, c.label);
    eliminer_petites_regions(t.g, c.w, c.h);
    for (size_t p = 0; p < c.label.size(); p++) {
      EXPECT_EQ(uint32_t(c.expected[p]), FindCompress(t.g, uint32_t(p))) << "pixel " << p;
    }
  }
}

// The sweep keeps the model rules: a model region is never absorbed into a
// model-less one, and two model regions never meet.
TEST(SegmentEliminer, ModelRegionsStayRootsAndApart) {
  NModelsGuard nm(2);
  struct Case {
    const char* name;
    std::vector<std::pair<int, int32_t>> seeds;  // (grid index, model) in a 3x1 image
    std::vector<int> expected;                   // root of each pixel
  };
  const Case cases[] = {
      {"model-less beside a model on its left", {{0, 1}}, {0, 0, 0}},
      {"model beside a model-less left neighbour", {{1, 1}}, {1, 1, 1}},
      {"two models", {{0, 1}, {1, 2}, {2, 1}}, {0, 1, 2}},
      {"one model's seeds", {{0, 1}, {1, 1}, {2, 1}}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Grid t(std::vector<uint32_t>(3, Grey(50)), 3, 1);
    set_models(t.g, c.seeds);
    eliminer_petites_regions(t.g, 3, 1);
    for (int p = 0; p < 3; p++) {
      EXPECT_EQ(uint32_t(c.expected[size_t(p)]), FindCompress(t.g, uint32_t(p))) << "pixel " << p;
    }
  }
}

// With models the sweep too joins the left neighbour, never the one below.
// 2 x 2, a seed of model 1 at grid index 0: pixel 1 goes to the model on its
// left; pixel 3's left neighbour is pixel 2, a model-less single pixel, so
// the two become a region rooted at 3, and the model (below pixel 3) keeps
// its two pixels.
TEST(SegmentEliminer, ModelSweepJoinsTheLeftNeighbourNotTheOneBelow) {
  NModelsGuard nm(1);
  Grid t(std::vector<uint32_t>(4, Grey(50)), 2, 2);
  set_models(t.g, {{0, 1}});
  eliminer_petites_regions(t.g, 2, 2);
  const uint32_t expected[] = {0, 0, 3, 3};
  for (uint32_t p = 0; p < 4; p++) EXPECT_EQ(expected[p], FindCompress(t.g, p)) << "pixel " << p;
  EXPECT_EQ(2, t.g.models[1]->size);
  EXPECT_EQ(2, t.g.rec[3].size);
}

// The model region that absorbs a model-less one counts its pixels.
TEST(SegmentEliminer, AbsorbedPixelsJoinTheModelRecord) {
  NModelsGuard nm(1);
  Grid t({Grey(10), Grey(250), Grey(250)}, 3, 1);
  set_models(t.g, {{0, 1}});
  eliminer_petites_regions(t.g, 3, 1);
  ASSERT_EQ(0u, FindCompress(t.g, 2));
  EXPECT_EQ(1, topModel(t.g, 2));
  EXPECT_EQ(3, t.g.models[1]->size);
  EXPECT_EQ(510, t.g.models[1]->sumR);
}

}  // namespace
