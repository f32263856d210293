// tests/velkproc/sweep_test.cc: the small-region sweep in bands of rows on
// several threads leaves the roots, sizes and sums of the one-thread sweep,
// on forests whose regions straddle the band edges in every way.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "tests/velkproc/grid_fixture.h"
#include "velkproc/internal.h"

namespace {

struct Lcg {
  uint64_t state;
  uint32_t next() {
    return uint32_t((state = state * 6364136223846793005u + 1442695040888963407u) >> 33);
  }
};

enum Shape { kBonds, kColumns, kBlocks, kSteps };

struct ForestCase {
  const char* name;
  int w, h;
  Shape shape;
  int param;  // kBonds: permille of the couples joined; kColumns, kBlocks: width; kSteps: rise
  uint64_t seed;
};

// Regions that are 4-connected, as the merging pass makes them: joined
// along couples of neighbours only, the root of each union drawn at random
// between the two.
void make_forest(velk_run& g, const ForestCase& c) {
  Lcg rng{c.seed};
  const int w = c.w, h = c.h;
  auto join_pair = [&](uint32_t a, uint32_t b) {
    const uint32_t ra = FindCompress(g, a), rb = FindCompress(g, b);
    if (ra == rb) return;
    if (rng.next() & 1)
      Union(g, ra, rb);
    else
      Union(g, rb, ra);
  };
  // Whether neighbours (i, j) and (i2, j2) share a region of the shape.
  auto same = [&](int i, int j, int i2, int j2) {
    switch (c.shape) {
      case kBonds:
        return int(rng.next() % 1000) < c.param;
      case kColumns:
        return j / c.param == j2 / c.param;
      case kBlocks:
        return i / c.param == i2 / c.param && j / c.param == j2 / c.param;
      case kSteps:  // diagonal bands, each a staircase over several rows
        return (i * c.param + j) / 5 == (i2 * c.param + j2) / 5;
    }
    return false;
  };
  std::vector<std::pair<uint32_t, uint32_t>> couples;
  for (int i = 0; i < h; i++)
    for (int j = 0; j < w; j++) {
      const uint32_t p = uint32_t(i * w + j);
      if (j + 1 < w) couples.push_back({p, p + 1});
      if (i + 1 < h) couples.push_back({p, p + uint32_t(w)});
    }
  for (size_t k = couples.size(); k > 1; k--) std::swap(couples[k - 1], couples[rng.next() % k]);
  for (const auto& cp : couples) {
    const int i = int(cp.first) / w, j = int(cp.first) % w;
    const int i2 = int(cp.second) / w, j2 = int(cp.second) % w;
    if (same(i, j, i2, j2)) join_pair(cp.first, cp.second);
  }
}

std::vector<uint32_t> words(int w, int h, uint64_t seed) {
  Lcg rng{seed};
  std::vector<uint32_t> out(size_t(w) * h);
  for (uint32_t& x : out) x = Rgba(rng.next() & 0xff, rng.next() & 0xff, rng.next() & 0xff);
  return out;
}

uint32_t root_of(const velk_run& g, uint32_t x) {
  while (g.rec[x].parent != x) x = g.rec[x].parent;
  return x;
}

// Catches a band edge scanned one row off, a region the bands decide while
// another band can change it, a replayed event skipped or taken out of
// order, a size bound taken too high, and marks left in the forest.
TEST(SweepThreads, SameForestAsOneThread) {
  const ForestCase cases[] = {
      {"sparse bonds", 23, 40, kBonds, 300, 1},
      {"bonds near percolation", 31, 37, kBonds, 500, 2},
      {"dense bonds", 29, 41, kBonds, 650, 3},
      {"two columns wide", 2, 48, kBonds, 550, 4},
      {"wide and short", 97, 17, kBonds, 520, 5},
      {"columns crossing every edge", 17, 33, kColumns, 2, 6},
      {"one-pixel columns", 9, 20, kColumns, 1, 7},
      {"blocks across edges", 30, 35, kBlocks, 3, 8},
      {"large blocks", 40, 44, kBlocks, 7, 9},
      {"staircases", 25, 39, kSteps, 2, 10},
      {"steep staircases", 21, 31, kSteps, 4, 11},
  };
  const int32_t thresholds[] = {1, 2, 5, 12, 40, 100000};
  const int thread_counts[] = {2, 3, 5, 8};
  for (const ForestCase& c : cases) {
    for (int32_t T : thresholds) {
      Grid one(words(c.w, c.h, c.seed), c.w, c.h);
      make_forest(one.g, c);
      one.g.minRegionSize = T;
      ASSERT_EQ(1, eliminer_petites_regions(one.g, c.w, c.h));
      for (int threads : thread_counts) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << c.w << "x" << c.h << ", T " << T
                                        << ", " << threads << " threads");
        Grid many(words(c.w, c.h, c.seed), c.w, c.h);
        make_forest(many.g, c);
        many.g.minRegionSize = T;
        many.g.threads = threads;
        ASSERT_EQ(1, eliminer_petites_regions(many.g, c.w, c.h));
        const uint32_t n = uint32_t(c.w * c.h);
        int wrong = 0;
        for (uint32_t p = 0; p < n && wrong < 3; p++) {
          const regionC &a = one.g.rec[p], &b = many.g.rec[p];
          if (b.parent >= n) {
            ADD_FAILURE() << "pixel " << p << " keeps parent " << b.parent;
            wrong++;
            continue;
          }
          const bool same = root_of(one.g, p) == root_of(many.g, p) && a.size == b.size &&
                            a.sumR == b.sumR && a.sumG == b.sumG && a.sumB == b.sumB;
          if (!same) {
            ADD_FAILURE() << "pixel " << p << ": root " << root_of(many.g, p) << " size " << b.size
                          << ", one thread: root " << root_of(one.g, p) << " size " << a.size;
            wrong++;
          }
        }
      }
    }
  }
}

// Two bands of two rows, grid rows from the bottom (indices 0 1 | 2 3 | 4 5
// | 6 7): E = {0, 1}; B = {2, 3, 4} crosses the band edge; A = {5, 7}; C =
// {6}. In the upper band A (2 pixels) takes B (3) on its left, then at
// pixel 7 the joined region, 5 pixels, takes C when 5 is small. The band
// knows only that A's region has at least 5 pixels: catches that bound
// taken as "more than T" when it equals T, and a threshold compared
// strictly.
TEST(SweepThreads, RegionThatReachesTheThresholdAcrossAnEdge) {
  struct Case {
    int32_t T;
    std::vector<uint32_t> roots;
  };
  const Case cases[] = {
      {5, {0, 0, 5, 5, 5, 5, 5, 5}},
      {4, {0, 0, 5, 5, 5, 5, 6, 5}},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "T " << c.T << ", " << threads << " threads");
      Grid t(std::vector<uint32_t>(8, Grey(50)), 2, 4);
      join(t.g, {0, 0, 1, 1, 1, 2, 3, 2});
      t.g.minRegionSize = c.T;
      t.g.threads = threads;
      ASSERT_EQ(1, eliminer_petites_regions(t.g, 2, 4));
      for (uint32_t p = 0; p < 8; p++) {
        EXPECT_EQ(c.roots[p], root_of(t.g, p)) << "pixel " << p;
      }
    }
  }
}

}  // namespace
