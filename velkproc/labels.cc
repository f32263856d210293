// velkproc/labels.cc: the segmentation as data: the label map, the region
// table and the region adjacency, in memory and as files. All of it is read
// from the roots without touching the forest, so it can be asked for at any
// point after the segmentation and always gives the same answer.
#include "velkproc/internal.h"

#include <errno.h>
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

// A text file written as the images are (rgbtiffOpenText): through a
// temporary file beside path renamed over it once complete, links followed,
// the replaced file's mode kept, into a pipe or a device as they are.
class TextFile {
 public:
  TextFile(velk_run& run, const char* path)
      : run_(run), path_(path), report_(run_report(run)) {
    report_.err = nullptr;  // the reason is printed once, as the run's
    w_ = rgbtiffOpenText(path, &report_);
    if (w_ == nullptr) fail("cannot create the file");
  }
  ~TextFile() {
    if (w_ != nullptr) rgbtiffAbandon(w_);
  }
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;
  bool ok() const { return w_ != nullptr; }
  void print(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char line[512];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0 || size_t(n) >= sizeof line || !rgbtiffWriteText(w_, line, size_t(n)))
      failed_ = true;
  }
  int commit() {
    rgbtiffWriter* w = w_;
    w_ = nullptr;
    if (failed_) {
      rgbtiffAbandon(w);
      return fail("cannot write the file");
    }
    return rgbtiffCommit(w) ? 1 : fail("cannot write the file");
  }

 private:
  int fail(const char* what) {
    if (report_.why[0] != '\0') return run_error(run_, VELK_ERROR_WRITE, "%s", report_.why);
    return run_error(run_, VELK_ERROR_WRITE, "%s: %s", path_, what);
  }

  velk_run& run_;
  const char* path_;
  rgbtiffReport report_;
  rgbtiffWriter* w_ = nullptr;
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
