// velkproc/sort.cc: the one sort of the system, an in-place quicksort whose
// arrangement of equal keys is fixed: the couples' visiting order and the
// export rankings both come from it.
#include <algorithm>
#include <utility>
#include <vector>

#include "velkproc/velkproc.h"

namespace {

// The design's comparison order for one partition step, shared by every
// sort so that all of them leave equal keys in the same arrangement.
// Ranges are independent once partitioned, so the explicit stack may visit
// them in any order: taking the smaller side first bounds its depth.
template <class KeyAt, class Exchange>
void croiss_sort(int64_t lo, int64_t hi, KeyAt key, Exchange exchange) {
  std::vector<std::pair<int64_t, int64_t>> pending;
  pending.emplace_back(lo, hi);
  while (!pending.empty()) {
    lo = pending.back().first;
    hi = pending.back().second;
    pending.pop_back();
    while (lo < hi) {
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
      if (i - lo < hi - i) {
        pending.emplace_back(i + 1, hi);
        hi = i - 1;
      } else {
        pending.emplace_back(lo, i - 1);
        lo = i + 1;
      }
    }
  }
}

template <class K>
void sort_pairs(K* key, uint32_t* payload, int64_t lo, int64_t hi) {
  croiss_sort(
      lo, hi, [key](int64_t k) { return key[k]; },
      [key, payload](int64_t a, int64_t b) {
        std::swap(key[a], key[b]);
        std::swap(payload[a], payload[b]);
      });
}

}  // namespace

void quicksortcroisslinkage(couple** a, int lo, int hi) {
  croiss_sort(
      lo, hi, [a](int64_t k) { return a[k]->diff; },
      [a](int64_t x, int64_t y) { std::swap(*a[x], *a[y]); });
}

void sort_keyed(uint8_t* key, uint32_t* payload, int64_t lo, int64_t hi) {
  sort_pairs(key, payload, lo, hi);
}

void sort_keyed(int32_t* key, uint32_t* payload, int64_t lo, int64_t hi) {
  sort_pairs(key, payload, lo, hi);
}

