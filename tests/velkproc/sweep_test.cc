// tests/velkproc/sweep_test.cc: the small-region sweep in bands of rows on
// several threads leaves the roots, sizes and sums of the one-thread sweep,
// on forests whose regions straddle the band edges in every way.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "tests/velkproc/grid_fixture.h"
#include "velkproc/seed_search.h"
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
// between the two. With models, as the pass joins them when the models keep
// no lagging copies: a seed stays the root of its region, a model-less
// region joins under a seed, two seeds' regions never meet.
void make_forest(velk_run& g, const ForestCase& c) {
  Lcg rng{c.seed};
  const int w = c.w, h = c.h;
  auto join_pair = [&](uint32_t a, uint32_t b) {
    const uint32_t ra = FindCompress(g, a), rb = FindCompress(g, b);
    if (ra == rb) return;
    const bool ma = g.model != nullptr && g.model[ra] > 0;
    const bool mb = g.model != nullptr && g.model[rb] > 0;
    if (ma && mb) return;
    if (ma || (!mb && (rng.next() & 1)))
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

// Seeds of the models, each given as (column, row, model).
struct SeededCase {
  ForestCase forest;
  int32_t models;
  std::vector<std::array<int, 3>> seeds;
};

// The models of c, as the merging pass leaves them (no seed means), then
// its forest.
void make_seeded_forest(velk_run& g, const SeededCase& c) {
  std::vector<std::pair<int, int32_t>> seeds;
  for (const auto& s : c.seeds) seeds.push_back({s[1] * c.forest.w + s[0], s[2]});
  set_models(g, seeds);
  ASSERT_EQ(nullptr, g.seedIndex) << "the case's seeds must be far enough apart for no copies";
  for (int32_t k = 1; k <= g.nmodels; k++)
    if (g.models[k] != nullptr) end_seed_search(*g.models[k]);
  make_forest(g, c.forest);
  // The merging also joins a region to the seed of nearest mean wherever it
  // lies: seeds' regions in pieces, in bands the seed is not in.
  Lcg rng{c.forest.seed * 7};
  const uint32_t n = uint32_t(c.forest.w * c.forest.h);
  for (int k = 0; k < 8; k++) {
    const auto& s = c.seeds[rng.next() % c.seeds.size()];
    const uint32_t seed = uint32_t(s[1] * c.forest.w + s[0]);
    const uint32_t r = FindCompress(g, rng.next() % n);
    if (g.model[r] <= 0) {
      ASSERT_EQ(1, Union(g, seed, r));
    }
  }
}

// With models the bands must also keep the model rule exactly as the one
// thread does: catches the skip of two model regions dropped, the union
// direction flipped (a model-less region taking a seed under it), a model's
// sums lost or counted twice in the bands, a seed that stops being a root,
// and a seed's region in pieces taken for one band's own. The seeds sit on
// band edges, in regions that cross them; two models lie more than a mark's
// reach apart, so that no copies are kept.
TEST(SweepThreads, SameForestWithModelsAsOneThread) {
  const SeededCase cases[] = {
      {{"one model, seeds on the edges", 23, 40, kBonds, 450, 21},
       1,
       {{0, 0, 1}, {5, 4, 1}, {11, 5, 1}, {3, 10, 1}, {20, 13, 1}, {8, 19, 1}, {9, 20, 1},
        {14, 26, 1}, {2, 33, 1}, {22, 35, 1}, {6, 39, 1}}},
      {{"one model, dense bonds", 29, 41, kBonds, 620, 22},
       1,
       {{1, 8, 1}, {17, 10, 1}, {28, 20, 1}, {4, 27, 1}, {12, 30, 1}}},
      {{"two models apart", 110, 34, kBonds, 560, 23},
       2,
       {{0, 4, 1}, {10, 8, 1}, {18, 17, 1}, {5, 25, 1}, {70, 4, 2}, {85, 11, 2}, {109, 16, 2},
        {95, 30, 2}}},
      {{"model-less columns between seeded ones", 9, 24, kColumns, 1, 24},
       1,
       {{0, 5, 1}, {2, 11, 1}, {4, 0, 1}, {8, 23, 1}}},
      {{"two models' columns side by side", 100, 30, kColumns, 25, 25},
       2,
       {{3, 14, 1}, {30, 8, 1}, {99, 15, 2}}},
  };
  const int32_t thresholds[] = {1, 5, 40, 100000};
  const int thread_counts[] = {2, 3, 5, 8};
  for (const SeededCase& c : cases) {
    const ForestCase& f = c.forest;
    NModelsGuard nm(c.models);
    for (int32_t T : thresholds) {
      Grid one(words(f.w, f.h, f.seed), f.w, f.h);
      make_seeded_forest(one.g, c);
      one.g.minRegionSize = T;
      ASSERT_EQ(1, eliminer_petites_regions(one.g, f.w, f.h));
      for (int threads : thread_counts) {
        SCOPED_TRACE(testing::Message() << f.name << ", T " << T << ", " << threads << " threads");
        Grid many(words(f.w, f.h, f.seed), f.w, f.h);
        make_seeded_forest(many.g, c);
        many.g.minRegionSize = T;
        many.g.threads = threads;
        ASSERT_EQ(1, eliminer_petites_regions(many.g, f.w, f.h));
        const uint32_t n = uint32_t(f.w * f.h);
        int wrong = 0;
        for (uint32_t p = 0; p < n && wrong < 3; p++) {
          const regionC &a = one.g.rec[p], &b = many.g.rec[p];
          ASSERT_LT(b.parent, n) << "pixel " << p;
          const bool same = root_of(one.g, p) == root_of(many.g, p) && a.size == b.size &&
                            a.sumR == b.sumR && a.sumG == b.sumG && a.sumB == b.sumB &&
                            one.g.model[p] == many.g.model[p];
          if (!same) {
            ADD_FAILURE() << "pixel " << p << ": root " << root_of(many.g, p) << " size " << b.size
                          << ", one thread: root " << root_of(one.g, p) << " size " << a.size;
            wrong++;
          }
        }
        for (const auto& s : c.seeds) {
          const uint32_t p = uint32_t(s[1] * f.w + s[0]);
          EXPECT_EQ(p, many.g.rec[p].parent) << "seed " << p << " is no longer a root";
        }
        for (int32_t k = 1; k <= c.models; k++) {
          const modelC &a = *one.g.models[k], &b = *many.g.models[k];
          EXPECT_TRUE(a.size == b.size && a.sumR == b.sumR && a.sumG == b.sumG &&
                      a.sumB == b.sumB)
              << "model " << k << ": size " << b.size << ", one thread " << a.size;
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
