// velkproc/seed_search.cc: the seed search, by a scan of every seed or
// through the index of a large model, and the index's upkeep as the seed
// regions' means move.
#include "velkproc/seed_search.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

// The index of a large model is a binary tree over its seeds, arranged
// along a curve through the colour cube when it is built: leaf j holds the
// seeds at positions 16 j to 16 j + 15 of that arrangement, and every node
// a box around its seeds' means (floats rounded outward) and the smallest
// seed index among them. As the seed regions grow their means move; a box
// grows to hold a mean that leaves it (never shrinks), so a box always holds
// every mean of its node. Only the arrangement ages: it is made again once
// the means have moved as often as there are seeds and the searches since
// have read about as much as making it reads.
//
// Why the answer is the scan's: the scan keeps the first seed of smallest
// d, i.e. the least (d, seed index) in lexicographic order. A box gives each
// channel a gap g to the question's value, computed with the same double
// subtraction the scan makes, at the box's edge. Rounding is monotonic, so a
// mean beyond the edge gives a difference at least g, and its square at
// least g * g: the largest squared gap never exceeds the d of any seed in
// the node. The search drops a node only when (that bound, its smallest
// seed index) already exceeds the best (d, index) found, so no seed it drops
// could have come first; every seed it reads is measured exactly as the scan
// measures it.

