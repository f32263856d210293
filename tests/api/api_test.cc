// tests/api/api_test.cc: the public C API as a program uses it: the order of
// calls and their statuses, pixels from memory, renderings, exports and
// labels against the command line's files, and separate runs on threads.
// VELK_BINARY is the command line to compare with.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "include/velk.h"
#include "tests/support/image_files.h"
#include "tests/support/test_support.h"

namespace {

// A run that frees itself.
struct OwnedRun {
  velk_run* r = velk_create();
  OwnedRun() { EXPECT_NE(nullptr, r); }
  ~OwnedRun() { velk_free(r); }
  operator velk_run*() const { return r; }
};

// A w x h image of soft stripes and a seeded speckle, top row first: regions
// of several sizes, so every rendering and export has something to show.
std::vector<uint32_t> picture(int w, int h, unsigned seed) {
  std::vector<uint32_t> px;
  for (int r = 0; r < h; r++) {
    for (int c = 0; c < w; c++) {
      seed = seed * 1103515245u + 12345u;
      const uint32_t noise = (seed >> 16) % 23;
      const uint32_t band = uint32_t(((c + seed % 2) / 7 + r / 9) % 3);
      px.push_back(Rgba(40 + 80 * band + noise, 200 - 60 * band + noise, 90 + noise));
    }
  }
  return px;
}

std::string write_picture(const TempDir& dir, const std::string& name, int w, int h,
                          unsigned seed) {
  TiffSpec spec;
  spec.width = w;
  spec.height = h;
  spec.pixels = picture(w, h, seed);
  const std::string path = dir.file(name);
  EXPECT_TRUE(WriteTiff(path, spec));
  return path;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Runs the command line in dir; returns its status.
int command_line(const std::string& dir, const std::string& args) {
  const char* velk = VELK_BINARY;
  const std::string cmd = "cd '" + dir + "' && '" + velk + "' " + args + " >/dev/null 2>&1";
  const int status = system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The RGBA bytes of an image velk wrote, top row first.
std::vector<uint8_t> image_bytes(const std::string& path) {
  TiffImage img;
  EXPECT_TRUE(ReadTiff(path, img)) << path;
  return img.bytes;
}

std::vector<uint8_t> rendered(velk_run* run) {
  int w = 0, h = 0;
  EXPECT_EQ(VELK_OK, velk_size(run, &w, &h));
  std::vector<uint8_t> out(size_t(w) * h * 4, 0xee);
  EXPECT_EQ(VELK_OK, velk_render(run, out.data(), 0)) << velk_message(run);
  return out;
}

// Calls out of order, null arguments and bad values are refused with a
// status and a reason, and change nothing.
TEST(Api, StatusesAndMessages) {
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_segment(nullptr));
  EXPECT_STREQ("no run", velk_message(nullptr));
  velk_free(nullptr);
  OwnedRun run;
  EXPECT_STREQ("", velk_message(run));
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_segment(run));
  EXPECT_STREQ("no image has been loaded", velk_message(run));
  uint8_t px[4] = {1, 2, 3, 255};
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_render(run, px, 0));
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_add_seeds(run, 1, nullptr, nullptr, 0));
  for (double c : {0.0, -1.0, double(NAN), double(INFINITY)}) {
    SCOPED_TRACE(c);
    EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_set_coarseness(run, c));
  }
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_set(run, 99, 1));
  EXPECT_EQ(VELK_ERROR_INPUT, velk_load_rgba(run, px, 0, 1, 0));
  EXPECT_NE(nullptr, strstr(velk_message(run), "no pixels"));
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_load_rgba(run, px, 1, 1, 3));  // stride below a row

  ASSERT_EQ(VELK_OK, velk_load_rgba(run, px, 1, 1, 0));
  EXPECT_STREQ("", velk_message(run));  // a success clears the reason
  ASSERT_EQ(VELK_OK, velk_set(run, VELK_NMODELS, 1));
  const int32_t row = 1, col = 0;
  EXPECT_EQ(VELK_ERROR_MODELS, velk_add_seeds(run, 1, &row, &col, 1));
  EXPECT_NE(nullptr, strstr(velk_message(run), "outside the 1 x 1 image"));
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_add_seeds(run, 2, &col, &col, 1));  // above NModels
  const int32_t negative = -3;
  EXPECT_EQ(VELK_ERROR_MODELS, velk_set_markers(run, &negative));
  ASSERT_EQ(VELK_OK, velk_segment(run));
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_segment(run));  // once per image
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_set(run, VELK_NMODELS, 2));
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_set(run, VELK_MIN_REGION_SIZE, 3));
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_set_coarseness(run, 2.0));
  int count = -1;
  EXPECT_EQ(VELK_OK, velk_export_count(run, &count));
  EXPECT_EQ(1, count);
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_export_image(run, 1, px, 0));
}

