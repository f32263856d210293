// tests/velkproc/models_test.cc: the model files and their numbering, the
// model records and their seed order, and the per-model export, on model
// files and grids made here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/velkproc/grid_fixture.h"
#include "velkproc/internal.h"
#include "velkproc/seed_search.h"

namespace {

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Runs readModeles on the files given (file k + 1 is contents[k]) next to a
// 3x2 image; nummod comes back (or stays empty) and stderr is kept.
struct ReadResult {
  int ok = -1;
  std::vector<int32_t> nummod;
  std::string err;
};
ReadResult read_models(const std::string& name, const std::vector<std::string>& contents,
                       int32_t nmodels, int w = 3, int h = 2) {
  for (size_t k = 0; k < contents.size(); k++)
    write_text(name + "_modele" + std::to_string(k + 1) + ".txt", contents[k]);
  velk_run run;
  run.NModels = nmodels;
  ReadResult r;
  std::vector<int32_t> nummod(size_t(w) * h + 1, 0);
  testing::internal::CaptureStderr();
  r.ok = readModeles(run, name.c_str(), nummod.data(), w, h);
  r.err = testing::internal::GetCapturedStderr();
  if (r.ok == 1) {
    number_model_less(nummod.data(), w, h);
    r.nummod.assign(nummod.begin(), nummod.begin() + ptrdiff_t(w) * h);
  }
  return r;
}

// In a 3x2 image listing row 0, column 1 (top row, middle: grid index 4):
// the top row reads -1, 1, -2 and the bottom row -3, -4, -5.
TEST(ModelsRead, NumberingOfA3x2Image) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    int32_t nmodels;
    std::vector<int32_t> nummod;  // grid order, bottom row first
  };
  const std::vector<int32_t> example = {-3, -4, -5, -1, 1, -2};
  const Case cases[] = {
      {"one record", {"0\t1\n-1\t-1\n"}, 1, example},
      // Any run of white space separates the numbers, including none after
      // the last one.
      {"blanks", {"   0     1\n   -1    -1"}, 1, example},
      {"line breaks", {"0\n1\n-1\n-1\n"}, 1, example},
      {"listed twice", {"0\t1\n0\t1\n-1\t-1\n"}, 1, example},
      {"nothing after the terminator is read", {"0\t1\n-1\t-1\n1\t2\nrubbish"}, 1, example},
      // A number may carry one sign, + as well as -, and leading zeros.
      {"signs and leading zeros", {"+0\t+1\n-0\t001\n-1\t-1\n"}, 1, example},
      // Without models no file is opened and the numbering starts top left.
      {"no models", {}, 0, {-4, -5, -6, -1, -2, -3}},
      {"negative count", {}, -1, {-4, -5, -6, -1, -2, -3}},
      // Row 1 column 2 is the bottom-right pixel (grid index 2): the later
      // file wins it; row 0 column 0 is grid index 3.
      {"later file wins", {"0\t0\n1\t2\n-1\t-1\n", "1\t2\n-1\t-1\n"}, 2, {-3, -4, 2, 1, -1, -2}},
      // Model 1 has no pixel; model 2 keeps its number.
      {"terminator only", {"-1\t-1\n", "0\t0\n-1\t-1\n"}, 2, {-3, -4, -5, 2, -1, -2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ReadResult r = read_models(dir.file("in.tif"), c.files, c.nmodels);
    ASSERT_EQ(1, r.ok) << r.err;
    EXPECT_EQ(c.nummod, r.nummod);
    EXPECT_EQ("", r.err);
  }
}

// Files that would leave a model half read stop the stage with one velk:
// line naming the file and the record, and without touching anything
// outside the image.
TEST(ModelsRead, BrokenFilesNameTheFileAndRecord) {
  struct Case {
    const char* name;
    std::string content;  // of file 1; nullptr-like "" with missing = true means no file
    bool missing;
    const char* record;  // expected in the message, or "" when there is none
  };
  const Case cases[] = {
      {"missing file", "", true, ""},
      {"empty file", "", false, "record 1"},
      {"ends before the terminator", "0\t1\n", false, "record 2"},
      {"half a record", "0\t1\n1", false, "record 2"},
      {"not a number", "0\t1\nx\ty\n-1\t-1\n", false, "record 2"},
      {"a sign alone", "0\t1\n+\t1\n-1\t-1\n", false, "record 2"},
      {"a sign after the digits", "0\t1+\n-1\t-1\n", false, "record 1"},
      {"two signs", "--1\t-1\n", false, "record 1"},
      {"row past the bottom", "2\t0\n-1\t-1\n", false, "record 1"},
      {"column past the right", "0\t1\n1\t3\n-1\t-1\n", false, "record 2"},
      {"negative row", "-2\t0\n-1\t-1\n", false, "record 1"},
      {"negative column", "0\t-5\n-1\t-1\n", false, "record 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string name = dir.file("in.tif");
    const std::string path = name + "_modele1.txt";
    std::vector<std::string> files;
    if (!c.missing) files.push_back(c.content);
    ReadResult r = read_models(name, files, 1);
    EXPECT_EQ(0, r.ok);
    EXPECT_EQ(0u, r.err.find("velk: ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(path)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.record)) << r.err;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
  }
}

// The reader takes the file in blocks of 16 KiB and reads the common word
// in place: a word cut by a block's edge, a long or signed word, and the
// records far into a large file must read (or fail) as a word read by
// character does.
TEST(ModelsRead, WordsAcrossTheReadersBlocks) {
  constexpr size_t kBlock = 16384;
  struct Case {
    std::string name;
    std::string content;
    const char* error;  // "" when the file reads as the 3x2 example
  };
  std::vector<Case> cases = {
      {"ten digits with leading zeros", "0000000000\t0000000001\n-1\t-1\n", ""},
      {"plus signs", "+0\t+1\n-1\t-1\n", ""},
      {"minus zero", "-0\t1\n-1\t-1\n", ""},
      {"nine digits past the image", "0\t123456789\n-1\t-1\n", "record 1: pixel"},
      {"beyond an int", "0\t4294967301\n-1\t-1\n", "record 1: the number 4294967301"},
  };
  // The record "0 1" starting just before, at and after the first edge,
  // then a bad word and a number beyond an int cut by it.
  for (size_t before = kBlock - 4; before <= kBlock + 1; before++) {
    const std::string pad(before, ' ');
    cases.push_back({"record at " + std::to_string(before), pad + "0\t1\n-1\t-1\n", ""});
    cases.push_back({"bad word at " + std::to_string(before), pad + "12x\t1\n-1\t-1\n",
                     "record 1: not a pair of whole numbers: '12x'"});
    cases.push_back({"long number at " + std::to_string(before), pad + "99999999999\t1\n",
                     "record 1: the number 99999999999"});
  }
  // Thousands of records, many blocks long: the last one is counted right.
  std::string many;
  for (int k = 0; k < 9000; k++) many += "0\t1\n";
  cases.push_back({"9000 records", many + "-1\t-1\n", ""});
  cases.push_back({"record 9001 outside", many + "1\t3\n-1\t-1\n", "record 9001: pixel"});
  cases.push_back({"ends after 9000 records", many, "record 9001: the file ends"});
  const std::vector<int32_t> example = {-3, -4, -5, -1, 1, -2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ReadResult r = read_models(dir.file("in.tif"), {c.content}, 1);
    if (c.error[0] == '\0') {
      ASSERT_EQ(1, r.ok) << r.err;
      EXPECT_EQ(example, r.nummod);
      EXPECT_EQ("", r.err);
    } else {
      EXPECT_EQ(0, r.ok);
      EXPECT_NE(std::string::npos, r.err.find(c.error)) << r.err;
    }
  }
}

// The model file name holds at most 254 characters: 254 is read, 255 is
// refused with a message naming it.
TEST(ModelsRead, LongestModelFileName) {
  TempDir dir;
  const std::string suffix = "_modele1.txt";
  for (size_t total : {size_t(254), size_t(255)}) {
    SCOPED_TRACE(total);
    const size_t base = total - suffix.size() - dir.path().size() - 1;
    const std::string name = dir.file(std::string(base, 'n'));
    ASSERT_EQ(total, (name + suffix).size());
    ReadResult r = read_models(name, {"0\t1\n-1\t-1\n"}, 1);
    if (total == 254) {
      EXPECT_EQ(1, r.ok) << r.err;
      EXPECT_EQ(1, r.nummod[4]);
    } else {
      EXPECT_EQ(0, r.ok);
      EXPECT_EQ(0u, r.err.find("velk: ")) << r.err;
      EXPECT_NE(std::string::npos, r.err.find(name + suffix)) << r.err;
    }
  }
}

// The two malformed terminators stop the process with the assertion report.
TEST(ModelsReadDeathTest, MalformedTerminatorsStop) {
  struct Case {
    const char* content;
    const char* condition;
  };
  const Case cases[] = {
      {"0\t1\n1\t-1\n-1\t-1\n", "readModeles.*cy!=-1"},
      {"0\t1\n-1\t0\n", "readModeles.*cy==-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    const std::string name = dir.file("in.tif");
    write_text(name + "_modele1.txt", c.content);
    EXPECT_EXIT(
        {
          velk_run run;
          run.NModels = 1;
          std::vector<int32_t> nummod(7, 0);
          const int ok = readModeles(run, name.c_str(), nummod.data(), 3, 2);
          exit(ok == 0 && run.status == VELK_ERROR_STOP ? 1 : 0);
        },
        testing::ExitedWithCode(1), c.condition);
  }
}

// ---- model setup ----

std::vector<int32_t> private_numbers(int w, int h) {
  std::vector<int32_t> nummod(size_t(w) * h);
  for (size_t p = 0; p < nummod.size(); p++) nummod[p] = -1 - int32_t(p);
  return nummod;
}

// Seeds at grid (5, 1), (2, 7) and (2, 3) are ordered bottom row first, left
// to right: (2, 3), (2, 7), (5, 1). Catches seeds taken in file order or top
// row first, sums taken from the wrong pixels, and, without the lagging
// copies, a model array that is not each pixel's own number.
TEST(ModelsSetup, SeedsInGridOrder) {
  NModelsGuard nm(1);
  const int w = 8, h = 6;
  std::vector<uint32_t> words(size_t(w) * h, Rgba(1, 1, 1, 1));
  words[41] = Rgba(10, 20, 30, 40);  // (5, 1)
  words[23] = Rgba(1, 2, 3, 4);      // (2, 7)
  words[19] = Rgba(100, 0, 7, 255);  // (2, 3)
  for (laggingCopies lagging : {laggingCopies::keep, laggingCopies::decide}) {
    SCOPED_TRACE(lagging == laggingCopies::keep ? "the lagging copies kept" : "one model");
    Grid t(words, w, h);
    std::vector<int32_t> nummod = private_numbers(w, h);
    nummod[41] = nummod[23] = nummod[19] = 1;
    const std::vector<int32_t> copy = nummod;
    ASSERT_EQ(1, claqueModeles(t.g, nummod.data(), w, h, lagging));
    EXPECT_EQ(copy, nummod);
    const modelC* m = t.g.models[1];
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(1, m->nom);
    EXPECT_EQ(3, m->count);
    EXPECT_EQ(3, m->size);
    EXPECT_EQ((std::vector<uint32_t>{19, 23, 41}), std::vector<uint32_t>(m->seeds, m->seeds + 3));
    EXPECT_EQ(111, m->sumR);
    EXPECT_EQ(22, m->sumG);
    EXPECT_EQ(40, m->sumB);
    EXPECT_EQ(299, m->sumA);
    if (lagging == laggingCopies::keep) {
      ASSERT_NE(nullptr, t.g.seedIndex);
      EXPECT_EQ(0, t.g.seedIndex[19]);
      EXPECT_EQ(1, t.g.seedIndex[23]);
      EXPECT_EQ(2, t.g.seedIndex[41]);
      for (uint32_t p : {0u, 18u, 20u, 47u}) EXPECT_EQ(-1, t.g.seedIndex[p]) << p;
    } else {
      // A single model's marks meet no other's: no copies to keep.
      EXPECT_EQ(nullptr, t.g.seedIndex);
      EXPECT_EQ(copy, std::vector<int32_t>(t.g.model, t.g.model + w * h));
    }
    for (uint32_t p : {0u, 18u, 20u, 47u}) EXPECT_TRUE(noModel(t.g, p)) << p;
    EXPECT_EQ(1, topModel(t.g, 41));
    // Every seed starts as a one-pixel region of its own.
    for (uint32_t p : {19u, 23u, 41u}) EXPECT_EQ(1, t.g.rec[p].size);
  }
}

// The seed search reads the seeds' means from the model record: a seed
// whose region has grown must be searched with its new mean, or a run picks
// another seed than a scan of the seeds' own region records would.
TEST(ModelsSetup, SeedMeansFollowTheirRegions) {
  NModelsGuard nm(1);
  // Four pixels in a row: seeds at 0 and 3, model-less pixels between.
  Grid t({Rgba(10, 20, 30), Rgba(50, 60, 70), Rgba(90, 100, 110), Rgba(200, 0, 9)}, 4, 1);
  std::vector<int32_t> nummod = {1, -1, -2, 1};
  ASSERT_EQ(1, claqueModeles(t.g, nummod.data(), 4, 1));
  const modelC* m = t.g.models[1];
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(10.0, seed_mean(*m, 0).R);
  EXPECT_EQ(9.0, seed_mean(*m, 1).B);
  Union(t.g, 0, 1);  // seed 0 takes pixel 1: means (30, 40, 50)
  Union(t.g, 0, 2);  // and pixel 2: means (50, 60, 70)
  EXPECT_EQ(50.0, seed_mean(*m, 0).R);
  EXPECT_EQ(60.0, seed_mean(*m, 0).G);
  EXPECT_EQ(70.0, seed_mean(*m, 0).B);
  EXPECT_EQ(200.0, seed_mean(*m, 1).R);  // the other seed is untouched
  // A non-integer mean is the same double as the sums over the size.
  Grid u({Rgba(1, 2, 4), Rgba(2, 2, 2), Rgba(2, 3, 3)}, 3, 1);
  std::vector<int32_t> nm2 = {1, -1, -2};
  ASSERT_EQ(1, claqueModeles(u.g, nm2.data(), 3, 1));
  Union(u.g, 0, 1);
  Union(u.g, 0, 2);
  EXPECT_EQ(5.0 / 3.0, seed_mean(*u.g.models[1], 0).R);
  EXPECT_EQ(7.0 / 3.0, seed_mean(*u.g.models[1], 0).G);
  EXPECT_EQ(9.0 / 3.0, seed_mean(*u.g.models[1], 0).B);
}

// A model without pixels gets no record and does not renumber the others;
// a one-pixel model is a seed with index 0, not a model-less pixel.
TEST(ModelsSetup, EmptyAndOnePixelModels) {
  NModelsGuard nm(3);
  Grid t(std::vector<uint32_t>(6, Rgba(5, 6, 7)), 3, 2);
  std::vector<int32_t> nummod = private_numbers(3, 2);
  nummod[0] = 3;
  nummod[4] = 1;
  nummod[5] = 1;
  ASSERT_EQ(1, claqueModeles(t.g, nummod.data(), 3, 2));
  EXPECT_EQ(nullptr, t.g.models[2]);
  ASSERT_NE(nullptr, t.g.models[3]);
  EXPECT_EQ(3, t.g.models[3]->nom);
  EXPECT_EQ(1, t.g.models[3]->count);
  EXPECT_EQ(0, t.g.seedIndex[0]);
  EXPECT_EQ(0u, t.g.models[3]->seeds[0]);
  EXPECT_EQ(3, topModel(t.g, 0));
  EXPECT_EQ(2, t.g.models[1]->count);
  EXPECT_EQ(1, topModel(t.g, 5));
  EXPECT_TRUE(noModel(t.g, 1));
}

// ---- the per-model export ----



// The image of one group: its pixels as read, others white, a black frame,
// every word with its own pixel's alpha.
std::vector<uint32_t> group_image(const std::vector<uint32_t>& words, const std::vector<int>& group,
                                  int shown, int w, int h) {
  std::vector<uint32_t> out(words.size());
  for (int i = 0; i < h; i++) {
    for (int j = 0; j < w; j++) {
      size_t p = size_t(i) * w + j;
      uint32_t own = words[p];
      if (i == 0 || j == 0 || i == h - 1 || j == w - 1)
        out[p] = own & 0xff000000u;
      else
        out[p] = group[p] == shown ? own : own | 0xffffffu;
    }
  }
  return out;
}

// Groups numbered 0..3 by the scan, of sizes 17, 10, 1 and 2, are written as
// groups 0, 1, 3, 2. Group 0 is one user model with two regions that touch,
// shown together. Catches ranking by region instead of by model record,
// ranking by number instead of size, a missing frame, and alpha taken from
// anywhere but the pixel itself.
TEST(ModelsExport, GroupsBySizeOfTheModelRecord) {
  NModelsGuard nm(1);
  const int w = 6, h = 5;
  // Region labels: 0 and 4 are the model's two seed regions (seeds at
  // (0,0) and (2,0)); 1, 2, 3 model-less.
  const std::vector<int> label = {
      0, 0, 0, 0, 0, 0,  // grid row 0
      0, 1, 0, 2, 0, 0,  //
      4, 1, 4, 3, 3, 4,  //
      4, 1, 1, 1, 1, 4,  //
      4, 1, 1, 1, 1, 4,  // grid row 4
  };
  std::vector<int> group(label);
  for (int& x : group) x = x == 4 ? 0 : x;
  std::vector<uint32_t> words;
  for (int p = 0; p < w * h; p++) words.push_back(Rgba(8 * p, 200 - p, 3 + p, 255 - 7 * p));
  words[9] = Rgba(1, 2, 3, 0);  // transparent: stays transparent in every image
  Grid t(words, w, h);
  std::vector<int32_t> nummod = private_numbers(w, h);
  nummod[0] = nummod[12] = 1;
  ASSERT_EQ(1, claqueModeles(t.g, nummod.data(), w, h));
  join(t.g, label);
  ASSERT_EQ(17, t.g.models[1]->size);

  TempDir dir;
  {
    ChdirGuard cd(dir.path());
    EXPECT_EQ(1, sauvePartsModels(t.g, w, h));
  }
  const int shown[] = {0, 1, 3, 2};
  for (int k = 0; k < 4; k++) {
    SCOPED_TRACE(k);
    const std::string file = dir.file("fileModel" + std::to_string(k) + ".tif");
    EXPECT_EQ(group_image(words, group, shown[k], w, h), ReadGridWords(file, w, h));
  }
  EXPECT_FALSE(FileExists(dir.file("fileModel4.tif")));
}

// With 26 groups of distinct sizes, positions 21 to 24 each get a file of
// their own, named by the position like the others, and the 26th is not
// written. The edge is group 0 (80 pixels, one user model with two seeds);
// groups 1..25 fill the inside in raster order with 25, 24, ..., 1 pixels,
// so position k shows group k.
TEST(ModelsExport, TwentyFiveLargestGroups) {
  NModelsGuard nm(1);
  const int w = 27, h = 15;
  std::vector<int> group(size_t(w) * h, 0);
  int g = 1, left = 25;
  for (int i = 1; i < h - 1; i++) {
    for (int j = 1; j < w - 1; j++) {
      group[size_t(i) * w + j] = g;
      if (--left == 0) left = 26 - ++g;
    }
  }
  ASSERT_EQ(26, g);
  // Label 26 is the model's second seed region: the top row and beyond.
  std::vector<int> label(group);
  const int top_seed = (h - 1) * w;
  for (size_t p = size_t(top_seed); p < label.size(); p++) label[p] = label[p] == 0 ? 26 : label[p];
  std::vector<uint32_t> words;
  for (int p = 0; p < w * h; p++) words.push_back(Rgba(p % 251, p / 251, 90, 255));
  Grid t(words, w, h);
  std::vector<int32_t> nummod = private_numbers(w, h);
  nummod[0] = nummod[size_t(top_seed)] = 1;
  ASSERT_EQ(1, claqueModeles(t.g, nummod.data(), w, h));
  join(t.g, label);
  ASSERT_EQ(80, t.g.models[1]->size);

  TempDir dir;
  {
    ChdirGuard cd(dir.path());
    EXPECT_EQ(1, sauvePartsModels(t.g, w, h));
  }
  for (int k = 0; k < 25; k++) {
    SCOPED_TRACE(k);
    const std::string file = dir.file("fileModel" + std::to_string(k) + ".tif");
    EXPECT_EQ(group_image(words, group, k, w, h), ReadGridWords(file, w, h));
  }
  EXPECT_FALSE(FileExists(dir.file("fileModel25.tif")));
  EXPECT_FALSE(FileExists(dir.file("fileModelXX.tif")));
}

// Regions whose roots come after their first pixels (as the merging leaves
// them) are numbered by their first pixel, and a model's second seed region
// joins its model's group. Catches a region numbered again at each pixel
// before its root, or at its root.
TEST(ModelsExport, GroupsOfRegionsRootedLate) {
  NModelsGuard nm(1);
  const int w = 6, h = 3;
  // A A B B C C / A B B E C C / D D D D C C (grid rows 0..2); C and E are
  // the two seed regions of model 1 (seeds 4 and 9), A, B and D model-less
  // with roots at their last pixels.
  Grid t(std::vector<uint32_t>(size_t(w) * h, Rgba(9, 9, 9)), w, h);
  std::vector<int32_t> nummod = private_numbers(w, h);
  nummod[4] = nummod[9] = 1;
  ASSERT_EQ(1, claqueModeles(t.g, nummod.data(), w, h));
  const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> regions = {
      {6, {0, 1}}, {8, {2, 3, 7}}, {4, {5, 10, 11, 16, 17}}, {15, {12, 13, 14}}};
  for (const auto& r : regions)
    for (uint32_t p : r.second) ASSERT_EQ(1, Union(t.g, r.first, p));
  std::vector<uint32_t> group(size_t(w) * h);
  groupSizes sizes;
  ASSERT_EQ(1, model_groups(t.g, group.data(), sizes));
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 1, 1, 2, 2, 0, 1, 1, 2, 2, 2, 3, 3, 3, 3, 2, 2}), group);
  EXPECT_EQ((std::vector<int32_t>{3, 4, 7, 4}),
            std::vector<int32_t>(sizes.data(), sizes.data() + sizes.size()));
}

// A single model-less region exports one image: the whole image as read
// inside the black frame. A failed write is reported and counted.
TEST(ModelsExport, OneGroupAndAFailedWrite) {
  NModelsGuard nm(1);
  const int w = 4, h = 3;
  std::vector<uint32_t> words;
  for (int p = 0; p < w * h; p++) words.push_back(Rgba(10 + p, 20, 30, 100 + p));
  Grid t(words, w, h);
  join(t.g, std::vector<int>(words.size(), 0));
  TempDir dir;
  {
    ChdirGuard cd(dir.path());
    EXPECT_EQ(1, sauvePartsModels(t.g, w, h));
  }
  EXPECT_EQ(group_image(words, std::vector<int>(words.size(), 0), 0, w, h),
            ReadGridWords(dir.file("fileModel0.tif"), w, h));
  EXPECT_FALSE(FileExists(dir.file("fileModel1.tif")));

  // A working directory that no longer exists: nothing can be written.
  const std::string gone = dir.file("gone");
  ASSERT_EQ(0, mkdir(gone.c_str(), 0700));
  ChdirGuard cd(gone);
  ASSERT_EQ(0, rmdir(gone.c_str()));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();  // libtiff's own diagnostics
  EXPECT_EQ(0, sauvePartsModels(t.g, w, h));
  EXPECT_EQ("erreur readtiffgl", testing::internal::GetCapturedStdout());
  testing::internal::GetCapturedStderr();
}

}  // namespace
