// tests/velkproc/sort_test.cc: the sorts must leave exactly the arrangement
// of the plain quicksort, equal keys included, since the merge order and the
// export rankings are read from it. The plain steps are written out below,
// recursion and all, and every sort is compared with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/stages.h"
#include "velkproc/internal.h"

namespace {

// Both compilations of the couples' sort, on one thread and on several
// (a range handed to two threads at once, or a side left unsorted, shows
// on the larger runs), each checked on every case.
struct ByteEntry {
  const char* name;
  void (*sort)(uint8_t*, uint32_t*, int64_t, int64_t);
};
const ByteEntry kByteEntries[] = {
    {"sort_keyed",
     [](uint8_t* k, uint32_t* p, int64_t lo, int64_t hi) { sort_keyed(k, p, lo, hi); }},
    {"sort_keyed_portable",
     [](uint8_t* k, uint32_t* p, int64_t lo, int64_t hi) { sort_keyed_portable(k, p, lo, hi); }},
    {"sort_keyed, 2 threads",
     [](uint8_t* k, uint32_t* p, int64_t lo, int64_t hi) { sort_keyed(k, p, lo, hi, nullptr, 2); }},
    {"sort_keyed, 3 threads",
     [](uint8_t* k, uint32_t* p, int64_t lo, int64_t hi) { sort_keyed(k, p, lo, hi, nullptr, 3); }},
    {"sort_keyed_portable, 8 threads",
     [](uint8_t* k, uint32_t* p, int64_t lo, int64_t hi) { sort_keyed_portable(k, p, lo, hi, 8); }},
};

// The plain quicksort: pivot the last key; the left scan stops at a key not
// below the pivot, the right scan at a key not above it or at lo.
template <class K>
void plain_quicksort(std::vector<K>& key, std::vector<uint32_t>& pay, int64_t lo, int64_t hi) {
  while (lo < hi) {
    const K v = key[hi];
    int64_t i = lo - 1, j = hi;
    for (;;) {
      ++i;
      while (key[i] < v && i < hi) ++i;
      --j;
      while (v < key[j] && j > lo) --j;
      if (j <= i) break;
      std::swap(key[i], key[j]);
      std::swap(pay[i], pay[j]);
    }
    std::swap(key[i], key[hi]);
    std::swap(pay[i], pay[hi]);
    plain_quicksort(key, pay, lo, i - 1);
    lo = i + 1;
  }
}

std::vector<uint32_t> identity(size_t n) {
  std::vector<uint32_t> pay(n);
  for (size_t k = 0; k < n; k++) pay[k] = uint32_t(k);
  return pay;
}

// A worked example by hand: keys 1 0 1 0 1. The first pass exchanges
// positions 0 and 3, then puts the pivot at 2; each side of two is then
// reversed by its own pivot exchange. Equal keys end up neither in input
// order nor reversed, which is what the faster sorts must reproduce.
TEST(SortKeyed, WorkedExample) {
  const std::vector<uint32_t> expected = {1, 3, 4, 2, 0};
  {
    std::vector<uint8_t> key = {1, 0, 1, 0, 1};
    std::vector<uint32_t> pay = identity(5);
    plain_quicksort(key, pay, 0, 4);
    EXPECT_EQ(pay, expected) << "the transcription in this file";
  }
  std::vector<uint8_t> key = {1, 0, 1, 0, 1};
  std::vector<uint32_t> pay = identity(5);
  sort_keyed(key.data(), pay.data(), 0, 4);
  EXPECT_EQ(pay, expected);
  EXPECT_EQ(key, (std::vector<uint8_t>{0, 0, 1, 1, 1}));
}

enum class Shape {
  kSorted,
  kReversed,
  kNearlySorted,
  kFewKeys,
  kManyKeys,
  kAllEqual,
  kOrganPipe,
  kStripes,
  kSawtooth,
  kRuns,
  kLonePeak
};

const char* name_of(Shape s) {
  switch (s) {
    case Shape::kSorted:
      return "sorted";
    case Shape::kReversed:
      return "reversed";
    case Shape::kNearlySorted:
      return "nearly sorted";
    case Shape::kFewKeys:
      return "few keys";
    case Shape::kManyKeys:
      return "many keys";
    case Shape::kAllEqual:
      return "all equal";
    case Shape::kOrganPipe:
      return "organ pipe";
    case Shape::kStripes:
      return "stripes";
    case Shape::kSawtooth:
      return "sawtooth";
    case Shape::kRuns:
      return "runs";
    case Shape::kLonePeak:
      return "lone peak";
  }
  return "?";
}

// Keys 0..255 of the given shape. The stripes are the couples of a w x h
// image of vertical stripes whose contrast rises with the row: h rows of
// w - 1 horizontal couples, then the vertical couples with low keys.
std::vector<uint8_t> make_keys(Shape shape, size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> key(n);
  for (size_t k = 0; k < n; k++) {
    switch (shape) {
      case Shape::kSorted:
        key[k] = uint8_t(k * 256 / n);
        break;
      case Shape::kReversed:
        key[k] = uint8_t(255 - k * 256 / n);
        break;
      case Shape::kNearlySorted:
        key[k] = uint8_t(k * 256 / n);
        break;
      case Shape::kFewKeys:
        key[k] = uint8_t(gen() % 3 * 100);
        break;
      case Shape::kManyKeys:
        key[k] = uint8_t(gen());
        break;
      case Shape::kAllEqual:
        key[k] = 7;
        break;
      case Shape::kOrganPipe:
        key[k] = uint8_t(std::min(k, n - 1 - k) * 511 / n);
        break;
      case Shape::kSawtooth:
        key[k] = uint8_t(k % 200);
        break;
      case Shape::kStripes:
        break;
      case Shape::kRuns:
        break;
      // Zeros, one 200, a long run of 10 and the pivot 5 last: the first
      // pass only moves the 200 to the end, and the next pass must scan the
      // whole run of 10 to reach it there.
      case Shape::kLonePeak:
        key[k] = k < n / 4 ? 0 : k == n / 4 ? 200 : k + 1 < n ? 10 : 5;
        break;
    }
  }
  if (shape == Shape::kNearlySorted) {
    for (size_t t = 0; t < n / 50 + 1 && n > 1; t++) std::swap(key[gen() % n], key[gen() % n]);
  }
  // Runs of one random key, of random length up to a tenth of the array:
  // a large key left of a long run of middling ones, with a small pivot at
  // the end, sends the large key to the end of the range, which the next
  // pass then takes for its pivot after scanning the whole run.
  if (shape == Shape::kRuns) {
    for (size_t k = 0; k < n;) {
      size_t len = 1 + gen() % (n / 10 + 1);
      uint8_t v = uint8_t(gen());
      for (size_t e = std::min(n, k + len); k < e; k++) key[k] = v;
    }
  }
  if (shape == Shape::kStripes) {
    // A near-square image with about n couples: n = h(w-1) + w(h-1).
    size_t w = 2;
    while (2 * (w + 1) * w <= n) w++;
    size_t h = w, horizontal = std::min(n, h * (w - 1));
    for (size_t k = 0; k < horizontal; k++)
      key[k] = uint8_t((k / (w - 1)) * 255 / (h - 1 ? h - 1 : 1));
    for (size_t k = horizontal; k < n; k++) key[k] = uint8_t(gen() % 4 == 0);
  }
  return key;
}

struct SortRun {
  Shape shape;
  size_t n;
  int64_t lo, hi;  // the sorted range; the keys outside it must stay put
  uint32_t seed;
};

// Every shape at sizes around the block (64 keys) and group (4096 keys)
// edges, on the whole array and on a range that starts and ends off a block
// edge, with a few seeds; plus larger arrays where scans cross many groups
// both ways.
std::vector<SortRun> runs() {
  const Shape shapes[] = {Shape::kSorted,   Shape::kReversed, Shape::kNearlySorted, Shape::kFewKeys,
                          Shape::kManyKeys, Shape::kAllEqual, Shape::kOrganPipe,    Shape::kStripes,
                          Shape::kSawtooth, Shape::kRuns,     Shape::kLonePeak};
  const size_t sizes[] = {0,   1,   2,   3,   5,    17,   63,   64,   65,  129,
                          255, 256, 257, 300, 1000, 4095, 4096, 4097, 5000};
  std::vector<SortRun> out;
  for (Shape s : shapes) {
    for (size_t n : sizes) {
      for (uint32_t seed = 1; seed <= 3; seed++) {
        out.push_back({s, n, 0, int64_t(n) - 1, seed});
        if (n > 80) out.push_back({s, n, 37, int64_t(n) - 1 - 21, seed});
      }
    }
    for (uint32_t seed = 9; seed <= (s == Shape::kRuns ? 30 : 9); seed++) {
      out.push_back({s, 40000, 0, 39999, seed});
      out.push_back({s, 70001, 4100, 70001 - 1 - 4097, seed});
    }
  }
  // Arrays long enough for the sort to go on threads (16 Ki keys a thread),
  // the whole array and a range off the block edges.
  const Shape threaded[] = {Shape::kManyKeys, Shape::kFewKeys,  Shape::kRuns,
                            Shape::kStripes,  Shape::kAllEqual, Shape::kSawtooth};
  for (size_t t = 0; t < sizeof threaded / sizeof threaded[0]; t++) {
    if (t % 2 == 0)
      out.push_back({threaded[t], 150000, 0, 149999, uint32_t(t)});
    else
      out.push_back({threaded[t], 170001, 1000, 170001 - 1 - 333, uint32_t(t)});
  }
  // Equal keys of every length to well past the tabled ones, on the whole
  // array and one position in: a wrong table row, or a range handed to the
  // tables one payload too long or too short, moves a payload.
  for (size_t n = 1; n <= 70; n++) {
    out.push_back({Shape::kAllEqual, n, 0, int64_t(n) - 1, 1});
    out.push_back({Shape::kAllEqual, n + 1, 1, int64_t(n), 1});
  }
  // Ranges that start at every offset of a block, of every length from
  // just under the tracked size to past six blocks: the scans then enter,
  // leave and meet at every offset of their blocks, with the stops of the
  // two blocks exchanged in runs of every length.
  for (Shape s : {Shape::kManyKeys, Shape::kFewKeys, Shape::kRuns, Shape::kNearlySorted}) {
    for (int64_t len = 250; len <= 400; len++) out.push_back({s, 480, 0, len - 1, uint32_t(len)});
    for (int64_t lo = 0; lo < 64; lo++) out.push_back({s, 1200, lo, lo + 700, uint32_t(lo)});
  }
  return out;
}

std::string describe(const SortRun& r) {
  return std::string(name_of(r.shape)) + " n=" + std::to_string(r.n) + " [" + std::to_string(r.lo) +
         "," + std::to_string(r.hi) + "] seed " + std::to_string(r.seed);
}

// The couples' sort: a skipped block that held a stopping key, a bound left
// stale by an exchange, or a scan running past lo changes the arrangement.
TEST(SortKeyed, SameArrangementAsPlainQuicksort) {
  for (const ByteEntry& entry : kByteEntries) {
    for (const SortRun& r : runs()) {
      SCOPED_TRACE(std::string(entry.name) + ": " + describe(r));
      std::vector<uint8_t> key = make_keys(r.shape, r.n, r.seed), want_key = key;
      std::vector<uint32_t> pay = identity(r.n), want_pay = pay;
      plain_quicksort(want_key, want_pay, r.lo, r.hi);
      ASSERT_TRUE(std::is_sorted(want_key.begin() + std::max<int64_t>(r.lo, 0),
                                 want_key.begin() + std::max<int64_t>(r.hi + 1, 0)));
      entry.sort(key.data(), pay.data(), r.lo, r.hi);
      ASSERT_EQ(key, want_key);
      ASSERT_EQ(pay, want_pay);
    }
  }
}

// The rankings' sort and the record sort share the arrangement; sizes are
// ints that may exceed a byte or be negative.
TEST(SortKeyed, WideKeysAndRecordsSameAsPlainQuicksort) {
  const size_t sizes[] = {0, 1, 2, 7, 64, 65, 300, 2000};
  for (size_t n : sizes) {
    for (int spread : {3, 1000, 1 << 30}) {
      SCOPED_TRACE("n=" + std::to_string(n) + " spread " + std::to_string(spread));
      std::mt19937 gen(uint32_t(n * 31 + spread));
      std::vector<int32_t> key(n);
      for (int32_t& k : key) k = int32_t(gen() % uint32_t(spread)) - spread / 2;
      std::vector<int32_t> want_key = key, wide = key;
      std::vector<uint32_t> want_pay = identity(n), pay = identity(n);
      plain_quicksort(want_key, want_pay, 0, int64_t(n) - 1);

      sort_keyed(wide.data(), pay.data(), 0, int64_t(n) - 1);
      EXPECT_EQ(wide, want_key);
      EXPECT_EQ(pay, want_pay);

      std::vector<couple> records(n);
      std::vector<couple*> a(n);
      for (size_t k = 0; k < n; k++) {
        records[k] = {int32_t(k), 0, 0, 0, key[k]};
        a[k] = &records[k];
      }
      quicksortcroisslinkage(a.data(), 0, int(n) - 1);
      for (size_t k = 0; k < n; k++) {
        ASSERT_EQ(records[k].diff, want_key[k]) << "position " << k;
        ASSERT_EQ(uint32_t(records[k].i1), want_pay[k]) << "position " << k;
      }
    }
  }
}

// ---- the record sort and the keyed sort on equal keys ----

struct SortCase {
  std::vector<int> keys;
  std::vector<int> order;  // the starting positions of the records, in sorted order
};
const SortCase kSortCases[] = {
    // Equal keys are exchanged, so their order is the sort's own.
    {{0, 0, 0, 0}, {2, 3, 1, 0}},
    {{2, 1, 2, 1, 2}, {1, 3, 4, 2, 0}},
    {{5, 0, 5, 0, 5, 0}, {3, 5, 1, 4, 2, 0}},
    {{3, 1, 2}, {1, 2, 0}},
    {{7}, {0}},
};

// Catches a stable or otherwise different partition (the couples' visiting
// order and the export ranking depend on it), and a sort that permutes the
// pointers instead of exchanging the records.
TEST(Sort, QuicksortArrangementOfEqualKeys) {
  for (const SortCase& c : kSortCases) {
    SCOPED_TRACE(testing::PrintToString(c.keys));
    std::vector<couple> recs(c.keys.size());
    std::vector<couple*> a(c.keys.size());
    for (size_t k = 0; k < recs.size(); k++) {
      recs[k] = {int32_t(k), -2, int32_t(k) * 10, -3, c.keys[k]};
      a[k] = &recs[k];
    }
    std::vector<couple*> before = a;
    quicksortcroisslinkage(a.data(), 0, int(a.size()) - 1);
    EXPECT_EQ(before, a);
    for (size_t k = 0; k < a.size(); k++) {
      int from = c.order[k];
      EXPECT_EQ(from, a[k]->i1) << "at " << k;
      EXPECT_EQ(-2, a[k]->j1);  // all five ints travel together
      EXPECT_EQ(from * 10, a[k]->i2);
      EXPECT_EQ(-3, a[k]->j2);
      EXPECT_EQ(c.keys[size_t(from)], a[k]->diff);
    }
  }
}

// The keyed sort serves the couples (byte keys) and the rankings (int keys):
// both must leave the arrangement of the record sort.
TEST(Sort, KeyedSortsMatchTheRecordArrangement) {
  for (const SortCase& c : kSortCases) {
    SCOPED_TRACE(testing::PrintToString(c.keys));
    const size_t n = c.keys.size();
    std::vector<uint8_t> k8(c.keys.begin(), c.keys.end());
    std::vector<int32_t> k32(c.keys.begin(), c.keys.end());
    std::vector<uint32_t> p8(n), p32(n);
    for (size_t k = 0; k < n; k++) p8[k] = p32[k] = uint32_t(k);
    sort_keyed(k8.data(), p8.data(), 0, int64_t(n) - 1);
    sort_keyed(k32.data(), p32.data(), 0, int64_t(n) - 1);
    for (size_t k = 0; k < n; k++) {
      uint32_t from = uint32_t(c.order[k]);
      EXPECT_EQ(from, p8[k]) << "byte keys at " << k;
      EXPECT_EQ(c.keys[from], k8[k]) << "byte keys at " << k;
      EXPECT_EQ(from, p32[k]) << "int keys at " << k;
      EXPECT_EQ(c.keys[from], k32[k]) << "int keys at " << k;
    }
  }
}

// Only lo..hi moves; an empty or one-element range moves nothing. The int
// keys include negatives and large sizes, compared as signed.
TEST(Sort, RangesAreRespected) {
  // Positions 1..3 hold 3, 1, 2, which sort to the records from 2, 3, 1.
  std::vector<int32_t> keys = {9, 3, 1, 2, 0};
  std::vector<uint32_t> pay = {0, 1, 2, 3, 4};
  sort_keyed(keys.data(), pay.data(), 1, 3);
  EXPECT_EQ((std::vector<uint32_t>{0, 2, 3, 1, 4}), pay);
  EXPECT_EQ((std::vector<int32_t>{9, 1, 2, 3, 0}), keys);

  for (int64_t hi : {int64_t(-1), int64_t(0), int64_t(2)}) {
    SCOPED_TRACE(hi);
    std::vector<int32_t> k = {5, 4, 3};
    std::vector<uint32_t> p = {0, 1, 2};
    int64_t lo = hi == 2 ? 2 : 0;
    sort_keyed(k.data(), p.data(), lo, hi);
    EXPECT_EQ((std::vector<int32_t>{5, 4, 3}), k);
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), p);
    couple r[3] = {{0, 0, 0, 0, 5}, {1, 0, 0, 0, 4}, {2, 0, 0, 0, 3}};
    couple* a[3] = {&r[0], &r[1], &r[2]};
    quicksortcroisslinkage(a, int(lo), int(hi));
    EXPECT_EQ(0, r[0].i1);
    EXPECT_EQ(1, r[1].i1);
    EXPECT_EQ(2, r[2].i1);
  }

  std::vector<int32_t> big = {2000000000, -5, 0, -2000000000};
  std::vector<uint32_t> p = {0, 1, 2, 3};
  sort_keyed(big.data(), p.data(), 0, 3);
  EXPECT_EQ((std::vector<int32_t>{-2000000000, -5, 0, 2000000000}), big);
  EXPECT_EQ((std::vector<uint32_t>{3, 1, 2, 0}), p);
}

}  // namespace