// Every argument check of the API at its bound: the value just inside is
// taken, the one just outside refused with the header's status and a
// reason. Catches a comparison made one step wider or narrower and a limit
// changed by one (a packed stride refused, a seed on the last row refused,
// a 16th region's export given). The image is 6 x 5 blocks of 10 x 10
// pixels whose neighbours differ by 255 in a channel: 30 regions, enough
// to reach both export limits (15 regions, 25 model groups).
TEST(Api, ArgumentsAtTheirBounds) {
  constexpr int kW = 60, kH = 50;
  std::vector<uint8_t> rgba(size_t(kW) * kH * 4), rgb(size_t(kW) * kH * 3);
  for (int r = 0; r < kH; r++) {
    for (int c = 0; c < kW; c++) {
      const int colour = (r / 10 + 2 * (c / 10)) % 8;
      const size_t p = size_t(r) * kW + c;
      for (int ch = 0; ch < 3; ch++) rgba[4 * p + ch] = rgb[3 * p + ch] = (colour >> ch & 1) * 255;
      rgba[4 * p + 3] = 255;
    }
  }
  enum State { kNew, kLoaded, kTwoModels, kSegmented, kSegmentedWithAModel };
  auto prepare = [&](State state) {
    std::unique_ptr<velk_run, void (*)(velk_run*)> run(velk_create(), velk_free);
    if (state == kNew) return run;
    EXPECT_EQ(VELK_OK, velk_load_rgba(run.get(), rgba.data(), kW, kH, 0));
    if (state == kTwoModels) {
      EXPECT_EQ(VELK_OK, velk_set(run.get(), VELK_NMODELS, 2));
    }
    if (state == kSegmentedWithAModel) {
      const int32_t row = 0, col = 0;
      EXPECT_EQ(VELK_OK, velk_set(run.get(), VELK_NMODELS, 1));
      EXPECT_EQ(VELK_OK, velk_add_seeds(run.get(), 1, &row, &col, 1));
    }
    if (state == kSegmented || state == kSegmentedWithAModel) {
      EXPECT_EQ(VELK_OK, velk_segment(run.get()));
      int count = 0;
      EXPECT_EQ(VELK_OK, velk_export_count(run.get(), &count));
      EXPECT_EQ(state == kSegmented ? 15 : 25, count);
    }
    return run;
  };
  std::vector<uint8_t> out(size_t(kW) * kH * 4);
  std::vector<int32_t> labels(size_t(kW) * kH);
  std::vector<int32_t> markers(size_t(kW) * kH, 0), negative = markers;
  markers.back() = 1;
  negative.back() = -1;
  const int32_t first = 0, last_row = kH - 1, last_col = kW - 1, below = kH, past = kW, minus = -1;
  const double tiniest = std::numeric_limits<double>::denorm_min();
  velk_region region;
  velk_adjacent adjacent;
  size_t count = 0;
  int32_t value = 0;
  struct Case {
    const char* what;
    State state;
    std::function<int(velk_run*)> call;
    int status;
  };
  const int kArg = VELK_ERROR_ARGUMENT, kModels = VELK_ERROR_MODELS;
  // clang-format off
  const Case cases[] = {
      {"RGBA rows of 4 W bytes", kNew, [&](velk_run* r) { return velk_load_rgba(r, rgba.data(), kW, kH, 4 * kW); }, VELK_OK},
      {"RGBA rows a byte short", kNew, [&](velk_run* r) { return velk_load_rgba(r, rgba.data(), kW, kH, 4 * kW - 1); }, kArg},
      {"RGB rows of 3 W bytes", kNew, [&](velk_run* r) { return velk_load_rgb(r, rgb.data(), kW, kH, 3 * kW); }, VELK_OK},
      {"RGB rows a byte short", kNew, [&](velk_run* r) { return velk_load_rgb(r, rgb.data(), kW, kH, 3 * kW - 1); }, kArg},
      {"no RGBA pixels", kNew, [&](velk_run* r) { return velk_load_rgba(r, nullptr, kW, kH, 0); }, kArg},
      {"no RGB pixels", kNew, [&](velk_run* r) { return velk_load_rgb(r, nullptr, kW, kH, 0); }, kArg},
      {"pixels into rows of 4 W bytes", kLoaded, [&](velk_run* r) { return velk_pixels(r, out.data(), 4 * kW); }, VELK_OK},
      {"pixels into rows a byte short", kLoaded, [&](velk_run* r) { return velk_pixels(r, out.data(), 4 * kW - 1); }, kArg},
      {"pixels into no buffer", kLoaded, [&](velk_run* r) { return velk_pixels(r, nullptr, 0); }, kArg},
      {"rendering into rows of 4 W bytes", kSegmented, [&](velk_run* r) { return velk_render(r, out.data(), 4 * kW); }, VELK_OK},
      {"rendering into rows a byte short", kSegmented, [&](velk_run* r) { return velk_render(r, out.data(), 4 * kW - 1); }, kArg},
      {"export into rows of 4 W bytes", kSegmented, [&](velk_run* r) { return velk_export_image(r, 0, out.data(), 4 * kW); }, VELK_OK},
      {"export into rows a byte short", kSegmented, [&](velk_run* r) { return velk_export_image(r, 0, out.data(), 4 * kW - 1); }, kArg},
      {"export into no buffer", kSegmented, [&](velk_run* r) { return velk_export_image(r, 0, nullptr, 0); }, kArg},
      {"labels into rows of W labels", kSegmented, [&](velk_run* r) { return velk_labels(r, labels.data(), kW, nullptr); }, VELK_OK},
      {"labels into rows a label short", kSegmented, [&](velk_run* r) { return velk_labels(r, labels.data(), kW - 1, nullptr); }, kArg},
      {"labels into no buffer", kSegmented, [&](velk_run* r) { return velk_labels(r, nullptr, 0, nullptr); }, kArg},
      {"the 15th region's export", kSegmented, [&](velk_run* r) { return velk_export_image(r, 14, out.data(), 0); }, VELK_OK},
      {"a 16th region's export", kSegmented, [&](velk_run* r) { return velk_export_image(r, 15, out.data(), 0); }, kArg},
      {"export -1", kSegmented, [&](velk_run* r) { return velk_export_image(r, -1, out.data(), 0); }, kArg},
      {"the 25th model group's export", kSegmentedWithAModel, [&](velk_run* r) { return velk_export_image(r, 24, out.data(), 0); }, VELK_OK},
      {"a 26th model group's export", kSegmentedWithAModel, [&](velk_run* r) { return velk_export_image(r, 25, out.data(), 0); }, kArg},
      {"an export count into nothing", kSegmented, [&](velk_run* r) { return velk_export_count(r, nullptr); }, kArg},
      {"a seed on the last row and column", kTwoModels, [&](velk_run* r) { return velk_add_seeds(r, 1, &last_row, &last_col, 1); }, VELK_OK},
      {"a seed below the last row", kTwoModels, [&](velk_run* r) { return velk_add_seeds(r, 1, &below, &first, 1); }, kModels},
      {"a seed past the last column", kTwoModels, [&](velk_run* r) { return velk_add_seeds(r, 1, &first, &past, 1); }, kModels},
      {"a seed above the first row", kTwoModels, [&](velk_run* r) { return velk_add_seeds(r, 1, &minus, &first, 1); }, kModels},
      {"a seed before the first column", kTwoModels, [&](velk_run* r) { return velk_add_seeds(r, 1, &first, &minus, 1); }, kModels},
      {"a seed of the last model", kTwoModels, [&](velk_run* r) { return velk_add_seeds(r, 2, &first, &first, 1); }, VELK_OK},
      {"a seed of the model past the last", kTwoModels, [&](velk_run* r) { return velk_add_seeds(r, 3, &first, &first, 1); }, kArg},
      {"a seed of model 0", kTwoModels, [&](velk_run* r) { return velk_add_seeds(r, 0, &first, &first, 1); }, kArg},
      {"no seeds and no lists", kTwoModels, [&](velk_run* r) { return velk_add_seeds(r, 1, nullptr, nullptr, 0); }, VELK_OK},
      {"a seed without its row", kTwoModels, [&](velk_run* r) { return velk_add_seeds(r, 1, nullptr, &first, 1); }, kArg},
      {"a seed without its column", kTwoModels, [&](velk_run* r) { return velk_add_seeds(r, 1, &first, nullptr, 1); }, kArg},
      {"seeds of the last model at the segmentation", kTwoModels, [&](velk_run* r) {
         EXPECT_EQ(VELK_OK, velk_add_seeds(r, 2, &first, &first, 1));
         return velk_segment(r); }, VELK_OK},
      // Refused at the call that would leave a seed above NModels, not later
      // by the segmentation.
      {"seeds of a model the number no longer covers", kTwoModels, [&](velk_run* r) {
         EXPECT_EQ(VELK_OK, velk_add_seeds(r, 2, &first, &first, 1));
         return velk_set(r, VELK_NMODELS, 1); }, kArg},
      {"markers of 0 and 1", kLoaded, [&](velk_run* r) { return velk_set_markers(r, markers.data()); }, VELK_OK},
      {"a marker of -1", kLoaded, [&](velk_run* r) { return velk_set_markers(r, negative.data()); }, kModels},
      {"no markers", kLoaded, [&](velk_run* r) { return velk_set_markers(r, nullptr); }, kArg},
      {"the smallest coarseness above 0", kLoaded, [&](velk_run* r) { return velk_set_coarseness(r, tiniest); }, VELK_OK},
      {"the largest finite coarseness", kLoaded, [&](velk_run* r) { return velk_set_coarseness(r, std::numeric_limits<double>::max()); }, VELK_OK},
      {"coarseness -0", kLoaded, [&](velk_run* r) { return velk_set_coarseness(r, -0.0); }, kArg},
      {"the largest coarseness below 0", kLoaded, [&](velk_run* r) { return velk_set_coarseness(r, -tiniest); }, kArg},
      {"the first setting", kLoaded, [&](velk_run* r) { return velk_set(r, VELK_SORTIE, 2); }, VELK_OK},
      {"the number of models", kLoaded, [&](velk_run* r) { return velk_set(r, VELK_NMODELS, 2); }, VELK_OK},
      {"the minimum region size at its least", kLoaded, [&](velk_run* r) { return velk_set(r, VELK_MIN_REGION_SIZE, -1); }, VELK_OK},
      {"the minimum region size below its least", kLoaded, [&](velk_run* r) { return velk_set(r, VELK_MIN_REGION_SIZE, -2); }, kArg},
      {"the threads at their least", kLoaded, [&](velk_run* r) { return velk_set(r, VELK_THREADS, 1); }, VELK_OK},
      {"the threads below their least", kLoaded, [&](velk_run* r) { return velk_set(r, VELK_THREADS, 0); }, kArg},
      {"the threads at their most", kSegmented, [&](velk_run* r) { return velk_set(r, VELK_THREADS, 64); }, VELK_OK},
      {"the threads above their most", kSegmented, [&](velk_run* r) { return velk_set(r, VELK_THREADS, 65); }, kArg},
      {"the setting before the first", kLoaded, [&](velk_run* r) { return velk_set(r, VELK_SORTIE - 1, 2); }, kArg},
      {"the setting after the last", kLoaded, [&](velk_run* r) { return velk_set(r, VELK_COMPRESSION + 1, 2); }, kArg},
      {"regions into no rows of capacity 0", kSegmented, [&](velk_run* r) { return velk_regions(r, nullptr, 0, &count); }, VELK_OK},
      {"regions into no rows of capacity 1", kSegmented, [&](velk_run* r) { return velk_regions(r, nullptr, 1, &count); }, kArg},
      {"regions without a count", kSegmented, [&](velk_run* r) { return velk_regions(r, &region, 1, nullptr); }, kArg},
      {"adjacency into no rows of capacity 0", kSegmented, [&](velk_run* r) { return velk_adjacency(r, nullptr, 0, &count); }, VELK_OK},
      {"adjacency into no rows of capacity 1", kSegmented, [&](velk_run* r) { return velk_adjacency(r, nullptr, 1, &count); }, kArg},
      {"adjacency without a count", kSegmented, [&](velk_run* r) { return velk_adjacency(r, &adjacent, 1, nullptr); }, kArg},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = prepare(c.state);
    EXPECT_EQ(c.status, c.call(run.get())) << velk_message(run.get());
    if (c.status != VELK_OK) {
      EXPECT_STRNE("", velk_message(run.get()));
    }
  }
  // The getter keeps no reason (its run is const): only the status says.
  auto run = prepare(kLoaded);
  EXPECT_EQ(VELK_OK, velk_get(run.get(), VELK_SORTIE, &value));
  EXPECT_EQ(VELK_OK, velk_get(run.get(), VELK_THREADS, &value));
  EXPECT_EQ(kArg, velk_get(run.get(), VELK_SORTIE - 1, &value));
  EXPECT_EQ(kArg, velk_get(run.get(), VELK_COMPRESSION + 1, &value));
  EXPECT_EQ(kArg, velk_get(run.get(), VELK_SORTIE, nullptr));
}

// A model number is a label, and the other regions' labels follow it in 32
// bits: one that leaves no room for them is refused before the model
// records are sized by it (a marker of INT32_MAX made the records' loop run
// past its end), with seeds or without; one that leaves just room gives the
// last label there is.
// The minimum region size: -1 (the classic threshold) by default, any
// count from 0, nothing below -1 (a refusal keeps the value set before).
TEST(Api, MinRegionSizeSetting) {
  velk_run* run = velk_create();
  ASSERT_NE(nullptr, run);
  int32_t value = 0;
  ASSERT_EQ(VELK_OK, velk_get(run, VELK_MIN_REGION_SIZE, &value));
  EXPECT_EQ(-1, value);
  for (int32_t set : {0, 7, INT32_MAX, -1}) {
    SCOPED_TRACE(set);
    EXPECT_EQ(VELK_OK, velk_set(run, VELK_MIN_REGION_SIZE, set));
    EXPECT_EQ(VELK_OK, velk_get(run, VELK_MIN_REGION_SIZE, &value));
    EXPECT_EQ(set, value);
  }
  ASSERT_EQ(VELK_OK, velk_set(run, VELK_MIN_REGION_SIZE, 12));
  for (int32_t refused : {-2, INT32_MIN}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_set(run, VELK_MIN_REGION_SIZE, refused));
    EXPECT_NE(nullptr, strstr(velk_message(run), "minimum region size"));
    EXPECT_EQ(VELK_OK, velk_get(run, VELK_MIN_REGION_SIZE, &value));
    EXPECT_EQ(12, value);
  }
  velk_free(run);
}

// The threads: 1 by default, 1 to 64 taken at any time, before or after
// the segmentation; 0, a negative count or one past 64 refused, keeping the
// value set before.
TEST(Api, ThreadsSetting) {
  velk_run* run = velk_create();
  ASSERT_NE(nullptr, run);
  int32_t value = 0;
  ASSERT_EQ(VELK_OK, velk_get(run, VELK_THREADS, &value));
  EXPECT_EQ(1, value);
  const uint8_t px[4] = {10, 20, 30, 255};
  for (int32_t set : {64, 2, 1, 3}) {
    SCOPED_TRACE(set);
    EXPECT_EQ(VELK_OK, velk_set(run, VELK_THREADS, set));
    EXPECT_EQ(VELK_OK, velk_get(run, VELK_THREADS, &value));
    EXPECT_EQ(set, value);
    if (set == 1) {
      ASSERT_EQ(VELK_OK, velk_load_rgba(run, px, 1, 1, 0));
      ASSERT_EQ(VELK_OK, velk_segment(run));
    }
  }
  for (int32_t refused : {0, -1, 65, INT32_MIN}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_set(run, VELK_THREADS, refused));
    EXPECT_NE(nullptr, strstr(velk_message(run), "threads"));
    EXPECT_EQ(VELK_OK, velk_get(run, VELK_THREADS, &value));
    EXPECT_EQ(3, value);
  }
  velk_free(run);
}

