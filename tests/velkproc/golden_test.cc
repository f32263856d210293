// tests/velkproc/golden_test.cc: one 20 x 20 image through every stage, with
// its outputs worked out by hand: the regions that the merging pass and the
// sweep leave, the label map, table and adjacency, the four renderings and
// the largest-regions export.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/velkproc/grid_fixture.h"
#include "velkproc/internal.h"

namespace {

constexpr int kW = 20, kH = 20;

// The image, top row first. Six colours, every two of them 200 apart in
// some channel: single pixels of a 20 x 20 image may differ by 172.1 at most
// (b(1) = 1024 (ln 2 + ln 960000) = 14815.06), so no two colours ever merge
// and every pixel merges with its own colour: the pass leaves the six
// pieces. The sweep (threshold 10) then joins D (8 pixels) to A, the region
// on its left, and F (4) to B; E keeps its 11 pixels.
const char* const kImage[kH] = {
    "AAAAAAAAAAAAAAAAAAAA",  //
    "AAAAAAAAAAAAAAAAAAAA",  //
    "AAAAAAAAAAAAAAAAAAAA",  //
    "AAAAAAAAAAAAAAAAAAAA",  //
    "AAAABBBBBBAAADDDDAAA",  //
    "AAAABBBBBBAAADDDDAAA",  //
    "AAAABBFFBBAAAAAAAAAA",  //
    "AAAABBFFBBAAAAAAAAAA",  //
    "AAAABBBBBBAAAAAAAAAA",  //
    "AAAABBBBBBAAAAAAAAAA",  //
    "AAAAAAAAAAAAAAAAAAAA",  //
    "AAAAAAAAAAAAAAAAAAAA",  //
    "AAAAAAAAAAACCCCCCAAA",  //
    "AAAAAAAAAAACCCCCCAAA",  //
    "AAAAAAAAAAACCCCCCAAA",  //
    "AAAAAAAAAAACCCCCCAAA",  //
    "AAAAAAAAAAACCCCCCAAA",  //
    "AAAAAAAAAAAAAAAAAAAA",  //
    "AAAEEEEEEEEEEEAAAAAA",  //
    "AAAAAAAAAAAAAAAAAAAA",  //
};

// C has no red and E no blue: a pixel whose left or lower neighbour shows C
// or E is never a border (the border test wants all three channels of that
// word nonzero), except in the black-on-white rendering, where they show
// white.
uint32_t colour(char c) {
  switch (c) {
    case 'A':
      return Rgba(30, 30, 30);
    case 'B':
      return Rgba(230, 30, 30);
    case 'C':
      return Rgba(0, 230, 40);
    case 'D':
      return Rgba(30, 30, 230);
    case 'E':
      return Rgba(230, 230, 0);
    default:  // F
      return Rgba(30, 230, 230);
  }
}

// The regions after the sweep, labelled as the label map numbers them (by
// first pixel from the top): 1 = A and D, 2 = B and F, 3 = C, 4 = E.
int label_of(char c) {
  return c == 'A' || c == 'D' ? 1 : c == 'B' || c == 'F' ? 2 : c == 'C' ? 3 : 4;
}

// The average colours, truncated as the rendering paints them: A and D
// (315 x A + 8 x D) / 323 = (30, 30, 11290 / 323 = 34.95); B and F
// (32 x B + 4 x F) / 36 = (7480 / 36, 1880 / 36, 1880 / 36) = (207.8, 52.2,
// 52.2); C and E their own colours.
uint32_t average(int label) {
  switch (label) {
    case 1:
      return Rgba(30, 30, 34);
    case 2:
      return Rgba(207, 52, 52);
    case 3:
      return Rgba(0, 230, 40);
    default:
      return Rgba(230, 230, 0);
  }
}

// Grid index of file row r, column c.
size_t at(int r, int c) { return size_t(kH - 1 - r) * kW + size_t(c); }

std::vector<uint32_t> grid_words() {
  std::vector<uint32_t> words(size_t(kW) * kH);
  for (int r = 0; r < kH; r++)
    for (int c = 0; c < kW; c++) words[at(r, c)] = colour(kImage[r][c]);
  return words;
}

// Where the renderings paint borders, top row first: '#' the border colour,
// '.' the pixel's own word. Worked out pixel by pixel in the pass's order
// (grid rows from the bottom, each left to right): a pixel whose lower or
// left neighbour lies in another region, and whose word, as painted so far,
// has three nonzero channels, paints the 5 x 5 block around it; so do the
// pixels of the image's edge. Black blocks shield the pixels above and to
// the right of them; white ones do not.
const char* const kBlackBorders[kH] = {
    "####################",  //
    "####################",  //
    "####################",  //
    "######...........###",  //
    "###########......###",  //
    "#############....###",  //
    "#######.#####....###",  //
    "#######.#####....###",  //
    "#######.#####....###",  //
    "#############....###",  //
    "#############....###",  //
    "#############....###",  //
    "###......###.....###",  //
    "###......#####...###",  //
    "###......#####...###",  //
    "###......#####...###",  //
    "###......######..###",  //
    "###......###########",  //
    "####.....###########",  //
    "####################",  //
};
// Black on white: C and E show white, so their right and upper neighbours
// are borders too.
const char* const kBlackOnWhite[kH] = {
    "####################",  //
    "####################",  //
    "####################",  //
    "######...........###",  //
    "###########......###",  //
    "#############....###",  //
    "#######.#####....###",  //
    "#######.#####....###",  //
    "#######.#####....###",  //
    "#############....###",  //
    "#############....###",  //
    "#############....###",  //
    "###......###########",  //
    "###......###########",  //
    "###......#####.#####",  //
    "###......#####.#####",  //
    "###......###########",  //
    "####################",  //
    "####################",  //
    "####################",  //
};
const char* const kWhiteBorders[kH] = {
    "####################",  //
    "####################",  //
    "####################",  //
    "##########.......###",  //
    "############.....###",  //
    "#############....###",  //
    "#######.#####....###",  //
    "#######.#####....###",  //
    "#######.#####....###",  //
    "#############....###",  //
    "#############....###",  //
    "####################",  //
    "###......###########",  //
    "###......###########",  //
    "###......#####...###",  //
    "###......#####...###",  //
    "###......###########",  //
    "####################",  //
    "####################",  //
    "####################",  //
};
// The random colours draw no borders: only the frame, one pixel deep at
// the bottom (the first grid row, whose blocks the next rows paint over)
// and three deep on the other sides.
const char* const kFrameOnly[kH] = {
    "####################",  //
    "####################",  //
    "####################",  //
    "###..............###",  //
    "###..............###",  //
    "###..............###",  //
    "###..............###",  //
    "###..............###",  //
    "###..............###",  //
    "###..............###",  //
    "###..............###",  //
    "###..............###",  //
    "###..............###",  //
    "###..............###",  //
    "###..............###",  //
    "###..............###",  //
    "###..............###",  //
    "###..............###",  //
    "###..............###",  //
    "####################",  //
};

struct Segmented {
  Grid t{grid_words(), kW, kH};
  Segmented() {
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, PSIS(t.g, kW, kH));
    testing::internal::GetCapturedStdout();
    eliminer_petites_regions(t.g, kW, kH);
  }
};

