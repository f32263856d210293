// tests/velkproc/pixels_test.cc: velk_pixels, the loaded image read back
// through the public API, as the Python module's imread reads it: row
// order, channel order, alpha, strides and the calls out of order.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "include/velk.h"
#include "tests/support/test_support.h"

namespace {

// 4 x 3: non-square, odd height, every pixel different, so a swapped
// width and height, a flipped row order or swapped channels all show.
std::vector<uint32_t> distinct_pixels(int w, int h, bool alpha) {
  std::vector<uint32_t> px;
  for (int r = 0; r < h; r++)
    for (int c = 0; c < w; c++)
      px.push_back(Rgba(10 * r + c, 100 + r, 200 + c, alpha ? 50 + 10 * r + c : 255));
  return px;
}

std::vector<uint8_t> as_bytes(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> b;
  for (uint32_t w : words)
    for (int k = 0; k < 4; k++) b.push_back(uint8_t(w >> (8 * k)));
  return b;
}

struct RunDeleter {
  void operator()(velk_run* run) const { velk_free(run); }
};
using OwnedRun = std::unique_ptr<velk_run, RunDeleter>;

// The rows come back top row first whatever the grid keeps, and alpha is
// 255 for an RGB file and the stored value for associated alpha (which
// libtiff passes through unpremultiplied).
TEST(VelkPixels, TiffReadBackAsStored) {
  struct Case {
    int samples;
    bool alpha;
  };
  const Case cases[] = {{3, false}, {4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    TempDir dir;
    TiffSpec spec;
    spec.width = 4;
    spec.height = 3;
    spec.samples = c.samples;
    spec.alpha_associated = c.alpha;
    spec.pixels = distinct_pixels(4, 3, c.alpha);
    ASSERT_TRUE(WriteTiff(dir.file("in.tif"), spec));
    OwnedRun run(velk_create());
    ASSERT_EQ(VELK_OK, velk_load_tiff(run.get(), dir.file("in.tif").c_str()));
    std::vector<uint8_t> got(4 * 3 * 4, 0xee);
    ASSERT_EQ(VELK_OK, velk_pixels(run.get(), got.data(), 0));
    EXPECT_EQ(as_bytes(spec.pixels), got);
  }
}

// A padded stride leaves the padding alone, and the pixels are still there
// after the segmentation (the renderings start from them).
TEST(VelkPixels, StrideAndAfterSegmentation) {
  const int w = 4, h = 3;
  const std::vector<uint32_t> words = distinct_pixels(w, h, false);
  std::vector<uint8_t> rgb;
  for (uint32_t x : words)
    for (int k = 0; k < 3; k++) rgb.push_back(uint8_t(x >> (8 * k)));
  OwnedRun run(velk_create());
  ASSERT_EQ(VELK_OK, velk_load_rgb(run.get(), rgb.data(), w, h, 0));
  ASSERT_EQ(VELK_OK, velk_segment(run.get()));
  const size_t stride = w * 4 + 3;
  std::vector<uint8_t> got(stride * h, 0xee);
  ASSERT_EQ(VELK_OK, velk_pixels(run.get(), got.data(), stride));
  const std::vector<uint8_t> want = as_bytes(words);
  for (int r = 0; r < h; r++) {
    SCOPED_TRACE(r);
    EXPECT_EQ(std::vector<uint8_t>(want.begin() + r * w * 4, want.begin() + (r + 1) * w * 4),
              std::vector<uint8_t>(got.begin() + r * stride, got.begin() + r * stride + w * 4));
    for (size_t k = w * 4; k < stride; k++) EXPECT_EQ(0xee, got[r * stride + k]);
  }
}

// Out of order or with a bad buffer: the argument status, a reason, and
// the caller's buffer untouched.
TEST(VelkPixels, RefusedCalls) {
  const std::vector<uint8_t> rgb(2 * 3 * 3, 7);
  OwnedRun empty(velk_create());
  OwnedRun loaded(velk_create());
  ASSERT_EQ(VELK_OK, velk_load_rgb(loaded.get(), rgb.data(), 2, 3, 0));
  struct Case {
    velk_run* run;
    bool buffer;
    size_t stride;
  };
  const Case cases[] = {{empty.get(), true, 0}, {loaded.get(), false, 0}, {loaded.get(), true, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stride);
    std::vector<uint8_t> got(64, 0xee);
    EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_pixels(c.run, c.buffer ? got.data() : nullptr, c.stride));
    EXPECT_STRNE("", velk_message(c.run));
    EXPECT_EQ(std::vector<uint8_t>(64, 0xee), got);
  }
  EXPECT_EQ(VELK_ERROR_ARGUMENT, velk_pixels(nullptr, nullptr, 0));
}

}  // namespace
