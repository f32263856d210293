// tests/velkproc/search_test.cc: the seed search. The index must give the
// scan's answer (the first seed of smallest largest squared channel
// difference) on every question, ties and equal means included, while the
// seeds' means move; checked against the scan on random models and on the
// cases that only an exact bound gets right.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <random>
#include <vector>

#include "velkproc/seed_search.h"

namespace {

// A model record of the given means, seed e at grid index 3 * e; released
// with the model's own release.
struct TestModel {
  modelC* m;
  explicit TestModel(const std::vector<seedMean>& means) : m(new modelC()) {
    m->nom = 1;
    m->count = int32_t(means.size());
    m->seeds = static_cast<uint32_t*>(malloc(means.size() * sizeof(uint32_t) + 1));
    m->mean = static_cast<seedMean*>(malloc(means.size() * sizeof(seedMean) + 1));
    for (size_t e = 0; e < means.size(); e++) {
      m->seeds[e] = uint32_t(3 * e);
      m->mean[e] = means[e];
    }
  }
  ~TestModel() { free_model(m); }
  TestModel(const TestModel&) = delete;
  TestModel& operator=(const TestModel&) = delete;
};

// The largest squared channel difference, computed independently of the
// library, to say what the scan's answer means.
double distance(const seedMean& a, const seedMean& b) {
  double r = (a.R - b.R) * (a.R - b.R), g = (a.G - b.G) * (a.G - b.G),
         bl = (a.B - b.B) * (a.B - b.B);
  return std::max(r, std::max(g, bl));
}

// The scan is the definition: the smallest distance, the earliest seed
// among equals, and -1 without seeds.
TEST(SeedSearch, ScanTakesTheFirstOfTheNearest) {
  struct Case {
    const char* name;
    std::vector<seedMean> means;
    seedMean to;
    int32_t seed;
  };
  const Case cases[] = {
      {"no seeds", {}, {1, 2, 3}, -1},
      {"one seed", {{200, 0, 0}}, {0, 0, 0}, 0},
      // Seed 1 is nearer in red, but its green is the farthest channel.
      {"the largest channel counts", {{50, 60, 70}, {10, 95, 10}, {40, 40, 40}}, {10, 10, 10}, 2},
      {"equal means: the first", {{9, 9, 9}, {5, 5, 5}, {5, 5, 5}}, {6, 6, 6}, 1},
      // 4 below and 4 above in different channels: the same distance.
      {"equal distances: the first", {{30, 34, 30}, {34, 30, 26}, {26, 30, 30}}, {30, 30, 30}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestModel t(c.means);
    EXPECT_EQ(c.seed, nearest_seed_scan(*t.m, c.to));
    EXPECT_EQ(c.seed, nearest_seed(*t.m, c.to));
  }
}

// Means drawn in one of several ways, each stressing another part of the
// index: spread, a few colours shared by many seeds (ties everywhere), all
// equal, integer colours asked at half-integers (equal distances on both
// sides), and values a hair apart around float boundaries.
std::vector<seedMean> random_means(std::mt19937& rng, int kind, int n) {
  std::uniform_real_distribution<double> any(0.0, 255.0);
  std::uniform_int_distribution<int> level(0, 255);
  std::vector<seedMean> palette;
  for (int k = 0; k < 5; k++)
    palette.push_back({double(level(rng)), double(level(rng)), double(level(rng))});
  std::vector<seedMean> means;
  for (int e = 0; e < n; e++) {
    switch (kind) {
      case 0:
        means.push_back({any(rng), any(rng), any(rng)});
        break;
      case 1:
        means.push_back(palette[size_t(rng() % palette.size())]);
        break;
      case 2:
        means.push_back({77.25, 3.5, 140});
        break;
      case 3:
        means.push_back({double(level(rng) / 16 * 16), double(level(rng) / 64 * 64), 100});
        break;
      default: {
        // Near 100 + a few millionths: doubles that no float holds.
        const double base = 100 + double(rng() % 8);
        means.push_back({base + 1e-6 * double(rng() % 9), base + 2.5e-6 * double(rng() % 3),
                         base - 1e-6 * double(rng() % 5)});
        break;
      }
    }
  }
  return means;
}

seedMean random_question(std::mt19937& rng, int kind, const std::vector<seedMean>& means) {
  switch (rng() % 4) {
    case 0:  // a seed's own mean
      return means[size_t(rng() % means.size())];
    case 1: {  // half way between two seeds
      const seedMean& a = means[size_t(rng() % means.size())];
      const seedMean& b = means[size_t(rng() % means.size())];
      return {(a.R + b.R) / 2, (a.G + b.G) / 2, (a.B + b.B) / 2};
    }
    case 2:  // on the half-integers between integer colours
      return {double(rng() % 256) + 0.5, double(rng() % 256) + 0.5, double(rng() % 256)};
    default:
      if (kind == 4) return {100 + double(rng() % 900) / 100, 104, 103.5};
      return {double(rng() % 25600) / 100, double(rng() % 25600) / 100,
              double(rng() % 25600) / 100};
  }
}

// The index against the scan on a few thousand questions per model, for
// models of one seed to several leaves deep, before and after the seeds'
// means move (in their leaves, far away, onto other seeds' means) and after
// a rebuild, with and without hints. Catches a bound that can exceed a
// seed's distance, a tie given to a later seed (or to the hint), a box that
// does not grow with a moved mean, and a moved mean written to another
// seed's slot.
TEST(SeedSearch, IndexAnswersAsTheScan) {
  std::mt19937 rng(12);
  const int sizes[] = {1, 2, 15, 16, 17, 33, 64, 65, 300, 2000};
  for (int kind = 0; kind < 5; kind++) {
    for (int n : sizes) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << ", " << n << " seeds");
      std::vector<seedMean> means = random_means(rng, kind, n);
      TestModel t(means);
      ASSERT_EQ(1, build_seed_tree(*t.m));
      for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        for (int q = 0; q < 300; q++) {
          const seedMean to = random_question(rng, kind, means);
          const int32_t want = nearest_seed_scan(*t.m, to);
          // Any hint, or none, leaves the answer as it is.
          const int32_t hint = q % 3 == 0 ? -1 : int32_t(rng() % uint32_t(n));
          ASSERT_EQ(want, nearest_seed_search(*t.m, to, hint))
              << "question (" << to.R << ", " << to.G << ", " << to.B << "), hint " << hint;
          // What the scan's answer is, said without the library.
          for (int32_t e = 0; e < n; e++) {
            ASSERT_TRUE(
                distance(means[size_t(e)], to) > distance(means[size_t(want)], to) ||
                (distance(means[size_t(e)], to) == distance(means[size_t(want)], to) && e >= want))
                << "seed " << e << " against " << want;
          }
        }
        // Move a third of the seeds: some a little, some anywhere, some
        // onto another seed's mean.
        for (int k = 0; k < n / 3 + 1; k++) {
          const int32_t e = int32_t(rng() % uint32_t(n));
          seedMean to = means[size_t(e)];
          switch (rng() % 3) {
            case 0:
              to.R += 0.25;
              to.B -= 1e-7;
              break;
            case 1:
              to = random_means(rng, int(rng() % 5), 1)[0];
              break;
            default:
              to = means[size_t(rng() % uint32_t(n))];
              break;
          }
          means[size_t(e)] = to;
          seed_moved(*t.m, e, to);
          ASSERT_EQ(to.R, seed_mean(*t.m, e).R);
          ASSERT_EQ(to.G, seed_mean(*t.m, e).G);
          ASSERT_EQ(to.B, seed_mean(*t.m, e).B);
        }
        if (round == 1) {
          ASSERT_EQ(1, build_seed_tree(*t.m));
        }
      }
      for (int32_t e = 0; e < n; e++) {
        ASSERT_EQ(means[size_t(e)].G, seed_mean(*t.m, e).G) << "seed " << e;
      }
    }
  }
}

