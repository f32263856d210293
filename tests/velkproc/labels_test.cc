// tests/velkproc/labels_test.cc: the label map, the region table and the
// region adjacency of hand-made segmentations, with and without models.
#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "include/velk.h"
#include "tests/support/test_support.h"
#include "tests/velkproc/grid_fixture.h"
#include "velkproc/internal.h"

namespace {

// A 4 x 3 segmentation, regions named as drawn, top image row first:
//   C C D B
//   C A B B
//   A A B B
// In grid order (bottom row first) that is the label vector below.
enum { A, B, C, D };
const std::vector<int> kRegions = {A, A, B, B, C, A, B, B, C, C, D, B};
constexpr int kW = 4, kH = 3;

// Grey levels chosen so that every region's mean has decimals.
std::vector<uint32_t> words() {
  std::vector<uint32_t> w;
  for (int p = 0; p < kW * kH; p++) w.push_back(Rgba(uint32_t(p), uint32_t(2 * p), 7));
  return w;
}

std::vector<int32_t> labels_of(velk_run& g) {
  std::vector<int32_t> out(size_t(g.Wi) * g.H, -7);
  int32_t largest = -1;
  EXPECT_EQ(1, label_map(g, out.data(), 0, &largest));
  out.push_back(largest);
  return out;
}

// Labels follow the first pixel of each region in file order (top row
// first, left to right): C, D, B, A. A map in grid order, or numbered by
// root, or starting at 0, gives other numbers.
TEST(Labels, NumberedByFirstPixelFromTheTop) {
  Grid t(words(), kW, kH);
  join(t.g, kRegions);
  const std::vector<int32_t> want = {1, 1, 2, 3,  //
                                     1, 4, 3, 3,  //
                                     4, 4, 3, 3,  //
                                     4};          // the largest label
  EXPECT_EQ(want, labels_of(t.g));
  // A row stride wider than the image leaves the gaps alone.
  std::vector<int32_t> strided(size_t(kH) * 6, -9);
  ASSERT_EQ(1, label_map(t.g, strided.data(), 6, nullptr));
  EXPECT_EQ(3, strided[6 + 3]);
  EXPECT_EQ(-9, strided[6 + 4]);
  // The forest is only read: asking again gives the same map.
  EXPECT_EQ(want, labels_of(t.g));
}

// With models, all regions of model k are label k (here A and D, model 2 of
// 3); models without pixels (1 and 3) leave their labels unused, and the
// model-less regions are numbered from NModels + 1.
TEST(Labels, ModelRegionsShareTheModelsLabel) {
  NModelsGuard nm(3);
  Grid t(words(), kW, kH);
  std::vector<int32_t> nummod(size_t(kW) * kH);
  for (size_t p = 0; p < nummod.size(); p++) nummod[p] = -1 - int32_t(p);
  nummod[0] = 2;   // A's first grid pixel
  nummod[10] = 2;  // D
  ASSERT_EQ(1, claqueModeles(t.g, nummod.data(), kW, kH));
  join(t.g, kRegions);
  const std::vector<int32_t> want = {4, 4, 2, 5,  //
                                     4, 2, 5, 5,  //
                                     2, 2, 5, 5,  //
                                     5};
  EXPECT_EQ(want, labels_of(t.g));

  std::vector<velk_region> rows;
  ASSERT_EQ(1, region_table(t.g, rows));
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ(2, rows[0].label);
  EXPECT_EQ(2, rows[0].model);
  EXPECT_EQ(4, rows[0].pixels);  // A's three pixels and D
  // The model's mean, as the average-colour rendering paints it: grid
  // pixels 0, 1, 5 and 10.
  EXPECT_DOUBLE_EQ(16.0 / 4, rows[0].mean_red);
  EXPECT_DOUBLE_EQ(32.0 / 4, rows[0].mean_green);
  EXPECT_EQ(0, rows[0].first_row);
  EXPECT_EQ(2, rows[0].last_row);
  EXPECT_EQ(0, rows[0].first_column);
  EXPECT_EQ(2, rows[0].last_column);
  EXPECT_EQ(4, rows[1].label);
  EXPECT_EQ(0, rows[1].model);
  EXPECT_EQ(5, rows[2].label);
}

// One row per label in label order: pixels, the mean of the region's sums,
// the bounding box in the label map's coordinates.
TEST(Labels, RegionTable) {
  Grid t(words(), kW, kH);
  join(t.g, kRegions);
  std::vector<velk_region> rows;
  ASSERT_EQ(1, region_table(t.g, rows));
  struct Want {
    int32_t label;
    int64_t pixels;
    double red;  // grid pixels: C 4, 8, 9; D 10; B 2, 3, 6, 7, 11; A 0, 1, 5
    int first_row, last_row, first_column, last_column;
  };
  const Want want[] = {
      {1, 3, 21.0 / 3, 0, 1, 0, 1},
      {2, 1, 10.0, 0, 0, 2, 2},
      {3, 5, 29.0 / 5, 0, 2, 2, 3},
      {4, 3, 6.0 / 3, 1, 2, 0, 1},
  };
  ASSERT_EQ(4u, rows.size());
  for (size_t k = 0; k < 4; k++) {
    SCOPED_TRACE(k);
    const velk_region& r = rows[k];
    EXPECT_EQ(want[k].label, r.label);
    EXPECT_EQ(want[k].pixels, r.pixels);
    EXPECT_DOUBLE_EQ(want[k].red, r.mean_red);
    EXPECT_DOUBLE_EQ(2 * want[k].red, r.mean_green);
    EXPECT_DOUBLE_EQ(7.0, r.mean_blue);
    EXPECT_EQ(want[k].first_row, r.first_row);
    EXPECT_EQ(want[k].last_row, r.last_row);
    EXPECT_EQ(want[k].first_column, r.first_column);
    EXPECT_EQ(want[k].last_column, r.last_column);
    EXPECT_EQ(0, r.model);
  }
}

// Every 4-adjacent pair of pixels with different labels counts once, for
// the pair of labels a < b; rows sorted by a, then b.
TEST(Labels, Adjacency) {
  Grid t(words(), kW, kH);
  join(t.g, kRegions);
  std::vector<velk_adjacent> rows;
  ASSERT_EQ(1, region_adjacency(t.g, rows));
  struct Want {
    int32_t a, b;
    int64_t pairs;
  };
  const Want want[] = {{1, 2, 1}, {1, 4, 3}, {2, 3, 2}, {3, 4, 2}};
  ASSERT_EQ(4u, rows.size());
  for (size_t k = 0; k < 4; k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(want[k].a, rows[k].a);
    EXPECT_EQ(want[k].b, rows[k].b);
    EXPECT_EQ(want[k].pairs, rows[k].pairs);
  }
  // One region: no row at all.
  Grid one(std::vector<uint32_t>(6, Rgba(1, 1, 1)), 3, 2);
  join(one.g, std::vector<int>(6, 0));
  ASSERT_EQ(1, region_adjacency(one.g, rows));
  EXPECT_TRUE(rows.empty());
}

// The files: the table's and the adjacency's CSV text exactly.
TEST(Labels, CsvFiles) {
  Grid t(words(), kW, kH);
  join(t.g, kRegions);
  TempDir dir;
  ASSERT_EQ(1, write_region_table(t.g, dir.file("r.csv").c_str()));
  ASSERT_EQ(1, write_region_adjacency(t.g, dir.file("a.csv").c_str()));
  EXPECT_EQ(
      "label,pixels,mean_red,mean_green,mean_blue,first_row,last_row,first_column,last_column,"
      "model\n"
      "1,3,7.000,14.000,7.000,0,1,0,1,0\n"
      "2,1,10.000,20.000,7.000,0,0,2,2,0\n"
      "3,5,5.800,11.600,7.000,0,2,2,3,0\n"
      "4,3,2.000,4.000,7.000,1,2,0,1,0\n",
      ReadFile(dir.file("r.csv")));
  EXPECT_EQ("a,b,pairs\n1,2,1\n1,4,3\n2,3,2\n3,4,2\n", ReadFile(dir.file("a.csv")));
  // A directory that does not exist: nothing written, a reason kept.
  OutputCapture cap;
  EXPECT_EQ(0, write_region_table(t.g, "/nonexistent-velk-dir/r.csv"));
  cap.Stop();
  EXPECT_NE(std::string::npos, cap.err().find("velk: /nonexistent-velk-dir/r.csv: cannot"));
  EXPECT_EQ(VELK_ERROR_WRITE, t.g.status);
}

// The label map takes 16-bit samples while the largest label fits them:
// 65535 one-pixel regions are 16 bits, 65536 are 32.
TEST(Labels, SampleWidthFollowsTheLargestLabel) {
  for (int w : {65535, 65536}) {
    SCOPED_TRACE(w);
    std::vector<uint32_t> words;
    for (int p = 0; p < w; p++)
      words.push_back(Rgba(uint32_t(p & 0xff), uint32_t(p >> 8 & 0xff), 1));
    Grid t(words, w, 1);
    TempDir dir;
    ASSERT_EQ(1, write_label_map(t.g, dir.file("l.tif").c_str()));
    std::vector<IfdEntry> ifd;
    ASSERT_TRUE(ReadIfd(dir.file("l.tif"), ifd));
    int bits = 0;
    for (const IfdEntry& e : ifd)
      if (e.tag == 258) bits = int(e.value);
    EXPECT_EQ(w == 65535 ? 16 : 32, bits);
  }
}

// A path that runs through the whole image: grid pixel p is joined under
// p - 2, so the two roots are grid pixels 0 and 1 and the file's first
// pixel sits at the far end of a chain of half a million records. The width
// is odd, so the two regions make a checkerboard. A numbering that recursed
// along the path, or walked it again for every pixel, would not finish.
TEST(Labels, DeepChainsCheckerboard) {
  constexpr int w = 999, h = 1001;  // h - 1 even: the file's first pixel is in region 0's chain
  const size_t n = size_t(w) * h;
  std::vector<uint32_t> words(n);
  for (size_t p = 0; p < n; p++) words[p] = p % 2 == 0 ? Rgba(4, 8, 12) : Rgba(10, 20, 30);
  Grid t(words, w, h);
  // From the top down each Union's two records are still roots.
  for (size_t p = n - 1; p >= 2; p--) ASSERT_EQ(1, Union(t.g, uint32_t(p - 2), uint32_t(p)));
  std::vector<int32_t> map(n);
  int32_t largest = 0;
  ASSERT_EQ(1, label_map(t.g, map.data(), 0, &largest));
  EXPECT_EQ(2, largest);
  for (int r = 0; r < h; r++) {
    for (int c = 0; c < w; c++) {
      const int32_t want = 1 + (r + c) % 2;
      if (map[size_t(r) * w + c] != want) {
        FAIL() << "row " << r << " column " << c << ": " << map[size_t(r) * w + c];
      }
    }
  }
  std::vector<velk_region> rows;
  ASSERT_EQ(1, region_table(t.g, rows));
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ(500000, rows[0].pixels);  // the even grid pixels of 999 999
  EXPECT_EQ(499999, rows[1].pixels);
  EXPECT_DOUBLE_EQ(4.0, rows[0].mean_red);
  EXPECT_DOUBLE_EQ(30.0, rows[1].mean_blue);
  for (const velk_region& g : rows) {
    EXPECT_EQ(0, g.first_row);
    EXPECT_EQ(h - 1, g.last_row);
    EXPECT_EQ(0, g.first_column);
    EXPECT_EQ(w - 1, g.last_column);
  }
  // Every 4-adjacent pair of pixels differs.
  std::vector<velk_adjacent> pairs;
  ASSERT_EQ(1, region_adjacency(t.g, pairs));
  ASSERT_EQ(1u, pairs.size());
  EXPECT_EQ(1, pairs[0].a);
  EXPECT_EQ(2, pairs[0].b);
  EXPECT_EQ(int64_t(h) * (w - 1) + int64_t(h - 1) * w, pairs[0].pairs);
}

// ---- on threads ----

// Everything the label cache gives, as text, numbered afresh on threads:
// the map through a stride wider than the image (the gaps must stay), the
// largest label, the table, the adjacency and the label map file's bytes.
std::string said_on(velk_run& g, int threads, const TempDir& dir) {
  drop_labels(g);
  g.threads = threads;
  const size_t stride = size_t(g.Wi) + 3;
  std::vector<int32_t> map(stride * size_t(g.H), -5);
  int32_t largest = 0;
  if (label_map(g, map.data(), stride, &largest) != 1) return "label_map failed";
  std::string out = "largest " + std::to_string(largest) + "\n";
  for (int32_t v : map) out += std::to_string(v) + " ";
  std::vector<velk_region> rows;
  if (region_table(g, rows) != 1) return "region_table failed";
  char line[256];
  for (const velk_region& r : rows) {
    snprintf(line, sizeof line, "\n%d %d %lld %.17g %.17g %.17g %d %d %d %d", int(r.label),
             int(r.model), (long long)r.pixels, r.mean_red, r.mean_green, r.mean_blue,
             int(r.first_row), int(r.last_row), int(r.first_column), int(r.last_column));
    out += line;
  }
  std::vector<velk_adjacent> pairs;
  if (region_adjacency(g, pairs) != 1) return "region_adjacency failed";
  for (const velk_adjacent& e : pairs)
    out += "\n" + std::to_string(e.a) + "-" + std::to_string(e.b) + ":" + std::to_string(e.pairs);
  const std::string file = dir.file("l" + std::to_string(threads) + ".tif");
  if (write_label_map(g, file.c_str()) != 1) return "write_label_map failed";
  return out + "\n" + ReadFile(file);
}

// Segmentations whose regions cross the bands of rows that the threads
// take, in every way the one-thread scan meets them: fewer rows than
// threads, one column's worth of rows, regions whose roots lie bands away
// (join roots a region at its first grid pixel, the file's last row), labels
// first met mid-band and below a band edge, a label split over the image,
// models whose pixels lie in every band, 32-bit labels in strips of a few
// rows, and a chain through the whole image, too deep for the threads'
// walks, which the one-thread scan numbers. Each must give, on any number
// of threads, every byte the one-thread cache gives.
TEST(LabelsOnThreads, EveryCountGivesTheOneThreadAnswers) {
  struct Case {
    const char* name;
    int w, h;
    int models;  // NModels: every third label's first grid pixel seeds a model
    std::function<int(int r, int c)> label;  // r counts grid rows from the bottom; -1: no join
  };
  const Case cases[] = {
      {"the worked 4 x 3", kW, kH, 0, [](int r, int c) { return kRegions[size_t(r * kW + c)]; }},
      {"tall and thin", 3, 67, 0, [](int r, int c) { return (r / 5 + c) % 4; }},
      {"wide and short", 61, 2, 0, [](int r, int c) { return (c / 3 + r * 5) % 7; }},
      {"blocks", 37, 29, 0, [](int r, int c) { return (r / 3) * 13 + (c * 7 + r) / 5 % 13; }},
      {"blocks with models", 37, 29, 2,
       [](int r, int c) { return (r / 3) * 13 + (c * 7 + r) / 5 % 13; }},
      {"a label in two places", 11, 40, 0,
       [](int r, int c) { return r < 3 || r > 36 ? 1 : 2 + (r / 4 + c / 5) % 3; }},
      {"more labels than 16 bits", 300, 220, 0, [](int, int) { return -1; }},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NModelsGuard nm(c.models);
    std::vector<uint32_t> words;
    for (int p = 0; p < c.w * c.h; p++)
      words.push_back(Rgba(uint32_t(p % 251), uint32_t(p % 13), 3));
    Grid t(words, c.w, c.h);
    std::vector<int> label;
    for (int r = 0; r < c.h; r++)
      for (int col = 0; col < c.w; col++) label.push_back(c.label(r, col));
    if (c.models > 0) {
      std::vector<std::pair<int, int32_t>> seeds;
      std::vector<bool> seen(label.size());
      for (size_t p = 0; p < label.size(); p++) {
        if (seen[size_t(label[p])]) continue;
        seen[size_t(label[p])] = true;
        if (label[p] % 3 == 0) seeds.push_back({int(p), 1 + label[p] / 3 % c.models});
      }
      set_models(t.g, seeds);
    }
    if (label[0] >= 0) join(t.g, label);
    const std::string want = said_on(t.g, 1, dir);
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(threads);
      EXPECT_EQ(want, said_on(t.g, threads, dir));
    }
  }
  // The chains of DeepChainsCheckerboard, smaller and rooted at the last
  // two grid pixels: on two threads the walks follow them through the
  // bands, on eight they give up to the one-thread scan.
  constexpr int w = 101, h = 99;
  std::vector<uint32_t> words(size_t(w) * h);
  for (size_t p = 0; p < words.size(); p++)
    words[p] = p % 2 == 0 ? Rgba(4, 8, 12) : Rgba(10, 20, 30);
  Grid t(words, w, h);
  for (size_t p = 0; p + 2 < words.size(); p++)
    ASSERT_EQ(1, Union(t.g, uint32_t(p + 2), uint32_t(p)));
  const std::string want = said_on(t.g, 1, dir);
  EXPECT_NE(std::string::npos, want.find("\n1-2:" + std::to_string(h * (w - 1) + (h - 1) * w)));
  for (int threads : {2, 8}) EXPECT_EQ(want, said_on(t.g, threads, dir)) << threads;
}

