// tests/velkproc/render_test.cc: the marker primitives' exact pixels, the
// segmentation image in its four types (with and without models) and the
// largest-regions export, on grids and rasters of a few pixels.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/velkproc/grid_fixture.h"
#include "velkproc/internal.h"

namespace {

// ---- marker primitives ----

// A raster with guard words on both sides, to see writes outside it.
struct Canvas {
  static constexpr size_t kGuard = 4096;
  static constexpr uint32_t kGuardWord = 0xdeadbeefu;
  int w, h;
  std::vector<uint32_t> buf;
  Canvas(int w_, int h_) : w(w_), h(h_), buf(size_t(w_) * h_ + 2 * kGuard, 0) {
    for (size_t k = 0; k < kGuard; k++) buf[k] = buf[buf.size() - 1 - k] = kGuardWord;
  }
  uint32_t* raster() { return buf.data() + kGuard; }
  uint32_t at(int r, int c) const { return buf[kGuard + size_t(r) * w + c]; }
  bool guards_intact() const {
    for (size_t k = 0; k < kGuard; k++) {
      if (buf[k] != kGuardWord || buf[buf.size() - 1 - k] != kGuardWord) return false;
    }
    return true;
  }
  // Positions of the painted words, as offsets from (r0, c0).
  std::set<std::pair<int, int>> painted(int r0 = 0, int c0 = 0) const {
    std::set<std::pair<int, int>> s;
    for (int r = 0; r < h; r++)
      for (int c = 0; c < w; c++)
        if (at(r, c) != 0) s.insert({r - r0, c - c0});
    return s;
  }
};

using Cells = std::set<std::pair<int, int>>;

TEST(RenderMarkers, ColourRamp) {
  velk_run run;  // the markers read its NModels
  struct Case {
    int n, num;
    uint32_t r, g, b;
  };
  const Case cases[] = {
      {1, 1, 127, 255, 127}, {2, 1, 63, 127, 191}, {2, 2, 191, 127, 63}, {3, 1, 42, 85, 212},
      {3, 2, 127, 255, 127}, {3, 3, 212, 85, 42},  {7, 1, 18, 36, 236},  {7, 7, 236, 36, 18},
  };
  for (const Case& c : cases) {
    run.NModels = c.n;
    EXPECT_EQ(Rgba(c.r, c.g, c.b, 0), model_colour(run, c.num)) << "N " << c.n << " num " << c.num;
  }
  // Every dot carries the colour, alpha 0 included.
  run.NModels = 7;
  Canvas k(3, 3);
  point(run, k.raster(), 1, 1, 0, 3, 3, 7);
  EXPECT_EQ(Rgba(236, 36, 18, 0), k.at(1, 1));
}

// The pen is a square of side 2 * (thickness / 2) + 1, truncated toward zero:
// -1 draws a dot, -2 nothing. point(run, ) takes the column before the row.
TEST(RenderMarkers, PenSizes) {
  velk_run run;  // the markers read its NModels
  run.NModels = 1;
  struct Case {
    int thickness, side;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {2, 3}, {3, 3}, {4, 5}, {5, 5}, {-1, 1}, {-2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thickness);
    Canvas k(12, 11);
    point(run, k.raster(), 7, 4, c.thickness, 12, 11, 1);  // column 7, row 4
    Cells want;
    const int half = c.side / 2;
    for (int r = -half; r <= half && c.side > 0; r++)
      for (int col = -half; col <= half; col++) want.insert({r, col});
    EXPECT_EQ(want, k.painted(4, 7));
  }
}

// Exact pixels of lines, thickness 1. Catches a wrong branch for diagonals,
// a missing step on the tie o = 0, a wrong step sign, and a missing end point.
TEST(RenderMarkers, LinePixels) {
  velk_run run;  // the markers read its NModels
  run.NModels = 1;
  struct Case {
    int r1, c1, r2, c2;
    Cells cells;
  };
  const Case cases[] = {
      {0, 0, 2, 5, {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {2, 4}, {2, 5}}},
      {2, 5, 0, 0, {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {2, 4}, {2, 5}}},
      {0, 0, 5, 2, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}}},
      {0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      {3, 0, 0, 3, {{3, 0}, {2, 1}, {1, 2}, {0, 3}}},
      {1, 4, 1, 1, {{1, 1}, {1, 2}, {1, 3}, {1, 4}}},
      {4, 2, 1, 2, {{1, 2}, {2, 2}, {3, 2}, {4, 2}}},
      {2, 2, 2, 2, {{2, 2}}},
      // The tie o = 0 steps across: an even run along the long axis.
      {0, 0, 1, 4, {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {1, 4}}},
      {0, 0, 4, 1, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "(" << c.r1 << "," << c.c1 << ")->(" << c.r2 << "," << c.c2 << ")");
    Canvas k(7, 6);
    ligne(run, 1, k.raster(), c.r1, c.c1, c.r2, c.c2, 1, 7, 6);
    EXPECT_EQ(c.cells, k.painted());
  }
  // Equal ends with the marker pen: one 5x5 square.
  Canvas k(7, 6);
  ligne(run, 1, k.raster(), 2, 3, 2, 3, 4, 7, 6);
  EXPECT_EQ(25u, k.painted().size());
}

// The size-10 square with the 5x5 pen covers 25x25 pixels and leaves the
// inner 15x15 untouched; the X and the plus are exact strokes.
TEST(RenderMarkers, SquareCrossAndPlus) {
  velk_run run;  // the markers read its NModels
  run.NModels = 4;
  {
    Canvas k(41, 41);
    carre(run, 4, k.raster(), 20, 20, 10, 4, 41, 41);
    Cells want;
    for (int r = -12; r <= 12; r++)
      for (int c = -12; c <= 12; c++)
        if (abs(r) > 7 || abs(c) > 7) want.insert({r, c});
    EXPECT_EQ(want, k.painted(20, 20));
    EXPECT_EQ(model_colour(run, 4), k.at(8, 8));
  }
  {
    Canvas k(41, 41);
    croix(run, 2, k.raster(), 20, 20, 10, 1, 41, 41);
    Cells want;
    for (int t = -10; t <= 10; t++) {
      want.insert({t, t});
      want.insert({t, -t});
    }
    EXPECT_EQ(want, k.painted(20, 20));
  }
  {
    Canvas k(41, 41);
    plus(run, 6, k.raster(), 20, 20, 10, 1, 41, 41);
    Cells want;
    for (int t = -10; t <= 10; t++) {
      want.insert({t, 0});
      want.insert({0, t});
    }
    EXPECT_EQ(want, k.painted(20, 20));
  }
}

// The circle of radius 10 reaches rows -9..9 and columns -9..10 (10 only at
// angle 0), since pi is taken as 3.141592 and the offsets truncate.
TEST(RenderMarkers, CircleOffsets) {
  velk_run run;  // the markers read its NModels
  run.NModels = 5;
  Canvas k(41, 41);
  cercle(run, 5, k.raster(), 20, 20, 10, 1, 41, 41);
  Cells cells = k.painted(20, 20);
  int rmin = 99, rmax = -99, cmin = 99, cmax = -99;
  for (const auto& p : cells) {
    rmin = std::min(rmin, p.first);
    rmax = std::max(rmax, p.first);
    cmin = std::min(cmin, p.second);
    cmax = std::max(cmax, p.second);
    if (p.second == 10) {
      EXPECT_EQ(0, p.first);
    }
  }
  EXPECT_EQ(-9, rmin);
  EXPECT_EQ(9, rmax);
  EXPECT_EQ(-9, cmin);
  EXPECT_EQ(10, cmax);
  EXPECT_EQ(1u, cells.count({0, 10}));
  EXPECT_EQ(1u, cells.count({9, 0}));
  EXPECT_EQ(1u, cells.count({-9, 0}));
  EXPECT_EQ(1u, cells.count({0, -9}));
  EXPECT_EQ(0u, cells.count({0, 0}));
}

