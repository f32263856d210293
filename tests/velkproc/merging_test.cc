// tests/velkproc/merging_test.cc: the couples and the merging pass on images
// of varied pixels, against the contrast and the merging rule written out
// plainly here: every couple, every merge and every region's statistics.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/stages.h"
#include "tests/support/test_support.h"
#include "tests/velkproc/grid_fixture.h"
#include "velkproc/internal.h"
#include "velkproc/seed_search.h"

namespace {

constexpr uint32_t kVertical = 0x80000000u;

// A w x h image (grid order) whose channels all differ from pixel to pixel:
// a slope in each channel plus a little noise from a fixed generator, so
// that regions of many sizes form and no two channels tell the same story.
std::vector<uint32_t> varied_image(int w, int h, uint32_t seed) {
  std::vector<uint32_t> words;
  uint32_t s = seed;
  auto noise = [&s](uint32_t range) {
    s = s * 1103515245u + 12345u;
    return (s >> 16) % range;
  };
  for (int i = 0; i < h; i++) {
    for (int j = 0; j < w; j++) {
      const uint32_t fall = uint32_t(std::max(0, 200 - 4 * (i + j)));
      uint32_t r = std::min<uint32_t>(255, uint32_t(9 * i) + noise(40));
      uint32_t g = std::min<uint32_t>(255, uint32_t(11 * j) + noise(30));
      uint32_t b = std::min<uint32_t>(255, fall + noise(60));
      words.push_back(Rgba(r, g, b, 255 - noise(5)));
    }
  }
  return words;
}

// A mosaic: each channel is high or low in bands of its own (red in rows of
// 3, green in columns of 4, blue in a checkerboard of 5 x 7), plus noise.
// Pieces 210 apart in a channel merge only at a high coarseness, so the
// pieces, of many sizes and shapes, each grow into a region through many
// merges.
std::vector<uint32_t> mosaic_image(int w, int h, uint32_t seed) {
  std::vector<uint32_t> words;
  uint32_t s = seed;
  auto noise = [&s]() {
    s = s * 1103515245u + 12345u;
    return (s >> 16) % 35;
  };
  for (int i = 0; i < h; i++) {
    for (int j = 0; j < w; j++) {
      const uint32_t r = (i / 3) % 2 ? 215 : 5, g = (j / 4) % 2 ? 215 : 5,
                     b = (i / 5 + j / 7) % 2 ? 215 : 5;
      words.push_back(Rgba(r + noise(), g + noise(), b + noise()));
    }
  }
  return words;
}

int channel(uint32_t word, int c) { return int(word >> (8 * c) & 0xff); }

// The contrast of the couple (i, j)-(i, j + 1) or (i, j)-(i + 1, j), from its
// definition: on the image's edge the largest channel difference of the two
// pixels; inside it, the largest channel of |S / 4| (truncated), where S is
// the 1-2-1 weighted column right of the pair minus the one left of it (or
// the row after the pair minus the row before it).
int contrast(const std::vector<uint32_t>& words, int w, int h, int i, int j, bool vertical) {
  auto P = [&](int r, int c, int ch) { return channel(words[size_t(r) * w + c], ch); };
  const int i2 = vertical ? i + 1 : i, j2 = vertical ? j : j + 1;
  const bool edge = i == 0 || i2 == h - 1 || j == 0 || j2 == w - 1;
  int best = 0;
  for (int ch = 0; ch < 3; ch++) {
    int d;
    if (edge) {
      d = abs(P(i, j, ch) - P(i2, j2, ch));
    } else {
      int s = 0;
      for (int k = -1; k <= 1; k++) {
        const int weight = k == 0 ? 2 : 1;
        s += vertical ? weight * (P(i + 2, j + k, ch) - P(i - 1, j + k, ch))
                      : weight * (P(i + k, j + 2, ch) - P(i + k, j - 1, ch));
      }
      d = abs(s / 4);
    }
    best = std::max(best, d);
  }
  return best;
}

struct Size {
  int w, h;
};
// Large enough for the vectorised sums and the four rows of sums the
// vertical couples keep, odd and non-square; and the narrow edge cases.
const Size kSizes[] = {{20, 20}, {23, 17}, {6, 9}, {4, 7}, {3, 5}, {2, 6}, {7, 2}, {1, 5}, {5, 1}};

// Catches a weight, an offset, a window row or column, a channel, the
// truncation or the edge rule of the couple builder (which has its own
// vectorised code), a stale row of sums, and a couple lost or doubled.
TEST(MergingCouples, EveryCoupleHasTheContrastOfItsDefinition) {
  for (const Size& s : kSizes) {
    for (uint32_t seed : {1u, 7u}) {
      SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " seed " << seed);
      const std::vector<uint32_t> words = varied_image(s.w, s.h, seed);
      Grid t(words, s.w, s.h);
      coupleArray c;
      ASSERT_EQ(1, sortedlinkage(t.g, s.w, s.h, c));
      ASSERT_EQ(int64_t(s.h) * (s.w - 1) + int64_t(s.w) * (s.h - 1), c.n);
      std::vector<int> seen(size_t(s.w) * s.h * 2, 0);
      for (int64_t k = 0; k < c.n; k++) {
        const bool vertical = (c.pos[k] & kVertical) != 0;
        const uint32_t p = c.pos[k] & ~kVertical;
        const int i = int(p) / s.w, j = int(p) % s.w;
        ASSERT_LT(p, uint32_t(s.w * s.h));
        ASSERT_TRUE(vertical ? i + 1 < s.h : j + 1 < s.w) << "couple at " << p;
        seen[2 * p + (vertical ? 1 : 0)]++;
        EXPECT_EQ(contrast(words, s.w, s.h, i, j, vertical), c.diff[k])
            << (vertical ? "vertical" : "horizontal") << " couple at " << i << "," << j;
        if (k > 0) {
          EXPECT_LE(c.diff[k - 1], c.diff[k]) << "at " << k;
        }
        // ecart, one couple's contrast on its own, follows the same rule.
        const int i2 = vertical ? i + 1 : i, j2 = vertical ? j : j + 1;
        EXPECT_EQ(contrast(words, s.w, s.h, i, j, vertical), ecart(t.g, s.w, s.h, i, j, i2, j2))
            << "ecart at " << i << "," << j;
      }
      for (int v : seen) EXPECT_LE(v, 1);
      free_couples(c);
    }
  }
}

