// tests/velkproc/segment_test.cc: the couples' contrasts and order, the sort,
// the merging predicate, the merging pass and the small-region sweep, on
// in-memory grids of a few pixels.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "driver/settings.h"
#include "tests/support/test_support.h"
#include "tests/velkproc/grid_fixture.h"
#include "velkproc/internal.h"
#include "velkproc/seed_search.h"

namespace {

constexpr uint32_t kVertical = 0x80000000u;

uint32_t Red(uint32_t r) { return Rgba(r, 0, 0); }
uint32_t Grey(uint32_t v) { return Rgba(v, v, v); }

// NModels is read by the union and the sweep; every test leaves it as found.
// Gives the listed pixels their model numbers (every other pixel a private
// negative number) and builds the model records.
void set_models(velk_run& g, const std::vector<std::pair<int, int32_t>>& seeds) {
  std::vector<int32_t> nummod(size_t(g.Wi) * g.H);
  for (size_t p = 0; p < nummod.size(); p++) nummod[p] = -1 - int32_t(p);
  for (const auto& s : seeds) nummod[s.first] = s.second;
  ASSERT_EQ(1, claqueModeles(g, nummod.data(), g.Wi, g.H));
}

int count_roots(velk_run& g) {
  int n = 0;
  for (int p = 0; p < g.Wi * g.H; p++) n += FindCompress(g, uint32_t(p)) == uint32_t(p);
  return n;
}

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

// ---- the sort ----

struct SortCase {
  std::vector<int> keys;
  std::vector<int> order;  // the starting positions of the records, in sorted order
};
const SortCase kSortCases[] = {
    // Equal keys are exchanged, so their order is the sort's own.
    {{0, 0, 0, 0}, {2, 3, 1, 0}},
    {{2, 1, 2, 1, 2}, {1, 3, 4, 2, 0}},
    {{5, 0, 5, 0, 5, 0}, {3, 5, 1, 4, 2, 0}},
    {{3, 1, 2}, {1, 2, 0}},
    {{7}, {0}},
};

// Catches a stable or otherwise different partition (the couples' visiting
// order and the export ranking depend on it), and a sort that permutes the
// pointers instead of exchanging the records.
TEST(SegmentSort, QuicksortArrangementOfEqualKeys) {
  for (const SortCase& c : kSortCases) {
    SCOPED_TRACE(testing::PrintToString(c.keys));
    std::vector<couple> recs(c.keys.size());
    std::vector<couple*> a(c.keys.size());
    for (size_t k = 0; k < recs.size(); k++) {
      recs[k] = {int32_t(k), -2, int32_t(k) * 10, -3, c.keys[k]};
      a[k] = &recs[k];
    }
    std::vector<couple*> before = a;
    quicksortcroisslinkage(a.data(), 0, int(a.size()) - 1);
    EXPECT_EQ(before, a);
    for (size_t k = 0; k < a.size(); k++) {
      int from = c.order[k];
      EXPECT_EQ(from, a[k]->i1) << "at " << k;
      EXPECT_EQ(-2, a[k]->j1);  // all five ints travel together
      EXPECT_EQ(from * 10, a[k]->i2);
      EXPECT_EQ(-3, a[k]->j2);
      EXPECT_EQ(c.keys[size_t(from)], a[k]->diff);
    }
  }
}

// The keyed sort serves the couples (byte keys) and the rankings (int keys):
// both must leave the arrangement of the record sort.
TEST(SegmentSort, KeyedSortsMatchTheRecordArrangement) {
  for (const SortCase& c : kSortCases) {
    SCOPED_TRACE(testing::PrintToString(c.keys));
    const size_t n = c.keys.size();
    std::vector<uint8_t> k8(c.keys.begin(), c.keys.end());
    std::vector<int32_t> k32(c.keys.begin(), c.keys.end());
    std::vector<uint32_t> p8(n), p32(n);
    for (size_t k = 0; k < n; k++) p8[k] = p32[k] = uint32_t(k);
    sort_keyed(k8.data(), p8.data(), 0, int64_t(n) - 1);
    sort_keyed(k32.data(), p32.data(), 0, int64_t(n) - 1);
    for (size_t k = 0; k < n; k++) {
      uint32_t from = uint32_t(c.order[k]);
      EXPECT_EQ(from, p8[k]) << "byte keys at " << k;
      EXPECT_EQ(c.keys[from], k8[k]) << "byte keys at " << k;
      EXPECT_EQ(from, p32[k]) << "int keys at " << k;
      EXPECT_EQ(c.keys[from], k32[k]) << "int keys at " << k;
    }
  }
}

// Only lo..hi moves; an empty or one-element range moves nothing. The int
// keys include negatives and large sizes, compared as signed.
TEST(SegmentSort, RangesAreRespected) {
  // Positions 1..3 hold 3, 1, 2, which sort to the records from 2, 3, 1.
  std::vector<int32_t> keys = {9, 3, 1, 2, 0};
  std::vector<uint32_t> pay = {0, 1, 2, 3, 4};
  sort_keyed(keys.data(), pay.data(), 1, 3);
  EXPECT_EQ((std::vector<uint32_t>{0, 2, 3, 1, 4}), pay);
  EXPECT_EQ((std::vector<int32_t>{9, 1, 2, 3, 0}), keys);

  for (int64_t hi : {int64_t(-1), int64_t(0), int64_t(2)}) {
    SCOPED_TRACE(hi);
    std::vector<int32_t> k = {5, 4, 3};
    std::vector<uint32_t> p = {0, 1, 2};
    int64_t lo = hi == 2 ? 2 : 0;
    sort_keyed(k.data(), p.data(), lo, hi);
    EXPECT_EQ((std::vector<int32_t>{5, 4, 3}), k);
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), p);
    couple r[3] = {{0, 0, 0, 0, 5}, {1, 0, 0, 0, 4}, {2, 0, 0, 0, 3}};
    couple* a[3] = {&r[0], &r[1], &r[2]};
    quicksortcroisslinkage(a, int(lo), int(hi));
    EXPECT_EQ(0, r[0].i1);
    EXPECT_EQ(1, r[1].i1);
    EXPECT_EQ(2, r[2].i1);
  }

  std::vector<int32_t> big = {2000000000, -5, 0, -2000000000};
  std::vector<uint32_t> p = {0, 1, 2, 3};
  sort_keyed(big.data(), p.data(), 0, 3);
  EXPECT_EQ((std::vector<int32_t>{-2000000000, -5, 0, 2000000000}), big);
  EXPECT_EQ((std::vector<uint32_t>{3, 1, 2, 0}), p);
}

