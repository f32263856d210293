// tests/velkproc/oracle_test.cc: the merge predicate, on rows worked out by
// hand next to the bound and on worked examples, and its strictness as the
// merging pass sees it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/stages.h"
#include "tests/support/test_support.h"
#include "tests/velkproc/grid_fixture.h"
#include "velkproc/internal.h"

namespace {

// The bound of a region of n pixels in a W x H image, with C the coarseness:
//   b(n) = 1024 / n * (min(256, n) * ln(n + 1) + ln(6 (W H)^2)) * C,
// and two regions merge when each channel's squared difference of means is
// below b(n1) + b(n2). Each pair of rows below sits on both sides of that
// limit: the second region's mean is the largest multiple of 1 / n2 that
// passes, then the next one. The step is a few parts per million of the
// bound, so any change of the constants (65536, 64, 6, the cap of 256 on
// either side, ln(n + 1)), of the image term or of the coarseness moves one
// row across. The sizes cross the cap (256, 257) and the table of the first
// 4095 sizes (4095, 4096, 4097, 5000, 300000).
struct Row {
  int w, h;
  double coarseness;
  regionC a, b;
  int merge;
};
const Row kRows[] = {
    // 100 x 100: b(1) = 21407.321491, b(5000) = 450.696211; sqrt(B) =
    // 147.844573, the means 739222 / 5000 = 147.8444 and 147.8446.
    {100, 100, 1.0, Region(1, 0, 0, 0), Region(5000, 739222, 0, 0), 1},
    {100, 100, 1.0, Region(1, 0, 0, 0), Region(5000, 739223, 0, 0), 0},
    // Two regions of 5000: sqrt(2 b(5000)) = 30.023198; 30.0230 and 30.0232.
    {100, 100, 1.0, Region(5000, 0, 0, 0), Region(5000, 0, 150115, 0), 1},
    {100, 100, 1.0, Region(5000, 0, 0, 0), Region(5000, 0, 150116, 0), 0},
    // 640 x 480 at coarseness 2.5: b(4096) = 2.5 * 539.118225 =
    // 1347.795562, sqrt(B) = 51.919082; 212660 / 4096 = 51.918945 passes,
    // 212661 / 4096 = 51.919189 does not. The size just past the table.
    {640, 480, 2.5, Region(4096, 0, 0, 0), Region(4096, 0, 0, 212660), 1},
    {640, 480, 2.5, Region(4096, 0, 0, 0), Region(4096, 0, 0, 212661), 0},
    // At coarseness 1 the same means are far over: sqrt(2 b(4096)) = 32.837.
    {640, 480, 1.0, Region(4096, 0, 0, 0), Region(4096, 0, 0, 212660), 0},
    // The last tabled size against the first computed one beyond it:
    // b(4095) = 539.234251, b(4097) = 539.002252, sqrt(B) = 32.836512.
    {640, 480, 1.0, Region(4095, 0, 0, 0), Region(4097, 134531, 134531, 134531), 1},
    {640, 480, 1.0, Region(4095, 0, 0, 0), Region(4097, 134531, 134532, 134531), 0},
    // Just past the cap, at half coarseness: b(257) = 0.5 * 5771.933074,
    // b(3) = 0.5 * 10656.819580, sqrt(B) = 90.633197; 271 / 3 = 90.33 passes,
    // 272 / 3 = 90.67 does not (with the cap at 257, b(257) is 5794.1).
    {640, 480, 0.5, Region(257, 0, 0, 0), Region(3, 271, 0, 0), 1},
    {640, 480, 0.5, Region(257, 0, 0, 0), Region(3, 272, 0, 0), 0},
    // 1000 x 1000: b(256) = 5799.945033, b(300000) = 11.120563, sqrt(B) =
    // 76.230346; 22869103 / 300000 = 76.2303433 and 76.2303467.
    {1000, 1000, 1.0, Region(256, 0, 0, 0), Region(300000, 22869103, 0, 0), 1},
    {1000, 1000, 1.0, Region(256, 0, 0, 0), Region(300000, 22869104, 0, 0), 0},
    // Single pixels of a 20 x 20 image: b(1) = 14815.063802, so black and
    // white stay apart (255^2 = 65025 > 29630.1) unless the coarseness is
    // over 2.19; at 3 they merge (B = 88890.4), at 2 not (59260.3).
    {20, 20, 1.0, Region(1, 0, 0, 0), Region(1, 255, 255, 255), 0},
    {20, 20, 2.0, Region(1, 0, 0, 0), Region(1, 255, 255, 255), 0},
    {20, 20, 3.0, Region(1, 0, 0, 0), Region(1, 255, 255, 255), 1},
};

// Catches a changed constant, cap, image term or table edge in the bound,
// a coarseness that is not applied, and a test on other than the means.
TEST(OracleRows, BothSidesOfTheBound) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(testing::Message()
                 << r.w << "x" << r.h << " C " << r.coarseness << " sizes " << r.a.size << "/"
                 << r.b.size << " sums " << r.b.sumR << "," << r.b.sumG << "," << r.b.sumB);
    EXPECT_EQ(r.merge, OracleProbabiliste(r.w, r.h, r.a, r.b, r.coarseness));
    EXPECT_EQ(r.merge, OracleProbabiliste(r.w, r.h, r.b, r.a, r.coarseness));
  }
}