// The merging rule, plainly: the couples in the pass's order; each pixel's
// region found by walking its parents; when the two regions differ and the
// predicate accepts them, the second is linked under the first, which takes
// its sums and size.
struct PlainForest {
  std::vector<uint32_t> parent;
  std::vector<regionC> rec;
  int32_t merges = 0;
  uint32_t root(uint32_t x) const {
    while (parent[x] != x) x = parent[x];
    return x;
  }
};

PlainForest merge_plainly(const std::vector<uint32_t>& words, int w, int h, double coarseness) {
  Grid t(words, w, h);
  coupleArray c;
  EXPECT_EQ(1, sortedlinkage(t.g, w, h, c));
  PlainForest f;
  f.rec.assign(t.g.rec, t.g.rec + size_t(w) * h);
  for (size_t p = 0; p < f.rec.size(); p++) f.parent.push_back(uint32_t(p));
  for (int64_t k = 0; k < c.n; k++) {
    const uint32_t p1 = c.pos[k] & ~kVertical;
    const uint32_t p2 = p1 + ((c.pos[k] & kVertical) ? uint32_t(w) : 1u);
    const uint32_t a = f.root(p1), b = f.root(p2);
    if (a == b || !OracleProbabiliste(w, h, f.rec[a], f.rec[b], coarseness)) continue;
    f.parent[b] = a;
    f.rec[a].size += f.rec[b].size;
    f.rec[a].sumR += f.rec[b].sumR;
    f.rec[a].sumG += f.rec[b].sumG;
    f.rec[a].sumB += f.rec[b].sumB;
    f.merges++;
  }
  free_couples(c);
  return f;
}

