// velkproc/labels.cc: the segmentation as data: the label map, the region
// table and the region adjacency, in memory and as files. All of it is read
// from the roots without touching the forest, so it can be asked for at any
// point after the segmentation and always gives the same answer.
#include "velkproc/internal.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t kLabelled = 0x80000000u;  // grid indices and labels stay below 2^30 + 2^30

}  // namespace

int label_map(velk_run& run, int32_t* labels, size_t stride, int32_t* largest) {
  const int Wi = run.Wi, H = run.H;
  const size_t n = size_t(Wi) * size_t(H);
  if (stride == 0) stride = size_t(Wi);
  std::unique_ptr<uint32_t[]> roots(new (std::nothrow) uint32_t[n]);
  if (!roots) return run_error(run, VELK_ERROR_MEMORY, "out of memory for the label map");
  region_roots(run, roots.get());
  // Model k is label k; model-less regions are numbered after the models, in
  // the order the file's rows meet them. A root's own slot, once its region
  // has a label, holds that label with the high bit set: every other pixel
  // of the region finds it through its root.
  const int32_t models = run.NModels > 0 ? run.NModels : 0;
  if (int64_t(models) + int64_t(n) > int64_t(INT32_MAX))
    return run_error(run, VELK_ERROR_ARGUMENT, "too many labels for 32-bit signed samples");
  int32_t next = models + 1;
  int32_t most = 0;
  for (int r = 0; r < H; r++) {
    const size_t base = size_t(H - 1 - r) * size_t(Wi);
    int32_t* out = labels + size_t(r) * stride;
    for (int j = 0; j < Wi; j++) {
      const size_t p = base + size_t(j);
      uint32_t v = roots[p];
      int32_t label;
      if (v & kLabelled) {
        label = int32_t(v & ~kLabelled);  // p is a root labelled earlier
      } else {
        const uint32_t root = v;
        const int32_t tag = run.model != nullptr ? run.model[root] : -1;
        if (tag > 0) {
          label = tag;
        } else {
          const uint32_t at_root = roots[root];
          if (at_root & kLabelled) {
            label = int32_t(at_root & ~kLabelled);
          } else {
            label = next++;
            roots[root] = uint32_t(label) | kLabelled;
          }
        }
      }
      out[j] = label;
      if (label > most) most = label;
    }
  }
  if (largest != nullptr) *largest = most;
  return 1;
}

namespace {

// The label map in file order, packed.
struct Labels {
  std::unique_ptr<int32_t[]> map;
  int32_t largest = 0;
};

int make_labels(velk_run& run, Labels& out) {
  out.map.reset(new (std::nothrow) int32_t[size_t(run.Wi) * size_t(run.H)]);
  if (!out.map) return run_error(run, VELK_ERROR_MEMORY, "out of memory for the label map");
  return label_map(run, out.map.get(), 0, &out.largest);
}

// Writes a text file through a temporary file beside path, renamed over it
// once complete, as the images are.
class TextFile {
 public:
  TextFile(velk_run& run, const char* path) : run_(run), path_(path) {
    const char* slash = strrchr(path, '/');
    tmp_.assign(path, slash == nullptr ? 0 : size_t(slash - path) + 1);
    tmp_ += ".velk-XXXXXX";
    int fd;
    {
      HeldSignals held;  // the hook hears of the file as it appears
      fd = mkstemp(&tmp_[0]);
      if (fd >= 0) tell(1);
    }
    if (fd >= 0) {
      const mode_t mask = umask(0);
      umask(mask);
      fchmod(fd, 0666 & ~mask);
      f_ = fdopen(fd, "w");
      if (f_ == nullptr) {
        close(fd);
        remove_temporary();
      }
    }
    if (f_ == nullptr)
      run_error(run_, VELK_ERROR_WRITE, "%s: cannot create the file: %s", path_, strerror(errno));
  }
  ~TextFile() {
    if (f_ != nullptr) {
      fclose(f_);
      remove_temporary();
    }
  }
  bool ok() const { return f_ != nullptr; }
  void print(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, format);
    if (vfprintf(f_, format, ap) < 0) failed_ = true;
    va_end(ap);
  }
  int commit() {
    const bool written = !failed_ && fflush(f_) == 0 && !ferror(f_);
    const int closed = fclose(f_);
    f_ = nullptr;
    {
      HeldSignals held;
      if (written && closed == 0 && rename(tmp_.c_str(), path_) == 0) {
        tell(0);
        return 1;
      }
    }
    const int e = errno;
    remove_temporary();
    return run_error(run_, VELK_ERROR_WRITE, "%s: cannot write the file: %s", path_, strerror(e));
  }

 private:
  // The run's temporary-file hook, as the image writer tells it.
  void tell(int in_flight) {
    if (run_.temporary != nullptr) run_.temporary(run_.temporary_user, tmp_.c_str(), in_flight);
  }
  void remove_temporary() {
    HeldSignals held;
    unlink(tmp_.c_str());
    tell(0);
  }
  // SIGINT, SIGTERM and SIGHUP held back in this thread while the file
  // appears or goes away.
  struct HeldSignals {
    sigset_t saved;
    HeldSignals() {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      sigaddset(&set, SIGHUP);
      pthread_sigmask(SIG_BLOCK, &set, &saved);
    }
    ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
  };

  velk_run& run_;
  const char* path_;
  std::string tmp_;
  FILE* f_ = nullptr;
  bool failed_ = false;
};

}  // namespace

