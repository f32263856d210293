// bench/floor/floor_merge.cc: floor (e), the memory the merging pass must
// reach: for every couple, in velk's own sorted order, its two pixels'
// records, with the prefetching the pass uses, and nothing else: no find,
// no predicate, no merge.
//
//   floor_merge IN.tif REPS
//
// The records and the sorted couples come from velk's loader and couple
// builder; only the loop over the couples is timed.
#include "bench/floor/couples.h"
#include "bench/floor/floor.h"

namespace {

// The pass prefetches each couple's records this many couples ahead.
constexpr int64_t kFar = 64;

uint64_t reach_records(const regionC* rec, const uint32_t* pos, int64_t n, int W) {
  uint64_t sum = 0;
  for (int64_t k = 0; k < n; k++) {
    if (k + kFar < n) {
      const uint32_t q = pos[k + kFar];
      __builtin_prefetch(&rec[q & 0x7fffffffu]);
      __builtin_prefetch(&rec[floor_second_pixel(q, W)]);
    }
    sum += rec[pos[k] & 0x7fffffffu].parent + rec[floor_second_pixel(pos[k], W)].parent;
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: floor_merge IN.tif REPS\n");
    return 2;
  }
  const long reps = floor_count_arg(argv[2], "REPS");
  velk_run g;
  coupleArray c;
  int W = 0, H = 0;
  if (!floor_couples(argv[1], g, W, H, c)) return 1;
  // As in the pass, only the positions are left.
  free(c.diff);
  c.diff = nullptr;
  FloorBest best;
  uint64_t sum = 0;
  for (long r = 0; r < reps; r++) {
    double t0 = floor_now();
    sum += reach_records(g.rec, c.pos, c.n, W);
    best.add(floor_now() - t0);
  }
  free_couples(c);
  free_grid(g);
  floor_report("merge_reach", best.seconds);
  fprintf(stderr, "floor_merge: checksum %llu\n", (unsigned long long)sum);
  return 0;
}