// The pass without models links the smaller tree under the larger and
// renames the roots at the end; its forest must have exactly the roots and
// statistics of the plain rule. Catches a lost or misnamed root, sums taken
// from the wrong channel or region, and counters that do not count.
TEST(MergingPass, SameForestAsThePlainRule) {
  for (const Size& s : {Size{20, 20}, Size{23, 17}, Size{9, 4}}) {
    for (double coarseness : {1.0, 0.05, 1.7}) {
      SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " coarseness " << coarseness);
      const std::vector<uint32_t> words = mosaic_image(s.w, s.h, 3);
      const PlainForest want = merge_plainly(words, s.w, s.h, coarseness);
      Grid t(words, s.w, s.h);
      t.g.coarseness = coarseness;
      testing::internal::CaptureStdout();
      ASSERT_EQ(1, PSIS(t.g, s.w, s.h));
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(s.h * (s.w - 1) + s.w * (s.h - 1), t.g.NIT);
      EXPECT_EQ(want.merges, t.g.mergesMade);
      EXPECT_EQ(want.merges > 0 ? 1 : 0, t.g.checkint);
      int regions = 0;
      for (uint32_t p = 0; p < uint32_t(s.w * s.h); p++) {
        const uint32_t r = want.root(p);
        ASSERT_EQ(r, FindCompress(t.g, p)) << "pixel " << p;
        if (r != p) continue;
        regions++;
        EXPECT_EQ(want.rec[r].size, t.g.rec[r].size) << "root " << r;
        EXPECT_EQ(want.rec[r].sumR, t.g.rec[r].sumR) << "root " << r;
        EXPECT_EQ(want.rec[r].sumG, t.g.rec[r].sumG) << "root " << r;
        EXPECT_EQ(want.rec[r].sumB, t.g.rec[r].sumB) << "root " << r;
      }
      EXPECT_EQ(s.w * s.h - want.merges, regions);
      // The image must leave several regions of several sizes, or the
      // comparison proves little.
      EXPECT_GT(regions, 3);
      EXPECT_GT(want.merges, s.w * s.h / 4);
    }
  }
}

// ---- the pass with models ----

// Single pixels of a W x 1 image may differ by sqrt(2 b(1)) in each channel
// (b(1) = 1024 (ln 2 + ln 6 W^2)): 89.04 for W = 2 ... 97.92 for 3, 103.76
// for 4, 114.28 for 7. Every couple of one row is an edge couple: its
// contrast is the largest channel difference of its two pixels.
TEST(MergingModels, SeedSearchAndModelLessPairs) {
  NModelsGuard nm(1);
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    std::vector<int> seeds;  // the pixels of model 1
    std::vector<uint32_t> roots;
    int32_t merges, checkint;
  };
  const Case cases[] = {
      // The model-less pixel 1 fails against both seeds beside it (150 in
      // red, 150 in blue). The search takes the seed whose largest channel
      // difference is least: pixel 4, 45 in every channel, over pixel 3
      // (60 in blue alone) and pixels 5 and 6 (95 in red, 95 in green
      // alone), and pixel 4 passes the test. Catches a seed distance that
      // leaves out a channel or takes the least one, a mean read from the
      // wrong channel, and a search that keeps the first seed.
      {"the closest seed by its largest channel difference",
       {Rgba(250, 60, 20), Rgba(100, 60, 20), Rgba(100, 60, 170), Rgba(100, 60, 80),
        Rgba(145, 105, 65), Rgba(195, 60, 20), Rgba(100, 155, 20)},
       {0, 2, 3, 4, 5, 6},
       {0, 4, 2, 3, 4, 5, 6},
       1,
       3},
      // The seed beside pixel 1 passes (90 in red) and takes it, although
      // the seed at pixel 3 is closer (10): the search is only for a
      // failed test. Pixel 2 (blue 255) joins nothing.
      {"a passing neighbour seed is not searched past",
       {Rgba(190, 100, 100), Rgba(100, 100, 100), Rgba(100, 100, 255), Rgba(110, 110, 110)},
       {0, 3},
       {0, 0, 2, 3},
       1,
       3},
      // Two model-less pixels merge as without models: the first stays the
      // root, the counters count it, and the seed (160 away) takes neither.
      {"model-less pixels beside a model",
       {Rgba(90, 91, 92), Rgba(90, 91, 92), Rgba(250, 251, 252)},
       {2},
       {0, 0, 2},
       1,
       1},
      {"far model-less pixels stay apart",
       {Rgba(10, 10, 10), Rgba(250, 250, 250), Rgba(250, 10, 250)},
       {2},
       {0, 1, 2},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int w = int(c.words.size());
    Grid t(c.words, w, 1);
    std::vector<int32_t> nummod(static_cast<size_t>(w));
    for (int p = 0; p < w; p++) nummod[size_t(p)] = -1 - p;
    for (int p : c.seeds) nummod[size_t(p)] = 1;
    ASSERT_EQ(1, claqueModeles(t.g, nummod.data(), w, 1));
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, PSIS(t.g, w, 1));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(w - 1, t.g.NIT);
    EXPECT_EQ(c.merges, t.g.mergesMade);
    EXPECT_EQ(c.checkint, t.g.checkint);
    for (int p = 0; p < w; p++) {
      EXPECT_EQ(c.roots[size_t(p)], FindCompress(t.g, uint32_t(p))) << "pixel " << p;
    }
  }
}