int region_table(velk_run& run, std::vector<velk_region>& rows) {
  Labels labels;
  if (!make_labels(run, labels)) return 0;
  const int Wi = run.Wi, H = run.H;
  const size_t n = size_t(Wi) * size_t(H);
  const size_t count = size_t(labels.largest) + 1;
  std::vector<velk_region> by_label(count);
  for (size_t k = 0; k < count; k++) {
    velk_region& g = by_label[k];
    g.label = int32_t(k);
    g.pixels = 0;
    g.first_row = g.first_column = INT32_MAX;
    g.last_row = g.last_column = -1;
  }
  // The statistics of a label: its model's when it has one, else its
  // root's, the very sums that the average-colour rendering divides.
  std::unique_ptr<uint32_t[]> roots(new (std::nothrow) uint32_t[n]);
  if (!roots) return run_error(run, VELK_ERROR_MEMORY, "out of memory for the region table");
  region_roots(run, roots.get());
  for (int r = 0; r < H; r++) {
    const int32_t* row = labels.map.get() + size_t(r) * size_t(Wi);
    const size_t base = size_t(H - 1 - r) * size_t(Wi);
    for (int j = 0; j < Wi; j++) {
      velk_region& g = by_label[size_t(row[j])];
      if (g.pixels == 0) {
        const uint32_t root = roots[base + size_t(j)];
        const int32_t tag = run.model != nullptr ? run.model[root] : -1;
        double sr, sg, sb, size;
        if (tag > 0) {
          const modelC* m = run.models[tag];
          sr = double(m->sumR), sg = double(m->sumG), sb = double(m->sumB);
          size = double(m->size);
        } else {
          const regionC& rc = run.rec[root];
          sr = double(rc.sumR), sg = double(rc.sumG), sb = double(rc.sumB);
          size = double(rc.size);
        }
        g.model = tag > 0 ? tag : 0;
        g.mean_red = sr / size;
        g.mean_green = sg / size;
        g.mean_blue = sb / size;
        g.first_row = r;
      }
      g.pixels++;
      g.last_row = r;
      if (j < g.first_column) g.first_column = j;
      if (j > g.last_column) g.last_column = j;
    }
  }
  rows.clear();
  for (size_t k = 1; k < count; k++)
    if (by_label[k].pixels > 0) rows.push_back(by_label[k]);
  return 1;
}

int region_adjacency(velk_run& run, std::vector<velk_adjacent>& rows) {
  Labels labels;
  if (!make_labels(run, labels)) return 0;
  const int Wi = run.Wi, H = run.H;
  std::unordered_map<uint64_t, int64_t> pairs;
  auto meet = [&pairs](int32_t a, int32_t b) {
    if (a == b) return;
    if (a > b) std::swap(a, b);
    pairs[uint64_t(uint32_t(a)) << 32 | uint32_t(b)]++;
  };
  for (int r = 0; r < H; r++) {
    const int32_t* row = labels.map.get() + size_t(r) * size_t(Wi);
    const int32_t* below = r + 1 < H ? row + Wi : nullptr;
    for (int j = 0; j < Wi; j++) {
      if (j + 1 < Wi) meet(row[j], row[j + 1]);
      if (below != nullptr) meet(row[j], below[j]);
    }
  }
  rows.clear();
  rows.reserve(pairs.size());
  for (const auto& e : pairs)
    rows.push_back(velk_adjacent{int32_t(e.first >> 32), int32_t(e.first & 0xffffffffu), e.second});
  std::sort(rows.begin(), rows.end(), [](const velk_adjacent& x, const velk_adjacent& y) {
    return x.a != y.a ? x.a < y.a : x.b < y.b;
  });
  return 1;
}

int write_label_map(velk_run& run, const char* path) {
  Labels labels;
  if (!make_labels(run, labels)) return 0;
  const int bits = labels.largest <= 65535 ? 16 : 32;
  rgbtiffReport report = run_report(run);
  rgbtiffWriter* w = rgbtiffOpenLabels(path, bits, run.Wi, run.H, run.ori, &report);
  int ok = w != nullptr;
  for (int r = 0; ok && r < run.H; r++)
    ok = rgbtiffWriteLabelRow(w, labels.map.get() + size_t(r) * size_t(run.Wi));
  if (w != nullptr) ok = ok ? rgbtiffCommit(w) : (rgbtiffAbandon(w), 0);
  if (!ok) {
    run_failed_file(run, VELK_ERROR_WRITE, report);
    if (run.message[0] == '\0') run_error(run, VELK_ERROR_WRITE, "%s: cannot write the label map", path);
  }
  return ok;
}

int write_region_table(velk_run& run, const char* path) {
  std::vector<velk_region> rows;
  if (!region_table(run, rows)) return 0;
  TextFile f(run, path);
  if (!f.ok()) return 0;
  f.print("label,pixels,mean_red,mean_green,mean_blue,first_row,last_row,first_column,"
          "last_column,model\n");
  for (const velk_region& g : rows)
    f.print("%d,%lld,%.3f,%.3f,%.3f,%d,%d,%d,%d,%d\n", int(g.label), (long long)g.pixels,
            g.mean_red, g.mean_green, g.mean_blue, int(g.first_row), int(g.last_row),
            int(g.first_column), int(g.last_column), int(g.model));
  return f.commit();
}

int write_region_adjacency(velk_run& run, const char* path) {
  std::vector<velk_adjacent> rows;
  if (!region_adjacency(run, rows)) return 0;
  TextFile f(run, path);
  if (!f.ok()) return 0;
  f.print("a,b,pairs\n");
  for (const velk_adjacent& e : rows) f.print("%d,%d,%lld\n", int(e.a), int(e.b), (long long)e.pairs);
  return f.commit();
}