// The pass leaves the six pieces, the sweep four regions. Catches merges
// across colours or missed within one, and a sweep that joins a region of
// more than the threshold (E) or leaves one of at most it (D, F).
TEST(Golden, RegionsOfThePassAndTheSweep) {
  Grid t(grid_words(), kW, kH);
  testing::internal::CaptureStdout();
  ASSERT_EQ(1, PSIS(t.g, kW, kH));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(kH * (kW - 1) + kW * (kH - 1), t.g.NIT);
  EXPECT_EQ(kW * kH - 6, t.g.mergesMade);
  EXPECT_EQ(1, t.g.checkint);
  EXPECT_EQ(6, count_roots(t.g));
  // Each piece is one region, and the pieces are apart.
  std::map<char, uint32_t> root;
  for (int r = 0; r < kH; r++) {
    for (int c = 0; c < kW; c++) {
      const uint32_t x = FindCompress(t.g, uint32_t(at(r, c)));
      auto it = root.emplace(kImage[r][c], x).first;
      EXPECT_EQ(it->second, x) << r << "," << c;
    }
  }
  const std::map<char, int> sizes = {{'A', 315}, {'B', 32}, {'C', 30},
                                     {'D', 8},   {'E', 11}, {'F', 4}};
  for (const auto& s : sizes) EXPECT_EQ(s.second, t.g.rec[root[s.first]].size) << s.first;

  eliminer_petites_regions(t.g, kW, kH);
  EXPECT_EQ(4, count_roots(t.g));
  for (int r = 0; r < kH; r++) {
    for (int c = 0; c < kW; c++) {
      const char piece = kImage[r][c];
      const char joined = piece == 'D' ? 'A' : piece == 'F' ? 'B' : piece;
      EXPECT_EQ(FindCompress(t.g, uint32_t(at(r, c))), FindCompress(t.g, root[joined]))
          << r << "," << c;
    }
  }
  // The small region is the current pixel's and becomes the root.
  EXPECT_EQ(root['D'], FindCompress(t.g, root['A']));
  EXPECT_EQ(root['F'], FindCompress(t.g, root['B']));
  EXPECT_EQ(323, t.g.rec[root['D']].size);
  EXPECT_EQ(36, t.g.rec[root['F']].size);
  EXPECT_EQ(32 * 230 + 4 * 30, t.g.rec[root['F']].sumR);
  EXPECT_EQ(315 * 30 + 8 * 230, t.g.rec[root['D']].sumB);
}