// ---- the numbering a run keeps, through the public API ----

// A 12 x 10 image of flat patches, top row first, each larger than the
// small-region threshold and far from its neighbours in colour: quadrants
// (6 x 5 each) or three bands of rows (4, 3 and 3). kSpeckled is the
// quadrants with a few levels of noise, which leaves the merging a forest
// with longer paths.
enum Layout { kQuadrants, kBands, kSpeckled };
constexpr int kApiW = 12, kApiH = 10;
std::vector<uint8_t> patches(Layout layout) {
  const uint8_t colour[4][3] = {{250, 10, 10}, {10, 250, 10}, {10, 10, 250}, {250, 250, 10}};
  std::vector<uint8_t> rgb;
  uint32_t seed = 7;
  for (int r = 0; r < kApiH; r++) {
    for (int c = 0; c < kApiW; c++) {
      const int k = layout == kBands ? (r < 4 ? 0 : r < 7 ? 1 : 2) : (r >= 5) * 2 + (c >= 6);
      for (int ch = 0; ch < 3; ch++) {
        seed = seed * 1103515245u + 12345u;
        const int noise = layout == kSpeckled ? int(seed >> 16) % 9 - 4 : 0;
        rgb.push_back(uint8_t(colour[k][ch] + noise));
      }
    }
  }
  return rgb;
}

