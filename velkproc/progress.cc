// velkproc/progress.cc: the stage and progress bar shown on stderr while a
// long run works. Only a terminal sees it; stdout and any redirected stderr
// stay exactly as they would be without it.
#include "velkproc/velkproc.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

struct Progress {
  int checked = 0;
  int on_terminal = 0;
  const char* stage = "";
  int shown = 0;
  int last_percent = -1;
};
Progress progress;

bool active() {
  if (!progress.checked) {
    progress.checked = 1;
    progress.on_terminal = isatty(STDERR_FILENO);
  }
  return progress.on_terminal;
}

void erase() {
  if (progress.shown) {
    fputs("\r\033[K", stderr);
    fflush(stderr);
    progress.shown = 0;
  }
}

#ifdef VELK_STAGE_TIMES
// Developer builds only (-DVELK_STAGE_TIMES=ON): the time since the previous
// stage began, on stderr, for the benchmark's per-stage breakdown.
void stage_time(const char* next) {
  static timespec last = {0, 0};
  static const char* current = "start";
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (last.tv_sec != 0 || last.tv_nsec != 0)
    fprintf(stderr, "velk-stage %-18s %8.3f s\n", current,
            double(now.tv_sec - last.tv_sec) + 1e-9 * double(now.tv_nsec - last.tv_nsec));
  last = now;
  current = next;
}
#else
void stage_time(const char*) {}
#endif

}  // namespace

void stage_mark(const char* stage) { stage_time(stage); }

void progress_stage(const char* stage) {
  stage_time(stage);
  if (!active()) return;
  progress.stage = stage;
  progress.last_percent = -1;
  erase();
  fprintf(stderr, "velk: %s...", stage);
  fflush(stderr);
  progress.shown = 1;
}

void progress_update(uint64_t done, uint64_t total) {
  if (!active() || total == 0) return;
  int percent = int(done * 100 / total);
  if (percent == progress.last_percent) return;
  progress.last_percent = percent;
  constexpr int kWidth = 30;
  char bar[kWidth + 1];
  int filled = percent * kWidth / 100;
  for (int k = 0; k < kWidth; k++) bar[k] = k < filled ? '#' : '.';
  bar[kWidth] = '\0';
  fprintf(stderr, "\r\033[Kvelk: %s [%s] %3d%%", progress.stage, bar, percent);
  fflush(stderr);
  progress.shown = 1;
}

void progress_done() {
  if (!active()) return;
  erase();
}
