// bench/floor/couples.h: the couples of a real image, made by velk's own
// loader and couple builder, for the floors that need their keys or their
// sorted order.
#pragma once

#include <stdio.h>

#include "velkproc/internal.h"

// Loads the image into the run g and builds its sorted couples into c.
// Prints why and returns false when either fails; the caller frees both.
inline bool floor_couples(const char* name, velk_run& g, int& W, int& H, coupleArray& c) {
  if (!readBmRGB(g, name, W, H)) {
    fprintf(stderr, "floor: cannot read %s\n", name);
    return false;
  }
  if (!sortedlinkage(g, W, H, c)) {
    fprintf(stderr, "floor: no memory for the couples of %s\n", name);
    return false;
  }
  return true;
}

// Where couple pos stands in the order the builder makes them: the
// horizontal couples row by row, then the vertical ones (bit 31 of pos).
inline size_t floor_built_index(uint32_t pos, int W, int H) {
  const uint32_t p = pos & 0x7fffffffu;
  if (pos & 0x80000000u) return size_t(H) * size_t(W - 1) + p;
  return size_t(p / uint32_t(W)) * size_t(W - 1) + p % uint32_t(W);
}

// The couple's second pixel: the one to the right, or the one above.
inline uint32_t floor_second_pixel(uint32_t pos, int W) {
  const uint32_t p = pos & 0x7fffffffu;
  return p + ((pos & 0x80000000u) ? uint32_t(W) : 1u);
}
