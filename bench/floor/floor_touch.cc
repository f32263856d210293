// bench/floor/floor_touch.cc: floor (c), the first touch of the memory velk
// holds per pixel: BYTES_PER_PIXEL x WIDTH x HEIGHT bytes from velk's own
// big_alloc (aligned for huge pages, as the records and couples are),
// written once per 4 KiB page, so that the kernel maps and zeroes every page.
//
//   floor_touch WIDTH HEIGHT BYTES_PER_PIXEL REPS
//
// Each repetition gets fresh pages: the block is released after the clock
// stops, and the next allocation is mapped anew.
#include <stdint.h>

#include "bench/floor/floor.h"
#include "velkproc/internal.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: floor_touch WIDTH HEIGHT BYTES_PER_PIXEL REPS\n");
    return 2;
  }
  const size_t bytes = size_t(floor_count_arg(argv[1], "WIDTH")) *
                       size_t(floor_count_arg(argv[2], "HEIGHT")) *
                       size_t(floor_count_arg(argv[3], "BYTES_PER_PIXEL"));
  const long reps = floor_count_arg(argv[4], "REPS");
  constexpr size_t kPage = 4096;
  FloorBest best;
  for (long r = 0; r < reps; r++) {
    double t0 = floor_now();
    volatile unsigned char* p = static_cast<unsigned char*>(big_alloc(bytes));
    if (p == nullptr) return 1;
    for (size_t off = 0; off < bytes; off += kPage) p[off] = 1;
    best.add(floor_now() - t0);
    free(const_cast<unsigned char*>(p));
  }
  floor_report("first_touch", best.seconds);
  return 0;
}