TEST(Api, ModelNumbersLeaveRoomForTheLabels) {
  const uint8_t px[4 * 6] = {10, 20, 30, 255};
  struct Case {
    int width, height;
    int32_t models;
    bool seeded;
    int status;
  };
  const Case cases[] = {
      {3, 2, INT32_MAX, true, VELK_ERROR_MODELS},
      {3, 2, INT32_MAX - 5, true, VELK_ERROR_MODELS},  // six pixels: one label short
      {1, 1, INT32_MAX, false, VELK_ERROR_MODELS},
      {1, 1, INT32_MAX - 1, false, VELK_OK},  // the one region is label INT32_MAX
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", " << c.models);
    OwnedRun run;
    ASSERT_EQ(VELK_OK, velk_load_rgba(run, px, c.width, c.height, 0));
    if (c.seeded) {
      std::vector<int32_t> markers(size_t(c.width) * c.height, 0);
      markers.back() = c.models;
      ASSERT_EQ(VELK_OK, velk_set_markers(run, markers.data()));
    } else {
      ASSERT_EQ(VELK_OK, velk_set(run, VELK_NMODELS, c.models));
    }
    EXPECT_EQ(c.status, velk_segment(run)) << velk_message(run);
    if (c.status != VELK_OK) {
      EXPECT_NE(nullptr, strstr(velk_message(run), "32-bit signed labels")) << velk_message(run);
      continue;
    }
    int32_t label = 0, largest = 0;
    ASSERT_EQ(VELK_OK, velk_labels(run, &label, 0, &largest));
    EXPECT_EQ(INT32_MAX, label);
    EXPECT_EQ(INT32_MAX, largest);
    // The table holds the one region, not a row for every label below it.
    velk_region row;
    size_t count = 0;
    ASSERT_EQ(VELK_OK, velk_regions(run, &row, 1, &count)) << velk_message(run);
    EXPECT_EQ(1u, count);
    EXPECT_EQ(INT32_MAX, row.label);
    EXPECT_EQ(1, row.pixels);
  }
}

// The library prints nothing unless given streams; then it prints the
// command line's classic messages.
TEST(Api, SilentUnlessAsked) {
  TempDir dir;
  const std::string missing = dir.file("missing.tif");
  {
    OutputCapture cap;
    OwnedRun run;
    EXPECT_EQ(VELK_ERROR_INPUT, velk_load_tiff(run, missing.c_str()));
    cap.Stop();
    EXPECT_EQ("", cap.out());
    EXPECT_EQ("", cap.err());
  }
  OutputCapture cap;
  OwnedRun run;
  velk_set_messages(run, stdout, stderr);
  EXPECT_EQ(VELK_ERROR_INPUT, velk_load_tiff(run, missing.c_str()));
  fflush(stdout);
  cap.Stop();
  EXPECT_EQ("Error opening tiff file : " + missing + "\nerreur readRGBtiffparam", cap.out());
}

// Pixels from memory, packed or with padded rows, 3 or 4 bytes a pixel, give
// the segmentation that the same pixels read from a TIFF file give.
TEST(Api, PixelsFromMemoryMatchTheFile) {
  TempDir dir;
  const int w = 23, h = 17;
  const std::string path = write_picture(dir, "in.tif", w, h, 5);
  const std::vector<uint32_t> px = picture(w, h, 5);
  for (int sortie : {0, 2}) {
    SCOPED_TRACE(sortie);
    OwnedRun file;
    ASSERT_EQ(VELK_OK, velk_load_tiff(file, path.c_str()));
    velk_set(file, VELK_SORTIE, sortie);
    ASSERT_EQ(VELK_OK, velk_segment(file));
    const std::vector<uint8_t> want = rendered(file);
    for (int channels : {3, 4}) {
      const size_t stride = size_t(w) * channels + 5;
      std::vector<uint8_t> bytes(stride * h, 0);
      for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++)
          for (int k = 0; k < channels; k++)
            bytes[r * stride + c * channels + k] = uint8_t(px[size_t(r) * w + c] >> (8 * k));
      OwnedRun mem;
      ASSERT_EQ(VELK_OK, channels == 4 ? velk_load_rgba(mem, bytes.data(), w, h, stride)
                                       : velk_load_rgb(mem, bytes.data(), w, h, stride));
      velk_set(mem, VELK_SORTIE, sortie);
      ASSERT_EQ(VELK_OK, velk_segment(mem));
      EXPECT_EQ(want, rendered(mem)) << channels << " channels";
    }
  }
}

// Every rendering, with and without models, is the command line's image;
// with models a second rendering is the first again (the seed marks follow
// the lagging model copies that a rendering moves).
TEST(Api, RenderingsAndExportsMatchTheCommandLine) {
  TempDir dir;
  const int w = 41, h = 33;
  const std::string path = write_picture(dir, "in.tif", w, h, 9);
  write_text(path + "_modele1.txt", "3\t4\n20\t30\n-1\t-1\n");
  write_text(path + "_modele2.txt", "30\t2\n10\t38\n-1\t-1\n");
  for (int models : {0, 2}) {
    for (int sortie = 0; sortie <= 3; sortie++) {
      SCOPED_TRACE(testing::Message() << "models " << models << " Sortie " << sortie);
      const std::string sub = dir.file("m" + std::to_string(models) + "s" + std::to_string(sortie));
      ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
      ASSERT_EQ(0, command_line(sub, "-S " + std::to_string(sortie) + " -P 1 -M " +
                                         std::to_string(models) + " -s ../in.tif out.tif"));
      OwnedRun run;
      ASSERT_EQ(VELK_OK, velk_load_tiff(run, path.c_str()));
      velk_set(run, VELK_SORTIE, sortie);
      velk_set(run, VELK_NMODELS, models);
      if (models > 0) {
        ASSERT_EQ(VELK_OK, velk_read_model_files(run, path.c_str()));
      }
      ASSERT_EQ(VELK_OK, velk_segment(run));
      const std::vector<uint8_t> want = image_bytes(sub + "/out.tif");
      EXPECT_EQ(want, rendered(run));
      EXPECT_EQ(want, rendered(run));
      int count = 0;
      ASSERT_EQ(VELK_OK, velk_export_count(run, &count));
      const std::string prefix = models > 0 ? "/fileModel" : "/fileRegion";
      EXPECT_FALSE(FileExists(sub + prefix + std::to_string(count) + ".tif"));
      for (int k = 0; k < count; k++) {
        std::vector<uint8_t> got(size_t(w) * h * 4);
        ASSERT_EQ(VELK_OK, velk_export_image(run, k, got.data(), 0));
        EXPECT_EQ(image_bytes(sub + prefix + std::to_string(k) + ".tif"), got) << "export " << k;
      }
    }
  }
}

// The random colours come from the run's own generator: the host program's
// rand() sequence goes on as if velk had not run, and a second run in the
// same process draws the first run's colours.
TEST(Api, RandomColoursLeaveTheHostsRandAlone) {
  TempDir dir;
  const std::string path = write_picture(dir, "in.tif", 30, 20, 4);
  srand(77);
  const int first = rand(), second = rand();
  srand(77);
  EXPECT_EQ(first, rand());
  std::vector<uint8_t> colours[2];
  for (std::vector<uint8_t>& c : colours) {
    OwnedRun run;
    ASSERT_EQ(VELK_OK, velk_load_tiff(run, path.c_str()));
    velk_set(run, VELK_SORTIE, 3);
    ASSERT_EQ(VELK_OK, velk_segment(run));
    c = rendered(run);
  }
  EXPECT_EQ(second, rand());
  EXPECT_EQ(colours[0], colours[1]);
}

// Seeds given as pixel lists are the model files' seeds.
TEST(Api, SeedListsAreModelFiles) {
  TempDir dir;
  const std::string path = write_picture(dir, "in.tif", 30, 20, 3);
  write_text(path + "_modele1.txt", "0 0\n19 29\n-1 -1\n");
  write_text(path + "_modele2.txt", "5 5\n19 29\n-1 -1\n");  // the later model keeps (19, 29)
  OwnedRun files, lists;
  for (velk_run* r : {files.r, lists.r}) {
    ASSERT_EQ(VELK_OK, velk_load_tiff(r, path.c_str()));
    velk_set(r, VELK_NMODELS, 2);
  }
  ASSERT_EQ(VELK_OK, velk_read_model_files(files, path.c_str()));
  const int32_t rows1[] = {0, 19}, cols1[] = {0, 29}, rows2[] = {5, 19}, cols2[] = {5, 29};
  ASSERT_EQ(VELK_OK, velk_add_seeds(lists, 1, rows1, cols1, 2));
  ASSERT_EQ(VELK_OK, velk_add_seeds(lists, 2, rows2, cols2, 2));
  for (velk_run* r : {files.r, lists.r}) ASSERT_EQ(VELK_OK, velk_segment(r));
  EXPECT_EQ(rendered(files), rendered(lists));
  std::vector<int32_t> a(600), b(600);
  ASSERT_EQ(VELK_OK, velk_labels(files, a.data(), 0, nullptr));
  ASSERT_EQ(VELK_OK, velk_labels(lists, b.data(), 0, nullptr));
  EXPECT_EQ(a, b);
  EXPECT_EQ(2, a[size_t(19) * 30 + 29]);
}