// Everything a run says of its segmentation as data, as text.
std::string said(velk_run* run) {
  std::vector<int32_t> map(size_t(kApiW) * kApiH);
  int32_t largest = 0;
  std::string out;
  if (velk_labels(run, map.data(), 0, &largest) != VELK_OK) return "labels failed";
  for (int32_t v : map) out += std::to_string(v) + " ";
  out += "largest " + std::to_string(largest) + "\n";
  size_t count = 0;
  std::vector<velk_region> rows(64);
  if (velk_regions(run, rows.data(), rows.size(), &count) != VELK_OK || count > rows.size())
    return "regions failed";
  char line[256];
  for (size_t k = 0; k < count; k++) {
    const velk_region& g = rows[k];
    snprintf(line, sizeof line, "%d %d %lld %.3f %.3f %.3f %d %d %d %d\n", int(g.label),
             int(g.model), (long long)g.pixels, g.mean_red, g.mean_green, g.mean_blue,
             int(g.first_row), int(g.last_row), int(g.first_column), int(g.last_column));
    out += line;
  }
  std::vector<velk_adjacent> pairs(64);
  if (velk_adjacency(run, pairs.data(), pairs.size(), &count) != VELK_OK || count > pairs.size())
    return "adjacency failed";
  for (size_t k = 0; k < count; k++)
    out += std::to_string(pairs[k].a) + "-" + std::to_string(pairs[k].b) + ":" +
           std::to_string(pairs[k].pairs) + "\n";
  return out;
}