// ---- the predicate ----

// Bounds worked out by hand: 100x100 single pixels, sqrt(42814.6) = 206.92;
// 512x512, 1000 pixels each, sqrt(3676.95) = 60.638; 100x100, 300 pixels
// each, sqrt(10111.9) = 100.558 (without the cap of 256 on the size factor
// the bound would be 108.7). Catches a wrong image term, a missing cap, a
// test on the sum of channels and a squared bound.
TEST(SegmentOracle, BoundsOfWorkedExamples) {
  struct Case {
    int w, h;
    regionC a, b;
    int merge;
  };
  const Case cases[] = {
      {100, 100, Region(1, 0, 0, 0), Region(1, 206, 0, 0), 1},
      {100, 100, Region(1, 0, 0, 0), Region(1, 207, 0, 0), 0},
      {100, 100, Region(1, 0, 0, 0), Region(1, 0, 207, 0), 0},
      {100, 100, Region(1, 0, 0, 0), Region(1, 0, 0, 207), 0},
      {100, 100, Region(1, 255, 255, 255), Region(1, 49, 49, 49), 1},  // 206 in each
      {100, 100, Region(1, 0, 0, 255), Region(1, 206, 206, 48), 0},    // only blue over
      {512, 512, Region(1000, 0, 0, 0), Region(1000, 60600, 0, 0), 1},
      {512, 512, Region(1000, 0, 0, 0), Region(1000, 60700, 0, 0), 0},
      {512, 512, Region(1000, 0, 60600, 0), Region(1000, 0, 0, 0), 1},
      {100, 100, Region(300, 0, 0, 0), Region(300, 30150, 0, 0), 1},
      {100, 100, Region(300, 0, 0, 0), Region(300, 30180, 0, 0), 0},
      // Only the product of width and height counts.
      {10000, 1, Region(1, 0, 0, 0), Region(1, 206, 0, 0), 1},
      {1, 10000, Region(1, 0, 0, 0), Region(1, 207, 0, 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " sizes " << c.a.size << "/" << c.b.size
                                    << " sums " << c.b.sumR << "," << c.b.sumG << "," << c.b.sumB);
    EXPECT_EQ(c.merge, OracleProbabiliste(c.w, c.h, c.a, c.b));
    EXPECT_EQ(c.merge, OracleProbabiliste(c.w, c.h, c.b, c.a));  // symmetric
  }
}

// Regions of very different sizes: each side's mean is its own sum over its
// own size, each side adds its own bound, and the order does not matter.
// In a 64x48 image b(1) = 18990.2, b(40) = 4259.7 and b(5000) = 450.2, so a
// pixel may differ from a 5000-pixel mean by 139.43 and from a 40-pixel mean
// by 152.48; b(3) + b(2000) allows 92.30.
TEST(SegmentOracle, UnequalRegions) {
  struct Case {
    regionC a, b;
    int merge;
  };
  const Case cases[] = {
      {Region(1, 250, 10, 10), Region(5000, 5000 * 120, 5000 * 10, 5000 * 10), 1},  // 130
      {Region(1, 250, 10, 10), Region(5000, 5000 * 110, 5000 * 10, 5000 * 10), 0},  // 140
      {Region(1, 250, 10, 10), Region(40, 40 * 100, 40 * 10, 40 * 10), 1},          // 150
      {Region(1, 250, 10, 10), Region(40, 40 * 95, 40 * 10, 40 * 10), 0},           // 155
      {Region(3, 270, 300, 9), Region(2000, 2000 * 2, 2000 * 8, 2000 * 95), 1},     // 92
      {Region(3, 270, 300, 9), Region(2000, 2000 * 2, 2000 * 7, 2000 * 3), 0},      // 93
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.size << " / " << c.b.size << " red " << c.b.sumR);
    EXPECT_EQ(c.merge, OracleProbabiliste(64, 48, c.a, c.b));
    EXPECT_EQ(c.merge, OracleProbabiliste(64, 48, c.b, c.a));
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

// ---- the merging pass ----

TEST(SegmentPsis, SinglePixelHasNoCouples) {
  Grid t({Grey(7)}, 1, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, PSIS(t.g, 1, 1));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, t.g.NIT);  // a run starts its counters at zero
  EXPECT_EQ(0, t.g.mergesMade);
  const std::string head =
      "Probabilistic Sorted Image Segmentation on a 1x1 image...done\n\n->Time Elapsed: ";
  EXPECT_EQ(head, out.substr(0, head.size()));
  EXPECT_EQ(" s\n", out.substr(out.size() - 3));
  EXPECT_EQ(0u, FindCompress(t.g, 0));
  EXPECT_EQ(1, t.g.rec[0].size);
}

// Without models the first pixel's region is the parent: the left pixel of
// a horizontal couple, the lower grid row of a vertical one.
TEST(SegmentPsis, FirstPixelOfTheCoupleBecomesTheRoot) {
  struct Case {
    int w, h;
  };
  for (const Case& c : {Case{2, 1}, Case{1, 2}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    Grid t({Grey(80), Grey(80)}, c.w, c.h);
    testing::internal::CaptureStdout();
    PSIS(t.g, c.w, c.h);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find(c.w == 2 ? "on a 2x1 image" : "on a 1x2 image"));
    EXPECT_EQ(0u, FindCompress(t.g, 1));
    EXPECT_EQ(2, t.g.rec[0].size);
    EXPECT_EQ(160, t.g.rec[0].sumR);
    EXPECT_EQ(1, t.g.NIT);
    EXPECT_EQ(1, t.g.mergesMade);
    EXPECT_EQ(1, t.g.checkint);
  }
}

// Two uniform halves far apart in colour (single pixels of a 20-pixel image
// may differ by at most 131): every couple is visited once, each half
// becomes one region, and the merge count is pixels minus regions.
TEST(SegmentPsis, CountersOnTwoHalves) {
  const int w = 5, h = 4;
  std::vector<uint32_t> words;
  for (int i = 0; i < h; i++)
    for (int j = 0; j < w; j++) words.push_back(j < 2 ? Grey(0) : Grey(255));
  Grid t(words, w, h);
  testing::internal::CaptureStdout();
  PSIS(t.g, w, h);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(31, t.g.NIT);  // 4 * (5 - 1) + 5 * (4 - 1)
  EXPECT_EQ(2, count_roots(t.g));
  EXPECT_EQ(w * h - 2, t.g.mergesMade);
  for (int p = 0; p < w * h; p++) {
    EXPECT_EQ(p % w < 2 ? 0u : 2u, FindCompress(t.g, uint32_t(p))) << "pixel " << p;
  }
  EXPECT_EQ(8, t.g.rec[0].size);
  EXPECT_EQ(12, t.g.rec[2].size);
}

// The model rules of the pass, on one row of pixels. Single pixels of a
// 2- to 4-pixel image may differ by about 100 (4 pixels: sqrt(2 * 1024 *
// (ln 2 + ln 96)) = 103.8), so 0 against 250 fails the test and equal
// colours pass it.
TEST(SegmentPsis, ModelRules) {
  NModelsGuard nm(2);
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    std::vector<std::pair<int, int32_t>> seeds;
    std::vector<int> roots;  // root of each pixel afterwards
    int merges;
  };
  const Case cases[] = {
      {"adjacent seeds of one model stay apart", {Grey(90), Grey(90)}, {{0, 1}, {1, 1}}, {0, 1}, 0},
      {"adjacent seeds of two models stay apart",
       {Grey(90), Grey(90)},
       {{0, 1}, {1, 2}},
       {0, 1},
       0},
      {"model-less second pixel joins the model", {Grey(90), Grey(90)}, {{0, 1}}, {0, 0}, 1},
      // The model sits on the second pixel: it still stays the root.
      {"model-less first pixel joins the model", {Grey(90), Grey(90)}, {{1, 1}}, {1, 1}, 1},
      // Fails against its neighbour seed (0 vs 250); the other seed of the
      // model has its colour, two pixels away, and takes it.
      {"far seed joins", {Grey(250), Grey(0), Grey(250)}, {{0, 1}, {1, 1}}, {0, 1, 0}, 1},
      // Seeds 0 and 1 are equally close: the earlier one wins.
      {"tie goes to the earliest seed",
       {Grey(200), Grey(200), Grey(0), Grey(200)},
       {{0, 1}, {1, 1}, {2, 1}},
       {0, 1, 2, 0},
       1},
      // No seed of the model is close enough: nothing happens.
      {"no seed passes", {Grey(0), Grey(10), Grey(250)}, {{0, 1}, {1, 1}}, {0, 1, 2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int w = int(c.words.size());
    Grid t(c.words, w, 1);
    set_models(t.g, c.seeds);
    testing::internal::CaptureStdout();
    PSIS(t.g, w, 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(w - 1, t.g.NIT);
    EXPECT_EQ(c.merges, t.g.mergesMade);
    for (int p = 0; p < w; p++) {
      EXPECT_EQ(uint32_t(c.roots[size_t(p)]), FindCompress(t.g, uint32_t(p))) << "pixel " << p;
    }
    if (c.merges > 0) {
      EXPECT_EQ(3, t.g.checkint);
      EXPECT_EQ(int64_t(c.seeds.size()) + c.merges, t.g.models[1]->size);
    }
  }
}

// The pass with models, couple by couple, as FindCompress, Union and the
// plain seed scan make it: what the pass must leave, lagging model copies
// and seed indices included.
void reference_model_pass(velk_run& g, int W, int H) {
  coupleArray c;
  ASSERT_EQ(1, sortedlinkage(g, W, H, c));
  for (int64_t k = 0; k < c.n; k++) {
    const uint32_t p1 = c.pos[k] & 0x7fffffffu;
    const uint32_t p2 = p1 + ((c.pos[k] & kVertical) ? uint32_t(W) : 1u);
    uint32_t ra = FindCompress(g, p1), rb = FindCompress(g, p2);
    g.NIT++;
    if (ra == rb) continue;
    const bool ma = g.model[ra] > 0, mb = g.model[rb] > 0;
    if (!ma && !mb) {
      if (OracleProbabiliste(W, H, g.rec[ra], g.rec[rb])) {
        g.checkint = 1;
        ASSERT_EQ(1, Union(g, ra, rb));
        g.mergesMade++;
      }
    } else if (ma != mb) {
      if (mb) std::swap(ra, rb);
      uint32_t rt = ra;
      bool merge = OracleProbabiliste(W, H, g.rec[ra], g.rec[rb]);
      if (!merge) {
        const modelC& m = *g.models[g.model[ra]];
        const regionC& b = g.rec[rb];
        const int32_t e = nearest_seed_scan(
            m, {double(b.sumR) / b.size, double(b.sumG) / b.size, double(b.sumB) / b.size});
        if (e >= 0) {
          rt = m.seeds[e];
          merge = OracleProbabiliste(W, H, g.rec[rt], g.rec[rb]);
        }
      }
      if (merge) {
        g.checkint = 3;
        ASSERT_EQ(1, Union(g, rt, rb));
        g.mergesMade++;
      }
    }
  }
  free_couples(c);
}

// Random images of a few colours (equal contrasts, equal means) and of
// noise, with seeds scattered, in discs (models of hundreds of seeds, whose
// search goes through the index) and in several models, one of them empty:
// the pass leaves every record, model field, seed index, model record and
// counter as the reference does. Catches a find that copies the model from
// the root instead of the old parent, a link that mixes up two models'
// seeds, a merge into the wrong seed, a seed mean left behind.
TEST(SegmentPsis, ModelPassAsFindCompressAndUnionMakeIt) {
  std::mt19937 rng(2024);
  for (int trial = 0; trial < 60; trial++) {
    const int w = 5 + int(rng() % 40), h = 3 + int(rng() % 30), nmodels = 1 + int(rng() % 4);
    SCOPED_TRACE(testing::Message()
                 << "trial " << trial << ": " << w << "x" << h << ", " << nmodels << " models");
    NModelsGuard nm(nmodels);
    std::vector<uint32_t> palette;
    for (int k = 0; k < 1 + int(rng() % 5); k++)
      palette.push_back(Rgba(rng() % 256, rng() % 256, rng() % 256));
    std::vector<uint32_t> words;
    const bool noise = trial % 3 == 0;
    for (int p = 0; p < w * h; p++)
      words.push_back(noise ? Rgba(rng() % 256, rng() % 256, rng() % 256)
                            : palette[size_t(rng() % palette.size())]);
    std::vector<int32_t> nummod(size_t(w) * h, 0);
    for (int k = 1; k <= nmodels; k++) {
      if (k == 2 && nmodels > 2) continue;  // a model without seeds
      const int shape = int(rng() % 3);
      const int ci = int(rng() % uint32_t(h)), cj = int(rng() % uint32_t(w)),
                r = 2 + int(rng() % 12);
      for (int i = 0; i < h; i++) {
        for (int j = 0; j < w; j++) {
          const bool seed = shape == 0   ? rng() % 20 == 0
                            : shape == 1 ? (i - ci) * (i - ci) + (j - cj) * (j - cj) <= r * r
                                         : (i + j) % 2 == k % 2 && rng() % 3 != 0;
          if (seed) nummod[size_t(i) * w + j] = k;
        }
      }
    }
    number_model_less(nummod.data(), w, h);
    Grid got(words, w, h), want(words, w, h);
    ASSERT_EQ(1, claqueModeles(got.g, nummod.data(), w, h));
    ASSERT_EQ(1, claqueModeles(want.g, nummod.data(), w, h));
    if (got.g.model == nullptr) continue;  // no seed at all
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, PSIS(got.g, w, h));
    testing::internal::GetCapturedStdout();
    reference_model_pass(want.g, w, h);
    EXPECT_EQ(want.g.NIT, got.g.NIT);
    EXPECT_EQ(want.g.mergesMade, got.g.mergesMade);
    EXPECT_EQ(want.g.checkint, got.g.checkint);
    for (int p = 0; p < w * h; p++) {
      const regionC &a = got.g.rec[p], &b = want.g.rec[p];
      ASSERT_EQ(b.parent, a.parent) << "pixel " << p;
      ASSERT_EQ(b.size, a.size) << "pixel " << p;
      ASSERT_EQ(b.sumR, a.sumR) << "pixel " << p;
      ASSERT_EQ(b.sumG, a.sumG) << "pixel " << p;
      ASSERT_EQ(b.sumB, a.sumB) << "pixel " << p;
      ASSERT_EQ(want.g.model[p], got.g.model[p]) << "pixel " << p;
      ASSERT_EQ(want.g.seedIndex[p], got.g.seedIndex[p]) << "pixel " << p;
    }
    for (int k = 1; k <= nmodels; k++) {
      const modelC *a = got.g.models[k], *b = want.g.models[k];
      ASSERT_EQ(b == nullptr, a == nullptr) << "model " << k;
      if (b == nullptr) continue;
      EXPECT_EQ(b->size, a->size) << "model " << k;
      EXPECT_EQ(b->sumR, a->sumR) << "model " << k;
      EXPECT_EQ(b->sumG, a->sumG) << "model " << k;
      EXPECT_EQ(b->sumB, a->sumB) << "model " << k;
    }
  }
}

}  // namespace