std::string region_csv(velk_run* run) {
  size_t n = 0;
  EXPECT_EQ(VELK_OK, velk_regions(run, nullptr, 0, &n));
  std::vector<velk_region> rows(n);
  EXPECT_EQ(VELK_OK, velk_regions(run, rows.data(), n, &n));
  std::string text =
      "label,pixels,mean_red,mean_green,mean_blue,first_row,last_row,first_column,last_column,"
      "model\n";
  char line[256];
  for (const velk_region& g : rows) {
    snprintf(line, sizeof line, "%d,%lld,%.3f,%.3f,%.3f,%d,%d,%d,%d,%d\n", g.label,
             (long long)g.pixels, g.mean_red, g.mean_green, g.mean_blue, g.first_row, g.last_row,
             g.first_column, g.last_column, g.model);
    text += line;
  }
  return text;
}

std::string adjacency_csv(velk_run* run) {
  size_t n = 0;
  EXPECT_EQ(VELK_OK, velk_adjacency(run, nullptr, 0, &n));
  std::vector<velk_adjacent> rows(n);
  EXPECT_EQ(VELK_OK, velk_adjacency(run, rows.data(), n, &n));
  std::string text = "a,b,pairs\n";
  for (const velk_adjacent& e : rows)
    text += std::to_string(e.a) + "," + std::to_string(e.b) + "," + std::to_string(e.pairs) + "\n";
  return text;
}

// The label map, table and adjacency in memory are the files -L, -R and -A
// write, with and without models.
TEST(Api, LabelsInMemoryAreTheFiles) {
  TempDir dir;
  const int w = 37, h = 29;
  const std::string path = write_picture(dir, "in.tif", w, h, 11);
  write_text(path + "_modele1.txt", "1\t1\n27\t35\n-1\t-1\n");
  // On threads too, into rows wider than the image: the file the one-thread
  // command line wrote, row by row, and the gaps left alone.
  for (int models : {0, 1}) {
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(testing::Message() << models << " models, " << threads << " threads");
      ASSERT_EQ(0, command_line(dir.path(), "-M " + std::to_string(models) +
                                                " -L l.tif -R r.csv -A a.csv -s in.tif o.tif"));
      OwnedRun run;
      ASSERT_EQ(VELK_OK, velk_load_tiff(run, path.c_str()));
      velk_set(run, VELK_NMODELS, models);
      ASSERT_EQ(VELK_OK, velk_set(run, VELK_THREADS, threads));
      if (models > 0) {
        ASSERT_EQ(VELK_OK, velk_read_model_files(run, path.c_str()));
      }
      ASSERT_EQ(VELK_OK, velk_segment(run));
      const size_t stride = w + 5;
      std::vector<int32_t> labels(stride * h, -3);
      int32_t largest = 0;
      ASSERT_EQ(VELK_OK, velk_labels(run, labels.data(), stride, &largest));
      const std::vector<uint8_t> file = image_bytes(dir.file("l.tif"));
      ASSERT_EQ(size_t(w) * h * 2, file.size());  // 16-bit samples
      int32_t most = 0;
      for (size_t p = 0; p < file.size() / 2; p++) {
        const int32_t stored = file[2 * p] | file[2 * p + 1] << 8;
        ASSERT_EQ(stored, labels[p / w * stride + p % w]) << "pixel " << p;
        most = std::max(most, stored);
      }
      EXPECT_EQ(most, largest);
      for (size_t p = 0; p < labels.size(); p++) {
        if (p % stride >= size_t(w)) {
          ASSERT_EQ(-3, labels[p]) << "gap at " << p;
        }
      }
      EXPECT_EQ(ReadFile(dir.file("r.csv")), region_csv(run));
      EXPECT_EQ(ReadFile(dir.file("a.csv")), adjacency_csv(run));
      // And the library's own writers give the same files.
      ASSERT_EQ(VELK_OK, velk_write_labels(run, dir.file("l2.tif").c_str()));
      EXPECT_EQ(ReadFile(dir.file("l.tif")), ReadFile(dir.file("l2.tif")));
    }
  }
}

// The picture as the RGBA bytes the in-memory loads take.
std::vector<uint8_t> rgba_bytes(const std::vector<uint32_t>& px) {
  std::vector<uint8_t> bytes;
  for (uint32_t w : px)
    for (int k = 0; k < 4; k++) bytes.push_back(uint8_t(w >> (8 * k)));
  return bytes;
}

// The export groups are kept in the run between calls: a second image
// loaded into it gets its own groups, not the first one's.
TEST(Api, ExportsFollowTheImageLoaded) {
  const int w = 29, h = 21;
  const std::vector<uint8_t> a = rgba_bytes(picture(w, h, 4)), b = rgba_bytes(picture(w, h, 8));
  auto exports = [&](velk_run* run) {
    std::vector<std::vector<uint8_t>> out;
    int count = 0;
    EXPECT_EQ(VELK_OK, velk_export_count(run, &count));
    for (int k = 0; k < count; k++) {
      out.emplace_back(size_t(w) * h * 4);
      EXPECT_EQ(VELK_OK, velk_export_image(run, k, out.back().data(), 0));
    }
    return out;
  };
  OwnedRun fresh;
  ASSERT_EQ(VELK_OK, velk_load_rgba(fresh, b.data(), w, h, 0));
  ASSERT_EQ(VELK_OK, velk_segment(fresh));
  OwnedRun run;
  ASSERT_EQ(VELK_OK, velk_load_rgba(run, a.data(), w, h, 0));
  ASSERT_EQ(VELK_OK, velk_segment(run));
  const auto first = exports(run);
  ASSERT_EQ(VELK_OK, velk_load_rgba(run, b.data(), w, h, 0));
  ASSERT_EQ(VELK_OK, velk_segment(run));
  const auto second = exports(run);
  EXPECT_EQ(exports(fresh), second);
  EXPECT_NE(first, second);
}

// Every call with a status leaves the message saying why: set when it
// fails, "" when it succeeds, const calls included (velk_get of an unknown
// setting used to fail and keep the earlier reason). Each status has words
// of its own.
TEST(Api, EveryStatusCallSetsOrClearsTheMessage) {
  OwnedRun run;
  int32_t v = 0;
  double c = 0;
  int w = 0;
  ASSERT_EQ(VELK_ERROR_ARGUMENT, velk_segment(run));
  ASSERT_EQ(VELK_OK, velk_get(run, VELK_SORTIE, &v));
  EXPECT_STREQ("", velk_message(run));
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_get(run, 99, &v));
  EXPECT_STREQ("no such setting", velk_message(run));
  EXPECT_EQ(VELK_OK, velk_get_coarseness(run, &c));
  EXPECT_EQ(1.0, c);
  EXPECT_STREQ("", velk_message(run));
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_size(run, &w, &w));
  EXPECT_STREQ("no image has been loaded", velk_message(run));
  EXPECT_EQ(VELK_OK, velk_counters(run, nullptr, nullptr, nullptr));
  EXPECT_STREQ("", velk_message(run));
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_set(run, VELK_MIN_REGION_SIZE, -2));
  EXPECT_NE(nullptr, strstr(velk_message(run), "minimum region size"));
  ASSERT_EQ(VELK_OK, velk_get(run, VELK_MIN_REGION_SIZE, &v));
  EXPECT_EQ(-1, v);  // a refused value leaves the setting

  std::vector<std::string> names;
  for (int st = VELK_OK; st <= VELK_ERROR_CANCELLED; st++) {
    const std::string name = velk_status_name(st);
    EXPECT_NE("no such status", name) << st;
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), name)) << st;
    names.push_back(name);
  }
  EXPECT_STREQ("no error", velk_status_name(VELK_OK));
  EXPECT_STREQ("no such status", velk_status_name(-1));
  EXPECT_STREQ("no such status", velk_status_name(VELK_ERROR_CANCELLED + 1));
  EXPECT_EQ(VELK_VERSION_NUMBER, velk_version_number());
  EXPECT_EQ(std::to_string(VELK_VERSION_MAJOR) + "." + std::to_string(VELK_VERSION_MINOR) + "." +
                std::to_string(VELK_VERSION_PATCH),
            velk_version());
}

// The bounds table is what velk_set does: the default is a fresh run's
// value, the ends are taken and one past them refused, an unknown setting
// has no bounds.
TEST(Api, SettingBoundsAreWhatSetTakes) {
  int known = 0;
  for (int setting = 0; setting < 32; setting++) {
    int32_t lowest = 0, highest = 0, fallback = 0, fresh = 0;
    const int st = velk_setting_bounds(setting, &lowest, &highest, &fallback);
    OwnedRun run;
    EXPECT_EQ(st, velk_get(run, setting, &fresh)) << setting;
    if (st != VELK_OK) continue;
    SCOPED_TRACE(setting);
    known++;
    EXPECT_EQ(fresh, fallback);
    EXPECT_LE(lowest, fallback);
    EXPECT_GE(highest, fallback);
    EXPECT_EQ(VELK_OK, velk_set(run, setting, lowest));
    EXPECT_EQ(VELK_OK, velk_set(run, setting, highest));
    if (lowest > INT32_MIN) {
      EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_set(run, setting, lowest - 1));
    }
    if (highest < INT32_MAX) {
      EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_set(run, setting, highest + 1));
    }
  }
  EXPECT_GE(known, 6);  // the five classic settings and the sweep's
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_setting_bounds(-1, nullptr, nullptr, nullptr));
}

// A stride whose rows would span past the address space was undefined
// behaviour (4 x 3 at 2^63 crashed the load); every call that takes one
// refuses it with a status and a reason, and touches nothing.
TEST(Api, StridesThatOverflowAreRefused) {
  const std::vector<uint8_t> bytes = rgba_bytes(picture(4, 3, 1));
  const size_t huge = size_t(1) << 63;
  OwnedRun run;
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_load_rgba(run, bytes.data(), 4, 3, huge));
  EXPECT_NE(nullptr, strstr(velk_message(run), "stride")) << velk_message(run);
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_load_rgb(run, bytes.data(), 4, 3, SIZE_MAX / 2));
  ASSERT_EQ(VELK_OK, velk_load_rgba(run, bytes.data(), 4, 3, 0));
  std::vector<uint8_t> out(64, 0xee);
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_pixels(run, out.data(), huge));
  ASSERT_EQ(VELK_OK, velk_segment(run));
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_render(run, out.data(), huge));
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_export_image(run, 0, out.data(), huge));
  std::vector<int32_t> labels(16, 7);
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_labels(run, labels.data(), huge / 4, nullptr));
  EXPECT_EQ(std::vector<uint8_t>(64, 0xee), out);
  EXPECT_EQ(std::vector<int32_t>(16, 7), labels);
  EXPECT_EQ(VELK_OK, velk_render(run, out.data(), 16));  // the rows just fit
}

