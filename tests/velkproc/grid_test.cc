// tests/velkproc/grid_test.cc: loading an image into the region grid, the
// refusals of images that cannot be held, and the union-find over the
// records with the lagging model and seed copies.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "rgbtiff/rgbtiff.h"
#include "tests/support/stages.h"
#include "tests/support/test_support.h"
#include "velkproc/internal.h"

namespace {

// A little-endian RGB header and directory that declare width x height
// 8-bit pixels in one strip, without the pixel data: enough for the size
// reading, which never reads a strip.
bool write_header_only(const std::string& path, uint32_t width, uint32_t height) {
  TiffSpec spec;
  spec.directory_first = true;
  spec.orientation = 0;
  spec.width = width;
  spec.height = height;
  return WriteTiff(path, spec);
}

bool write_image(const std::string& path, int w, int h, std::vector<uint32_t> top_first,
                 int samples = 3, bool associated = false) {
  TiffSpec spec;
  spec.width = w;
  spec.height = h;
  spec.pixels = std::move(top_first);
  spec.samples = samples;
  spec.alpha_associated = associated;
  return WriteTiff(path, spec);
}

// Gives the grid the model arrays the model setup would: every pixel with a
// private record (nom -1 - p) and no seed, and nmodels empty user models.
void give_models(velk_run& g, int nmodels) {
  size_t n = size_t(g.Wi) * size_t(g.H);
  g.model = static_cast<int32_t*>(calloc(n, sizeof(int32_t)));
  g.seedIndex = static_cast<int32_t*>(calloc(n, sizeof(int32_t)));
  g.models = static_cast<modelC**>(calloc(size_t(nmodels) + 1, sizeof(modelC*)));
  g.nmodels = nmodels;
  g.NModels = nmodels;  // Union checks the models only when they are in use
  for (size_t p = 0; p < n; p++) {
    g.model[p] = -1 - int32_t(p);
    g.seedIndex[p] = -1;
  }
  for (int k = 1; k <= nmodels; k++) {
    g.models[k] = new modelC{};
    g.models[k]->nom = k;
  }
}

// Makes pixel p a seed of model k, as the model setup does.
void make_seed(velk_run& g, uint32_t p, int k, int32_t seed_index) {
  g.model[p] = k;
  g.seedIndex[p] = seed_index;
  modelC* m = g.models[k];
  m->sumR += g.rec[p].sumR;
  m->sumG += g.rec[p].sumG;
  m->sumB += g.rec[p].sumB;
  m->size += g.rec[p].size;
}

// libtiff may warn about the header-only files first: look for the line.
bool has_velk_line(const std::string& err, const std::string& name) {
  const std::string line = "velk: " + name + ": ";
  return err.rfind(line, 0) == 0 || err.find("\n" + line) != std::string::npos;
}

struct GridOwner {
  velk_run g;
  ~GridOwner() { free_grid(g); }
};

}  // namespace