// The test is strict in every channel: a squared difference equal to the
// bound does not merge. For a 2 x 1 image b(1) = 1024 (ln 2 + ln 24) C =
// 3964.10983517 C, and at the coarseness kExact the sum b(1) + b(1) comes
// out as exactly 100.0 (0x1.9d4ef510952b9p-7 is the double nearest
// 50 / 3964.10983517, worked out with the same logarithms); at the next
// double up it is 100.00000000000001. Two single pixels 10 apart in one
// channel thus stay apart at kExact and merge just above it, through the
// predicate, the pass without models and the pass with a seed (whose test
// has its own comparisons).
TEST(OracleRows, EqualToTheBoundDoesNotMerge) {
  const double kExact = 0x1.9d4ef510952b9p-7;
  const double kAbove = 0x1.9d4ef510952bap-7;
  for (int channel = 0; channel < 3; channel++) {
    const uint32_t shift = 8 * uint32_t(channel);
    for (double coarseness : {kExact, kAbove}) {
      const int merges = coarseness == kExact ? 0 : 1;
      SCOPED_TRACE(testing::Message()
                   << "channel " << channel << ", coarseness " << std::hexfloat << coarseness);
      regionC a = Region(1, 0, 0, 0), b = Region(1, 0, 0, 0);
      (channel == 0 ? b.sumR : channel == 1 ? b.sumG : b.sumB) = 10;
      EXPECT_EQ(merges, OracleProbabiliste(2, 1, a, b, coarseness));
      for (bool models : {false, true}) {
        SCOPED_TRACE(models ? "with a seed" : "no models");
        NModelsGuard nm(models ? 1 : 0);
        Grid t({Rgba(0, 0, 0), (10u << shift) | 0xff000000u}, 2, 1);
        t.g.coarseness = coarseness;
        if (models) {
          std::vector<int32_t> nummod = {1, -1};
          ASSERT_EQ(1, claqueModeles(t.g, nummod.data(), 2, 1));
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(1, PSIS(t.g, 2, 1));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(merges, t.g.mergesMade);
      }
    }
  }
}

// Bounds worked out by hand: 100x100 single pixels, sqrt(42814.6) = 206.92;
// 512x512, 1000 pixels each, sqrt(3676.95) = 60.638; 100x100, 300 pixels
// each, sqrt(10111.9) = 100.558 (without the cap of 256 on the size factor
// the bound would be 108.7). Catches a wrong image term, a missing cap, a
// test on the sum of channels and a squared bound.
TEST(OracleRows, BoundsOfWorkedExamples) {
  struct Case {
    int w, h;
    regionC a, b;
    int merge;
  };
  const Case cases[] = {
      {100, 100, Region(1, 0, 0, 0), Region(1, 206, 0, 0), 1},
      {100, 100, Region(1, 0, 0, 0), Region(1, 207, 0, 0), 0},
      {100, 100, Region(1, 0, 0, 0), Region(1, 0, 207, 0), 0},
      {100, 100, Region(1, 0, 0, 0), Region(1, 0, 0, 207), 0},
      {100, 100, Region(1, 255, 255, 255), Region(1, 49, 49, 49), 1},  // 206 in each
      {100, 100, Region(1, 0, 0, 255), Region(1, 206, 206, 48), 0},    // only blue over
      {512, 512, Region(1000, 0, 0, 0), Region(1000, 60600, 0, 0), 1},
      {512, 512, Region(1000, 0, 0, 0), Region(1000, 60700, 0, 0), 0},
      {512, 512, Region(1000, 0, 60600, 0), Region(1000, 0, 0, 0), 1},
      {100, 100, Region(300, 0, 0, 0), Region(300, 30150, 0, 0), 1},
      {100, 100, Region(300, 0, 0, 0), Region(300, 30180, 0, 0), 0},
      // Only the product of width and height counts.
      {10000, 1, Region(1, 0, 0, 0), Region(1, 206, 0, 0), 1},
      {1, 10000, Region(1, 0, 0, 0), Region(1, 207, 0, 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " sizes " << c.a.size << "/" << c.b.size
                                    << " sums " << c.b.sumR << "," << c.b.sumG << "," << c.b.sumB);
    EXPECT_EQ(c.merge, OracleProbabiliste(c.w, c.h, c.a, c.b));
    EXPECT_EQ(c.merge, OracleProbabiliste(c.w, c.h, c.b, c.a));  // symmetric
  }
}

// Regions of very different sizes: each side's mean is its own sum over its
// own size, each side adds its own bound, and the order does not matter.
// In a 64x48 image b(1) = 18990.2, b(40) = 4259.7 and b(5000) = 450.2, so a
// pixel may differ from a 5000-pixel mean by 139.43 and from a 40-pixel mean
// by 152.48; b(3) + b(2000) allows 92.30.
TEST(OracleRows, UnequalRegions) {
  struct Case {
    regionC a, b;
    int merge;
  };
  const Case cases[] = {
      {Region(1, 250, 10, 10), Region(5000, 5000 * 120, 5000 * 10, 5000 * 10), 1},  // 130
      {Region(1, 250, 10, 10), Region(5000, 5000 * 110, 5000 * 10, 5000 * 10), 0},  // 140
      {Region(1, 250, 10, 10), Region(40, 40 * 100, 40 * 10, 40 * 10), 1},          // 150
      {Region(1, 250, 10, 10), Region(40, 40 * 95, 40 * 10, 40 * 10), 0},           // 155
      {Region(3, 270, 300, 9), Region(2000, 2000 * 2, 2000 * 8, 2000 * 95), 1},     // 92
      {Region(3, 270, 300, 9), Region(2000, 2000 * 2, 2000 * 7, 2000 * 3), 0},      // 93
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.size << " / " << c.b.size << " red " << c.b.sumR);
    EXPECT_EQ(c.merge, OracleProbabiliste(64, 48, c.a, c.b));
    EXPECT_EQ(c.merge, OracleProbabiliste(64, 48, c.b, c.a));
  }
}

}  // namespace