// Markers given twice add up: the second raster's smaller numbers keep the
// first's models, NModels covers both, and the segmentation gives each its
// label (model 5 then model 2 returned OK twice and then failed the
// segmentation). NModels may not drop below a seed's model.
TEST(Api, MarkersGivenTwiceKeepEveryModel) {
  const int w = 5, h = 4;
  const std::vector<uint8_t> bytes = rgba_bytes(picture(w, h, 2));
  OwnedRun run;
  ASSERT_EQ(VELK_OK, velk_load_rgba(run, bytes.data(), w, h, 0));
  std::vector<int32_t> first(w * h, 0), second(w * h, 0);
  first[0] = 5;           // top left
  second[w * h - 1] = 2;  // bottom right
  ASSERT_EQ(VELK_OK, velk_set_markers(run, first.data()));
  ASSERT_EQ(VELK_OK, velk_set_markers(run, second.data()));
  int32_t n = 0;
  ASSERT_EQ(VELK_OK, velk_get(run, VELK_NMODELS, &n));
  EXPECT_EQ(5, n);
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_set(run, VELK_NMODELS, 4));
  EXPECT_NE(nullptr, strstr(velk_message(run), "model 5")) << velk_message(run);
  ASSERT_EQ(VELK_OK, velk_segment(run)) << velk_message(run);
  std::vector<int32_t> labels(w * h, 0);
  ASSERT_EQ(VELK_OK, velk_labels(run, labels.data(), 0, nullptr));
  EXPECT_EQ(5, labels[0]);
  EXPECT_EQ(2, labels[w * h - 1]);
}

// What a progress callback was told, and where it stops the call: at the
// first call of stop_stage (any stage when empty; with stop_polls, only a
// poll's), never when stop_stage is null.
struct Progress {
  struct Call {
    std::string stage;  // "" for the null stage
    double fraction;
  };
  std::vector<Call> calls;
  const char* stop_stage = nullptr;
  bool stop_polls = false;
  int polls_let_through = 0;  // of the stop stage's, before the one that stops
  static int record(void* user, const char* stage, double fraction) {
    Progress& p = *static_cast<Progress*>(user);
    p.calls.push_back({stage != nullptr ? stage : "", fraction});
    if (p.stop_stage == nullptr || stage == nullptr) return 0;
    if (p.stop_polls && fraction >= 0) return 0;
    if (!(p.stop_stage[0] == '\0' || strcmp(stage, p.stop_stage) == 0)) return 0;
    if (p.polls_let_through > 0) {
      p.polls_let_through--;
      return 0;
    }
    return 1;
  }
  // The stages begun, in order.
  std::vector<std::string> begun() const {
    std::vector<std::string> out;
    for (const Call& c : calls)
      if (!c.stage.empty() && c.fraction == 0 && (out.empty() || out.back() != c.stage))
        out.push_back(c.stage);
    return out;
  }
};

// The calls keep the order the callback is promised: each stage opens with
// 0 and closes with a null stage, its fractions whole thousandths that never
// go back or pass 1, polls (-1) between. A stage left open, a fraction
// told twice or outside 0..1, or a bar counted past its total fails here.
TEST(ApiProgress, StagesOpenAndCloseInOrder) {
  const int w = 37, h = 29;
  const std::vector<uint8_t> bytes = rgba_bytes(picture(w, h, 3));
  TempDir dir;
  OwnedRun run;
  Progress p;
  velk_set_progress_callback(run, Progress::record, &p);
  ASSERT_EQ(VELK_OK, velk_load_rgba(run, bytes.data(), w, h, 0));
  ASSERT_EQ(VELK_OK, velk_segment(run));
  EXPECT_EQ((std::vector<std::string>{"ordering couples", "merging"}), p.begun());
  ASSERT_EQ(VELK_OK, velk_set(run, VELK_PARTIAL_REGIONS, 1));
  ASSERT_EQ(VELK_OK, velk_write_exports(run, dir.path().c_str()));
  rendered(run);
  EXPECT_EQ((std::vector<std::string>{"ordering couples", "merging", "exporting", "rendering"}),
            p.begun());
  std::string open;
  double last = -1;
  bool small_regions = false;
  for (const Progress::Call& c : p.calls) {
    SCOPED_TRACE(c.stage + " " + std::to_string(c.fraction));
    if (c.fraction < 0) {
      EXPECT_EQ(-1, c.fraction);
      small_regions |= c.stage == "small regions";
    } else if (c.stage.empty()) {
      EXPECT_NE("", open);
      EXPECT_EQ(1, c.fraction);
      open.clear();
    } else if (open.empty()) {
      EXPECT_EQ(0, c.fraction);
      open = c.stage;
      last = -1;
    } else {
      EXPECT_EQ(open, c.stage);
      EXPECT_GT(c.fraction, last);
      EXPECT_LE(c.fraction, 1);
      EXPECT_NEAR(c.fraction * 1000, round(c.fraction * 1000), 1e-9);
      last = c.fraction;
    }
  }
  EXPECT_EQ("", open);
  EXPECT_TRUE(small_regions);  // the sweep's chance to stop
}

// velk_set_progress still draws the command line's bar, through the
// callback, on a terminal and only there: a pseudo-terminal gets each stage
// and its percentages, wiped at the end; a file gets nothing.
TEST(ApiProgress, TerminalBarOfSetProgress) {
  const int w = 37, h = 29;
  const std::vector<uint8_t> bytes = rgba_bytes(picture(w, h, 3));
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal here";
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  FILE* terminal = fopen(ptsname(master), "w");
  ASSERT_NE(nullptr, terminal);
  {
    OwnedRun run;
    velk_set_progress(run, terminal);
    ASSERT_EQ(VELK_OK, velk_load_rgba(run, bytes.data(), w, h, 0));
    ASSERT_EQ(VELK_OK, velk_segment(run));
    rendered(run);
  }
  fclose(terminal);
  std::string shown;
  char buf[4096];
  fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t got; (got = read(master, buf, sizeof buf)) > 0;) shown.append(buf, size_t(got));
  close(master);
  const std::string erase = "\r\033[K";
  EXPECT_EQ("velk: ordering couples..." + erase + "velk: merging..." + erase +
                "velk: merging [..............................]   0%" + erase +
                "velk: rendering..." + erase + "velk: rendering [..............................]   0%" +
                // Row 16 of 29, the second the pass tells: 551 thousandths.
                erase + "velk: rendering [################..............]  55%" + erase,
            shown);

  TempDir dir;
  const std::string path = dir.file("progress.txt");
  FILE* file = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, file);
  {
    OwnedRun run;
    velk_set_progress(run, file);
    ASSERT_EQ(VELK_OK, velk_load_rgba(run, bytes.data(), w, h, 0));
    ASSERT_EQ(VELK_OK, velk_segment(run));
  }
  EXPECT_EQ(0L, ftell(file));
  fclose(file);
}

// A callback that answers non-zero stops the call in any stage with
// VELK_ERROR_CANCELLED and a reason naming the stage; nothing is written
// and the run goes on: a cancelled segmentation releases its image (a
// half-merged forest must not be rendered), a later load segments as a
// fresh run does; a cancelled rendering leaves the buffer and the
// segmentation as they were. The large image reaches the polls inside the
// couple sort and the load, which small ones never do.
TEST(ApiProgress, CancelInEveryStageLeavesTheRunUsable) {
  struct Case {
    int w, h;
    const char* stage;
    bool polls;    // stop at a poll (-1) only
    int call;      // 0 load, 1 segment, 2 render, 3 write image, 4 write exports
    int threads;   // VELK_THREADS: with 3 or 4, the polls come from the threaded stages
    int let_through = 0;  // the stage's polls answered 0 before the stop
  };
  const Case cases[] = {
      {31, 23, "ordering couples", false, 1, 1},    {31, 23, "merging", false, 1, 1},
      {31, 23, "small regions", true, 1, 1},        {31, 23, "rendering", false, 2, 1},
      {31, 23, "rendering", false, 3, 1},           {31, 23, "exporting", false, 4, 1},
      {1100, 1000, "loading", true, 0, 1},          {1100, 1000, "ordering couples", true, 1, 1},
      {31, 23, "rendering", false, 2, 4},           {31, 23, "exporting", false, 4, 3},
      {1100, 1000, "ordering couples", true, 1, 3}, {1100, 1000, "loading", true, 0, 3},
      // Past the sweep's first poll, inside its bands: a band of 3 holds
      // more than 2^20 pixels.
      {2000, 1700, "small regions", true, 1, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " " << c.stage << " call " << c.call
                                    << " threads " << c.threads);
    const std::vector<uint8_t> bytes = rgba_bytes(picture(c.w, c.h, 7));
    OwnedRun fresh;
    ASSERT_EQ(VELK_OK, velk_load_rgba(fresh, bytes.data(), c.w, c.h, 0));
    ASSERT_EQ(VELK_OK, velk_segment(fresh));
    const std::vector<uint8_t> want = rendered(fresh);

    TempDir dir;
    OwnedRun run;
    Progress p;
    velk_set_progress_callback(run, Progress::record, &p);
    velk_set(run, VELK_PARTIAL_REGIONS, 1);
    ASSERT_EQ(VELK_OK, velk_set(run, VELK_THREADS, c.threads));
    p.polls_let_through = c.let_through;
    if (c.call == 0) p.stop_stage = c.stage, p.stop_polls = c.polls;
    int st = velk_load_rgba(run, bytes.data(), c.w, c.h, 0);
    if (c.call > 0) {
      ASSERT_EQ(VELK_OK, st);
      if (c.call == 1) p.stop_stage = c.stage, p.stop_polls = c.polls;
      st = velk_segment(run);
    }
    if (c.call > 1) {
      ASSERT_EQ(VELK_OK, st);
      p.stop_stage = c.stage;
      p.stop_polls = c.polls;
      std::vector<uint8_t> untouched(bytes.size(), 0xee);
      const std::string image = dir.file("out.tif");
      st = c.call == 2   ? velk_render(run, untouched.data(), 0)
           : c.call == 3 ? velk_write_image(run, image.c_str())
                         : velk_write_exports(run, dir.path().c_str());
      EXPECT_EQ(std::vector<uint8_t>(bytes.size(), 0xee), untouched);
      EXPECT_FALSE(FileExists(image));
      EXPECT_FALSE(FileExists(dir.file("fileRegion0.tif")));
    }
    EXPECT_EQ(VELK_ERROR_CANCELLED, st);
    EXPECT_NE(nullptr, strstr(velk_message(run), c.stage)) << velk_message(run);
    bool open = false;
    for (const Progress::Call& call : p.calls)
      if (call.fraction >= 0) open = !call.stage.empty();
    EXPECT_FALSE(open) << "a stage left open after the cancel";
    p.stop_stage = nullptr;
    if (c.call <= 1) {
      EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_segment(run));  // the image went with the cancel
      ASSERT_EQ(VELK_OK, velk_load_rgba(run, bytes.data(), c.w, c.h, 0));
      ASSERT_EQ(VELK_OK, velk_segment(run)) << velk_message(run);
    }
    EXPECT_EQ(want, rendered(run));
    EXPECT_STREQ("", velk_message(run));
  }
}


