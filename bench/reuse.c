/* bench/reuse.c: what a run reused image after image costs against its
 * first image, in one process. Each image is loaded from the file,
 * segmented and rendered into one caller buffer (made and touched before
 * the clock starts). A round makes a run, gives it COUNT images and frees
 * it, so that its first image starts from memory the system hands out
 * fresh; ROUNDS rounds are run with the run kept across the images
 * ("reuse") and as many with a new run per image ("fresh"). Prints the
 * median of the first images, the median of the others, their ratio, the
 * system time and page faults per image, and the bytes a kept run holds
 * beside its image. With "nohuge" the process first turns off transparent
 * huge pages for itself, as when the host has none to give (after an idle
 * pause): every first touch is then a 4 KiB fault.
 * Usage: reuse IMAGE [COUNT [ROUNDS [nohuge]]] (default 16 images, 3 rounds). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>

#include "include/velk.h"

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static double system_seconds(long* faults) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  *faults = u.ru_minflt;
  return (double)u.ru_stime.tv_sec + 1e-6 * (double)u.ru_stime.tv_usec;
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double median(double* v, int n) {
  qsort(v, (size_t)n, sizeof(double), by_value);
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct Sample {
  double wall, sys, faults;
};

static int one_image(velk_run* run, const char* path, uint8_t* out) {
  if (velk_load_file(run, path) != VELK_OK || velk_segment(run) != VELK_OK ||
      velk_render(run, out, 0) != VELK_OK) {
    fprintf(stderr, "reuse: %s: %s\n", path, velk_message(run));
    return 0;
  }
  return 1;
}

/* One round of count images; reuse keeps one run for all of them. */
static int round_of(const char* path, int count, int reuse, uint8_t* out, struct Sample* s,
                    size_t* kept) {
  velk_run* run = reuse ? velk_create() : NULL;
  for (int k = 0; k < count; k++) {
    long f0, f1;
    const double s0 = system_seconds(&f0), t0 = now();
    velk_run* r = reuse ? run : velk_create();
    if (r == NULL || !one_image(r, path, out)) return 0;
    if (!reuse) velk_free(r);
    s[k].wall = now() - t0;
    s[k].sys = system_seconds(&f1) - s0;
    s[k].faults = (double)(f1 - f0);
    if (reuse && k == count - 1) *kept = velk_memory_kept(run);
  }
  velk_free(run);
  return 1;
}

static int series(const char* path, int count, int rounds, int reuse, uint8_t* out,
                  const char* label) {
  const int n = count * rounds;
  struct Sample* s = malloc(sizeof(struct Sample) * (size_t)n);
  double* first = malloc(sizeof(double) * (size_t)rounds * 3);
  double* rest = malloc(sizeof(double) * (size_t)n * 3);
  if (s == NULL || first == NULL || rest == NULL) return 0;
  size_t kept = 0;
  for (int r = 0; r < rounds; r++)
    if (!round_of(path, count, reuse, out, s + r * count, &kept)) return 0;
  double fw[3], rw[3];
  for (int m = 0; m < 3; m++) {
    int nf = 0, nr = 0;
    for (int k = 0; k < n; k++) {
      const double v = m == 0 ? s[k].wall : m == 1 ? s[k].sys : s[k].faults;
      if (k % count == 0)
        first[nf++] = v;
      else
        rest[nr++] = v;
    }
    fw[m] = median(first, nf);
    rw[m] = median(rest, nr);
  }
  printf("| %s | %.3f | %.3f | **%.2f** | %.3f / %.3f | %.0f / %.0f |", label, fw[0], rw[0],
         rw[0] / fw[0], fw[1], rw[1], fw[2], rw[2]);
  if (reuse)
    printf(" %.1f |\n", (double)kept / (1 << 20));
  else
    printf(" - |\n");
  free(s);
  free(first);
  free(rest);
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: reuse IMAGE [COUNT [ROUNDS [nohuge]]]\n");
    return 2;
  }
  const char* path = argv[1];
  const int count = argc > 2 ? atoi(argv[2]) : 16;
  const int rounds = argc > 3 ? atoi(argv[3]) : 3;
  const int nohuge = argc > 4 && strcmp(argv[4], "nohuge") == 0;
  if (count < 2 || rounds < 1) return 2;
  if (nohuge && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
    perror("reuse: PR_SET_THP_DISABLE");
    return 1;
  }
  velk_run* probe = velk_create();
  int w = 0, h = 0;
  if (probe == NULL || velk_load_file(probe, path) != VELK_OK) return 1;
  velk_size(probe, &w, &h);
  velk_free(probe);
  uint8_t* out = malloc((size_t)w * (size_t)h * 4);
  if (out == NULL) return 1;
  memset(out, 0, (size_t)w * (size_t)h * 4);
  printf("%s: %d x %d, %d rounds of %d images in one process, huge pages %s\n\n", path, w, h,
         rounds, count, nohuge ? "off" : "as the system gives them");
  printf("| run | first image s | each other image s | other / first | system s first / other "
         "| page faults first / other | MiB kept beside the image |\n");
  printf("|---|---|---|---|---|---|---|\n");
  int ok = series(path, count, rounds, 1, out, "one run kept") &&
           series(path, count, rounds, 0, out, "a new run per image");
  free(out);
  return ok ? 0 : 1;
}
