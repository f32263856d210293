// velkproc/progress.cc: the stage and progress bar shown while a long run
// works. Only a terminal the caller handed to the run sees it; stdout and any
// redirected stderr stay exactly as they would be without it.
#include "velkproc/internal.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

bool active(velkProgress& p) {
  if (p.stream == nullptr) return false;
  if (p.on_terminal < 0) p.on_terminal = isatty(fileno(p.stream)) ? 1 : 0;
  return p.on_terminal == 1;
}

void erase(velkProgress& p) {
  if (p.shown) {
    fputs("\r\033[K", p.stream);
    fflush(p.stream);
    p.shown = 0;
  }
}

#ifdef VELK_STAGE_TIMES
// Developer builds only (-DVELK_STAGE_TIMES=ON): the time since the previous
// stage began, on stderr, for the benchmark's per-stage breakdown.
void stage_time(velkProgress& p, const char* next) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const double t = double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
  if (p.last_mark != 0) fprintf(stderr, "velk-stage %-18s %8.3f s\n", p.marked, t - p.last_mark);
  p.last_mark = t;
  p.marked = next;
}
#else
void stage_time(velkProgress&, const char*) {}
#endif

}  // namespace

void stage_mark(velk_run& run, const char* stage) { stage_time(run.progress, stage); }

void progress_stage(velk_run& run, const char* stage) {
  velkProgress& p = run.progress;
  stage_time(p, stage);
  if (!active(p)) return;
  p.stage = stage;
  p.last_percent = -1;
  erase(p);
  fprintf(p.stream, "velk: %s...", stage);
  fflush(p.stream);
  p.shown = 1;
}

void progress_update(velk_run& run, uint64_t done, uint64_t total) {
  velkProgress& p = run.progress;
  if (!active(p) || total == 0) return;
  int percent = int(done * 100 / total);
  if (percent == p.last_percent) return;
  p.last_percent = percent;
  constexpr int kWidth = 30;
  char bar[kWidth + 1];
  int filled = percent * kWidth / 100;
  for (int k = 0; k < kWidth; k++) bar[k] = k < filled ? '#' : '.';
  bar[kWidth] = '\0';
  fprintf(p.stream, "\r\033[Kvelk: %s [%s] %3d%%", p.stage, bar, percent);
  fflush(p.stream);
  p.shown = 1;
}

void progress_done(velk_run& run) {
  velkProgress& p = run.progress;
  if (!active(p)) return;
  erase(p);
}
