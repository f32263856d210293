// velkproc/seed_search.h: the seed search, the merging pass's question of
// which seed of a model has the region whose mean colour is nearest, and
// the index that answers it for a large model. The search owns a model's
// means, slot, order and tree until end_seed_search releases them.
#pragma once

#include <stdint.h>

#include "velkproc/internal.h"

// The index over a large model's seeds: a binary tree whose leaf j holds
// positions 16 j to 16 j + 15 of the seeds' arrangement, every node a box
// around its seeds' means.
constexpr int kLeafShift = 4;
struct seedNode {
  float lo[3], hi[3];  // an empty node's box is empty: lo +inf, hi -inf
  int32_t first;       // the smallest seed index of the node
};
struct seedTree {
  int depth = 0;  // leaves = 1 << depth; the root is node 1
  uint32_t leaves = 1;
  seedNode* node = nullptr;  // 2 * leaves entries, node 0 unused
  uint64_t built_at = 0;     // the model's mean updates when it was arranged
  uint64_t visits = 0;       // nodes and seeds the searches read since then
};

// Seed e's mean colour.
inline const seedMean& seed_mean(const modelC& m, int32_t e) {
  return m.mean[m.slot != nullptr ? m.slot[e] : e];
}

// The seed search: the seed of model m whose region's mean colour is
// nearest to `to`, by the largest squared channel difference in doubles,
// the earliest seed among equals; -1 for a model without seeds.
// nearest_seed_scan reads every seed in order and defines the answer.
// nearest_seed gives the same answer, from the index for a model of more
// than kScanSeeds seeds once the scan has answered kScansBeforeIndex
// questions (the index is built then; when memory for it cannot be had the
// scan goes on answering), and repeats its last answer while the question
// and the means are unchanged. A hint (a seed likely to be near, or -1)
// only speeds the index's search up: the answer does not depend on it.
constexpr int32_t kScanSeeds = 64;
constexpr int32_t kScansBeforeIndex = 8;
int32_t nearest_seed_search(modelC& m, const seedMean& to, int32_t hint = -1);
inline int32_t nearest_seed(modelC& m, const seedMean& to, int32_t hint = -1) {
  if (m.asked_at == m.moves + 1 && m.asked.R == to.R && m.asked.G == to.G && m.asked.B == to.B)
    return m.answer;
  return nearest_seed_search(m, to, hint);
}
int32_t nearest_seed_scan(const modelC& m, const seedMean& to);
// Builds (or rebuilds) the index of model m over its seeds' current means,
// whatever the model's size. Returns 0 when memory cannot be had; a model
// without an index then stays without, and one with keeps it as it was.
int build_seed_tree(modelC& m);
// Seed e's region has changed: its mean becomes `to`, and the index (when
// there is one) follows. A mean that stays inside its leaf's box changes
// no box; one that leaves it grows the boxes (seed_left_its_box).
void seed_left_its_box(seedTree& t, uint32_t v, const seedMean& to);
inline void seed_moved(modelC& m, int32_t e, const seedMean& to) {
  m.moves++;
  if (m.tree == nullptr) {
    m.mean[e] = to;
    return;
  }
  const int32_t p = m.slot[e];
  m.mean[p] = to;
  const uint32_t v = m.tree->leaves + (uint32_t(p) >> kLeafShift);
  const seedNode& leaf = m.tree->node[v];
  if (!(to.R >= double(leaf.lo[0]) && to.R <= double(leaf.hi[0]) && to.G >= double(leaf.lo[1]) &&
        to.G <= double(leaf.hi[1]) && to.B >= double(leaf.lo[2]) && to.B <= double(leaf.hi[2])))
    seed_left_its_box(*m.tree, v, to);
}
// Releases what only the seed search reads, the means and the index: the
// search ends with the merging pass (Union then leaves the means alone).
void end_seed_search(modelC& m);
