// driver/main.cc: one run segments one image: options, loading, models,
// merging, small regions, then the outputs that the settings ask for. The
// command line is the library's first client; only here does the process
// end. The exit status is 0 when every image was written, 255 for the
// union's model conflict, 1 at every other end. A run killed by SIGINT,
// SIGTERM or SIGHUP removes the temporary files it was writing and ends by
// the same signal; the files it completed before stay. A file-size limit
// fails the write that passes it, as a full disk does.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "driver/settings.h"
#include "include/velk.h"

namespace {

// The temporary files in flight, for the signal handler to remove. Written
// only by the library's hook, which runs with the three signals held back,
// so the handler never reads a slot half written. The exports are written
// together, so as many are in flight as there are exports (25 at most).
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSlots = 32;
constexpr size_t kSlotBytes = 4096 + 64;  // a path of PATH_MAX and the temporary suffix
char temporary_path[kSlots][kSlotBytes];
volatile sig_atomic_t temporary_used[kSlots];

void note_temporary(void*, const char* path, int in_flight) {
  for (int k = 0; k < kSlots; k++) {
    if (in_flight && !temporary_used[k] && strlen(path) < kSlotBytes) {
      memcpy(temporary_path[k], path, strlen(path) + 1);
      temporary_used[k] = 1;
      return;
    }
    if (!in_flight && temporary_used[k] && strcmp(temporary_path[k], path) == 0) {
      temporary_used[k] = 0;
      return;
    }
  }
}

// Only async-signal-safe calls: unlink, then the signal again with its
// default action restored (SA_RESETHAND), delivered once the handler
// returns, so that the parent sees the run end by that signal.
void on_signal(int sig) {
  for (int k = 0; k < kSlots; k++)
    if (temporary_used[k]) unlink(temporary_path[k]);
  raise(sig);
}

// A signal ignored when velk starts (nohup) stays ignored.
void catch_signals() {
  for (int sig : kSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int other : kSignals) sigaddset(&sa.sa_mask, other);
    sa.sa_flags = SA_RESETHAND;
    sigaction(sig, &sa, nullptr);
  }
}

// The stage and its bar on standard error while the run works, when it is
// a terminal: the stage's name when it begins, then a bar of its
// percentage, wiped when it ends, so that the screen keeps only what a
// redirected run prints. Never cancels.
struct ProgressBar {
  int shown = 0;
  int last_percent = -1;
  const char* stage = nullptr;  // null between stages
};

void erase_bar(ProgressBar& b) {
  if (!b.shown) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  b.shown = 0;
}

int draw_bar(void* user, const char* stage, double fraction) {
  ProgressBar& b = *static_cast<ProgressBar*>(user);
  if (fraction < 0) return 0;  // a poll: nothing to show
  if (stage == nullptr) {
    erase_bar(b);
    b.stage = nullptr;
    return 0;
  }
  if (b.stage == nullptr) {
    b.stage = stage;
    b.last_percent = -1;
    fprintf(stderr, "velk: %s...", stage);
    fflush(stderr);
    b.shown = 1;
    return 0;
  }
  // Whole thousandths, rounded back from the double; the bar shows their
  // floor in percent.
  const int percent = int(fraction * 1000 + 0.5) / 10;
  if (percent == b.last_percent) return 0;
  b.last_percent = percent;
  constexpr int kWidth = 30;
  char cells[kWidth + 1];
  for (int k = 0; k < kWidth; k++) cells[k] = k < percent * kWidth / 100 ? '#' : '.';
  cells[kWidth] = '\0';
  fprintf(stderr, "\r\033[Kvelk: %s [%s] %3d%%", b.stage, cells, percent);
  fflush(stderr);
  b.shown = 1;
  return 0;
}

// The classic messages are the run's output too: a write to standard output
// that failed (a full disk, /dev/full) fails the run, and says so.
int flushed(int status) {
  const int failed = fflush(stdout) != 0 ? errno : ferror(stdout) ? -1 : 0;
  if (failed == 0) return status;
  fprintf(stderr, "velk: cannot write the messages to standard output: %s\n",
          failed > 0 ? strerror(failed) : "a write failed");
  return status == 0 ? 1 : status;
}