// Separate runs share nothing: eight different images, renderings and model
// settings segmented on eight threads at once each give the very file that
// one command-line run gives. Run under ThreadSanitizer too.
TEST(ApiThreads, EightRunsAtOnceGiveTheCommandLinesBytes) {
  TempDir dir;
  constexpr int kRuns = 8;
  struct Job {
    std::string input, want, got;
    int sortie, models, status = -1;
  };
  std::vector<Job> jobs(kRuns);
  for (int k = 0; k < kRuns; k++) {
    Job& j = jobs[size_t(k)];
    const std::string name = "in" + std::to_string(k) + ".tif";
    j.input = write_picture(dir, name, 48 + 3 * k, 40 - 2 * k, unsigned(100 + k));
    j.sortie = k % 4;
    j.models = k % 3 == 1 ? 1 : 0;
    if (j.models > 0) write_text(j.input + "_modele1.txt", "2\t3\n20\t9\n-1\t-1\n");
    j.want = dir.file("want" + std::to_string(k) + ".tif");
    j.got = dir.file("got" + std::to_string(k) + ".tif");
    ASSERT_EQ(0, command_line(dir.path(), "-S " + std::to_string(j.sortie) + " -M " +
                                              std::to_string(j.models) + " -s " + name +
                                              " want" + std::to_string(k) + ".tif"));
  }
  std::vector<std::thread> threads;
  for (Job& j : jobs) {
    threads.emplace_back([&j] {
      velk_run* run = velk_create();
      int st = run != nullptr ? VELK_OK : VELK_ERROR_MEMORY;
      if (st == VELK_OK) st = velk_load_tiff(run, j.input.c_str());
      if (st == VELK_OK) st = velk_set(run, VELK_SORTIE, j.sortie);
      if (st == VELK_OK) st = velk_set(run, VELK_NMODELS, j.models);
      if (st == VELK_OK && j.models > 0) st = velk_read_model_files(run, j.input.c_str());
      if (st == VELK_OK) st = velk_segment(run);
      if (st == VELK_OK) st = velk_write_image(run, j.got.c_str());
      velk_free(run);
      j.status = st;
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Job& j : jobs) {
    SCOPED_TRACE(j.input);
    EXPECT_EQ(VELK_OK, j.status);
    EXPECT_EQ(ReadFile(j.want), ReadFile(j.got));
  }
}

// The mode of a new file comes from the umask, which belongs to the whole
// process: a writer that read it by setting it and putting it back let a
// run on another thread create its files in between with nothing masked
// (0666), and could leave the process at umask 000. Twenty-four runs write
// tables, label maps and images at once under umask 022: every file is
// 0644 and the umask is still 022 afterwards.
TEST(ApiThreads, NewFilesTakeTheUmaskWhileOtherRunsWrite) {
  TempDir dir;
  constexpr int kRuns = 24, kFiles = 150;
  const mode_t saved = umask(022);
  const std::vector<uint32_t> px = picture(5, 3, 7);
  std::vector<int> failures(kRuns, 0);
  std::atomic<int> running{kRuns};
  std::vector<std::thread> threads;
  for (int k = 0; k < kRuns; k++) {
    threads.emplace_back([&, k] {
      velk_run* run = velk_create();
      int st = run != nullptr ? VELK_OK : VELK_ERROR_MEMORY;
      if (st == VELK_OK)
        st = velk_load_rgba(run, reinterpret_cast<const uint8_t*>(px.data()), 5, 3, 0);
      if (st == VELK_OK) st = velk_segment(run);
      for (int f = 0; st == VELK_OK && f < kFiles; f++) {
        const std::string base = dir.file(std::to_string(k) + "-" + std::to_string(f));
        switch (f % 3) {
          case 0: st = velk_write_regions(run, (base + ".csv").c_str()); break;
          case 1: st = velk_write_labels(run, (base + ".tif").c_str()); break;
          default: st = velk_write_image(run, (base + ".tif").c_str()); break;
        }
      }
      if (st != VELK_OK) failures[size_t(k)] = st;
      velk_free(run);
      running--;
    });
  }
  // The kernel shows the umask in /proc without changing it: read it there
  // all the while, so that a moment at another value is seen even when no
  // file was made in it.
  std::string seen = "0022";
  while (running.load() > 0 && seen == "0022") {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.compare(0, 6, "Umask:") == 0) seen = line.substr(line.find_first_not_of(" \t", 6));
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ("0022", seen) << "the umask while the runs wrote";
  EXPECT_EQ(mode_t(022), umask(saved));
  int wrong = 0;
  for (int k = 0; k < kRuns; k++) {
    EXPECT_EQ(0, failures[size_t(k)]) << "run " << k;
    for (int f = 0; f < kFiles; f++) {
      const std::string name = dir.file(std::to_string(k) + "-" + std::to_string(f)) +
                               (f % 3 == 0 ? ".csv" : ".tif");
      struct stat st;
      ASSERT_EQ(0, stat(name.c_str(), &st)) << name;
      if ((st.st_mode & 07777) != 0644) wrong++;
    }
  }
  EXPECT_EQ(0, wrong) << "of " << kRuns * kFiles << " files not 0644";
}

}  // namespace

// ---- PNG and JPEG input ----

// A layout of a PNG or JPEG input and the TIFF of the same decoded samples.
struct FormatCase {
  const char* name;
  bool jpeg;
  PngSpec png;
  JpegSpec jpg;
  TiffSpec tiff;  // for PNG rows: the TIFF of the same samples (JPEG rows: made from the decoding)
};

// The samples a PNG row stores, from the picture's words.
std::vector<FormatCase> format_cases(int w, int h) {
  const std::vector<uint32_t> px = picture(w, h, 21);
  auto byte = [&](size_t p, int k) { return uint16_t(px[p] >> (8 * k) & 0xff); };
  // An alpha of every kind: 0, 255 and values between, in every row.
  auto alpha = [&](size_t p) {
    return uint16_t(p % 5 == 0 ? 0 : p % 5 == 1 ? 255 : (p * 37) % 256);
  };
  std::vector<FormatCase> cases;
  auto png_case = [&](const char* name, int colour, int bits) {
    FormatCase c{name, false, {}, {}, {}};
    c.png.width = c.tiff.width = uint32_t(w);
    c.png.height = c.tiff.height = uint32_t(h);
    c.png.colour_type = colour;
    c.png.bits = bits;
    c.tiff.orientation = 0;
    return c;
  };
  const size_t n = size_t(w) * h;
  {
    FormatCase c = png_case("PNG 8-bit RGB", 2, 8);
    for (size_t p = 0; p < n; p++)
      for (int k = 0; k < 3; k++) c.png.samples.push_back(byte(p, k));
    c.tiff.pixels = px;
    cases.push_back(c);
    c.name = "PNG 8-bit RGB, interlaced";
    c.png.interlaced = true;
    cases.push_back(c);
    c.name = "PNG 8-bit RGB, eXIf Orientation 6";
    c.png.interlaced = false;
    c.png.exif_orientation = 6;
    c.tiff.orientation = 6;
    cases.push_back(c);
    // One colour made transparent by tRNS: those pixels read as 0 0 0 0.
    c = png_case("PNG 8-bit RGB, tRNS colour", 2, 8);
    c.png.samples.clear();
    c.tiff.pixels.clear();
    c.tiff.samples = 4;
    c.tiff.alpha_declared = true;
    const uint32_t clear = px[3];
    c.png.trns = {uint8_t(clear), uint8_t(clear >> 8), uint8_t(clear >> 16)};
    for (size_t p = 0; p < n; p++) {
      for (int k = 0; k < 3; k++) c.png.samples.push_back(byte(p, k));
      c.tiff.pixels.push_back((px[p] & 0xffffff) | uint32_t(px[p] == clear ? 0 : 255) << 24);
    }
    cases.push_back(c);
  }
  for (bool interlaced : {false, true}) {
    FormatCase c = png_case(interlaced ? "PNG 8-bit RGBA, interlaced" : "PNG 8-bit RGBA", 6, 8);
    c.png.interlaced = interlaced;
    c.tiff.samples = 4;
    for (size_t p = 0; p < n; p++) {
      // Pixel 7 sits where rounding up and to the nearest part: 127 x 1 / 255.
      const uint32_t word =
          p == 7 ? Rgba(127, 128, 254, 1) : (px[p] & 0xffffff) | uint32_t(alpha(p)) << 24;
      for (int k = 0; k < 4; k++) c.png.samples.push_back(uint16_t(word >> (8 * k) & 0xff));
      c.tiff.pixels.push_back(word);
    }
    cases.push_back(c);
  }
  // Grey of each depth as R = G = B, expanded to 8 bits: 1 bit to 0 or
  // 255, 2 bits times 85, 4 bits times 17.
  for (int bits : {1, 2, 4, 8}) {
    static char names[4][32];
    const int slot = bits == 1 ? 0 : bits == 2 ? 1 : bits == 4 ? 2 : 3;
    snprintf(names[slot], sizeof names[slot], "PNG %d-bit grey", bits);
    FormatCase c = png_case(names[slot], 0, bits);
    const uint32_t top = (1u << bits) - 1;
    for (size_t p = 0; p < n; p++) {
      const uint32_t v = byte(p, 0) % (top + 1);
      c.png.samples.push_back(uint16_t(v));
      const uint32_t g = v * 255 / top;
      c.tiff.pixels.push_back(Rgba(g, g, g));
    }
    cases.push_back(c);
  }
  {
    FormatCase c = png_case("PNG 8-bit grey and alpha", 4, 8);
    c.tiff.samples = 4;
    for (size_t p = 0; p < n; p++) {
      const uint32_t g = byte(p, 1);
      c.png.samples.push_back(uint16_t(g));
      c.png.samples.push_back(alpha(p));
      c.tiff.pixels.push_back(Rgba(g, g, g, alpha(p)));
    }
    cases.push_back(c);
  }
  {
    // Sixteen colours, some of them partly transparent.
    FormatCase c = png_case("PNG 4-bit palette with tRNS", 3, 4);
    c.tiff.samples = 4;
    for (uint32_t k = 0; k < 16; k++) {
      c.png.palette.push_back(uint8_t(15 * k));
      c.png.palette.push_back(uint8_t(250 - 9 * k));
      c.png.palette.push_back(uint8_t((70 * k) % 256));
    }
    c.png.trns = {255, 128, 0, 255, 17, 255, 200};
    for (size_t p = 0; p < n; p++) {
      const uint32_t k = byte(p, 0) % 16;
      c.png.samples.push_back(uint16_t(k));
      const uint32_t a = k < c.png.trns.size() ? c.png.trns[k] : 255;
      c.tiff.pixels.push_back(
          Rgba(c.png.palette[3 * k], c.png.palette[3 * k + 1], c.png.palette[3 * k + 2], a));
    }
    cases.push_back(c);
  }
  {
    // 16 bits follow the 16-bit TIFF of the same samples, whatever the
    // rounding from 16 to 8 bits.
    FormatCase c = png_case("PNG 16-bit RGB", 2, 16);
    c.tiff.bits = 16;
    std::vector<uint16_t> s;
    for (size_t p = 0; p < n; p++)
      for (int k = 0; k < 3; k++) s.push_back(uint16_t(byte(p, k) * 251 + (p * 7 + k) % 251));
    c.png.samples = s;
    c.tiff.sample = [s, w](uint32_t r, uint32_t col, int k) {
      return double(s[(size_t(r) * w + col) * 3 + k]);
    };
    cases.push_back(c);
  }
  auto jpeg_case = [&](const char* name, int components) {
    FormatCase c{name, true, {}, {}, {}};
    c.jpg.width = uint32_t(w);
    c.jpg.height = uint32_t(h);
    c.jpg.components = components;
    for (size_t p = 0; p < n; p++)
      for (int k = 0; k < components; k++) c.jpg.samples.push_back(uint8_t(byte(p, k)));
    return c;
  };
  cases.push_back(jpeg_case("JPEG YCbCr", 3));
  {
    FormatCase c = jpeg_case("JPEG YCbCr, progressive", 3);
    c.jpg.progressive = true;
    cases.push_back(c);
  }
  cases.push_back(jpeg_case("JPEG grey", 1));
  static const char* const kOriented[] = {"JPEG EXIF Orientation 1", "JPEG EXIF Orientation 2",
                                          "JPEG EXIF Orientation 3", "JPEG EXIF Orientation 4",
                                          "JPEG EXIF Orientation 5", "JPEG EXIF Orientation 6",
                                          "JPEG EXIF Orientation 7", "JPEG EXIF Orientation 8"};
  for (int o = 1; o <= 8; o++) {
    FormatCase c = jpeg_case(kOriented[o - 1], 3);
    c.jpg.exif_orientation = o;
    c.jpg.exif_big_endian = o % 2 == 0;
    cases.push_back(c);
  }
  return cases;
}

// The files of a directory, sorted, with their contents.
std::vector<std::pair<std::string, std::string>> directory_files(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  for (dirent* e; (e = readdir(d)) != nullptr;) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") files.emplace_back(name, ReadFile(dir + "/" + name));
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  return files;
}

// A PNG or JPEG gives every output, byte for byte, that the TIFF of the same
// decoded samples gives: the image in two renderings, the exports, the label
// map, the region table and the adjacency. Catches a wrong row order or
// mirror for an Orientation, alpha not premultiplied as a TIFF's
// unassociated alpha is, grey or palette expanded to other colours, and 16
// bits rounded otherwise than a 16-bit TIFF's.
TEST(ApiFormats, PngAndJpegGiveTheOutputsOfTheTiffOfTheirSamples) {
  const int w = 19, h = 13;
  for (FormatCase& c : format_cases(w, h)) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string input = dir.file(c.jpeg ? "in.jpg" : "in.png");
    if (c.jpeg) {
      ASSERT_TRUE(WriteJpeg(input, c.jpg));
      uint32_t dw = 0, dh = 0;
      std::vector<uint8_t> rgb;
      ASSERT_TRUE(DecodeJpeg(input, dw, dh, rgb));
      ASSERT_EQ(uint32_t(w), dw);
      ASSERT_EQ(uint32_t(h), dh);
      c.tiff.width = dw;
      c.tiff.height = dh;
      for (size_t p = 0; p < size_t(w) * h; p++)
        c.tiff.pixels.push_back(Rgba(rgb[3 * p], rgb[3 * p + 1], rgb[3 * p + 2]));
      c.tiff.orientation = c.jpg.exif_orientation;
    } else {
      ASSERT_TRUE(WritePng(input, c.png));
    }
    if (c.tiff.samples == 4) {
      c.tiff.alpha_declared = true;
      c.tiff.alpha_associated = false;
    }
    const std::string tiff = dir.file("in.tif");
    ASSERT_TRUE(WriteTiff(tiff, c.tiff));

    OwnedRun from_file, from_tiff;
    ASSERT_EQ(VELK_OK, velk_load_file(from_file, input.c_str())) << velk_message(from_file);
    ASSERT_EQ(VELK_OK, velk_load_tiff(from_tiff, tiff.c_str())) << velk_message(from_tiff);
    std::vector<uint8_t> got(size_t(w) * h * 4), want(size_t(w) * h * 4);
    ASSERT_EQ(VELK_OK, velk_pixels(from_file, got.data(), 0));
    ASSERT_EQ(VELK_OK, velk_pixels(from_tiff, want.data(), 0));
    EXPECT_EQ(want, got);
    EXPECT_EQ(velk_orientation(from_tiff), velk_orientation(from_file));

    for (int sortie : {0, 2}) {
      SCOPED_TRACE(sortie);
      const std::string a = dir.file("a" + std::to_string(sortie));
      const std::string b = dir.file("b" + std::to_string(sortie));
      ASSERT_EQ(0, mkdir(a.c_str(), 0755));
      ASSERT_EQ(0, mkdir(b.c_str(), 0755));
      const std::string outputs =
          "-S " + std::to_string(sortie) + " -P 1 -L lab.tif -R reg.csv -A adj.csv -s ";
      ASSERT_EQ(0,
                command_line(a, outputs + "../" + input.substr(input.rfind('/') + 1) + " out.tif"));
      ASSERT_EQ(0, command_line(b, outputs + "../in.tif out.tif"));
      const auto from = directory_files(a), expected = directory_files(b);
      EXPECT_GE(expected.size(), 5u);
      EXPECT_TRUE(from == expected);
    }
  }
}