// The grid keeps the raster's order, bottom image row first, row-major: a
// loader that kept the file's order or swapped width and height would put
// the worked example's top-left pixel elsewhere than index 2.
TEST(GridLoad, BottomRowFirstRowMajor) {
  const uint32_t A = Rgba(10, 20, 30), B = Rgba(1, 2, 3), C = Rgba(4, 5, 6), D = Rgba(7, 8, 9),
                 E = Rgba(11, 12, 13), F = Rgba(14, 15, 16);
  struct Case {
    int w, h;
    std::vector<uint32_t> top_first, grid;
  };
  const Case cases[] = {
      {1, 1, {A}, {A}},
      {2, 2, {A, B, C, D}, {C, D, A, B}},  // top-left A at grid index 2
      {3, 2, {A, B, C, D, E, F}, {D, E, F, A, B, C}},
      {2, 3, {A, B, C, D, E, F}, {E, F, C, D, A, B}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    TempDir dir;
    const std::string path = dir.file("in.tif");
    ASSERT_TRUE(write_image(path, c.w, c.h, c.top_first));
    GridOwner o;
    int Wi = 0, H = 0;
    OutputCapture cap;
    int result = readBmRGB(o.g, path.c_str(), Wi, H);
    cap.Stop();
    ASSERT_EQ(1, result);
    EXPECT_EQ("", cap.out());
    EXPECT_EQ(c.w, Wi);
    EXPECT_EQ(c.h, H);
    EXPECT_EQ(c.w, o.g.Wi);
    EXPECT_EQ(c.h, o.g.H);
    for (size_t p = 0; p < c.grid.size(); p++) {
      SCOPED_TRACE(p);
      const regionC& r = o.g.rec[p];
      EXPECT_EQ(c.grid[p], o.g.pix[p]);
      EXPECT_EQ(p, r.parent);
      EXPECT_EQ(1, r.size);
      EXPECT_EQ(int64_t(c.grid[p] & 0xff), r.sumR);
      EXPECT_EQ(int64_t(c.grid[p] >> 8 & 0xff), r.sumG);
      EXPECT_EQ(int64_t(c.grid[p] >> 16 & 0xff), r.sumB);
    }
    // The 2 x 2 example, spelt out.
    if (c.w == 2 && c.h == 2) {
      EXPECT_EQ(10, o.g.rec[2].sumR);
      EXPECT_EQ(20, o.g.rec[2].sumG);
      EXPECT_EQ(30, o.g.rec[2].sumB);
      EXPECT_EQ(C, o.g.pix[0]);
    }
    EXPECT_EQ(nullptr, o.g.model);  // no models until the model setup
  }
}

// Alpha as read: an RGB file reads opaque, and an alpha byte of 128 has its
// top bit set, which must neither come back negative nor spill into blue.
TEST(GridLoad, AlphaAsRead) {
  struct Case {
    const char* what;
    int samples;
    bool associated;
    uint32_t written, read;
    bool opaque;
  };
  const Case cases[] = {
      {"RGB without alpha", 3, false, Rgba(16, 32, 64, 0), Rgba(16, 32, 64, 255), true},
      {"alpha 128", 4, true, Rgba(16, 32, 64, 128), Rgba(16, 32, 64, 128), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("in.tif");
    ASSERT_TRUE(write_image(path, 2, 1, {c.written, Rgba(1, 2, 3, 255)}, c.samples, c.associated));
    GridOwner o;
    int Wi = 0, H = 0;
    ASSERT_EQ(1, readBmRGB(o.g, path.c_str(), Wi, H));
    EXPECT_EQ(c.read, o.g.pix[0]);
    EXPECT_EQ(c.read >> 24, o.g.pix[0] >> 24);
    EXPECT_EQ(16, o.g.rec[0].sumR);
    EXPECT_EQ(32, o.g.rec[0].sumG);
    EXPECT_EQ(64, o.g.rec[0].sumB);
    EXPECT_EQ(c.opaque, o.g.opaque);
  }
}

// The records as filled on 1, 2, 3 and 8 threads, into a block that held
// other bytes: every record written (a part edge one off leaves one as it
// was) and the alpha of every part counted (one translucent pixel, in the
// first, a middle or the last part, or on either side of a part edge, makes
// the image not opaque). The fill splits into parts of 2^18 pixels: 512 x
// 512 is one part, 513 x 512 ends in a part of one row, 1031 x 611 has
// three uneven parts; 1 x 1 and 3 x 2 have fewer pixels than threads.
TEST(GridLoad, RecordsTheSameOnThreads) {
  constexpr size_t kPart = size_t(1) << 18;
  struct Size {
    int w, h;
  };
  const Size sizes[] = {{1, 1}, {3, 2}, {512, 512}, {513, 512}, {1031, 611}};
  for (const Size& z : sizes) {
    const size_t n = size_t(z.w) * size_t(z.h);
    std::vector<size_t> translucent = {SIZE_MAX, 0, n - 1, n / 2};
    for (size_t edge = kPart; edge < n; edge += kPart) {
      translucent.push_back(edge - 1);
      translucent.push_back(edge);
    }
    for (int threads : {1, 2, 3, 8}) {
      for (size_t at : translucent) {
        SCOPED_TRACE(testing::Message() << z.w << " x " << z.h << ", " << threads
                                        << " threads, translucent pixel " << int64_t(at));
        GridOwner o;
        velk_run& run = o.g;
        void* dirty = malloc(n * sizeof(regionC));
        ASSERT_NE(nullptr, dirty);
        memset(dirty, 0xa5, n * sizeof(regionC));
        run.reserve->give(dirty);
        uint32_t* px = static_cast<uint32_t*>(malloc(n * sizeof(uint32_t)));
        ASSERT_NE(nullptr, px);
        for (size_t p = 0; p < n; p++)
          px[p] = Rgba(uint32_t(p * 7) & 0xff, uint32_t(p >> 8) & 0xff, uint32_t(p >> 16) & 0xff,
                       p == at ? 254 : 255);
        ASSERT_EQ(1, adopt_pixels(run, px, z.w, z.h, nullptr, threads));
        EXPECT_EQ(at == SIZE_MAX, run.opaque);
        size_t wrong = 0, first_wrong = 0;
        for (size_t p = 0; p < n; p++) {
          const regionC& r = run.rec[p];
          const bool right = r.parent == p && r.size == 1 && r.sumR == int64_t((p * 7) & 0xff) &&
                             r.sumG == int64_t((p >> 8) & 0xff) &&
                             r.sumB == int64_t((p >> 16) & 0xff);
          if (!right && wrong++ == 0) first_wrong = p;
        }
        EXPECT_EQ(0u, wrong) << "first wrong record " << first_wrong;
      }
    }
  }
}

// A poll that says stop ends the fill on any number of threads: no grid,
// the pixels released, the poll's stopped set. Only the caller's thread
// asks the poll, whose callback belongs to the caller; one that says go on
// is asked at least once in a fill of three parts.
TEST(GridLoad, PollStopsTheFillOnThreads) {
  struct Asked {
    bool answer;
    int calls = 0;
    bool other_thread = false;
    std::thread::id caller = std::this_thread::get_id();
    static bool go_on(void* self) {
      Asked& a = *static_cast<Asked*>(self);
      a.calls++;
      if (std::this_thread::get_id() != a.caller) a.other_thread = true;
      return a.answer;
    }
  };
  const int w = 1031, h = 611;
  for (int threads : {1, 3, 8}) {
    for (bool answer : {false, true}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, poll answers " << answer);
      Asked asked;
      asked.answer = answer;
      workPoll poll;
      poll.go_on = Asked::go_on;
      poll.user = &asked;
      GridOwner o;
      velk_run& run = o.g;
      uint32_t* px = static_cast<uint32_t*>(calloc(size_t(w) * h, sizeof(uint32_t)));
      ASSERT_NE(nullptr, px);
      EXPECT_EQ(answer ? 1 : 0, adopt_pixels(run, px, w, h, &poll, threads));
      EXPECT_EQ(!answer, poll.stopped);
      EXPECT_LE(1, asked.calls);
      EXPECT_FALSE(asked.other_thread);
      if (!answer) {
        EXPECT_EQ(nullptr, run.rec);
        EXPECT_EQ(nullptr, run.pix);
      }
    }
  }
}

// Loading failures: the short message on stdout without a line break, no
// grid, and for an image that cannot be held a velk: line on stderr before
// anything as large as the image is allocated.
TEST(GridLoad, Failures) {
  TempDir dir;
  const std::string missing = dir.file("absent.tif");
  const std::string grey = dir.file("grey.tif");
  {
    TiffSpec spec;
    spec.width = 3;
    spec.height = 2;
    spec.photometric = 1;
    spec.pixels.assign(6, Rgba(1, 1, 1));
    ASSERT_TRUE(WriteTiff(grey, spec));
  }
  const std::string huge = dir.file("huge.tif");
  ASSERT_TRUE(write_header_only(huge, 100000, 100000));
  const std::string over = dir.file("over.tif");
  ASSERT_TRUE(write_header_only(over, 32769, 32768));  // one row over 2^30 pixels
  struct Case {
    const char* what;
    std::string name;
    std::string out;
    bool velk_err;
    int Wi, H;  // -2: not looked at
  };
  const Case cases[] = {
      {"empty name", "", "erreur readRGBtiffparam", false, -2, -2},
      {"missing file", missing,
       "Error opening tiff file : " + missing + "\nerreur readRGBtiffparam", false, -2, -2},
      {"greyscale", grey, "erreur readRGBtiffparam", false, 3, 2},
      {"100000 x 100000", huge, "", true, 100000, 100000},
      {"2^30 pixels and a row", over, "", true, 32769, 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GridOwner o;
    int Wi = -2, H = -2;
    OutputCapture cap;
    int result = readBmRGB(o.g, c.name.c_str(), Wi, H);
    cap.Stop();
    EXPECT_EQ(0, result);
    EXPECT_EQ(c.out, cap.out());
    if (c.velk_err) {
      EXPECT_TRUE(has_velk_line(cap.err(), c.name)) << cap.err();
    }
    if (c.Wi != -2) {
      EXPECT_EQ(c.Wi, Wi);
      EXPECT_EQ(c.H, H);
    }
    EXPECT_EQ(nullptr, o.g.rec);
    EXPECT_EQ(nullptr, o.g.pix);
  }
}

// An image the counters allow but the machine cannot hold: the records and
// colours alone of 2^30 pixels take 36 GiB, so on a smaller machine loading
// must refuse it rather than start allocating.
TEST(GridLoad, RefusesMoreMemoryThanTheMachineHas) {
  const uint64_t phys = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
  const uint64_t pixels = uint64_t(1) << 30;
  if (phys >= pixels * (sizeof(regionC) + 4)) GTEST_SKIP() << "this machine could hold it";
  TempDir dir;
  const std::string path = dir.file("big.tif");
  ASSERT_TRUE(write_header_only(path, 32768, 32768));
  GridOwner o;
  int Wi = 0, H = 0;
  OutputCapture cap;
  int result = readBmRGB(o.g, path.c_str(), Wi, H);
  cap.Stop();
  EXPECT_EQ(0, result);
  EXPECT_EQ("", cap.out());
  EXPECT_TRUE(has_velk_line(cap.err(), path)) << cap.err();
  EXPECT_EQ(nullptr, o.g.rec);
}

// The random colours: three draws per pixel, red, green, blue, in grid
// order, from the generator's unseeded start, drawn once and kept. They are
// glibc's rand() sequence from seed 1, drawn from the run's own generator:
// the host program's rand() keeps its place. Only the roots' colours are
// kept when few pixels are roots; a region shows its root's colour either
// way.
TEST(GridRandomColours, DrawnOnceInGridOrder) {
  const int w = 5, h = 4, n = w * h;
  srand(1);  // the start an unseeded generator has
  std::vector<uint32_t> want;
  for (int p = 0; p < n; p++) {
    uint32_t r = uint32_t(rand() % 256);
    uint32_t g = uint32_t(rand() % 256);
    uint32_t b = uint32_t(rand() % 256);
    want.push_back(r | g << 8 | b << 16);
  }
  srand(1);
  const int host_first = rand();
  const std::vector<uint32_t> raster(n);
  for (int roots : {n, 3}) {  // every pixel a root; three regions (roots 0, 7, 19)
    SCOPED_TRACE(roots);
    GridOwner o;
    ASSERT_EQ(1, make_grid(o.g, raster.data(), w, h));
    if (roots == 3) {
      for (uint32_t p = 1; p < uint32_t(n); p++) {
        if (p != 7 && p != 19) Union(o.g, p < 7 ? 0 : 7, p);
      }
    }
    ASSERT_EQ(1, random_colours(o.g));
    const uint32_t* kept = o.g.rnd;
    ASSERT_EQ(1, random_colours(o.g));
    EXPECT_EQ(kept, o.g.rnd);  // the second call draws nothing
    for (uint32_t p = 0; p < uint32_t(n); p++) {
      if (o.g.rec[p].parent == p) {
        EXPECT_EQ(want[p], random_colour(o.g, p)) << "root " << p;
      }
    }
    EXPECT_EQ(roots == 3, o.g.rnd_owner != nullptr);
  }
  EXPECT_EQ(1804289383, host_first);
  EXPECT_EQ(846930886, rand());  // the host's sequence went on from its own place
}

// The generator's first draws, as glibc's rand() gives them from seed 1,
// so that a build against another C library draws the same colours.
TEST(GridRandomColours, GeneratorGivesGlibcSequence) {
  const int32_t glibc[] = {1804289383, 846930886,  1681692777, 1714636915, 1957747793,
                           424238335,  719885386,  1649760492, 596516649,  1189641421};
  velkRandom rng;
  for (int32_t v : glibc) EXPECT_EQ(v, rng.next());
  // Far along, the additive feedback still matches the host's (glibc) rand().
  srand(1);
  velkRandom far;
  for (int k = 0; k < 100000; k++) {
    const int32_t host = rand();
    const int32_t own = far.next();
    if (host != own) {
      ADD_FAILURE() << "draw " << k << ": " << own << " instead of " << host;
      break;
    }
  }
}

TEST(GridUnion, SameRecordChangesNothing) {
  for (bool models : {false, true}) {
    SCOPED_TRACE(models ? "with model arrays" : "without");
    const uint32_t raster[] = {Rgba(10, 20, 30), Rgba(1, 2, 3)};
    GridOwner o;
    ASSERT_EQ(1, make_grid(o.g, raster, 2, 1));
    if (models) {
      give_models(o.g, 1);
      make_seed(o.g, 0, 1, 0);
    }
    Union(o.g, 0, 0);
    EXPECT_EQ(0u, o.g.rec[0].parent);
    EXPECT_EQ(1, o.g.rec[0].size);
    EXPECT_EQ(10, o.g.rec[0].sumR);
    if (models) {
      EXPECT_EQ(1, o.g.model[0]);
      EXPECT_EQ(0, o.g.seedIndex[0]);
      EXPECT_EQ(1, o.g.models[1]->size);
      EXPECT_EQ(10, o.g.models[1]->sumR);
    }
  }
}

// The first argument survives whatever the sizes; its sums gain the second's,
// which keeps its own; without models every region is its own private record.
TEST(GridUnion, FirstArgumentSurvivesWithoutModels) {
  const uint32_t raster[] = {Rgba(10, 20, 30), Rgba(1, 2, 3), Rgba(100, 0, 50)};
  GridOwner o;
  ASSERT_EQ(1, make_grid(o.g, raster, 3, 1));
  EXPECT_TRUE(noModel(o.g, 1));
  Union(o.g, 0, 1);
  EXPECT_EQ(0u, o.g.rec[1].parent);
  EXPECT_EQ(2, o.g.rec[0].size);
  EXPECT_EQ(11, o.g.rec[0].sumR);
  EXPECT_EQ(22, o.g.rec[0].sumG);
  EXPECT_EQ(33, o.g.rec[0].sumB);
  EXPECT_EQ(1, o.g.rec[1].sumR);  // the absorbed record keeps its values
  EXPECT_EQ(topModel(o.g, 0), topModel(o.g, 1));
  EXPECT_TRUE(noModel(o.g, 1));
  // A single pixel absorbing a region of two: no choice by size.
  Union(o.g, 2, 0);
  EXPECT_EQ(2u, o.g.rec[0].parent);
  EXPECT_EQ(2u, o.g.rec[2].parent);
  EXPECT_EQ(3, o.g.rec[2].size);
  EXPECT_EQ(111, o.g.rec[2].sumR);
  EXPECT_EQ(22, o.g.rec[2].sumG);
  EXPECT_EQ(83, o.g.rec[2].sumB);
  EXPECT_EQ(2u, FindCompress(o.g, 1));
}

// Two single pixels, the first a seed of model 1: the model record gains the
// second pixel's sums and size, and the second takes the first's model and
// seed index. A model-less first pixel hands on its private record instead.
TEST(GridUnion, TwoSinglesCarryTheModel) {
  const uint32_t raster[] = {Rgba(10, 20, 30), Rgba(1, 2, 3), Rgba(5, 5, 5)};
  GridOwner o;
  ASSERT_EQ(1, make_grid(o.g, raster, 3, 1));
  give_models(o.g, 1);
  make_seed(o.g, 0, 1, 4);
  Union(o.g, 0, 1);
  EXPECT_EQ(0u, o.g.rec[1].parent);
  EXPECT_EQ(2, o.g.rec[0].size);
  EXPECT_EQ(11, o.g.rec[0].sumR);
  EXPECT_EQ(22, o.g.rec[0].sumG);
  EXPECT_EQ(33, o.g.rec[0].sumB);
  const modelC& m = *o.g.models[1];
  EXPECT_EQ(2, m.size);
  EXPECT_EQ(11, m.sumR);
  EXPECT_EQ(22, m.sumG);
  EXPECT_EQ(33, m.sumB);
  EXPECT_EQ(1, o.g.model[1]);
  EXPECT_EQ(4, o.g.seedIndex[1]);
  EXPECT_FALSE(noModel(o.g, 1));

  // Both model-less: y takes x's private record, the model is untouched.
  GridOwner p;
  ASSERT_EQ(1, make_grid(p.g, raster, 3, 1));
  give_models(p.g, 1);
  Union(p.g, 2, 1);
  EXPECT_EQ(-3, p.g.model[1]);
  EXPECT_EQ(-1, p.g.seedIndex[1]);
  EXPECT_EQ(0, p.g.models[1]->size);
  EXPECT_TRUE(noModel(p.g, 1));
}

namespace {

// The chain d -> c -> A -> S on a 4 x 1 grid (S = 0, A = 1, c = 2, d = 3),
// as the unions leave it: c joined A while A was a root and model-less, so
// c holds A's private record; A joined S, a seed of model 1, so A holds
// model 1 and S's seed index 0; d joined c while c was a root.
constexpr uint32_t kS = 0, kA = 1, kC = 2, kD = 3;
// The private records of A and c.
constexpr int32_t kMA = -1 - int32_t(kA), kMC = -1 - int32_t(kC);

void build_chain_by_hand(velk_run& g) {
  const uint32_t raster[4] = {};
  ASSERT_EQ(1, make_grid(g, raster, 4, 1));
  give_models(g, 1);
  make_seed(g, kS, 1, 0);
  g.rec[kA].parent = kS;
  g.model[kA] = 1;
  g.seedIndex[kA] = 0;
  g.rec[kC].parent = kA;
  g.model[kC] = kMA;
  g.seedIndex[kC] = -1;
  g.rec[kD].parent = kC;
  g.model[kD] = kMC;
  g.seedIndex[kD] = -1;
}

}  // namespace

// Path compression copies each record's old parent's values before that
// parent is updated, so the copies lag one level per call: a find that gave
// every record the root's values at once would differ at d.
TEST(GridFindCompress, CopiesLagOneLevelPerCall) {
  GridOwner o;
  build_chain_by_hand(o.g);
  EXPECT_EQ(kS, FindCompress(o.g, kD));
  for (uint32_t x : {kA, kC, kD}) EXPECT_EQ(kS, o.g.rec[x].parent) << x;
  EXPECT_EQ(1, o.g.model[kA]);
  EXPECT_EQ(1, o.g.model[kC]);
  EXPECT_EQ(kMA, o.g.model[kD]);
  EXPECT_EQ(0, o.g.seedIndex[kA]);
  EXPECT_EQ(0, o.g.seedIndex[kC]);
  EXPECT_EQ(-1, o.g.seedIndex[kD]);
  EXPECT_EQ(kS, FindCompress(o.g, kD));
  EXPECT_EQ(1, o.g.model[kD]);
  EXPECT_EQ(0, o.g.seedIndex[kD]);
  EXPECT_EQ(1, o.g.model[kS]);  // the root itself is never written
  EXPECT_EQ(0, o.g.seedIndex[kS]);
}

// The unions in the chain's order leave exactly the state set up by hand:
// Union copies the surviving root's current model and seed index, no more.
TEST(GridFindCompress, UnionsBuildTheLaggingChain) {
  GridOwner want, got;
  build_chain_by_hand(want.g);
  const uint32_t raster[4] = {};
  ASSERT_EQ(1, make_grid(got.g, raster, 4, 1));
  give_models(got.g, 1);
  make_seed(got.g, kS, 1, 0);
  Union(got.g, kC, kD);
  Union(got.g, kA, kC);
  Union(got.g, kS, kA);
  for (uint32_t x = 0; x < 4; x++) {
    SCOPED_TRACE(x);
    EXPECT_EQ(want.g.rec[x].parent, got.g.rec[x].parent);
    EXPECT_EQ(want.g.model[x], got.g.model[x]);
    EXPECT_EQ(want.g.seedIndex[x], got.g.seedIndex[x]);
  }
  EXPECT_EQ(4, got.g.rec[kS].size);
  EXPECT_EQ(4, got.g.models[1]->size);
}

// topModel, noModel and region_roots read the forest without writing it: a
// find that compressed here would change the lagging copies the marker order
// reads later.
TEST(GridFindCompress, ReadersLeaveTheForestAlone) {
  GridOwner o;
  build_chain_by_hand(o.g);
  EXPECT_EQ(1, topModel(o.g, kD));
  EXPECT_FALSE(noModel(o.g, kD));
  std::vector<uint32_t> roots(4);
  region_roots(o.g, roots.data());
  EXPECT_EQ(std::vector<uint32_t>(4, kS), roots);
  const uint32_t parents[] = {kS, kS, kA, kC};
  const int32_t models[] = {1, 1, kMA, kMC};
  for (uint32_t x = 0; x < 4; x++) {
    SCOPED_TRACE(x);
    EXPECT_EQ(parents[x], o.g.rec[x].parent);
    EXPECT_EQ(models[x], o.g.model[x]);
  }
}

// kA path through a million records: a recursive find would overflow the
// stack. With model arrays every record takes its old parent's model, so
// only the record under the root holds the root's.
TEST(GridFindCompress, MillionRecordChain) {
  constexpr uint32_t n = 1u << 20;
  for (bool models : {false, true}) {
    SCOPED_TRACE(models ? "with model arrays" : "without");
    std::vector<uint32_t> raster(n);
    GridOwner o;
    ASSERT_EQ(1, make_grid(o.g, raster.data(), int(n), 1));
    if (models) {
      give_models(o.g, 1);
      make_seed(o.g, n - 1, 1, 0);
    }
    for (uint32_t p = 0; p + 1 < n; p++) o.g.rec[p].parent = p + 1;
    std::vector<uint32_t> roots(n);
    region_roots(o.g, roots.data());
    EXPECT_EQ(n - 1, roots[0]);
    EXPECT_EQ(1u, o.g.rec[0].parent);  // region_roots wrote nothing
    EXPECT_EQ(n - 1, FindCompress(o.g, 0));
    uint32_t wrong_parent = 0, wrong_model = 0;
    for (uint32_t p = 0; p < n; p++) {
      if (o.g.rec[p].parent != n - 1) wrong_parent++;
      if (models && p + 2 < n && o.g.model[p] != -1 - int32_t(p + 1)) wrong_model++;
    }
    EXPECT_EQ(0u, wrong_parent);
    EXPECT_EQ(0u, wrong_model);
    if (models) {
      EXPECT_EQ(1, o.g.model[n - 2]);
      EXPECT_EQ(0, o.g.seedIndex[n - 2]);
    }
  }
}

// Channel sums beyond 32 bits: 9,000,000 pixels of 255 total 2,295,000,000,
// past INT32_MAX, in the root and in its model record; the mean stays 255.
TEST(GridUnion, SumsOfNineMillionPixelsAreExact) {
  constexpr int kW = 3000, kH = 3000;
  constexpr int64_t kPixels = int64_t(kW) * kH;
  std::vector<uint32_t> raster(size_t(kPixels), Rgba(255, 255, 255));
  GridOwner o;
  ASSERT_EQ(1, make_grid(o.g, raster.data(), kW, kH));
  raster.clear();
  raster.shrink_to_fit();
  give_models(o.g, 1);
  make_seed(o.g, 0, 1, 0);
  for (uint32_t p = 1; p < uint32_t(kPixels); p++) Union(o.g, 0, p);
  const regionC& root = o.g.rec[0];
  const int64_t kSum = 2295000000;
  EXPECT_EQ(kPixels, root.size);
  EXPECT_EQ(kSum, root.sumR);
  EXPECT_EQ(kSum, root.sumG);
  EXPECT_EQ(kSum, root.sumB);
  EXPECT_EQ(255, root.sumR / root.size);
  const modelC& m = *o.g.models[1];
  EXPECT_EQ(kPixels, m.size);
  EXPECT_EQ(kSum, m.sumR);
  EXPECT_EQ(kSum, m.sumB);
}

// The refused merges. With models in use, two user-model regions never
// merge: different models fail the assertion, the same model is refused
// with the error message (the command line then ends with status 255); a
// user model passed second fails the other assertion. Without models in use
// nothing is checked.
TEST(GridUnion, RefusedMergesStopTheProcess) {
  struct Case {
    const char* what;
    int nmodels;
    int model_x, model_y;  // 0: model-less
    int exit_code;         // -1: killed by SIGABRT
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"different models", 2, 1, 2, -1, "",
       "velk: velkproc: Union: Assertion `topModel(y)==topModel(x)' failed.\n"},
      {"same model", 2, 1, 1, 255,
       "Union: error, merging different models from the same region together; checkint=3, "
       "NIT=7 !\n",
       ""},
      {"same model, the only one in use", 1, 1, 1, 255,
       "Union: error, merging different models from the same region together; checkint=3, "
       "NIT=7 !\n",
       ""},
      {"model passed second", 2, 0, 1, -1, "",
       "velk: velkproc: Union: Assertion `!(NModels>0) || (topModel(y)->nom <0)' failed.\n"},
      {"different models, models not in use", 0, 1, 2, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult child = RunInChild([&] {
      const uint32_t raster[] = {Rgba(1, 1, 1), Rgba(2, 2, 2)};
      velk_run g;
      if (!make_grid(g, raster, 2, 1)) return 98;
      give_models(g, 2);
      g.NModels = c.nmodels;
      g.checkint = 3;
      g.NIT = 7;
      if (c.model_x != 0) make_seed(g, 0, c.model_x, 0);
      if (c.model_y != 0) make_seed(g, 1, c.model_y, c.model_x == c.model_y ? 1 : 0);
      if (!Union(g, 0, 1)) {
        // The conflict links nothing; the command line ends with status 255.
        const bool untouched = g.rec[1].parent == 1 && g.rec[0].size == 1;
        const bool conflict = g.status == VELK_ERROR_CONFLICT;
        free_grid(g);
        return untouched && conflict ? 255 : 96;
      }
      int joined = g.rec[1].parent == 0 && g.rec[0].size == 2;
      free_grid(g);
      return joined ? 0 : 97;
    });
    if (c.exit_code == -1) {
      EXPECT_EQ(SIGABRT, child.signal()) << child.err;
    } else {
      EXPECT_EQ(c.exit_code, child.exit_code()) << child.err;
    }
    EXPECT_EQ(c.out, child.out);
    EXPECT_EQ(c.err, child.err);
  }
}

// The limits an image is refused by, each with its own reason: no pixels in
// either direction, and more than 2^30 pixels, which the counters cannot
// count (exactly 2^30 are allowed: only the memory can refuse them then).
TEST(GridLoad, PixelCountLimits) {
  struct Case {
    int w, h;
    const char* reason;  // in the message; null: not refused for the count
  };
  const Case cases[] = {
      {5, 0, "has no pixels (width 5, height 0)"},
      {0, 3, "has no pixels (width 0, height 3)"},
      {-1, 3, "over 2147483647 pixels"},
      {32769, 32768, "has 1073774592 pixels; at most 1073741824 can be segmented"},
      {32768, 32768, nullptr},
      {3, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    velk_run run;
    run.err = nullptr;
    const int ok = checked_pixel_count(run, "in.tif", c.w, c.h);
    if (c.reason != nullptr) {
      EXPECT_EQ(0, ok);
      EXPECT_EQ(VELK_ERROR_INPUT, run.status);
      EXPECT_NE(nullptr, strstr(run.message, c.reason)) << run.message;
    } else if (!ok) {
      EXPECT_EQ(nullptr, strstr(run.message, "at most")) << run.message;
      EXPECT_EQ(VELK_ERROR_MEMORY, run.status);
    }
  }
}

// Every seed keeps its own region's mean: a union into the second seed of
// a model updates that seed's mean and leaves the first seed's alone; the
// seed search reads them.
TEST(GridUnion, EachSeedsMeanFollowsItsOwnRegion) {
  const uint32_t raster[] = {Rgba(10, 20, 30), Rgba(50, 60, 70), Rgba(90, 100, 110),
                             Rgba(200, 0, 9)};
  GridOwner o;
  ASSERT_EQ(1, make_grid(o.g, raster, 4, 1));
  o.g.NModels = 1;
  const int32_t nummod[] = {1, -1, -2, 1};
  ASSERT_EQ(1, claqueModeles(o.g, nummod, 4, 1));
  Union(o.g, 3, 2);  // the second seed takes pixel 2: (145, 50, 59.5)
  const modelC& m = *o.g.models[1];
  ASSERT_NE(nullptr, m.mean);
  auto mean_of = [&](int e) { return m.mean[m.slot ? m.slot[e] : e]; };
  EXPECT_EQ(145.0, mean_of(1).R);
  EXPECT_EQ(50.0, mean_of(1).G);
  EXPECT_EQ(59.5, mean_of(1).B);
  EXPECT_EQ(10.0, mean_of(0).R);
  EXPECT_EQ(20.0, mean_of(0).G);
  EXPECT_EQ(30.0, mean_of(0).B);
}