// ---- the sweep ----

// With models the sweep's finds are part of its result: each moves the
// lagging copies one level, and the marker order reads them later. Pixel 0
// hangs two levels below the seed at 2 (0 -> 1 -> 2) and still holds pixel
// 1's private record; the find from pixel 1's left neighbour hands it pixel
// 1's model and seed index.
TEST(MergingSweep, FindsMoveTheLaggingCopies) {
  NModelsGuard nm(1);
  Grid t({Rgba(5, 5, 5), Rgba(5, 5, 5), Rgba(5, 5, 5)}, 3, 1);
  const std::vector<int32_t> nummod = {-1, -2, 1};
  ASSERT_EQ(1, claqueModeles(t.g, nummod.data(), 3, 1, laggingCopies::keep));
  Union(t.g, 1, 0);  // 0 takes pixel 1's private record
  Union(t.g, 2, 1);  // 1 takes model 1 and the seed's index
  ASSERT_EQ(-2, t.g.model[0]);
  eliminer_petites_regions(t.g, 3, 1);
  EXPECT_EQ(2u, t.g.rec[0].parent);
  EXPECT_EQ(1, t.g.model[0]);
  EXPECT_EQ(0, t.g.seedIndex[0]);
  EXPECT_EQ(3, t.g.rec[2].size);  // nothing was joined twice
}

// ---- the pass on a few pixels ----

