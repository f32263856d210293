// velkproc/partition.h: the quicksort's partition step and the loop over
// its ranges, which every sort of the system and the tests' classic form of
// it share, so that all of them leave equal keys in the same arrangement.
#pragma once

#include <stdint.h>

#include <utility>

#include "velkproc/internal.h"

// Partitions [lo, hi] and then each side in turn until every range holds at
// most one record. partition(lo, hi) returns the pivot's final place, or a
// value below lo when it has sorted the whole range itself. Ranges are
// independent once partitioned, so the explicit stack may visit them in any
// order: the larger side waits, which keeps at most one range per halving
// pending.
template <class Partition>
void partition_all(int64_t lo, int64_t hi, Partition partition, workPoll* poll = nullptr) {
  std::pair<int64_t, int64_t> pending[64];
  int depth = 0;
  pending[depth++] = {lo, hi};
  while (depth > 0) {
    --depth;
    lo = pending[depth].first;
    hi = pending[depth].second;
    while (lo < hi) {
      if (poll != nullptr && !poll->step(hi - lo + 1)) return;
      const int64_t i = partition(lo, hi);
      if (i < lo) break;
      if (i - lo < hi - i) {
        pending[depth++] = {i + 1, hi};
        hi = i - 1;
      } else {
        pending[depth++] = {lo, i - 1};
        lo = i + 1;
      }
    }
  }
}

// The one comparison order for a partition step, shared by every sort so
// that all of them leave equal keys in the same arrangement. Returns the
// pivot's final place.
template <class KeyAt, class Exchange>
int64_t plain_partition(int64_t lo, int64_t hi, KeyAt key, Exchange exchange) {
  const auto v = key(hi);
  int64_t i = lo - 1, j = hi;
  for (;;) {
    ++i;
    while (key(i) < v && i < hi) ++i;
    --j;
    while (v < key(j) && j > lo) --j;
    if (j <= i) break;
    exchange(i, j);
  }
  exchange(i, hi);
  return i;
}
