// tests/velkproc/labels_test.cc: the label map, the region table and the
// region adjacency of hand-made segmentations, with and without models.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