// The label map, the region table and the adjacency of the four regions.
TEST(Golden, LabelsTableAndAdjacency) {
  Segmented s;
  std::vector<int32_t> labels(size_t(kW) * kH, -1);
  int32_t largest = 0;
  ASSERT_EQ(1, label_map(s.t.g, labels.data(), 0, &largest));
  EXPECT_EQ(4, largest);
  for (int r = 0; r < kH; r++)
    for (int c = 0; c < kW; c++)
      EXPECT_EQ(label_of(kImage[r][c]), labels[size_t(r) * kW + c]) << r << "," << c;

  TempDir dir;
  ASSERT_EQ(1, write_region_table(s.t.g, dir.file("r.csv").c_str()));
  ASSERT_EQ(1, write_region_adjacency(s.t.g, dir.file("a.csv").c_str()));
  // Means: (30, 30, 11290 / 323), (7480 / 36, 1880 / 36, 1880 / 36), C, E.
  EXPECT_EQ(
      "label,pixels,mean_red,mean_green,mean_blue,first_row,last_row,first_column,last_column,"
      "model\n"
      "1,323,30.000,30.000,34.954,0,19,0,19,0\n"
      "2,36,207.778,52.222,52.222,4,9,4,9,0\n"
      "3,30,0.000,230.000,40.000,12,16,11,16,0\n"
      "4,11,230.000,230.000,0.000,18,18,3,13,0\n",
      ReadFile(dir.file("r.csv")));
  // The pairs around B (6 rows, 6 columns), C (5 rows, 6 columns) and the
  // line E (11 above, 11 below, one at each end).
  EXPECT_EQ("a,b,pairs\n1,2,24\n1,3,22\n1,4,24\n", ReadFile(dir.file("a.csv")));
}

std::vector<uint32_t> render(velk_run& g, int sortie, int border) {
  g.Sortie = sortie;
  g.BorderColor = border;
  TempDir dir;
  const std::string out = dir.file("out.tif");
  EXPECT_EQ(1, write_segmentation(g, out.c_str()));
  return ReadGridWords(out, kW, kH);
}

// The four renderings, and the border colours. Catches a border test that
// reads the wrong neighbour, the region's colour instead of the live word,
// or a block of another size; a frame of another depth; white borders where
// black ones belong and the reverse; and averages that are not the
// region's.
TEST(Golden, Renderings) {
  const uint32_t black = Rgba(0, 0, 0), white = Rgba(255, 255, 255);
  struct Case {
    const char* name;
    int sortie, border;
    const char* const* marks;
    uint32_t border_word;
  };
  const Case cases[] = {
      {"as read, black borders", 0, 0, kBlackBorders, black},
      {"black on white", 1, 0, kBlackOnWhite, black},
      {"black on white ignores BorderColor", 1, 1, kBlackOnWhite, black},
      {"averages, black borders", 2, 0, kBlackBorders, black},
      {"as read, white borders", 0, 1, kWhiteBorders, white},
      {"any nonzero BorderColor is white, negative too", 0, -1, kWhiteBorders, white},
      {"averages, white borders", 2, 1, kWhiteBorders, white},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Segmented s;
    const std::vector<uint32_t> got = render(s.t.g, c.sortie, c.border);
    for (int r = 0; r < kH; r++) {
      for (int col = 0; col < kW; col++) {
        const char piece = kImage[r][col];
        uint32_t want = c.sortie == 0   ? colour(piece)
                        : c.sortie == 1 ? white
                                        : average(label_of(piece));
        if (c.marks[r][col] == '#') want = c.border_word;
        EXPECT_EQ(want, got[at(r, col)]) << "row " << r << ", column " << col;
      }
    }
  }
  // Random colours: the frame in black whatever BorderColor says, inside it
  // one colour per region, a different one for each.
  Segmented s;
  const std::vector<uint32_t> got = render(s.t.g, 3, 1);
  std::map<int, uint32_t> shown;
  for (int r = 0; r < kH; r++) {
    for (int col = 0; col < kW; col++) {
      const uint32_t word = got[at(r, col)];
      if (kFrameOnly[r][col] == '#') {
        EXPECT_EQ(black, word) << "row " << r << ", column " << col;
        continue;
      }
      EXPECT_EQ(255u, word >> 24);
      auto it = shown.emplace(label_of(kImage[r][col]), word).first;
      EXPECT_EQ(it->second, word) << "row " << r << ", column " << col;
    }
  }
  ASSERT_EQ(4u, shown.size());
  for (const auto& a : shown) {
    for (const auto& b : shown) {
      if (a.first < b.first) {
        EXPECT_NE(a.second, b.second) << a.first << " and " << b.first;
      }
    }
  }
}