struct ApiRun {
  velk_run* r = velk_create();
  ~ApiRun() { velk_free(r); }
  operator velk_run*() const { return r; }
};

int load_and_segment(velk_run* run, Layout layout, bool models) {
  const std::vector<uint8_t> rgb = patches(layout);
  if (velk_load_rgb(run, rgb.data(), kApiW, kApiH, 0) != VELK_OK) return 0;
  if (models) {
    // Model 1 seeds the top-left and bottom-right quadrants, model 2 the
    // top-right one; the bottom-left is model-less.
    const int32_t rows1[] = {1, 8}, cols1[] = {1, 10}, rows2[] = {2}, cols2[] = {9};
    if (velk_set(run, VELK_NMODELS, 2) != VELK_OK ||
        velk_add_seeds(run, 1, rows1, cols1, 2) != VELK_OK ||
        velk_add_seeds(run, 2, rows2, cols2, 1) != VELK_OK)
      return 0;
  }
  return velk_segment(run) == VELK_OK;
}

// The numbering is kept from the first ask: a second image loaded into the
// same run must be numbered afresh, not given the first one's map.
TEST(LabelCache, ASecondImageInTheSameRunIsNumberedAfresh) {
  ApiRun fresh;
  ASSERT_TRUE(load_and_segment(fresh, kBands, false));
  const std::string bands = said(fresh);
  // Bands top to bottom are labels 1, 2, 3; two boundaries of 12 pairs.
  EXPECT_NE(std::string::npos, bands.find("1-2:12\n2-3:12\n")) << bands;

  ApiRun run;
  ASSERT_TRUE(load_and_segment(run, kQuadrants, false));
  const std::string quadrants = said(run);
  EXPECT_NE(bands, quadrants);
  ASSERT_TRUE(load_and_segment(run, kBands, false));
  EXPECT_EQ(bands, said(run));
}