TEST(MergingPass, SinglePixelHasNoCouples) {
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
TEST(MergingPass, FirstPixelOfTheCoupleBecomesTheRoot) {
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
TEST(MergingPass, CountersOnTwoHalves) {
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
TEST(MergingPass, ModelRules) {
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

// What every output reads of a segmentation: each pixel's root, the roots'
// statistics and models (a user model, or none), and the model records.
void expect_same_regions(const velk_run& want, const velk_run& got, int w, int h) {
  const size_t n = size_t(w) * size_t(h);
  std::vector<uint32_t> a(n), b(n);
  region_roots(want, a.data());
  region_roots(got, b.data());
  for (size_t p = 0; p < n; p++) {
    ASSERT_EQ(a[p], b[p]) << "the root of pixel " << p;
    const regionC &x = want.rec[a[p]], &y = got.rec[b[p]];
    ASSERT_EQ(x.size, y.size) << "pixel " << p;
    ASSERT_EQ(x.sumR, y.sumR) << "pixel " << p;
    ASSERT_EQ(x.sumG, y.sumG) << "pixel " << p;
    ASSERT_EQ(x.sumB, y.sumB) << "pixel " << p;
    ASSERT_EQ(std::max(0, want.model[a[p]]), std::max(0, got.model[b[p]])) << "pixel " << p;
  }
  for (int k = 1; k <= want.nmodels; k++) {
    const modelC *x = want.models[k], *y = got.models[k];
    ASSERT_EQ(x == nullptr, y == nullptr) << "model " << k;
    if (x == nullptr) continue;
    EXPECT_EQ(x->size, y->size) << "model " << k;
    EXPECT_EQ(x->sumR, y->sumR) << "model " << k;
    EXPECT_EQ(x->sumG, y->sumG) << "model " << k;
    EXPECT_EQ(x->sumB, y->sumB) << "model " << k;
  }
}

// Random images of a few colours (equal contrasts, equal means) and of
// noise, with seeds scattered, in discs (models of hundreds of seeds, whose
// search goes through the index) and in several models, one of them empty:
// the pass with the lagging copies leaves every record, model field, seed
// index, model record and counter as the reference does; the pass without
// them (the forest's shape free) the same roots, statistics, models and
// counters, and so does the sweep after each. Catches a find that copies
// the model from the root instead of the old parent, a link that mixes up
// two models' seeds, a merge into the wrong seed, a seed mean left behind,
// and in the pass without copies a seed taken for a model-less region, two
// models' regions merged, or a region's root or model lost to the shape.
TEST(MergingPass, ModelPassAsFindCompressAndUnionMakeIt) {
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
    Grid got(words, w, h), want(words, w, h), shallow(words, w, h);
    ASSERT_EQ(1, claqueModeles(got.g, nummod.data(), w, h, laggingCopies::keep));
    ASSERT_EQ(1, claqueModeles(want.g, nummod.data(), w, h, laggingCopies::keep));
    ASSERT_EQ(1, claqueModeles(shallow.g, nummod.data(), w, h, laggingCopies::drop));
    if (got.g.model == nullptr) continue;  // no seed at all
    ASSERT_EQ(nullptr, shallow.g.seedIndex);
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, PSIS(got.g, w, h));
    EXPECT_EQ(1, PSIS(shallow.g, w, h));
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
    EXPECT_EQ(want.g.NIT, shallow.g.NIT);
    EXPECT_EQ(want.g.mergesMade, shallow.g.mergesMade);
    EXPECT_EQ(want.g.checkint, shallow.g.checkint);
    expect_same_regions(want.g, shallow.g, w, h);
    // The sweep joins small regions by their roots' models: 4 pixels here.
    got.g.minRegionSize = shallow.g.minRegionSize = 4;
    EXPECT_EQ(1, eliminer_petites_regions(got.g, w, h));
    EXPECT_EQ(1, eliminer_petites_regions(shallow.g, w, h));
    expect_same_regions(got.g, shallow.g, w, h);
  }
}

// The merging pass takes the run's coarseness, with and without models. In
// a 2 x 1 image two single pixels may differ by sqrt(2 b(1)) = 89.04 (b(1)
// = 1024 (ln 2 + ln 24) = 3964.1): 62.96 at coarseness 0.5, 125.92 at 2.
TEST(MergingPass, TakesTheCoarseness) {
  struct Case {
    int difference;
    double coarseness;
    int merges;
  };
  const Case cases[] = {
      {70, 1.0, 1}, {70, 0.5, 0}, {100, 1.0, 0}, {100, 2.0, 1}, {125, 2.0, 1}, {126, 2.0, 0},
  };
  for (bool models : {false, true}) {
    NModelsGuard nm(models ? 1 : 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (models ? "with a seed" : "no models") << ": difference "
                                      << c.difference << ", coarseness " << c.coarseness);
      const uint32_t v = uint32_t(c.difference);
      Grid t({Rgba(0, 0, 0), Rgba(v, v, v)}, 2, 1);
      t.g.coarseness = c.coarseness;
      if (models) {
        std::vector<int32_t> nummod = {1, -1};
        ASSERT_EQ(1, claqueModeles(t.g, nummod.data(), 2, 1));
      }
      testing::internal::CaptureStdout();
      EXPECT_EQ(1, PSIS(t.g, 2, 1));
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(c.merges, t.g.mergesMade);
      // The last merge's kind: 1 two model-less regions, 3 into a model.
      EXPECT_EQ(c.merges == 0 ? 0 : models ? 3 : 1, t.g.checkint);
      EXPECT_EQ(c.merges == 1 ? 0u : 1u, FindCompress(t.g, 1));
      EXPECT_EQ(1 + c.merges, t.g.rec[0].size);
    }
  }
}

}  // namespace