// The largest-regions export: one image per region, largest first (323,
// 36, 30, 11 pixels), each with the region's pixels as read, the others
// white, and a black frame one pixel deep.
TEST(Golden, LargestRegionsExport) {
  Segmented s;
  TempDir dir;
  ASSERT_EQ(1, sauveParts(s.t.g, kW, kH, dir.path().c_str()));
  const int shown[] = {1, 2, 3, 4};
  for (int k = 0; k < 4; k++) {
    SCOPED_TRACE(k);
    const std::vector<uint32_t> got =
        ReadGridWords(dir.file("fileRegion" + std::to_string(k) + ".tif"), kW, kH);
    for (int r = 0; r < kH; r++) {
      for (int c = 0; c < kW; c++) {
        const char piece = kImage[r][c];
        uint32_t want = label_of(piece) == shown[k] ? colour(piece) : Rgba(255, 255, 255);
        if (r == 0 || c == 0 || r == kH - 1 || c == kW - 1) want = Rgba(0, 0, 0);
        EXPECT_EQ(want, got[at(r, c)]) << "row " << r << ", column " << c;
      }
    }
  }
  EXPECT_FALSE(FileExists(dir.file("fileRegion4.tif")));
}

// ---- the same image with models ----

// Model 1 has seeds in B (row 4, column 4) and C (row 12, column 11), model
// 2 one in E (row 18, column 3). The pieces merge as before, each seed's
// piece into its model; the sweep hands F to model 1, the region on its
// left, and D to A. The model view draws B, F and C as one region.
// Alpha differs by piece (A, D and E opaque, B 200, C 100, F 50), so the
// model's average alpha is (32 x 200 + 4 x 50 + 30 x 100) / 66 = 145.45.
uint32_t alpha_of(char c) { return c == 'B' ? 200 : c == 'C' ? 100 : c == 'F' ? 50 : 255; }

// The model view's labels: model k is label k, then A and D.
int model_label_of(char c) { return c == 'E' ? 2 : c == 'A' || c == 'D' ? 3 : 1; }

// The model's average: (7480, 8780, 3080) / 66 = (113.3, 133.0, 46.7); it
// has three nonzero channels, unlike C's own colour, so the pixels right of
// C and above it are borders now.
const char* const kModelAverages[kH] = {
    "####################",  //
    "####################",  //
    "####################",  //
    "######...........###",  //
    "###########......###",  //
    "#############....###",  //
    "#######.#####....###",  //
    "#######.#####....###",  //
    "#######.#####....###",  //
    "#############....###",  //
    "#############....###",  //
    "#############....###",  //
    "###......###########",  //
    "###......###########",  //
    "###......#####.#####",  //
    "###......#####.#####",  //
    "###......###########",  //
    "###......###########",  //
    "####.....###########",  //
    "####################",  //
};

struct SegmentedWithModels {
  NModelsGuard nm{2};
  Grid t{words(), kW, kH};
  static std::vector<uint32_t> words() {
    std::vector<uint32_t> w = grid_words();
    for (int r = 0; r < kH; r++)
      for (int c = 0; c < kW; c++)
        w[at(r, c)] = (w[at(r, c)] & 0xffffffu) | alpha_of(kImage[r][c]) << 24;
    return w;
  }
  SegmentedWithModels() {
    std::vector<int32_t> nummod(size_t(kW) * kH, 0);
    nummod[at(4, 4)] = nummod[at(12, 11)] = 1;
    nummod[at(18, 3)] = 2;
    number_model_less(nummod.data(), kW, kH);
    EXPECT_EQ(1, claqueModeles(t.g, nummod.data(), kW, kH));
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, PSIS(t.g, kW, kH));
    testing::internal::GetCapturedStdout();
    eliminer_petites_regions(t.g, kW, kH);
  }
};