// ---- reading settings: depth, colour spaces, pages, strict ----

// 12-bit data in 16-bit samples, the same in a TIFF and a PNG, read at each
// depth. The expected bytes are worked out by hand: classic (v + 128) / 257;
// 12 bits v * 255 / 4095 to the nearest; range (v - 1000) * 255 / 3000, the
// colour samples running from 1000 to 4000. 3 x 2, rows top first. Without
// a depth the run says on stderr that the samples read flat, naming -d.
TEST(ApiReading, DepthOfSixteenBitSamples) {
  const uint16_t samples[6][3] = {{1000, 1500, 2000}, {4000, 2500, 1200}, {3000, 1001, 3999},
                                  {1700, 3300, 2222}, {4000, 4000, 4000}, {1234, 2047, 2600}};
  struct Case {
    int32_t depth;
    uint8_t want[6][3];
    bool note;
  };
  const Case cases[] = {
      {0,
       {{4, 6, 8}, {16, 10, 5}, {12, 4, 16}, {7, 13, 9}, {16, 16, 16}, {5, 8, 10}},
       true},
      {12,
       {{62, 93, 125}, {249, 156, 75}, {187, 62, 249}, {106, 205, 138}, {249, 249, 249},
        {77, 127, 162}},
       false},
      {-1,
       {{0, 43, 85}, {255, 128, 17}, {170, 0, 255}, {60, 196, 104}, {255, 255, 255},
        {20, 89, 136}},
       false},
  };
  TempDir dir;
  TiffSpec tiff;
  tiff.width = 3;
  tiff.height = 2;
  tiff.bits = 16;
  tiff.orientation = 0;
  tiff.sample = [&](uint32_t r, uint32_t c, int k) { return double(samples[r * 3 + c][k]); };
  ASSERT_TRUE(WriteTiff(dir.file("in.tif"), tiff));
  PngSpec png;
  png.width = 3;
  png.height = 2;
  png.bits = 16;
  for (const auto& p : samples) png.samples.insert(png.samples.end(), p, p + 3);
  ASSERT_TRUE(WritePng(dir.file("in.png"), png));
  for (const Case& c : cases) {
    for (const char* name : {"in.tif", "in.png", "memory"}) {
      SCOPED_TRACE(testing::Message() << name << " depth " << c.depth);
      OwnedRun run;
      const std::string err_path = dir.file("err.txt");
      FILE* err = fopen(err_path.c_str(), "w");
      ASSERT_NE(nullptr, err);
      velk_set_messages(run, nullptr, err);
      ASSERT_EQ(VELK_OK, velk_set(run, VELK_DEPTH, c.depth));
      // From memory the rows are 20 bytes apart, two samples of padding.
      std::vector<uint16_t> rows(20, 0xffff);
      for (int p = 0; p < 6; p++)
        for (int k = 0; k < 3; k++) rows[size_t(p / 3) * 10 + size_t(p % 3) * 3 + k] = samples[p][k];
      const bool memory = std::string(name) == "memory";
      const int status = memory ? velk_load_samples16(run, rows.data(), 3, 2, 3, 20)
                                : velk_load_file(run, dir.file(name).c_str());
      fclose(err);
      ASSERT_EQ(VELK_OK, status) << velk_message(run);
      std::vector<uint8_t> got(24);
      ASSERT_EQ(VELK_OK, velk_pixels(run, got.data(), 0));
      for (int p = 0; p < 6; p++)
        for (int k = 0; k < 3; k++) EXPECT_EQ(c.want[p][k], got[4 * p + k]) << p << " " << k;
      if (memory) continue;  // no file to name: no note
      const std::string said = ReadFile(err_path);
      EXPECT_EQ(c.note, said.find("run from 1000 to 4000, which read as 8 bits are only 4 to 16 "
                                  "of 0-255; -d range") != std::string::npos)
          << said;
    }
  }
  OwnedRun run;
  for (int32_t bad : {1, 8, 17, -2}) EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_set(run, VELK_DEPTH, bad));
  for (int32_t bad : {2, -1}) {
    EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_set(run, VELK_COLOUR_SPACES, bad));
    EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_set(run, VELK_STRICT, bad));
  }
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_set(run, VELK_PAGE, -1));
}

