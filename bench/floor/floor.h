// bench/floor/floor.h: what the floor programs share: the clock, the count
// of repetitions from the command line, and the one line per figure that
// bench/run.sh reads ("floor NAME SECONDS" on stdout).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

inline double floor_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// A positive count from the command line, or the program stops with
// status 2 and says which argument was wrong.
inline long floor_count_arg(const char* text, const char* what) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v <= 0) {
    fprintf(stderr, "floor: %s must be a positive count, not '%s'\n", what, text);
    exit(2);
  }
  return v;
}

inline void floor_report(const char* name, double seconds) {
  printf("floor %s %.6f\n", name, seconds);
}

// The fastest of the repetitions is kept, as run.sh keeps velk's fastest run.
struct FloorBest {
  double seconds = 1e300;
  void add(double s) {
    if (s < seconds) seconds = s;
  }
};
