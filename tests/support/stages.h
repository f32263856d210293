// tests/support/stages.h: the classic forms of the stages that only the
// tests, the fuzz targets and the benchmarks call. The shipped stages use
// the fast forms in velkproc; the tests hold the two to the same results.
// Built into those programs alone, never into velk or the library.
#pragma once

#include <stdint.h>

#include "velkproc/internal.h"

// A grid of w x h one-pixel regions from RGBA words (bottom row first).
// Returns 0 when memory cannot be had (no grid kept). Refuses nothing else:
// sizes are the caller's to check.
int make_grid(regionGrid& grid, const uint32_t* raster, int w, int h);
// The contrast of one couple, as the couple builder computes it for every
// couple at once (sortedlinkage).
int ecart(const regionGrid& g, int W, int H, int i1, int j1, int i2, int j2);
int sobel(const regionGrid& g, int W, int H, int i1, int j1, int i2, int j2);
// The merge test of two regions' records in an image of W x H pixels: 1 when
// every channel's squared difference of means is below the sum of the two
// regions' bounds, each scaled by coarseness (1: the classic test, bit for
// bit). The very bound and test the merging pass uses, made for one call.
int OracleProbabiliste(int W, int H, const regionC& r1, const regionC& r2, double coarseness = 1.0);
// The sort on five-int records, exchanging record contents: the arrangement
// that sort_keyed gives on keys and payloads.
void quicksortcroisslinkage(couple** a, int lo, int hi);