// The model records after the pass and the sweep, the labels, the table
// and the per-model export (largest first: A and D, model 1, model 2).
TEST(GoldenModels, ModelsLabelsTableAndExport) {
  SegmentedWithModels s;
  const modelC& m1 = *s.t.g.models[1];
  EXPECT_EQ(66, m1.size);
  EXPECT_EQ(7480, m1.sumR);
  EXPECT_EQ(8780, m1.sumG);
  EXPECT_EQ(3080, m1.sumB);
  EXPECT_EQ(11, s.t.g.models[2]->size);
  EXPECT_EQ(3, s.t.g.checkint);

  std::vector<int32_t> labels(size_t(kW) * kH, -1);
  int32_t largest = 0;
  ASSERT_EQ(1, label_map(s.t.g, labels.data(), 0, &largest));
  EXPECT_EQ(3, largest);
  for (int r = 0; r < kH; r++)
    for (int c = 0; c < kW; c++)
      EXPECT_EQ(model_label_of(kImage[r][c]), labels[size_t(r) * kW + c]) << r << "," << c;
  TempDir dir;
  ASSERT_EQ(1, write_region_table(s.t.g, dir.file("r.csv").c_str()));
  EXPECT_EQ(
      "label,pixels,mean_red,mean_green,mean_blue,first_row,last_row,first_column,last_column,"
      "model\n"
      "1,66,113.333,133.030,46.667,4,16,4,16,1\n"
      "2,11,230.000,230.000,0.000,18,18,3,13,2\n"
      "3,323,30.000,30.000,34.954,0,19,0,19,0\n",
      ReadFile(dir.file("r.csv")));

  ASSERT_EQ(1, sauvePartsModels(s.t.g, kW, kH, dir.path().c_str()));
  const int shown[] = {3, 1, 2};
  for (int k = 0; k < 3; k++) {
    SCOPED_TRACE(k);
    const std::vector<uint32_t> got =
        ReadGridWords(dir.file("fileModel" + std::to_string(k) + ".tif"), kW, kH);
    for (int r = 0; r < kH; r++) {
      for (int c = 0; c < kW; c++) {
        const char piece = kImage[r][c];
        const uint32_t alpha = alpha_of(piece) << 24;
        uint32_t want = model_label_of(piece) == shown[k] ? colour(piece) & 0xffffffu : 0xffffffu;
        if (r == 0 || c == 0 || r == kH - 1 || c == kW - 1) want = 0;
        EXPECT_EQ(want | alpha, got[at(r, c)]) << "row " << r << ", column " << c;
      }
    }
  }
  EXPECT_FALSE(FileExists(dir.file("fileModel3.tif")));
}

// The model-marked image without its marks: as read, the region pattern is
// the plain one; with averages the model's colour and its alpha, the mean of
// its pixels' (blocks take the visiting pixel's alpha, so '#' cells are
// compared without it).
TEST(GoldenModels, ModelView) {
  struct Case {
    const char* name;
    int sortie;
    const char* const* marks;
  };
  const Case cases[] = {
      {"as read", 0, kBlackBorders},
      {"averages", 2, kModelAverages},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentedWithModels s;
    s.t.g.Sortie = c.sortie;
    s.t.g.ShowModels = 0;
    TempDir dir;
    const std::string out = dir.file("out.tif");
    ASSERT_EQ(1, write_segmentation(s.t.g, out.c_str()));
    const std::vector<uint32_t> got = ReadGridWords(out, kW, kH);
    for (int r = 0; r < kH; r++) {
      for (int col = 0; col < kW; col++) {
        const char piece = kImage[r][col];
        const uint32_t word = got[at(r, col)];
        if (c.marks[r][col] == '#') {
          EXPECT_EQ(0u, word & 0xffffffu) << "row " << r << ", column " << col;
          continue;
        }
        uint32_t want = (colour(piece) & 0xffffffu) | alpha_of(piece) << 24;
        if (c.sortie == 2) {
          const int label = model_label_of(piece);
          want = label == 1   ? Rgba(113, 133, 46, 145)
                 : label == 2 ? Rgba(230, 230, 0)
                              : Rgba(30, 30, 34);
        }
        EXPECT_EQ(want, word) << "row " << r << ", column " << col;
      }
    }
  }
}

}  // namespace