// Deflate and ZSTD outputs: the image and every export decode to the bytes
// of the uncompressed files, and say their scheme in the Compression tag.
// Catches a scheme not set, the wrong one, rows lost through the scanline
// path the exports take when compressed, and rows changed in place.
TEST(ApiOutput, CompressedImagesDecodeToTheUncompressedPixels) {
  TempDir dir;
  const std::string path = write_picture(dir, "in.tif", 29, 21, 4);
  auto write_all = [&](int scheme, const std::string& sub) {
    EXPECT_EQ(0, mkdir(sub.c_str(), 0755));
    OwnedRun run;
    EXPECT_EQ(VELK_OK, velk_set(run, VELK_COMPRESSION, scheme));
    EXPECT_EQ(VELK_OK, velk_load_file(run, path.c_str()));
    EXPECT_EQ(VELK_OK, velk_segment(run));
    EXPECT_EQ(VELK_OK, velk_write_image(run, (sub + "/out.tif").c_str())) << velk_message(run);
    EXPECT_EQ(VELK_OK, velk_write_exports(run, sub.c_str())) << velk_message(run);
    EXPECT_EQ(VELK_OK, velk_write_labels(run, (sub + "/labels.tif").c_str()));
  };
  write_all(0, dir.file("plain"));
  const auto plain = directory_files(dir.file("plain"));
  ASSERT_GE(plain.size(), 3u);
  struct Case {
    int scheme;
    uint32_t tag;
  };
  for (const Case& c : {Case{1, COMPRESSION_ADOBE_DEFLATE}, Case{2, COMPRESSION_ZSTD}}) {
    SCOPED_TRACE(c.scheme);
    const std::string sub = dir.file("scheme" + std::to_string(c.scheme));
    write_all(c.scheme, sub);
    const auto files = directory_files(sub);
    ASSERT_EQ(plain.size(), files.size());
    for (size_t k = 0; k < files.size(); k++) {
      SCOPED_TRACE(files[k].first);
      ASSERT_EQ(plain[k].first, files[k].first);
      if (files[k].first == "labels.tif") {
        EXPECT_EQ(plain[k].second, files[k].second);  // always Deflate, as it was
        continue;
      }
      EXPECT_LT(files[k].second.size(), plain[k].second.size());
      EXPECT_EQ(image_bytes(dir.file("plain/" + files[k].first)),
                image_bytes(sub + "/" + files[k].first));
      std::vector<IfdEntry> ifd;
      ASSERT_TRUE(ReadIfd(sub + "/" + files[k].first, ifd));
      bool tagged = false;
      for (const IfdEntry& e : ifd) tagged = tagged || (e.tag == 259 && e.value == c.tag);
      EXPECT_TRUE(tagged);
    }
  }
  OwnedRun run;
  for (int32_t bad : {-1, 3}) EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_set(run, VELK_COMPRESSION, bad));
}

// Grey pixels from memory are R = G = B, opaque, rows as strided; 16-bit
// grey too, and a channel count other than 1, 3 or 4 is refused.
TEST(ApiReading, GreyPixelsFromMemory) {
  const uint8_t grey[2 * 4] = {0, 7, 200, 99, 255, 1, 128, 99};  // 3 x 2, stride 4
  OwnedRun run;
  ASSERT_EQ(VELK_OK, velk_load_grey(run, grey, 3, 2, 4));
  std::vector<uint8_t> got(24);
  ASSERT_EQ(VELK_OK, velk_pixels(run, got.data(), 0));
  const uint8_t want[6] = {0, 7, 200, 255, 1, 128};
  for (int p = 0; p < 6; p++) {
    EXPECT_EQ(want[p], got[4 * p]) << p;
    EXPECT_EQ(want[p], got[4 * p + 1]) << p;
    EXPECT_EQ(want[p], got[4 * p + 2]) << p;
    EXPECT_EQ(255, got[4 * p + 3]) << p;
  }
  const uint16_t deep[6] = {0, 257, 51400, 65535, 129, 128};  // classic: 0 1 200 255 1 0
  ASSERT_EQ(VELK_OK, velk_load_samples16(run, deep, 3, 2, 1, 0));
  ASSERT_EQ(VELK_OK, velk_pixels(run, got.data(), 0));
  const uint8_t want16[6] = {0, 1, 200, 255, 1, 0};
  for (int p = 0; p < 6; p++) EXPECT_EQ(want16[p], got[4 * p + 2]) << p;
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_load_samples16(run, deep, 3, 2, 2, 0));
}

// Every file a run writes for an image, into dir: the image, the exports,
// the label map, the region table and the adjacency.
void write_everything(velk_run* run, const std::string& dir) {
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  EXPECT_EQ(VELK_OK, velk_write_image(run, (dir + "/out.tif").c_str())) << velk_message(run);
  EXPECT_EQ(VELK_OK, velk_write_exports(run, dir.c_str())) << velk_message(run);
  EXPECT_EQ(VELK_OK, velk_write_labels(run, (dir + "/lab.tif").c_str())) << velk_message(run);
  EXPECT_EQ(VELK_OK, velk_write_regions(run, (dir + "/reg.csv").c_str())) << velk_message(run);
  EXPECT_EQ(VELK_OK, velk_write_adjacency(run, (dir + "/adj.csv").c_str())) << velk_message(run);
}

// A run loaded again takes its next image's arrays from the blocks of the
// images before, which hold those images' values: every file must still be
// what a new run writes. Images larger, then smaller, then larger again
// (so that blocks are reused whole, reused in part and given up), with and
// without models, in every rendering, on one thread or several. Catches an array that a stage reads
// before writing it, which only a new run's zero pages would hide, and a
// block handed out for a request it does not fit (the sanitizer build).
TEST(ApiReuse, AReusedRunWritesTheFilesOfANewRun) {
  struct Case {
    int w, h, models, sortie, threads;
  };
  const Case cases[] = {
      {300, 260, 0, 0, 1}, {300, 260, 2, 3, 3}, {130, 90, 2, 2, 1}, {130, 90, 0, 1, 4},
      {320, 281, 2, 0, 2}, {320, 281, 0, 3, 1}, {301, 259, 2, 1, 1}, {129, 91, 0, 2, 3},
  };
  TempDir dir;
  OwnedRun reused;
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << ", " << c.models
                                    << " models, Sortie " << c.sortie << ", " << c.threads
                                    << " threads");
    const std::string path =
        write_picture(dir, "in" + std::to_string(k) + ".tif", c.w, c.h, unsigned(k + 5));
    const int32_t rows1[] = {1, c.h - 2, c.h / 2}, cols1[] = {2, c.w - 3, c.w / 3};
    const int32_t rows2[] = {c.h / 3, 7}, cols2[] = {c.w / 2, c.w - 9};
    OwnedRun fresh;
    for (velk_run* r : {reused.r, fresh.r}) {
      ASSERT_EQ(VELK_OK, velk_load_tiff(r, path.c_str())) << velk_message(r);
      velk_set(r, VELK_SORTIE, c.sortie);
      velk_set(r, VELK_NMODELS, c.models);
      ASSERT_EQ(VELK_OK, velk_set(r, VELK_THREADS, c.threads));
      if (c.models > 0) {
        ASSERT_EQ(VELK_OK, velk_add_seeds(r, 1, rows1, cols1, 3));
        ASSERT_EQ(VELK_OK, velk_add_seeds(r, 2, rows2, cols2, 2));
      }
      ASSERT_EQ(VELK_OK, velk_segment(r)) << velk_message(r);
    }
    EXPECT_EQ(rendered(fresh), rendered(reused));
    const std::string a = dir.file("fresh" + std::to_string(k));
    const std::string b = dir.file("reused" + std::to_string(k));
    write_everything(fresh, a);
    write_everything(reused, b);
    const auto want = directory_files(a), got = directory_files(b);
    EXPECT_GE(want.size(), 6u);
    EXPECT_TRUE(want == got);
    k++;
  }
  // Kept beside the last image: at least its couples' positions.
  EXPECT_GE(velk_memory_kept(reused), size_t(129) * 91 * 2 * 4);
  // Released, the run makes new blocks for what it is asked next.
  velk_release_memory(reused);
  EXPECT_EQ(0u, velk_memory_kept(reused));
  EXPECT_EQ(VELK_OK, velk_write_image(reused, dir.file("again.tif").c_str()));
  EXPECT_EQ(ReadFile(dir.file("fresh7/out.tif")), ReadFile(dir.file("again.tif")));
  velk_release_memory(nullptr);
  EXPECT_EQ(0u, velk_memory_kept(nullptr));
}