// The numbering is made once and kept while renderings come and go: each
// rendering puts the forest back as the segmentation left it, then moves
// its parents and lagging model copies again. A numbering read through
// what a rendering moves, or made by finds that move the forest under the
// renderings, or tied to the output type or the marks, shows here as a
// numbering or a rendering that depends on which was asked for first.
TEST(LabelCache, NumberingAndRenderingsLeaveEachOtherAlone) {
  struct Look {
    int sortie, show;
  };
  std::vector<Look> looks;
  for (int sortie = 0; sortie < 4; sortie++)
    for (int show : {0, 1}) looks.push_back({sortie, show});
  auto render = [](velk_run* run, const Look& look) {
    std::vector<uint8_t> rgba(size_t(kApiW) * kApiH * 4);
    velk_set(run, VELK_SORTIE, look.sortie);
    velk_set(run, VELK_SHOW_MODELS, look.show);
    EXPECT_EQ(VELK_OK, velk_render(run, rgba.data(), 0));
    return rgba;
  };
  for (Layout layout : {kQuadrants, kSpeckled}) {
    SCOPED_TRACE(layout == kQuadrants ? "quadrants" : "speckled");
    ApiRun rendered_first;
    ASSERT_TRUE(load_and_segment(rendered_first, layout, true));
    std::vector<std::vector<uint8_t>> images;
    for (const Look& look : looks) images.push_back(render(rendered_first, look));
    const std::string want = said(rendered_first);
    if (layout == kQuadrants) {
      // Model 1 is label 1 (both its quadrants), model 2 label 2, the
      // model-less quadrant label 3; the top row is 1 1 1 1 1 1 2 2 2 2 2 2.
      EXPECT_EQ(0u, want.find("1 1 1 1 1 1 2 2 2 2 2 2 ")) << want;
      EXPECT_NE(std::string::npos, want.find("1 1 60 ")) << want;  // label 1, model 1, 60 pixels
      EXPECT_NE(std::string::npos, want.find("3 0 30 ")) << want;
    }
    ApiRun run;
    ASSERT_TRUE(load_and_segment(run, layout, true));
    EXPECT_EQ(want, said(run));
    for (size_t k = 0; k < looks.size(); k++) {
      SCOPED_TRACE(testing::Message() << "sortie " << looks[k].sortie << " show " << looks[k].show);
      EXPECT_EQ(images[k], render(run, looks[k]));
      EXPECT_EQ(want, said(run));
    }
  }
}

}  // namespace