TEST(RenderMarkersDeathTest, CircleOfModelZeroStops) {
  velk_run run;  // the markers read its NModels
  run.NModels = 1;
  Canvas k(5, 5);
  EXPECT_DEATH(cercle(run, 0, k.raster(), 2, 2, 10, 4, 5, 5), "cercle.*num>0");
}

// Vertices and extents of the triangles and the diamond of size 10:
// triangles with apex 10 rows off and base 5 rows off from column -8 to 8;
// the diamond 15 rows up and down and 8 columns across.
TEST(RenderMarkers, TrianglesAndDiamond) {
  velk_run run;  // the markers read its NModels
  run.NModels = 7;
  struct Case {
    const char* name;
    void (*draw)(const velk_run&, int, uint32_t*, int, int, int, int, int, int);
    int rmin, rmax, base_row, apex_row;  // offsets; base_row < 99 has the full base
    std::vector<std::pair<int, int>> vertices;
  };
  const Case cases[] = {
      {"trianglesup", trianglesup, -10, 5, 5, -10, {{-10, 0}, {5, 8}, {5, -8}}},
      {"triangleinf", triangleinf, -5, 10, -5, 10, {{10, 0}, {-5, 8}, {-5, -8}}},
      {"losange", losange, -15, 15, 99, 15, {{15, 0}, {0, 8}, {-15, 0}, {0, -8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas k(41, 41);
    c.draw(run, 1, k.raster(), 20, 20, 10, 1, 41, 41);
    Cells cells = k.painted(20, 20);
    for (const auto& v : c.vertices) {
      EXPECT_EQ(1u, cells.count(v)) << v.first << "," << v.second;
    }
    for (const auto& p : cells) {
      EXPECT_TRUE(p.first >= c.rmin && p.first <= c.rmax) << p.first << "," << p.second;
      EXPECT_TRUE(p.second >= -8 && p.second <= 8) << p.first << "," << p.second;
    }
    int apex = 0;
    for (const auto& p : cells) apex += p.first == c.apex_row;
    EXPECT_EQ(1, apex);
    if (c.base_row != 99) {
      for (int col = -8; col <= 8; col++) {
        EXPECT_EQ(1u, cells.count({c.base_row, col})) << col;
      }
    }
  }
}

// A marker that reaches past the raster changes only its pixels inside and
// writes nothing outside: the square around the bottom-left corner and the
// plus around the top-right one.
TEST(RenderMarkers, ClippedAtTheCorners) {
  velk_run run;  // the markers read its NModels
  run.NModels = 6;
  const int w = 15, h = 14;
  {
    Canvas k(w, h);
    carre(run, 4, k.raster(), 0, 0, 10, 4, w, h);
    Cells want;
    for (int r = 0; r < h; r++)
      for (int c = 0; c < w; c++)
        if ((r >= 8 && r <= 12 && c <= 12) || (c >= 8 && c <= 12 && r <= 12)) want.insert({r, c});
    EXPECT_EQ(want, k.painted());
    EXPECT_TRUE(k.guards_intact());
  }
  {
    Canvas k(w, h);
    plus(run, 6, k.raster(), h - 1, w - 1, 10, 4, w, h);
    Cells want;
    for (int r = 0; r < h; r++)
      for (int c = 0; c < w; c++)
        if ((c >= 12 && r >= 1) || (r >= 11 && c >= 2)) want.insert({r, c});
    EXPECT_EQ(want, k.painted());
    EXPECT_TRUE(k.guards_intact());
  }
  for (int thickness : {4, 40}) {
    Canvas k(w, h);
    point(run, k.raster(), -3, -3, thickness, w, h, 1);  // centred outside
    point(run, k.raster(), w + 2, 5, thickness, w, h, 1);
    EXPECT_TRUE(k.guards_intact()) << thickness;
  }
}

// ---- the segmentation image ----

// Renders the grid with the given type and border colour through the
// shipped path and reads it back; without models, as a run of no models
// renders (the model arrays left as they are).
std::vector<uint32_t> render(velk_run& g, int sortie, int border, bool models = false) {
  g.Sortie = sortie;
  g.BorderColor = border;
  const int32_t n = g.NModels;
  if (!models) g.NModels = 0;
  TempDir dir;
  const std::string out = dir.file("out.tif");
  EXPECT_EQ(1, write_segmentation(g, out.c_str()));
  g.NModels = n;
  return ReadGridWords(out, g.Wi, g.H);
}

constexpr uint32_t kRgb = 0xffffffu;

// A single region of 7x7: the frame is one pixel deep on grid row 0 and
// three deep on the other sides, leaving grid rows 1..3 of column 3. A
// missing row reversal puts the shallow side on top. The pixels are
// (10,20,30) with alpha 200 but for (0,0) = (100,20,30) alpha 255: the
// average is (580/49, 20, 30) alpha 9855/49 = (11, 20, 30, 201), truncated.
TEST(RenderImage, SingleRegionFrameDepths) {
  const int w = 7, h = 7;
  std::vector<uint32_t> words(size_t(w) * h, Rgba(10, 20, 30, 200));
  words[0] = Rgba(100, 20, 30, 255);
  struct Case {
    int sortie, border;
    uint32_t inner, frame;
  };
  const Case cases[] = {
      {0, 0, Rgba(10, 20, 30, 200), Rgba(0, 0, 0, 200)},
      {0, 1, Rgba(10, 20, 30, 200), Rgba(255, 255, 255, 200)},
      {2, 0, Rgba(11, 20, 30, 201), Rgba(0, 0, 0, 200)},
      {2, 5, Rgba(11, 20, 30, 201), Rgba(255, 255, 255, 200)},
      {1, 0, Rgba(255, 255, 255, 200), Rgba(0, 0, 0, 200)},
      {1, 1, Rgba(255, 255, 255, 200), Rgba(0, 0, 0, 200)},  // BorderColor is ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "Sortie " << c.sortie << " BorderColor " << c.border);
    Grid t(words, w, h);
    join(t.g, std::vector<int>(words.size(), 0));
    std::vector<uint32_t> got = render(t.g, c.sortie, c.border);
    for (int i = 0; i < h; i++) {
      for (int j = 0; j < w; j++) {
        bool inner = j == 3 && i >= 1 && i <= 3;
        EXPECT_EQ(inner ? c.inner : c.frame, got[size_t(i) * w + j]) << i << "," << j;
      }
    }
  }
}

// Below 5 pixels in either direction every block reaches across: the image
// is all frame in every type. A block's colour takes the alpha of the pixel
// being visited, so along one row each word ends with the alpha of the last
// pixel whose block covered it (two to the right, or the last one).
TEST(RenderImage, SmallImagesAreAllFrame) {
  struct Size {
    int w, h;
  };
  for (Size s : {Size{5, 1}, Size{1, 4}, Size{4, 4}, Size{3, 6}, Size{6, 3}, Size{1, 1}}) {
    for (int sortie = 0; sortie <= 3; sortie++) {
      SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " Sortie " << sortie);
      Grid t(std::vector<uint32_t>(size_t(s.w) * s.h, Rgba(90, 80, 70)), s.w, s.h);
      join(t.g, std::vector<int>(size_t(s.w) * s.h, 0));
      for (uint32_t word : render(t.g, sortie, 0)) EXPECT_EQ(0u, word & kRgb);
    }
  }
  Grid t({Rgba(9, 9, 9, 10), Rgba(9, 9, 9, 20), Rgba(9, 9, 9, 30), Rgba(9, 9, 9, 40),
          Rgba(9, 9, 9, 50)},
         5, 1);
  const std::vector<uint32_t> want = {Rgba(0, 0, 0, 30), Rgba(0, 0, 0, 40), Rgba(0, 0, 0, 50),
                                      Rgba(0, 0, 0, 50), Rgba(0, 0, 0, 50)};
  EXPECT_EQ(want, render(t.g, 0, 0));
  const std::vector<uint32_t> white = {Rgba(255, 255, 255, 30), Rgba(255, 255, 255, 40),
                                       Rgba(255, 255, 255, 50), Rgba(255, 255, 255, 50),
                                       Rgba(255, 255, 255, 50)};
  EXPECT_EQ(white, render(t.g, 2, 1));
}

// 14x9, two regions split at column 7. Inside the frame (grid rows 1..5,
// columns 3..10) a border band covers columns 5..9 when the right region's
// pixels see a left neighbour with three nonzero channels.
const int kW = 14, kH = 9, kSplit = 7;

std::vector<uint32_t> split_words(uint32_t left, uint32_t right) {
  std::vector<uint32_t> words;
  for (int i = 0; i < kH; i++)
    for (int j = 0; j < kW; j++) words.push_back(j < kSplit ? left : right);
  return words;
}
std::vector<int> split_labels() {
  std::vector<int> label;
  for (int i = 0; i < kH; i++)
    for (int j = 0; j < kW; j++) label.push_back(j < kSplit ? 0 : 1);
  return label;
}

// Catches a border test on the region's colour instead of the live raster
// word (the red/grey asymmetry of the average-colour type), a border colour
// that ignores BorderColor, and black-and-white output with other colours.
TEST(RenderImage, BorderBandBetweenTwoRegions) {
  const uint32_t red = Rgba(255, 0, 0), grey = Rgba(128, 128, 128);
  const uint32_t black = Rgba(0, 0, 0), white = Rgba(255, 255, 255);
  struct Case {
    const char* name;
    int sortie, border;
    uint32_t left, right;
    uint32_t band;  // 0: no band, the regions' colours show
    uint32_t left_shown, right_shown;
  };
  const Case cases[] = {
      {"average, red left of grey", 2, 0, red, grey, 0, red, grey},
      {"average, grey left of red", 2, 0, grey, red, black, grey, red},
      {"average, white borders", 2, 1, grey, red, white, grey, red},
      {"as read, grey left of red", 0, 0, grey, red, black, grey, red},
      {"black on white, red left", 1, 0, red, grey, black, white, white},
      {"black on white ignores BorderColor", 1, 1, red, grey, black, white, white},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Grid t(split_words(c.left, c.right), kW, kH);
    join(t.g, split_labels());
    std::vector<uint32_t> got = render(t.g, c.sortie, c.border);
    for (int i = 1; i <= 5; i++) {
      for (int j = 3; j <= 10; j++) {
        uint32_t want = j < kSplit ? c.left_shown : c.right_shown;
        if (c.band != 0 && j >= kSplit - 2 && j <= kSplit + 2) want = c.band;
        EXPECT_EQ(want, got[size_t(i) * kW + j]) << i << "," << j;
      }
    }
    if (c.sortie == 1) {
      for (uint32_t word : got) EXPECT_TRUE((word & kRgb) == 0 || (word & kRgb) == kRgb);
    }
  }
}

// One odd pixel at (4,6) in a 13x11 region. With black borders its block's
// words stop the pixels after it from being borders; white ones do not, so
// its right and lower neighbours paint blocks too. Border cells, inside the
// frame (grid rows 1..7, columns 3..9):
//   black: rows 2-3 columns 4-8, row 4 columns 4-6;
//   white: rows 2-3 columns 4-9, row 4 columns 4-8, row 5 columns 4-6.
TEST(RenderImage, WhiteBordersKeepNeighboursBorders) {
  const int w = 13, h = 11;
  const uint32_t a = Rgba(100, 100, 100), b = Rgba(200, 50, 50);
  std::vector<uint32_t> words(size_t(w) * h, a);
  std::vector<int> label(words.size(), 0);
  words[4 * w + 6] = b;
  label[4 * w + 6] = 1;
  struct Case {
    int border;
    uint32_t colour;
  };
  for (Case c :
       {Case{0, Rgba(0, 0, 0)}, Case{1, Rgba(255, 255, 255)}, Case{7, kRgb | 0xff000000u}}) {
    SCOPED_TRACE(c.border);
    const bool white = c.border != 0;
    Grid t(words, w, h);
    join(t.g, label);
    std::vector<uint32_t> got = render(t.g, 0, c.border);
    for (int i = 1; i <= 7; i++) {
      for (int j = 3; j <= 9; j++) {
        bool border =
            white ? ((i >= 2 && i <= 3 && j >= 4 && j <= 9) || (i == 4 && j >= 4 && j <= 8) ||
                     (i == 5 && j >= 4 && j <= 6))
                  : ((i >= 2 && i <= 3 && j >= 4 && j <= 8) || (i == 4 && j >= 4 && j <= 6));
        uint32_t want = border ? c.colour : words[size_t(i) * w + j];
        EXPECT_EQ(want, got[size_t(i) * w + j]) << i << "," << j;
      }
    }
  }
}

// The random-colour type draws no borders, only a black frame (whatever
// BorderColor says); each region has one colour and each pixel its alpha.
TEST(RenderImage, RandomColoursHaveOnlyTheFrame) {
  std::vector<uint32_t> words = split_words(Rgba(255, 0, 0), Rgba(128, 128, 128));
  words[3 * kW + 4] = Rgba(255, 0, 0, 77);
  Grid t(words, kW, kH);
  join(t.g, split_labels());
  std::vector<uint32_t> got = render(t.g, 3, 1);
  const uint32_t left = got[1 * kW + 3] & kRgb, right = got[1 * kW + 10] & kRgb;
  for (int i = 0; i < kH; i++) {
    for (int j = 0; j < kW; j++) {
      SCOPED_TRACE(testing::Message() << i << "," << j);
      const uint32_t word = got[size_t(i) * kW + j];
      bool frame = i == 0 || i >= kH - 3 || j <= 2 || j >= kW - 3;
      if (frame) {
        EXPECT_EQ(0u, word & kRgb);
      } else {
        EXPECT_EQ(j < kSplit ? left : right, word & kRgb);
        EXPECT_EQ(words[size_t(i) * kW + j] >> 24, word >> 24);
      }
    }
  }
}

// A type outside 0..3 renders no pixel: the written image is all zero words.
TEST(RenderImage, UnknownTypeWritesZeros) {
  for (int sortie : {4, -1, 99}) {
    SCOPED_TRACE(sortie);
    Grid t(split_words(Rgba(1, 2, 3), Rgba(4, 5, 6)), kW, kH);
    join(t.g, split_labels());
    for (uint32_t word : render(t.g, sortie, 0)) EXPECT_EQ(0u, word);
  }
}

TEST(RenderImage, FailedWriteIsReported) {
  Grid t(std::vector<uint32_t>(6, Rgba(1, 2, 3)), 3, 2);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();  // libtiff's own diagnostics
  EXPECT_EQ(0, write_segmentation(t.g, "/nonexistent-velk-dir/out.tif"));
  EXPECT_EQ("erreur readtiffgl", testing::internal::GetCapturedStdout());
  testing::internal::GetCapturedStderr();
}

// ---- with models ----

// 15x9: regions A (columns 0..4) and B (5..9) are the two seed regions of
// model 1, C (10..14) is model-less. Inside the frame (grid rows 1..5,
// columns 3..11) the model's regions are drawn as one: no band between A
// and B; the band between B and C covers columns 8..12.
struct ModelImage {
  static constexpr int w = 15, h = 9;
  Grid t;
  std::vector<uint32_t> words;
  static std::vector<uint32_t> make_words() {
    std::vector<uint32_t> v;
    for (int i = 0; i < h; i++)
      for (int j = 0; j < w; j++)
        v.push_back(j < 5 ? Rgba(100, 100, 100) : j < 10 ? Rgba(150, 150, 150) : Rgba(50, 60, 70));
    return v;
  }
  ModelImage() : t(make_words(), w, h), words(make_words()) {
    t.g.NModels = 1;
    t.g.ShowModels = 0;  // the regions, not the markers
    std::vector<int32_t> nummod(size_t(w) * h);
    for (size_t p = 0; p < nummod.size(); p++) nummod[p] = -1 - int32_t(p);
    nummod[0] = nummod[5] = 1;
    EXPECT_EQ(1, claqueModeles(t.g, nummod.data(), w, h));
    std::vector<int> label;
    for (int i = 0; i < h; i++)
      for (int j = 0; j < w; j++) label.push_back(j / 5);
    join(t.g, label);
  }
};

TEST(RenderModels, RegionsOfOneModelAreShownAsOne) {
  const int w = ModelImage::w;
  const uint32_t black = Rgba(0, 0, 0);
  {
    ModelImage m;
    std::vector<uint32_t> got = render(m.t.g, 0, 0, true);
    for (int i = 1; i <= 5; i++) {
      for (int j = 3; j <= 11; j++) {
        uint32_t want = j >= 8 ? black : m.words[size_t(i) * w + j];
        EXPECT_EQ(want, got[size_t(i) * w + j]) << "as read " << i << "," << j;
      }
    }
    // The same segmentation without the model view: a band between A and B.
    got = render(m.t.g, 0, 0, false);
    for (int i = 1; i <= 5; i++) {
      for (int j = 3; j <= 7; j++) EXPECT_EQ(black, got[size_t(i) * w + j]) << i << "," << j;
    }
  }
  {
    // Average colour of the model: (45 * 100 + 45 * 150) / 90 = 125.
    ModelImage m;
    std::vector<uint32_t> got = render(m.t.g, 2, 0, true);
    for (int i = 1; i <= 5; i++) {
      for (int j = 3; j <= 11; j++) {
        uint32_t want = j >= 8 ? black : Rgba(125, 125, 125);
        EXPECT_EQ(want, got[size_t(i) * w + j]) << "average " << i << "," << j;
      }
    }
  }
  {
    // Random colours: both regions take seed 0's (A's root's), which the
    // plain rendering gives to A alone.
    ModelImage m;
    std::vector<uint32_t> plain = render(m.t.g, 3, 0, false);
    std::vector<uint32_t> got = render(m.t.g, 3, 0, true);
    const uint32_t a = plain[1 * w + 3];
    EXPECT_NE(a, plain[1 * w + 7]);
    for (int i = 1; i <= 5; i++) {
      for (int j = 3; j <= 9; j++) EXPECT_EQ(a, got[size_t(i) * w + j]) << i << "," << j;
      EXPECT_EQ(plain[size_t(i) * w + 11], got[size_t(i) * w + 11]) << i;
    }
  }
}

// Markers are drawn after the pixel pass, only when ShowModels is exactly 1,
// and even into an image of unknown type. Model 6 of 6 is a plus in
// (233, 42, 21) with alpha 0; on a seed at grid (4, 7) of 15x9 its strokes
// cover columns 5..9 of every row and rows 2..6 of every column.
TEST(RenderModels, MarkersOnTheSeeds) {
  const int w = 15, h = 9;
  const uint32_t colour = Rgba(233, 42, 21, 0);
  struct Case {
    int sortie, show;
    bool drawn;
  };
  for (Case c : {Case{7, 1, true}, Case{7, 0, false}, Case{7, 2, false}, Case{0, 1, true}}) {
    SCOPED_TRACE(testing::Message() << "Sortie " << c.sortie << " ShowModels " << c.show);
    Grid t(std::vector<uint32_t>(size_t(w) * h, Rgba(40, 50, 60)), w, h);
    t.g.ShowModels = c.show;
    t.g.NModels = 6;
    std::vector<int32_t> nummod(size_t(w) * h);
    for (size_t p = 0; p < nummod.size(); p++) nummod[p] = -1 - int32_t(p);
    nummod[4 * w + 7] = 6;
    ASSERT_EQ(1, claqueModeles(t.g, nummod.data(), w, h));
    std::vector<uint32_t> got = render(t.g, c.sortie, 0, true);
    for (int i = 0; i < h; i++) {
      for (int j = 0; j < w; j++) {
        bool in_plus = (j >= 5 && j <= 9) || (i >= 2 && i <= 6);
        uint32_t word = got[size_t(i) * w + j];
        if (c.drawn && in_plus) {
          EXPECT_EQ(colour, word) << i << "," << j;  // over the frame too
        } else if (c.sortie == 7) {
          EXPECT_EQ(0u, word) << i << "," << j;
        } else {
          EXPECT_NE(colour, word) << i << "," << j;
        }
      }
    }
  }
}

// A pixel counts for its root's model, also when its own field still names
// the private record it joined first (the lag the finds leave): in the
// model's average alpha and in the per-model export. One model region of
// 9x6 in which only grid pixel (1, 1) is opaque: alpha 255 / 54 = 4; the
// export is one image, of the whole region.
TEST(RenderModels, LaggingPixelsCountForTheirModel) {
  const int w = 9, h = 6;
  const uint32_t q = w + 1;
  std::vector<uint32_t> words(size_t(w) * h, Rgba(60, 70, 80, 0));
  words[q] = Rgba(60, 70, 80, 255);
  Grid t(words, w, h);
  t.g.NModels = 1;
  t.g.ShowModels = 0;
  std::vector<int32_t> nummod(words.size());
  for (size_t p = 0; p < nummod.size(); p++) nummod[p] = -1 - int32_t(p);
  nummod[0] = 1;
  ASSERT_EQ(1, claqueModeles(t.g, nummod.data(), w, h));
  Union(t.g, q + 1, q);  // q takes its right neighbour's private record
  for (uint32_t p = 1; p < uint32_t(w * h); p++)
    if (p != q) Union(t.g, 0, p);
  ASSERT_LT(t.g.model[q], 0);
  TempDir dir;
  ASSERT_EQ(1, sauvePartsModels(t.g, w, h, dir.path().c_str()));
  EXPECT_FALSE(FileExists(dir.file("fileModel1.tif")));
  EXPECT_EQ(words[q], ReadGridWords(dir.file("fileModel0.tif"), w, h)[q]);
  const std::vector<uint32_t> got = render(t.g, 2, 0, true);
  for (int i = 1; i <= 2; i++)
    for (int j = 3; j <= 5; j++)
      EXPECT_EQ(Rgba(60, 70, 80, 4), got[size_t(i) * w + j]) << i << "," << j;
}

// Every seed's marker drawn with its primitive, models in the order the
// scan first meets their pixels: what putModels must paint.
void reference_marks(const velk_run& g, uint32_t* raster, int w, int h) {
  std::vector<bool> drawn(size_t(g.nmodels) + 1, false);
  for (int p = 0; p < w * h; p++) {
    const int32_t k = g.model[p];
    if (k <= 0 || drawn[size_t(k)]) continue;
    drawn[size_t(k)] = true;
    const modelC* m = g.models[k];
    for (int32_t e = 0; e < m->count; e++) {
      const int row = int(m->seeds[e]) / w, col = int(m->seeds[e]) % w;
      void (*shapes[])(const velk_run&, int, uint32_t*, int, int, int, int, int, int) = {
          losange, croix, trianglesup, carre, cercle, plus, triangleinf};
      shapes[(k - 1) % 7](g, k, raster, row, col, 10, 4, w, h);
    }
  }
}

// Seeds in rows of neighbours (a row's last pixel followed by the next
// row's first), alone, on the edges and corners, for nine models (two
// shapes used twice) whose markers overlap, on rasters larger and smaller
// than a marker. Catches a run of seeds carried across the end of a row, a
// run painted past the raster's edge or wrapped onto the next row, markers
// clipped differently from the pen, and models drawn in the wrong order.
TEST(RenderModels, MarksAsThePrimitivesDrawThem) {
  std::mt19937 rng(7);
  struct Size {
    int w, h;
  };
  for (Size z : {Size{37, 29}, Size{61, 8}, Size{6, 5}, Size{1, 1}, Size{3, 40}}) {
    for (int trial = 0; trial < 6; trial++) {
      SCOPED_TRACE(testing::Message() << z.w << "x" << z.h << " trial " << trial);
      const int w = z.w, h = z.h, n = w * h;
      Grid t(std::vector<uint32_t>(size_t(n), Rgba(40, 50, 60)), w, h);
      t.g.NModels = 9;
      std::vector<int32_t> nummod(size_t(n), 0);
      for (int k = 9; k >= 1; k--) {
        // A run of neighbours somewhere (it may wrap to the next row), a
        // corner or edge pixel, and a few pixels anywhere.
        const int start = int(rng() % uint32_t(n)), length = 1 + int(rng() % 12);
        for (int p = start; p < std::min(n, start + length); p++) nummod[size_t(p)] = k;
        const int corners[] = {0, w - 1, n - w, n - 1, int(rng() % uint32_t(h)) * w};
        nummod[size_t(corners[rng() % 5])] = k;
        for (int q = 0; q < 3; q++) nummod[rng() % uint32_t(n)] = k;
      }
      if (trial == 0) {
        for (int p = 0; p < n; p++) nummod[size_t(p)] = 1 + p % 9;  // every pixel a seed
      }
      number_model_less(nummod.data(), w, h);
      ASSERT_EQ(1, claqueModeles(t.g, nummod.data(), w, h));
      std::vector<uint32_t> got(static_cast<size_t>(n)), want(static_cast<size_t>(n));
      for (int p = 0; p < n; p++) got[size_t(p)] = want[size_t(p)] = uint32_t(rng());
      ASSERT_EQ(1, putModels(t.g, got.data(), w, h));
      reference_marks(t.g, want.data(), w, h);
      EXPECT_EQ(want, got);
    }
  }
}

// A mark paints at most 23 rows and columns from its seed (twice the size
// plus the pen, less one), so the marks of two seeds more than 46 apart on
// either axis meet nowhere, and then any order paints them alike; nearer,
// they may meet. Model 1's seeds are diamonds, model 2's crosses, on a 200
// x 160 raster (grid rows and columns). Catches a test on one axis only, a
// reach too short, seeds 46 apart taken as apart, boxes of interleaved
// models taken to meet, and a neighbouring cell left out (the diagonal).
TEST(RenderModels, MarksApartPaintAlikeInAnyOrder) {
  const int w = 200, h = 160;
  struct Seed {
    int row, col, model;
  };
  struct Case {
    std::vector<Seed> seeds;
    bool apart;
  };
  const Case cases[] = {
      {{{40, 60, 1}, {40, 106, 2}}, false},
      {{{40, 60, 1}, {40, 107, 2}}, true},
      {{{40, 60, 1}, {86, 60, 2}}, false},
      {{{40, 60, 1}, {87, 60, 2}}, true},
      {{{40, 60, 1}, {86, 106, 2}}, false},
      {{{40, 60, 1}, {87, 63, 2}}, true},
      {{{40, 60, 1}, {43, 13, 2}}, true},
      {{{40, 60, 1}, {40, 61, 2}}, false},
      {{{40, 60, 1}, {20, 115, 2}}, true},
      // Interleaved: the models' boxes meet, no two of their seeds do; then
      // two seeds of different models near, across a corner of the square
      // cells of 47 pixels, each way, or of one model.
      {{{0, 0, 1}, {159, 199, 1}, {159, 0, 2}, {0, 199, 2}}, true},
      {{{0, 0, 1}, {159, 199, 1}, {159, 0, 2}, {0, 199, 2}, {95, 93, 1}, {93, 95, 2}}, false},
      {{{0, 0, 1}, {159, 199, 1}, {159, 0, 2}, {0, 199, 2}, {93, 93, 1}, {95, 95, 2}}, false},
      {{{0, 0, 1}, {159, 199, 1}, {159, 0, 2}, {0, 199, 2}, {95, 93, 2}, {93, 95, 2}}, true},
  };
  for (const Case& c : cases) {
    testing::Message trace;
    for (const Seed& e : c.seeds) trace << "(" << e.row << ", " << e.col << ") " << e.model << " ";
    SCOPED_TRACE(trace);
    velk_run g;
    g.NModels = 2;
    ASSERT_EQ(1, make_grid(g, std::vector<uint32_t>(size_t(w) * h, Rgba(9, 9, 9)).data(), w, h));
    std::vector<int32_t> nummod(size_t(w) * h, -1);
    for (const Seed& e : c.seeds) nummod[size_t(e.row) * w + size_t(e.col)] = e.model;
    ASSERT_EQ(1, claqueModeles(g, nummod.data(), w, h));
    EXPECT_EQ(c.apart, seed_marks_apart(g));
    EXPECT_EQ(c.apart, g.seedIndex == nullptr);
    auto paint = [&](std::vector<uint32_t>& raster, int model) {
      for (const Seed& e : c.seeds) {
        if (e.model != model) continue;
        if (model == 1)
          losange(g, 1, raster.data(), e.row, e.col, 10, 4, w, h);
        else
          croix(g, 2, raster.data(), e.row, e.col, 10, 4, w, h);
      }
    };
    std::vector<uint32_t> first(size_t(w) * h, 0), second(size_t(w) * h, 0);
    paint(first, 1);
    paint(first, 2);
    paint(second, 2);
    paint(second, 1);
    if (c.apart) {
      EXPECT_EQ(first, second);
      std::vector<uint32_t> got(size_t(w) * h, 0);
      ASSERT_EQ(1, putModels(g, got.data(), w, h));
      EXPECT_EQ(first, got);
    }
    free_grid(g);
  }
}

// Renders the 41 x 41 grid of model 1's diamond at (20, 21) and model 2's
// cross at (20, 23), and expects model 1's colour where both marks paint.
void ExpectDiamondOverCross(velk_run& g, int w, int h) {
  std::vector<uint32_t> diamond(size_t(w) * h, 0), cross(size_t(w) * h, 0);
  losange(g, 1, diamond.data(), 20, 21, 10, 4, w, h);
  croix(g, 2, cross.data(), 20, 23, 10, 4, w, h);
  const uint32_t c1 = model_colour(g, 1), c2 = model_colour(g, 2);
  uint32_t* image = render_image(g);
  ASSERT_NE(nullptr, image);
  const std::vector<uint32_t> got(image, image + w * h);
  free(image);
  int both = 0;
  for (size_t p = 0; p < got.size(); p++) {
    if (diamond[p] == c1 && cross[p] == c2) {
      both++;
      EXPECT_EQ(c1, got[p]) << "pixel " << p;
    }
  }
  EXPECT_GT(both, 0);
}

// Where two models' marks meet, the one drawn last shows in the rendered
// image, and the order is that in which the scan first meets a pixel whose
// own, lagging, model field names the model: an output that depends on
// the lagging copies.
// Model 1 is a diamond at grid (20, 21) and model 2 a cross at (20, 23) of
// 41 x 41; pixel 0 (model-less) is joined under model 2's seed, so its field
// names model 2, which is drawn first, and model 1's colour covers the
// pixels both marks paint. Painted by model number, or by the seeds' own
// order, model 2 would cover them.
TEST(RenderModels, MarksThatMeetAreOrderedByTheLaggingCopies) {
  const int w = 41, h = 41;
  NModelsGuard nm(2);
  Grid t(std::vector<uint32_t>(size_t(w) * h, Rgba(9, 9, 9)), w, h);
  std::vector<int32_t> nummod(size_t(w) * h);
  for (size_t p = 0; p < nummod.size(); p++) nummod[p] = -1 - int32_t(p);
  const uint32_t s1 = 20 * w + 21, s2 = 20 * w + 23;
  nummod[s1] = 1;
  nummod[s2] = 2;
  ASSERT_EQ(1, claqueModeles(t.g, nummod.data(), w, h));
  ASSERT_NE(nullptr, t.g.seedIndex);  // the marks meet: the copies are kept
  ASSERT_EQ(1, Union(t.g, s2, 0));
  ExpectDiamondOverCross(t.g, w, h);
}

// With the lagging copies the rendering's own finds order the marks, so it
// stays on one thread whatever the run's threads. Pixel 0 hangs two levels
// below model 2's seed through a (grid row 30), its field still naming its
// own record: the pass's find gives it model 2, which pixel 0 then names
// before model 1's seed is met, and model 1's diamond is drawn last. A pass
// that leaves the copies as they were meets model 1 first (at its seed) and
// draws model 2's cross over the pixels both marks paint.
TEST(RenderModels, MarksOrderedByTheRenderingsFindsOnEveryThreadCount) {
  const int w = 41, h = 41;
  NModelsGuard nm(2);
  const uint32_t s1 = 20 * w + 21, s2 = 20 * w + 23, a = 30 * w + 5;
  for (int threads : {1, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    Grid t(std::vector<uint32_t>(size_t(w) * h, Rgba(9, 9, 9)), w, h);
    std::vector<int32_t> nummod(size_t(w) * h);
    for (size_t p = 0; p < nummod.size(); p++) nummod[p] = -1 - int32_t(p);
    nummod[s1] = 1;
    nummod[s2] = 2;
    ASSERT_EQ(1, claqueModeles(t.g, nummod.data(), w, h));
    ASSERT_NE(nullptr, t.g.seedIndex);
    ASSERT_EQ(1, Union(t.g, a, 0));
    ASSERT_EQ(1, Union(t.g, s2, a));
    ASSERT_GT(0, t.g.model[0]);  // lagging: model 2 reaches it only by a find
    t.g.threads = threads;
    ExpectDiamondOverCross(t.g, w, h);
  }
}

// Random images segmented with and without the lagging copies, one model
// or two whose marks lie apart: every rendering type with the marks, on one
// thread and on threads in bands of a row or a few, the per-model export's
// groups and the label map come out the same. Catches a root's model
// misread without the copies (a border drawn or lost between two regions, a
// mean or a random colour of the wrong record, on one thread or in the
// threaded pass), a band edge replayed wrong, marks painted differently and
// a forest the threads leave that later outputs read otherwise.
TEST(RenderModels, WithoutLaggingCopiesEveryOutputIsTheSame) {
  std::mt19937 rng(23);
  for (int trial = 0; trial < 12; trial++) {
    const int w = 110 + int(rng() % 20), h = 20 + int(rng() % 30);
    const int nmodels = 1 + trial % 2;
    SCOPED_TRACE(testing::Message() << "trial " << trial << ": " << w << "x" << h);
    NModelsGuard nm(nmodels);
    std::vector<uint32_t> palette;
    for (int k = 0; k < 2 + int(rng() % 4); k++)
      palette.push_back(Rgba(rng() % 256, rng() % 256, rng() % 256, 128 + rng() % 128));
    std::vector<uint32_t> words;
    for (int p = 0; p < w * h; p++) words.push_back(palette[rng() % palette.size()]);
    std::vector<int32_t> nummod(size_t(w) * h, 0);
    for (int i = 0; i < h; i++) {
      for (int j = 0; j < w; j++) {
        // One model anywhere; two in the left and right fifths.
        if (nmodels == 1 ? rng() % 40 == 0 : j < w / 5 && rng() % 6 == 0)
          nummod[size_t(i) * w + j] = 1;
        if (nmodels == 2 && j >= w - w / 5 && rng() % 6 == 0) nummod[size_t(i) * w + j] = 2;
      }
    }
    number_model_less(nummod.data(), w, h);
    // banded is rendered on threads alone: its forest keeps the merging's
    // shape for the outputs read after the renderings.
    Grid kept(words, w, h), free_shape(words, w, h), banded(words, w, h);
    ASSERT_EQ(1, claqueModeles(kept.g, nummod.data(), w, h, laggingCopies::keep));
    ASSERT_EQ(1, claqueModeles(free_shape.g, nummod.data(), w, h));
    ASSERT_EQ(1, claqueModeles(banded.g, nummod.data(), w, h));
    ASSERT_EQ(nullptr, free_shape.g.seedIndex);
    banded.g.threads = 8;
    for (Grid* t : {&kept, &free_shape, &banded}) {
      testing::internal::CaptureStdout();
      EXPECT_EQ(1, PSIS(t->g, w, h));
      EXPECT_EQ(1, eliminer_petites_regions(t->g, w, h));
      testing::internal::GetCapturedStdout();
    }
    for (int sortie = 0; sortie <= 3; sortie++) {
      for (int border = 0; border <= 1; border++) {
        SCOPED_TRACE(testing::Message() << "Sortie " << sortie << ", BorderColor " << border);
        kept.g.Sortie = free_shape.g.Sortie = banded.g.Sortie = sortie;
        kept.g.BorderColor = free_shape.g.BorderColor = banded.g.BorderColor = border;
        uint32_t* a = render_image(kept.g);
        ASSERT_NE(nullptr, a);
        for (int threads : {1, 4, 5, 8}) {
          SCOPED_TRACE(testing::Message() << threads << " threads");
          free_shape.g.threads = threads;
          uint32_t* b = render_image(free_shape.g);
          ASSERT_NE(nullptr, b);
          EXPECT_EQ(std::vector<uint32_t>(a, a + w * h), std::vector<uint32_t>(b, b + w * h));
          free(b);
        }
        uint32_t* c = render_image(banded.g);
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(std::vector<uint32_t>(a, a + w * h), std::vector<uint32_t>(c, c + w * h));
        free(c);
        free(a);
      }
    }
    std::vector<uint32_t> ga(size_t(w) * h);
    groupSizes sa;
    ASSERT_EQ(1, model_groups(kept.g, ga.data(), sa));
    std::vector<int32_t> la(size_t(w) * h);
    ASSERT_EQ(1, label_map(kept.g, la.data(), 0, nullptr));
    for (Grid* t : {&free_shape, &banded}) {
      std::vector<uint32_t> gb(size_t(w) * h);
      groupSizes sb;
      ASSERT_EQ(1, model_groups(t->g, gb.data(), sb));
      EXPECT_EQ(ga, gb);
      EXPECT_EQ(std::vector<int32_t>(sa.data(), sa.data() + sa.size()),
                std::vector<int32_t>(sb.data(), sb.data() + sb.size()));
      std::vector<int32_t> lb(size_t(w) * h);
      ASSERT_EQ(1, label_map(t->g, lb.data(), 0, nullptr));
      EXPECT_EQ(la, lb);
    }
  }
}

// ---- the largest-regions export ----

std::vector<uint32_t> region_image(const std::vector<uint32_t>& words,
                                   const std::vector<int>& label, int shown, int w, int h) {
  std::vector<uint32_t> out(words.size());
  for (int i = 0; i < h; i++) {
    for (int j = 0; j < w; j++) {
      size_t p = size_t(i) * w + j;
      uint32_t own = words[p];
      if (i == 0 || j == 0 || i == h - 1 || j == w - 1)
        out[p] = own & 0xff000000u;
      else
        out[p] = label[p] == shown ? own : own | kRgb;
    }
  }
  return out;
}

// Three regions of six pixels, numbered 0, 1, 2 by the scan, are written in
// the order 0, 2, 1; pixels outside the region are white with their own
// alpha (a transparent one stays transparent), the edge is black.
TEST(RenderExport, EqualRegionsInTheSortsOrder) {
  const int w = 6, h = 3;
  std::vector<int> label;
  std::vector<uint32_t> words;
  for (int i = 0; i < h; i++) {
    for (int j = 0; j < w; j++) {
      label.push_back(j / 2);
      words.push_back(Rgba(40 * j + 1, 10 + i, 3, 250 - 13 * (i * w + j)));
    }
  }
  words[1 * w + 3] = Rgba(7, 8, 9, 0);
  Grid t(words, w, h);
  join(t.g, label);
  TempDir dir;
  {
    ChdirGuard cd(dir.path());
    EXPECT_EQ(1, sauveParts(t.g, w, h));
  }
  const int shown[] = {0, 2, 1};
  for (int k = 0; k < 3; k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(region_image(words, label, shown[k], w, h),
              ReadGridWords(dir.file("fileRegion" + std::to_string(k) + ".tif"), w, h));
  }
  EXPECT_FALSE(FileExists(dir.file("fileRegion3.tif")));
}

// A 400x250 image of single pixels has 100,000 regions: exactly the files
// fileRegion0..14 are written, each of the whole image.
TEST(RenderExport, ManyRegions) {
  const int w = 400, h = 250;
  std::vector<uint32_t> words;
  for (int p = 0; p < w * h; p++) words.push_back(Rgba(p & 0xff, (p >> 8) & 0xff, 7));
  Grid t(words, w, h);
  TempDir dir;
  {
    ChdirGuard cd(dir.path());
    EXPECT_EQ(1, sauveParts(t.g, w, h));
  }
  for (int k = 0; k < 15; k++) {
    SCOPED_TRACE(k);
    std::vector<uint32_t> got =
        ReadGridWords(dir.file("fileRegion" + std::to_string(k) + ".tif"), w, h);
    // One region of one pixel: at most one word shows a colour as read.
    int shown = 0;
    for (uint32_t word : got) shown += (word & kRgb) != 0 && (word & kRgb) != kRgb;
    EXPECT_LE(shown, 1);
  }
  EXPECT_FALSE(FileExists(dir.file("fileRegion15.tif")));
}

// ---- the exports written together ----

// Stripes of s rows, label l the l-th; the first 3 l pixels of a stripe's
// first row go to label 0, so that the scan numbers the groups in label
// order and the sizes fall with the label: fileRegion<k> shows label k.
struct Stripes {
  int w, h, s;
  std::vector<int> label;
  std::vector<uint32_t> words;
  Stripes(int w_, int h_, int s_) : w(w_), h(h_), s(s_) {
    for (int i = 0; i < h; i++) {
      for (int j = 0; j < w; j++) {
        const int l = i / s;
        label.push_back(i % s == 0 && j < 3 * l ? 0 : l);
        // Every pixel's own colour, alpha included, so a row or band of
        // another file or another place shows.
        words.push_back(Rgba(j & 0xff, (j >> 8) & 0xff, 40 * l + i % s, 255 - (i * 7 + j) % 200));
      }
    }
  }
  int regions() const { return h / s; }
};

std::vector<std::string> files_named(const TempDir& dir, const std::string& part) {
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.path().c_str()), closedir);
  while (dirent* e = d ? readdir(d.get()) : nullptr)
    if (std::string(e->d_name).find(part) != std::string::npos) out.push_back(e->d_name);
  return out;
}

// The exports are written a band of rows at a time (at most a sixteenth of
// the image, at most 1 MiB), each file's band in turn, the band all white
// for a file whose region has no pixel in it. Rows 140,000 words wide make
// bands of one row; 10,000 x 50 bands of 3 rows, stripes across bands and
// the last band short. Catches a band given to the wrong file, a white band
// where the region shows, a band's rows out of order and the last band cut
// or run past the image.
TEST(RenderExport, BandsOfEveryFile) {
  struct Size {
    int w, h, s;
  };
  for (Size z : {Size{140000, 5, 1}, Size{10000, 50, 10}, Size{7, 3, 1}}) {
    SCOPED_TRACE(testing::Message() << z.w << "x" << z.h);
    Stripes img(z.w, z.h, z.s);
    Grid t(img.words, z.w, z.h);
    join(t.g, img.label);
    TempDir dir;
    EXPECT_EQ(1, sauveParts(t.g, z.w, z.h, dir.path().c_str()));
    for (int k = 0; k < img.regions(); k++) {
      SCOPED_TRACE(k);
      EXPECT_EQ(region_image(img.words, img.label, k, z.w, z.h),
                ReadGridWords(dir.file("fileRegion" + std::to_string(k) + ".tif"), z.w, z.h));
    }
    EXPECT_FALSE(FileExists(dir.file("fileRegion" + std::to_string(img.regions()) + ".tif")));
  }
}

// The temporary file of every export is told to the run's hook as it
// appears and as it goes, so that a signal during the exports removes them
// all. Catches a file written without the hook.
TEST(RenderExport, EveryTemporaryFileIsTold) {
  Stripes img(1000, 70, 10);
  Grid t(img.words, img.w, img.h);
  join(t.g, img.label);
  std::map<std::string, int> told;  // path: times in flight, minus times gone
  t.g.temporary = [](void* user, const char* path, int in_flight) {
    auto* m = static_cast<std::map<std::string, int>*>(user);
    (*m)[path] += in_flight ? 1 : -1;
  };
  t.g.temporary_user = &told;
  TempDir dir;
  EXPECT_EQ(1, sauveParts(t.g, img.w, img.h, dir.path().c_str()));
  EXPECT_EQ(size_t(img.regions()), told.size());
  for (const auto& [path, balance] : told) {
    EXPECT_EQ(0, balance) << path;
    EXPECT_FALSE(FileExists(path)) << path;
  }
}

// An export that cannot be opened (a directory has its name) is the only
// one missing: the files before and after it are written, the directory
// stays, and the failure is said once, as when each file is written alone.
// Catches the files after a failure given up, or the failure said twice.
TEST(RenderExport, OneFileThatCannotBeOpened) {
  Stripes img(1000, 70, 10);
  Grid t(img.words, img.w, img.h);
  join(t.g, img.label);
  TempDir dir;
  ASSERT_EQ(0, mkdir(dir.file("fileRegion2.tif").c_str(), 0755));
  FILE* out = tmpfile();
  ASSERT_NE(nullptr, out);
  t.g.out = out;
  t.g.err = nullptr;
  EXPECT_EQ(0, sauveParts(t.g, img.w, img.h, dir.path().c_str()));
  rewind(out);
  char said[256] = "";
  const size_t got = fread(said, 1, sizeof said - 1, out);
  said[got] = '\0';
  fclose(out);
  EXPECT_STREQ("erreur readtiffgl", said);
  EXPECT_EQ(VELK_ERROR_WRITE, t.g.status);
  EXPECT_NE(nullptr, strstr(t.g.message, "fileRegion2.tif")) << t.g.message;
  struct stat st;
  EXPECT_TRUE(stat(dir.file("fileRegion2.tif").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  for (int k = 0; k < img.regions(); k++) {
    if (k == 2) continue;
    SCOPED_TRACE(k);
    EXPECT_EQ(region_image(img.words, img.label, k, img.w, img.h),
              ReadGridWords(dir.file("fileRegion" + std::to_string(k) + ".tif"), img.w, img.h));
  }
  EXPECT_TRUE(files_named(dir, ".velk").empty());
}

// Under a file-size limit below one export, every export fails where it
// would alone: one message each, in the files' order, and no file and no
// temporary file left. The limit falls inside the first band, so the files
// written together fail in the middle of their first write.
TEST(RenderExport, ShortWritesOfEveryFile) {
  Stripes img(1000, 70, 10);
  TempDir dir;
  ChildResult child = RunInChild([&] {
    Grid t(img.words, img.w, img.h);
    join(t.g, img.label);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {100 << 10, 100 << 10};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 98;
    return sauveParts(t.g, img.w, img.h, dir.path().c_str()) == 0 ? 0 : 97;
  });
  EXPECT_EQ(0, child.exit_code()) << child.err;
  std::string want;
  for (int k = 0; k < img.regions(); k++) want += "erreur readtiffgl";
  EXPECT_EQ(want, child.out);
  // The reasons name the files in order.
  size_t at = 0;
  for (int k = 0; k < img.regions(); k++) {
    const std::string name = "velk: " + dir.file("fileRegion" + std::to_string(k) + ".tif");
    const size_t found = child.err.find(name, at);
    EXPECT_NE(std::string::npos, found) << k << ": " << child.err;
    if (found != std::string::npos) at = found + name.size();
  }
  EXPECT_TRUE(files_named(dir, "fileRegion").empty());
  EXPECT_TRUE(files_named(dir, ".velk").empty());
}

// Rows written several at a time make the very bytes that rows written one
// at a time do, whatever the grouping (none, one, the rest); a writer takes
// its rows one way only.
TEST(RenderExport, RowsInOneWriteAreTheSameBytes) {
  const int w = 5, h = 7;
  std::vector<uint32_t> raster;
  for (int p = 0; p < w * h; p++) raster.push_back(Rgba(p, 3 * p, 255 - p, 100 + p));
  TempDir dir;
  rgbtiffReport report = {};
  rgbtiffWriter* one = rgbtiffOpen(dir.file("one.tif").c_str(), "", "", 2, w, h, 4, &report);
  ASSERT_NE(nullptr, one);
  for (int r = 0; r < h; r++) ASSERT_EQ(1, rgbtiffWriteRow(one, raster.data() + r * w));
  ASSERT_EQ(1, rgbtiffCommit(one));
  rgbtiffWriter* many = rgbtiffOpen(dir.file("many.tif").c_str(), "", "", 2, w, h, 4, &report);
  ASSERT_NE(nullptr, many);
  ASSERT_EQ(1, rgbtiffWriteRows(many, raster.data(), 0));
  ASSERT_EQ(1, rgbtiffWriteRows(many, raster.data(), 1));
  ASSERT_EQ(1, rgbtiffWriteRows(many, raster.data() + w, 4));
  EXPECT_EQ(0, rgbtiffWriteRow(many, raster.data() + 5 * w));      // one way only
  EXPECT_EQ(0, rgbtiffWriteRows(many, raster.data() + 5 * w, 3));  // past the last row
  ASSERT_EQ(1, rgbtiffWriteRows(many, raster.data() + 5 * w, 2));
  ASSERT_EQ(1, rgbtiffCommit(many));
  EXPECT_EQ(ReadFile(dir.file("one.tif")), ReadFile(dir.file("many.tif")));
  rgbtiffWriter* mixed = rgbtiffOpen(dir.file("mixed.tif").c_str(), "", "", 2, w, h, 4, &report);
  ASSERT_NE(nullptr, mixed);
  ASSERT_EQ(1, rgbtiffWriteRow(mixed, raster.data()));
  EXPECT_EQ(0, rgbtiffWriteRows(mixed, raster.data() + w, 1));
  rgbtiffAbandon(mixed);
  EXPECT_FALSE(FileExists(dir.file("mixed.tif")));
}

}  // namespace