namespace {

// The scan's measure, in the scan's order of operations.
inline double seed_distance(const seedMean& s, const seedMean& b) {
  double d = sq(s.R - b.R);
  d = std::max(d, sq(s.G - b.G));
  return std::max(d, sq(s.B - b.B));
}

inline float float_below(double x) {
  float f = float(x);
  return double(f) > x ? std::nextafter(f, -HUGE_VALF) : f;
}
inline float float_above(double x) {
  float f = float(x);
  return double(f) < x ? std::nextafter(f, HUGE_VALF) : f;
}

inline double channel_gap(double b, float lo, float hi) {
  double g = 0;
  if (b < double(lo))
    g = double(lo) - b;
  else if (b > double(hi))
    g = b - double(hi);
  return g * g;
}

// No seed of the node is nearer than this (an empty node: +inf).
inline double lower_bound(const seedNode& v, const seedMean& b) {
  double d = channel_gap(b.R, v.lo[0], v.hi[0]);
  d = std::max(d, channel_gap(b.G, v.lo[1], v.hi[1]));
  return std::max(d, channel_gap(b.B, v.lo[2], v.hi[2]));
}

// The box and smallest seed index of positions [from, to).
seedNode box_of(const modelC& m, int32_t from, int32_t to) {
  double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  int32_t first = INT32_MAX;
  for (int32_t t = from; t < to; t++) {
    const seedMean& s = m.mean[t];
    lo[0] = std::min(lo[0], s.R);
    hi[0] = std::max(hi[0], s.R);
    lo[1] = std::min(lo[1], s.G);
    hi[1] = std::max(hi[1], s.G);
    lo[2] = std::min(lo[2], s.B);
    hi[2] = std::max(hi[2], s.B);
    first = std::min(first, m.order[t]);
  }
  seedNode v;
  for (int c = 0; c < 3; c++) {
    v.lo[c] = float_below(lo[c]);
    v.hi[c] = float_above(hi[c]);
  }
  v.first = first;
  return v;
}

// Spreads the low 10 bits of v to every third bit.
inline uint64_t spread3(uint32_t v) {
  uint64_t x = v & 0x3ff;
  x = (x | x << 16) & 0x30000ffull;
  x = (x | x << 8) & 0x300f00full;
  x = (x | x << 4) & 0x30c30c3ull;
  x = (x | x << 2) & 0x9249249ull;
  return x;
}

// A mean's place along a curve that visits the colour cube in ever smaller
// cubes (down to a quarter of a level): near colours mostly come near each
// other, so a run of 16 seeds along it has a small box.
inline uint64_t curve_key(const seedMean& s) {
  auto q = [](double x) { return uint32_t(std::min(1023.0, std::max(0.0, x * 4.0))); };
  return spread3(q(s.R)) << 2 | spread3(q(s.G)) << 1 | spread3(q(s.B));
}

// Moves every mean to its new position: position p takes the mean now at
// from[p]. A channel at a time through the scratch (a channel's doubles, as
// their bits), so that the reads are independent of each other: moving
// along the permutation's cycles would wait on every one.
void gather_means(modelC& m, const int32_t* from, uint64_t* scratch) {
  const size_t n = size_t(m.count);
  for (int c = 0; c < 3; c++) {
    double seedMean::*channel = c == 0 ? &seedMean::R : c == 1 ? &seedMean::G : &seedMean::B;
    for (size_t p = 0; p < n; p++) memcpy(&scratch[p], &(m.mean[from[p]].*channel), 8);
    for (size_t p = 0; p < n; p++) memcpy(&(m.mean[p].*channel), &scratch[p], 8);
  }
}

// Arranges the seeds along the curve (equal places in seed order), moves
// their means to match, and makes every node's box from its seeds. The
// means are in seed order when first is set, else in the last arrangement.
// Returns 0 when memory for the arranging cannot be had; nothing has
// changed then.
int arrange_seeds(modelC& m, seedTree& t, bool first) {
  const int32_t n = m.count;
  std::unique_ptr<uint64_t[]> scratch(new (std::nothrow) uint64_t[size_t(n)]);
  if (!scratch) return 0;
  if (!first) gather_means(m, m.slot, scratch.get());  // back to seed order
  // A stable sort by the curve's place, 10 bits a pass from the lowest, of
  // (place, seed) pairs: packed in the scratch, then split into slot
  // (places) and order (seeds), and back; three passes end in slot and
  // order.
  uint64_t* pairs = scratch.get();
  uint32_t* key_b = reinterpret_cast<uint32_t*>(m.slot);
  uint32_t* seed_b = reinterpret_cast<uint32_t*>(m.order);
  for (int32_t e = 0; e < n; e++) pairs[e] = curve_key(m.mean[e]) << 32 | uint32_t(e);
  constexpr int kDigit = 10;
  constexpr uint32_t kMask = (1u << kDigit) - 1;
  for (int pass = 0; pass < 3; pass++) {
    const int shift = kDigit * pass;
    uint32_t start[(1u << kDigit) + 1] = {};
    if (pass % 2 == 0) {
      for (int32_t e = 0; e < n; e++) start[((pairs[e] >> (32 + shift)) & kMask) + 1]++;
    } else {
      for (int32_t e = 0; e < n; e++) start[((key_b[e] >> shift) & kMask) + 1]++;
    }
    for (uint32_t d = 1; d <= (1u << kDigit); d++) start[d] += start[d - 1];
    if (pass % 2 == 0) {
      for (int32_t e = 0; e < n; e++) {
        const uint32_t at = start[(pairs[e] >> (32 + shift)) & kMask]++;
        key_b[at] = uint32_t(pairs[e] >> 32);
        seed_b[at] = uint32_t(pairs[e]);
      }
    } else {
      for (int32_t e = 0; e < n; e++) {
        const uint32_t at = start[(key_b[e] >> shift) & kMask]++;
        pairs[at] = uint64_t(key_b[e]) << 32 | seed_b[e];
      }
    }
  }
  gather_means(m, m.order, scratch.get());
  for (int32_t p = 0; p < n; p++) m.slot[m.order[p]] = p;
  for (uint32_t v = 2 * t.leaves - 1; v >= 1; v--) {
    if (v >= t.leaves) {
      const int64_t from = int64_t(v - t.leaves) << kLeafShift;
      t.node[v] = box_of(m, int32_t(std::min<int64_t>(from, n)),
                         int32_t(std::min<int64_t>(from + (1 << kLeafShift), n)));
      continue;
    }
    const seedNode &a = t.node[2 * v], &b = t.node[2 * v + 1];
    seedNode& u = t.node[v];
    for (int c = 0; c < 3; c++) {
      u.lo[c] = std::min(a.lo[c], b.lo[c]);
      u.hi[c] = std::max(a.hi[c], b.hi[c]);
    }
    u.first = std::min(a.first, b.first);
  }
  return 1;
}

// The hint, when there is one, is the first candidate: any seed's exact
// (d, index) is a fair best to start from, since the answer is the least of
// all seeds' and the search drops only seeds beyond the best it holds.
int32_t tree_search(modelC& m, const seedMean& b, int32_t hint) {
  seedTree& t = *m.tree;
  double best = HUGE_VAL;
  int32_t best_seed = INT32_MAX;
  if (hint >= 0 && hint < m.count) {
    best = seed_distance(seed_mean(m, hint), b);
    best_seed = hint;
  }
  struct Item {
    uint32_t v;
    double bound;
  };
  Item stack[2 * 32 + 2];
  int top = 0;
  stack[top++] = {1, lower_bound(t.node[1], b)};
  // Dropped when nothing in the node can come before the best so far.
  auto beaten = [&](const Item& it) {
    return it.bound > best || (it.bound == best && t.node[it.v].first >= best_seed);
  };
  uint64_t visits = 0;
  while (top > 0) {
    const Item it = stack[--top];
    if (beaten(it)) continue;
    visits++;
    if (it.v >= t.leaves) {
      const int32_t from = int32_t(it.v - t.leaves) << kLeafShift;
      const int32_t to = std::min(m.count, from + (1 << kLeafShift));
      for (int32_t p = from; p < to; p++) {
        const double d = seed_distance(m.mean[p], b);
        const int32_t e = m.order[p];
        if (d < best || (d == best && e < best_seed)) {
          best = d;
          best_seed = e;
        }
      }
      visits += uint64_t(to - from);
      continue;
    }
    Item l = {2 * it.v, lower_bound(t.node[2 * it.v], b)};
    Item r = {2 * it.v + 1, lower_bound(t.node[2 * it.v + 1], b)};
    // The more promising child goes on top, to be searched first.
    if (r.bound < l.bound || (r.bound == l.bound && t.node[r.v].first < t.node[l.v].first))
      std::swap(l, r);
    if (!beaten(r)) stack[top++] = r;
    if (!beaten(l)) stack[top++] = l;
  }
  t.visits += visits;
  return best_seed;
}

}  // namespace