// Means a few millionths above a float (which no float holds) must be
// bounded by the float above them. Seed 3 at 100 + 3e-6 in red is nearer to
// 110 than seed 20 at 119.9999985, by 1.5e-6; a bound taken from the
// nearest float (100) would put seed 3's leaf beyond seed 20's distance and
// give seed 20.
TEST(SeedSearch, BoxesHoldMeansNoFloatHolds) {
  std::vector<seedMean> means;
  for (int e = 0; e < 16; e++) means.push_back({90.0 + e * 0.5, 50, 50});
  for (int e = 0; e < 16; e++) means.push_back({121.0 + e, 50, 50});
  means[20].R = 119.9999985;
  const seedMean to = {110, 50, 50};
  {
    means[3].R = 100 + 3e-6;
    TestModel t(means);
    ASSERT_EQ(1, build_seed_tree(*t.m));
    ASSERT_EQ(3, nearest_seed_scan(*t.m, to));
    EXPECT_EQ(3, nearest_seed_search(*t.m, to));
  }
  {
    // The same when the mean arrives by a move: the box must grow to the
    // float above the new mean, not to the nearest one.
    means[3].R = 95;
    TestModel t(means);
    ASSERT_EQ(1, build_seed_tree(*t.m));
    EXPECT_EQ(20, nearest_seed_search(*t.m, to));
    seed_moved(*t.m, 1, {100 + 3e-6, 50, 50});
    ASSERT_EQ(1, nearest_seed_scan(*t.m, to));
    EXPECT_EQ(1, nearest_seed_search(*t.m, to));
  }
}

// A model of many seeds answers its first questions by the scan, then
// from the index; a repeated question is answered again only while no mean
// has moved. Catches an answer kept across a move.
TEST(SeedSearch, RepeatedQuestionsAndMoves) {
  std::vector<seedMean> means;
  for (int e = 0; e < 200; e++) means.push_back({double(e), 255.0 - e, 7});
  TestModel t(means);
  const seedMean to = {150.2, 104.8, 7};
  for (int k = 0; k < 2 * kScansBeforeIndex; k++) {
    EXPECT_EQ(k, nearest_seed(*t.m, {double(k) + 0.1, 254.9 - k, 7}));
  }
  EXPECT_NE(nullptr, t.m->tree);
  EXPECT_EQ(150, nearest_seed(*t.m, to));
  EXPECT_EQ(150, nearest_seed(*t.m, to));
  seed_moved(*t.m, 40, to);  // seed 40 lands on the question
  EXPECT_EQ(40, nearest_seed(*t.m, to));
  seed_moved(*t.m, 12, to);  // an earlier seed at the same mean wins the tie
  EXPECT_EQ(12, nearest_seed(*t.m, to));
  seed_moved(*t.m, 12, {0, 0, 0});
  EXPECT_EQ(40, nearest_seed(*t.m, to));
}

}  // namespace
