// bench/floor/floor_count.cc: floor (d), one counting pass over the couples'
// keys, the least any sort of byte keys reads: every key once, in the order
// the couple builder makes them, into a count per key value.
//
//   floor_count IN.tif REPS
//
// The keys are velk's own contrasts: velk builds and sorts the couples, and
// each key is put back where the builder made it. Only the pass is timed.
#include <string.h>

#include <memory>
#include <new>

#include "bench/floor/couples.h"
#include "bench/floor/floor.h"

namespace {

// Four tables, so that runs of one key (most of a photograph's) do not wait
// on the previous increment of the same counter.
uint64_t count_pass(const uint8_t* key, size_t n, uint64_t* total) {
  uint32_t counts[4][256];
  memset(counts, 0, sizeof counts);
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    counts[0][key[k]]++;
    counts[1][key[k + 1]]++;
    counts[2][key[k + 2]]++;
    counts[3][key[k + 3]]++;
  }
  for (; k < n; k++) counts[0][key[k]]++;
  uint64_t sum = 0;
  for (int v = 0; v < 256; v++) {
    total[v] = uint64_t(counts[0][v]) + counts[1][v] + counts[2][v] + counts[3][v];
    sum += total[v];
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: floor_count IN.tif REPS\n");
    return 2;
  }
  const long reps = floor_count_arg(argv[2], "REPS");
  velk_run g;
  coupleArray c;
  int W = 0, H = 0;
  if (!floor_couples(argv[1], g, W, H, c)) return 1;
  const size_t n = size_t(c.n);
  std::unique_ptr<uint8_t[]> key(new (std::nothrow) uint8_t[n]);
  if (key == nullptr) return 1;
  for (size_t k = 0; k < n; k++) key[floor_built_index(c.pos[k], W, H)] = c.diff[k];
  free_couples(c);
  free_grid(g);
  FloorBest best;
  uint64_t total[256];
  for (long r = 0; r < reps; r++) {
    double t0 = floor_now();
    uint64_t sum = count_pass(key.get(), n, total);
    best.add(floor_now() - t0);
    if (sum != n) return 1;  // and the counts are used, so the pass stays
  }
  floor_report("count_pass", best.seconds);
  return 0;
}