int finish(velk_run* run, int status) {
  velk_free(run);
  return flushed(status);
}

}  // namespace

int main(int argc, char** argv) {
  const int parsed = lire_options(argc, argv);
  if (parsed != 1) return flushed(parsed == kOptionsAnswered ? 0 : 1);
  catch_signals();
  // A file-size limit (ulimit -f) would end the run by SIGXFSZ at the
  // write that passes it, with no word and the temporary file left. Ignored,
  // that write fails with EFBIG and is told and cleaned up as a full disk.
  signal(SIGXFSZ, SIG_IGN);
  velk_run* run = velk_create();
  if (run == nullptr) {
    fprintf(stderr, "velk: out of memory for the run\n");
    return flushed(1);
  }
  velk_set_temporary_files(run, note_temporary, nullptr);
  // The classic messages on stdout, the reasons on stderr, the progress on
  // stderr when it is a terminal.
  velk_set_messages(run, stdout, stderr);
  ProgressBar bar;
  if (isatty(STDERR_FILENO)) velk_set_progress_callback(run, draw_bar, &bar);
  velk_set(run, VELK_SORTIE, Sortie);
  velk_set(run, VELK_BORDER_COLOR, BorderColor);
  velk_set(run, VELK_PARTIAL_REGIONS, PartialRegions);
  velk_set(run, VELK_SHOW_MODELS, ShowModels);
  velk_set(run, VELK_NMODELS, NModels);
  if (velk_set_coarseness(run, Coarseness) != VELK_OK) return finish(run, 1);
  if (velk_set(run, VELK_MIN_REGION_SIZE, MinRegionSize) != VELK_OK) return finish(run, 1);
  if (velk_set(run, VELK_THREADS, Threads) != VELK_OK) return finish(run, 1);
  velk_set(run, VELK_DEPTH, Depth);  // lire_options checked all four
  velk_set(run, VELK_COLOUR_SPACES, ColourSpaces);
  velk_set(run, VELK_PAGE, Page);
  velk_set(run, VELK_STRICT, Strict);
  // The data files asked for count in the memory the load checks.
  velk_set(run, VELK_DATA_OUTPUTS,
           (labelfile[0] != '\0' ? VELK_OUTPUT_LABELS : 0) |
               (regionfile[0] != '\0' ? VELK_OUTPUT_REGIONS : 0) |
               (adjacencyfile[0] != '\0' ? VELK_OUTPUT_ADJACENCY : 0));
  velk_set(run, VELK_COMPRESSION, Compression);
  if (velk_load_file(run, inputfile) != VELK_OK) return finish(run, 1);
  if (markerfile[0] != '\0') {
    // The marker image stands for the model files: it sets the models'
    // number, and the run goes on as with -M and those files.
    if (velk_read_markers(run, markerfile) != VELK_OK) return finish(run, 1);
    velk_get(run, VELK_NMODELS, &NModels);
  } else if (NModels > 0 && velk_read_model_files(run, inputfile) != VELK_OK) {
    return finish(run, 1);
  }
  const int segmented = velk_segment(run);
  if (segmented == VELK_ERROR_CONFLICT) return finish(run, 255);
  if (segmented != VELK_OK) return finish(run, 1);
  // Each output is tried even when an earlier one failed.
  bool written = true;
  if (PartialRegions == 1 && NModels == 0) written &= velk_write_exports(run, nullptr) == VELK_OK;
  written &= velk_write_image(run, outputfile) == VELK_OK;
  if (PartialRegions == 1 && NModels > 0) written &= velk_write_exports(run, nullptr) == VELK_OK;
  if (labelfile[0] != '\0') written &= velk_write_labels(run, labelfile) == VELK_OK;
  if (regionfile[0] != '\0') written &= velk_write_regions(run, regionfile) == VELK_OK;
  if (adjacencyfile[0] != '\0') written &= velk_write_adjacency(run, adjacencyfile) == VELK_OK;
  return finish(run, written ? 0 : 1);
}