int32_t nearest_seed_scan(const modelC& m, const seedMean& to) {
  double best = 0;
  int32_t best_seed = -1;
  for (int32_t s = 0; s < m.count; s++) {
    const double d = seed_distance(seed_mean(m, s), to);
    if (s == 0 || d < best) {
      best = d;
      best_seed = s;
    }
  }
  return best_seed;
}

namespace {

// Releases a model's search index, leaving its means in seed order.
void drop_seed_index(modelC& m) {
  free(m.slot);
  free(m.order);
  if (m.tree != nullptr) free(m.tree->node);
  delete m.tree;
  m.slot = m.order = nullptr;
  m.tree = nullptr;
}

}  // namespace

int build_seed_tree(modelC& m) {
  if (m.count <= 0) return 1;
  const size_t n = size_t(m.count);
  const bool first = m.tree == nullptr;
  if (first) {
    int depth = 0;
    while ((int64_t(1) << (depth + kLeafShift)) < int64_t(n)) depth++;
    m.slot = static_cast<int32_t*>(big_alloc(n * sizeof(int32_t)));
    m.order = static_cast<int32_t*>(big_alloc(n * sizeof(int32_t)));
    m.tree = new (std::nothrow) seedTree();
    if (m.tree != nullptr) {
      m.tree->depth = depth;
      m.tree->leaves = uint32_t(1) << depth;
      m.tree->node =
          static_cast<seedNode*>(big_alloc(2 * size_t(m.tree->leaves) * sizeof(seedNode)));
    }
  }
  if (m.slot == nullptr || m.order == nullptr || m.tree == nullptr || m.tree->node == nullptr ||
      !arrange_seeds(m, *m.tree, first)) {
    if (!first) return 0;  // the last arrangement stays, as good as before
    // The means are in seed order: the model goes on without an index.
    drop_seed_index(m);
    return 0;
  }
  m.tree->built_at = m.moves;
  m.tree->visits = 0;
  return 1;
}

int32_t nearest_seed_search(modelC& m, const seedMean& to, int32_t hint) {
  if (m.count > kScanSeeds) {
    seedTree* t = m.tree;
    // The first questions are answered by the scan: a model asked little
    // (or always the same question) never pays for an index. Once built, the
    // index is arranged again when the means have moved as often as there
    // are seeds and its searches since have read about as much as the
    // arranging reads.
    if (t == nullptr ? ++m.scans > kScansBeforeIndex
                     : m.moves - t->built_at > uint64_t(m.count) &&
                           t->visits > uint64_t(m.count) * uint64_t(t->depth + 1))
      build_seed_tree(m);  // without memory for it, the scan answers
  }
  m.answer = m.tree != nullptr ? tree_search(m, to, hint) : nearest_seed_scan(m, to);
  m.asked = to;
  m.asked_at = m.moves + 1;
  return m.answer;
}

void seed_left_its_box(seedTree& t, uint32_t v, const seedMean& to) {
  // The boxes grow from the leaf up to the first node that already holds
  // the mean: every node above holds that node's box.
  const float lo[3] = {float_below(to.R), float_below(to.G), float_below(to.B)};
  const float hi[3] = {float_above(to.R), float_above(to.G), float_above(to.B)};
  for (; v >= 1; v >>= 1) {
    seedNode& box = t.node[v];
    bool held = true;
    for (int c = 0; c < 3; c++) {
      if (lo[c] < box.lo[c]) {
        box.lo[c] = lo[c];
        held = false;
      }
      if (hi[c] > box.hi[c]) {
        box.hi[c] = hi[c];
        held = false;
      }
    }
    if (held) break;
  }
}

void end_seed_search(modelC& m) {
  free(m.mean);
  m.mean = nullptr;
  drop_seed_index(m);
}
