// velkproc/progress.cc: what a long call tells the caller's progress
// callback, and the caller's answer: go on or stop. Owns the call rate (a
// thousandth of a stage, or a poll per million units of work) and the
// cancelled flag; velk_set_progress's terminal bar is one such callback.
#include "velkproc/internal.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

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

// Asks the callback; a non-zero answer cancels the call for good.
bool ask(velkProgress& p, const char* stage, double fraction) {
  if (p.cancelled) return false;
  if (!p.open) p.stage = stage;  // the stage a cancel names
  if (p.fn != nullptr && p.fn(p.user, stage, fraction) != 0) p.cancelled = 1;
  return !p.cancelled;
}

void erase(velkTerminalBar& b) {
  if (b.shown) {
    fputs("\r\033[K", b.stream);
    fflush(b.stream);
    b.shown = 0;
  }
}

// velk_set_progress's bar: the stage's name when it begins, then a bar of
// its percentage, wiped when the stage ends, on a terminal only.
int draw_bar(void* user, const char* stage, double fraction) {
  velkTerminalBar& b = *static_cast<velkTerminalBar*>(user);
  if (fraction < 0) return 0;
  if (b.on_terminal < 0) b.on_terminal = isatty(fileno(b.stream)) ? 1 : 0;
  if (!b.on_terminal) return 0;
  if (stage == nullptr) {
    erase(b);
    b.stage = nullptr;
    return 0;
  }
  if (b.stage == nullptr) {
    b.stage = stage;
    b.last_percent = -1;
    fprintf(b.stream, "velk: %s...", stage);
    fflush(b.stream);
    b.shown = 1;
    return 0;
  }
  const int percent = progress_percent(fraction);
  if (percent == b.last_percent) return 0;
  b.last_percent = percent;
  constexpr int kWidth = 30;
  char bar[kWidth + 1];
  const int filled = percent * kWidth / 100;
  for (int k = 0; k < kWidth; k++) bar[k] = k < filled ? '#' : '.';
  bar[kWidth] = '\0';
  fprintf(b.stream, "\r\033[Kvelk: %s [%s] %3d%%", b.stage, bar, percent);
  fflush(b.stream);
  b.shown = 1;
  return 0;
}

}  // namespace

int progress_percent(double fraction) {
  // The library hands out whole thousandths, which a double holds closely
  // enough to round back; the percentage is then the thousandths' floor.
  return int(fraction * 1000 + 0.5) / 10;
}

void progress_terminal(velk_run& run, FILE* terminal) {
  velkProgress& p = run.progress;
  p.bar = velkTerminalBar();
  p.bar.stream = terminal;
  p.fn = terminal != nullptr ? draw_bar : nullptr;
  p.user = terminal != nullptr ? &p.bar : nullptr;
}

int run_cancelled(velk_run& run) {
  const char* stage = run.progress.stage != nullptr ? run.progress.stage : "start";
  progress_done(run);
  return run_error(run, VELK_ERROR_CANCELLED, "cancelled by the progress callback (stage \"%s\")",
                   stage);
}

void progress_begin_call(velk_run& run) {
  run.progress.cancelled = 0;
  run.progress.stage = nullptr;
  run.progress.work = 0;
}

bool progress_cancelled(const velk_run& run) { return run.progress.cancelled != 0; }

void stage_mark(velk_run& run, const char* stage) { stage_time(run.progress, stage); }

bool progress_stage(velk_run& run, const char* stage) {
  velkProgress& p = run.progress;
  stage_time(p, stage);
  if (p.open) progress_done(run);
  p.stage = stage;
  p.open = 1;
  p.last_permille = -1;
  return ask(p, stage, 0.0);
}

bool progress_update(velk_run& run, uint64_t done, uint64_t total) {
  velkProgress& p = run.progress;
  if (p.cancelled) return false;
  if (p.fn == nullptr || !p.open || total == 0) return true;
  const int permille = int(done * 1000 / total);
  if (permille == p.last_permille) return true;
  p.last_permille = permille;
  return ask(p, p.stage, permille / 1000.0);
}

bool progress_poll(velk_run& run, const char* stage, uint64_t work) {
  velkProgress& p = run.progress;
  if (p.cancelled) return false;
  p.work += work;
  if (p.work < kPollWork) return true;
  p.work = 0;
  return ask(p, stage, -1.0);
}

bool progress_check(velk_run& run, const char* stage) {
  run.progress.work = 0;
  return ask(run.progress, stage, -1.0);
}

void progress_done(velk_run& run) {
  velkProgress& p = run.progress;
  if (!p.open) return;
  p.open = 0;
  // Said even after a cancel, so that a display is wiped; the answer no
  // longer counts.
  if (p.fn != nullptr) p.fn(p.user, nullptr, 1.0);
}

bool load_go_on(void* run) { return progress_check(*static_cast<velk_run*>(run), "loading"); }

bool sort_go_on(void* run) {
  velk_run& r = *static_cast<velk_run*>(run);
  return progress_check(r, r.progress.stage);
}
