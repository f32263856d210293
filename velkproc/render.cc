// velkproc/render.cc: the segmentation image, the export images and the
// largest-regions export. Each renderer owns its raster for the length of its
// call; rasters are built in grid order and written top image row first.
#include <math.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "velkproc/internal.h"
#include "velkproc/threads.h"

namespace {

inline bool rgb_all_nonzero(uint32_t w) {
  return (w & 0xffu) != 0 && (w & 0xff00u) != 0 && (w & 0xff0000u) != 0;
}

// Paints the 5 x 5 block of (i, j), clipped at the edges.
inline void contour(uint32_t* raster, int i, int j, int Wi, int H, uint32_t colour) {
  if (i >= 2 && j >= 2 && i + 2 < H && j + 2 < Wi) {  // the usual case: nothing to clip
    uint32_t* row = raster + size_t(i - 2) * Wi + (j - 2);
    for (int r = 0; r < 5; r++, row += Wi)
      for (int c = 0; c < 5; c++) row[c] = colour;
    return;
  }
  int r0 = i - 2 < 0 ? 0 : i - 2, r1 = i + 2 > H - 1 ? H - 1 : i + 2;
  int c0 = j - 2 < 0 ? 0 : j - 2, c1 = j + 2 > Wi - 1 ? Wi - 1 : j + 2;
  for (int r = r0; r <= r1; r++) {
    uint32_t* row = raster + size_t(r) * Wi;
    for (int c = c0; c <= c1; c++) row[c] = colour;
  }
}

inline uint32_t rgba(int64_t r, int64_t g, int64_t b, int64_t a) {
  return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | uint32_t(a) << 24;
}

// Totals of the alpha channel per root (and per user model), for the
// average-colour rendering. Computed from the pixels without touching the
// forest, so that the lagging model copies stay exactly as the merging left
// them.
struct AlphaSums {
  std::unique_ptr<int64_t[]> root, model;
};

int alpha_sums(const regionGrid& g, AlphaSums& out) {
  const size_t n = size_t(g.Wi) * size_t(g.H);
  std::unique_ptr<uint32_t[]> roots(new (std::nothrow) uint32_t[n + 1]);
  out.root.reset(new (std::nothrow) int64_t[n + 1]());
  out.model.reset(new (std::nothrow) int64_t[size_t(g.nmodels) + 1]());
  if (!roots || !out.root || !out.model) return 0;
  region_roots(g, roots.get());
  for (size_t p = 0; p < n; p++) {
    uint32_t r = roots[p];
    int64_t a = g.pix[p] >> 24;
    int32_t tag = g.model != nullptr ? g.model[r] : -1;
    if (tag > 0)
      out.model[tag] += a;
    else
      out.root[r] += a;
  }
  return 1;
}

// The average colour word of root r's region, or of model q's regions
// together when q > 0 (a model is shown as one region).
uint32_t mean_word(const velk_run& run, const AlphaSums& alpha, uint32_t r, int32_t q) {
  if (q > 0) {
    const modelC& m = *run.models[q];
    return rgba(m.sumR / m.size, m.sumG / m.size, m.sumB / m.size,
                run.opaque ? 255 : alpha.model[q] / m.size);
  }
  const regionC& rec = run.rec[r];
  return rgba(rec.sumR / rec.size, rec.sumG / rec.size, rec.sumB / rec.size,
              run.opaque ? 255 : alpha.root[r] / rec.size);
}

// The pixel pass. With models the display record of a pixel is its root's
// model record; with the lagging copies kept, every FindCompress the pass
// makes is part of the result (it moves the copies that the marker order
// reads). Without models the display record is the root itself.
template <bool kModels, bool kLagging>
void pixel_pass(velk_run& run, uint32_t* raster, const AlphaSums& alpha) {
  const int Wi = run.Wi, H = run.H;
  regionC* rec = run.rec;
  const int32_t Sortie = run.Sortie;
  const bool white_border = (Sortie == 0 || Sortie == 2) && run.BorderColor != 0;
  uint32_t mean_of = UINT32_MAX, mean = 0;  // the last region's average colour
  for (int i = 0; i < H; i++) {
    for (int j = 0; j < Wi; j++) {
      const uint32_t p = uint32_t(size_t(i) * Wi + j);
      const uint32_t r = kLagging ? FindCompress(run, p) : find_plain(run.rec, p);
      const int32_t q = kModels ? run.model[r] : 0;
      const modelC* m = kModels && q > 0 ? run.models[q] : nullptr;
      const uint32_t own = run.pix[p];
      uint32_t word = 0;
      switch (Sortie) {
        case 0:
          word = own;
          break;
        case 2:
          // Neighbours mostly share a region: divide once per run of it.
          if (r != mean_of) {
            mean_of = r;
            mean = mean_word(run, alpha, r, m != nullptr ? q : 0);
          }
          word = mean;
          break;
        case 3:
          // Neighbours mostly share a region: look its colour up once per run.
          if (r != mean_of) {
            mean_of = r;
            mean = random_colour(run, m != nullptr ? m->seeds[0] : r);
          }
          word = (mean & 0xffffffu) | (own & 0xff000000u);
          break;
        default:  // 1: the word is always replaced below
          break;
      }
      raster[p] = word;
      const uint32_t black = own & 0xff000000u;
      const uint32_t white = black | 0xffffffu;
      const uint32_t border = white_border ? white : black;
      if (Sortie != 3) {
        // The neighbours' words are read live: what earlier blocks painted
        // decides whether this pixel is a border.
        // Without models a neighbour already visited points straight at
        // its root: its own find compressed the path, and nothing merges
        // during the pass. With models the finds themselves count.
        // Without the lagging copies, the same holds with models, and
        // only two roots of one user model show one record (a negative
        // model field names none).
        auto differs = [&](uint32_t x) {
          if (kLagging) return run.model[FindCompress(run, x)] != q;
          const uint32_t rx = rec[x].parent;
          return rx != r && (!kModels || q < 0 || run.model[rx] != q);
        };
        bool is_border = (i > 0 && differs(p - Wi) && rgb_all_nonzero(raster[p - Wi])) ||
                         (j > 0 && differs(p - 1) && rgb_all_nonzero(raster[p - 1]));
        if (is_border)
          contour(raster, i, j, Wi, H, border);
        else if (Sortie == 1)
          raster[p] = white;
      }
      if (i == 0 || j == 0 || i == H - 1 || j == Wi - 1) contour(raster, i, j, Wi, H, border);
    }
    if ((i & 15) == 0 && !progress_update(run, uint64_t(i), uint64_t(H))) return;
  }
}

// The threaded pass goes over the image three times where the one-thread
// pass goes once: on two or three threads it costs more than it saves
// (1.4 times the one-thread pass on two, bench/README.md).
constexpr int kRenderThreads = 4;

// The pixel pass on threads, without models or with models that keep no
// lagging copies. The one-thread pass decides a
// pixel's border from the live words of its upper and left neighbours, and
// a word is the colour of the last border or frame block that painted it
// since its own visit, else the word of that visit. Both follow from the
// border flags alone, so the pass is done in phases whose writes never
// meet: the roots (into the raster), the flags in bands of rows, the flags
// replayed across each band's top edge, and every word from the flags.
// With models, a region is shown by its root's model record: the raster
// holds the region's shown root instead, the first seed of the model for
// every region of a user model, so that two roots of one model compare
// equal and the mean and random colour are the model's, as in the
// one-thread pass.
class ThreadedPass {
 public:
  ThreadedPass(velk_run& run, uint32_t* raster, const AlphaSums& alpha, uint8_t* flag)
      : run_(run), raster_(raster), alpha_(alpha), flag_(flag), Wi_(run.Wi), H_(run.H) {
    white_border_ = (run.Sortie == 0 || run.Sortie == 2) && run.BorderColor != 0;
  }

  void run(int threads) {
    const int64_t bands = std::min<int64_t>(4 * int64_t(threads), H_);
    auto rows = [&](int64_t k, auto each) {
      for (int i = int(part_begin(H_, bands, k)); i < int(part_begin(H_, bands, k + 1)); i++)
        each(i);
    };
    // The progress and a cancel between the phases, on the caller's thread.
    run_parts(threads, bands, [&](int64_t k) { rows(k, [&](int i) { roots_of_row(i); }); });
    if (!progress_update(run_, 1, 4)) return;
    if (run_.Sortie != 3) {
      // Each band guesses that nothing above its top row is a border but
      // the frame, then the band edges are replayed in order from the true
      // row above until a row comes out as it was guessed: a row's flags
      // depend only on the row above and the pixels.
      run_parts(threads, bands, [&](int64_t k) {
        const int i0 = int(part_begin(H_, bands, k));
        rows(k, [&](int i) { flags_of_row(i, i == i0 && i > 0); });
      });
      for (int64_t k = 1; k < bands; k++) {
        const int i1 = int(part_begin(H_, bands, k + 1));
        for (int i = int(part_begin(H_, bands, k)); i < i1 && flags_of_row(i, false); i++) {
        }
      }
    } else {
      memset(flag_, 0, size_t(Wi_) * size_t(H_));
    }
    if (!progress_update(run_, 3, 4)) return;
    run_parts(threads, bands, [&](int64_t k) { rows(k, [&](int i) { words_of_row(i); }); });
  }

 private:
  uint32_t root(uint32_t x) const {
    const regionC* rec = run_.rec;
    while (rec[x].parent != x) x = rec[x].parent;
    return x;
  }
  // The root that stands for root r's region in the rendering.
  uint32_t shown(uint32_t r) const {
    if (run_.model == nullptr) return r;
    const int32_t q = run_.model[r];
    return q > 0 ? run_.models[q]->seeds[0] : r;
  }
  void roots_of_row(int i) {
    uint32_t* out = raster_ + size_t(i) * Wi_;
    const uint32_t base = uint32_t(size_t(i) * Wi_);
    uint32_t last = UINT32_MAX, last_root = 0;  // neighbours mostly share a parent
    for (int j = 0; j < Wi_; j++) {
      const uint32_t up = run_.rec[base + uint32_t(j)].parent;
      if (up != last) {
        last = up;
        last_root = shown(root(up));
      }
      out[j] = last_root;
    }
  }
  bool frame(int i, int j) const { return i == 0 || j == 0 || i == H_ - 1 || j == Wi_ - 1; }
  // The colour of the blocks pixel p paints.
  uint32_t border_of(uint32_t p) const {
    const uint32_t black = run_.pix[p] & 0xff000000u;
    return white_border_ ? black | 0xffffffu : black;
  }
  // The word of pixel p's visit, before any block paints it, region r.
  uint32_t visit_word(uint32_t p, uint32_t r) const {
    const uint32_t own = run_.pix[p];
    switch (run_.Sortie) {
      case 0:
        return own;
      case 1:
        return (own & 0xff000000u) | 0xffffffu;
      case 2:
        return mean_word(run_, alpha_, r, run_.model != nullptr ? run_.model[r] : 0);
      default:
        return (random_colour(run_, r) & 0xffffffu) | (own & 0xff000000u);
    }
  }
  // Whether (i, j) paints: a border or a frame pixel. above: row i's flags
  // stand for a guess (only the frame paints).
  bool paints(int i, int j, bool guessed) const {
    if (frame(i, j)) return true;
    return !guessed && (flag_[size_t(i) * Wi_ + j] & 1) != 0;
  }
  // The word of (i, j) when the pass visits (ai, aj), the pixels between
  // having painted as their flags say; window is the later pixels of (i,
  // j)'s block that come before (ai, aj), last first.
  uint32_t live_word(int i, int j, const int (*window)[2], int count, bool guessed_row) const {
    for (int w = 0; w < count; w++) {
      const int y = i + window[w][0], x = j + window[w][1];
      if (x < 0 || x >= Wi_) continue;
      if (paints(y, x, guessed_row && y == i)) return border_of(uint32_t(size_t(y) * Wi_ + x));
    }
    const uint32_t p = uint32_t(size_t(i) * Wi_ + j);
    return visit_word(p, raster_[p]);
  }
  // Row i's flags from the row above (a guess when guess_above). True when
  // a flag changed.
  bool flags_of_row(int i, bool guess_above) {
    bool changed = false;
    uint8_t* f = flag_ + size_t(i) * Wi_;
    const uint32_t* roots = raster_ + size_t(i) * Wi_;
    // The upper neighbour (i - 1, j) seen from (i, j): painted since its
    // visit by (i, j - 1), (i, j - 2), (i - 1, j + 2), (i - 1, j + 1) or
    // itself, the last of them first; the left one only by itself.
    static const int kUp[5][2] = {{1, -1}, {1, -2}, {0, 2}, {0, 1}, {0, 0}};
    static const int kLeft[1][2] = {{0, 0}};
    for (int j = 0; j < Wi_; j++) {
      const uint32_t r = roots[j];
      bool border = false;
      if (i > 0 && roots[j - Wi_] != r) {
        // (i, j - 1) and (i, j - 2) are this row's, already decided.
        uint32_t word = 0;
        bool found = false;
        for (int w = 0; w < 2 && !found; w++) {
          const int x = j + kUp[w][1];
          if (x >= 0 && (frame(i, x) || (f[x] & 1) != 0)) {
            word = border_of(uint32_t(size_t(i) * Wi_ + x));
            found = true;
          }
        }
        if (!found) word = live_word(i - 1, j, kUp + 2, 3, guess_above);
        border = rgb_all_nonzero(word);
      }
      if (!border && j > 0 && roots[j - 1] != r)
        border = rgb_all_nonzero(live_word(i, j - 1, kLeft, 1, false));
      const uint8_t v = border ? 1 : 0;
      changed |= f[j] != v;
      f[j] = v;
    }
    return changed;
  }
  // Row i's words: the colour of the last pixel whose block covers the
  // pixel, from the pixel itself on, else its visit's word.
  void words_of_row(int i) {
    uint32_t* out = raster_ + size_t(i) * Wi_;
    uint32_t last_root = UINT32_MAX, last_word = 0;
    for (int j = 0; j < Wi_; j++) {
      const uint32_t p = uint32_t(size_t(i) * Wi_ + j);
      uint32_t word = 0;
      bool painted = false;
      for (int y = std::min(H_ - 1, i + 2); y >= i && !painted; y--) {
        const int from = y == i ? j : std::max(0, j - 2);
        for (int x = std::min(Wi_ - 1, j + 2); x >= from; x--) {
          if (paints(y, x, false)) {
            word = border_of(uint32_t(size_t(y) * Wi_ + x));
            painted = true;
            break;
          }
        }
      }
      if (!painted) {
        const uint32_t r = out[j];
        if (run_.Sortie == 3) {
          // The region's colour is looked up once per run of it (a search
          // over the colour owners); the alpha is each pixel's own.
          if (r != last_root) {
            last_root = r;
            last_word = random_colour(run_, r) & 0xffffffu;
          }
          word = last_word | (run_.pix[p] & 0xff000000u);
        } else {
          if (r != last_root || run_.Sortie != 2) {  // only the mean is the region's alone
            last_root = r;
            last_word = visit_word(p, r);
          }
          word = last_word;
        }
      }
      out[j] = word;
    }
  }

  velk_run& run_;
  uint32_t* raster_;
  const AlphaSums& alpha_;
  uint8_t* flag_;
  const int Wi_, H_;
  bool white_border_ = false;
};

}  // namespace

namespace {

// An RGBA image started, compressed as the run says; null after the reason.
rgbtiffWriter* open_image(velk_run& run, const char* name, int Wi, int H, rgbtiffReport* report) {
  rgbtiffWriter* w = rgbtiffOpen(name, "", "", 2, Wi, H, run.ori, report);
  if (w != nullptr && !rgbtiffCompress(w, run.compression)) {
    rgbtiffAbandon(w);
    return nullptr;
  }
  return w;
}

}  // namespace

int write_raster(velk_run& run, const char* name, const uint32_t* raster, int Wi, int H) {
  rgbtiffReport report = run_report(run);
  rgbtiffWriter* w = open_image(run, name, Wi, H, &report);
  int ok = w != nullptr;
  // The file's first scanline is the top image row, the grid's last row:
  // the rows go out in reverse without turning the raster over first.
  for (int r = 0; ok && r < H; r++) ok = rgbtiffWriteRow(w, raster + size_t(H - 1 - r) * Wi);
  if (w != nullptr) ok = ok ? rgbtiffCommit(w) : (rgbtiffAbandon(w), 0);
  if (!ok) {
    run_failed_file(run, VELK_ERROR_WRITE, report);
    if (run.message[0] == '\0') run_note(run, VELK_ERROR_WRITE, "%s: cannot write the image", name);
    run_print(run, "erreur readtiffgl");
  }
  return ok;
}

int render_segmentation(velk_run& run, uint32_t* raster, bool models) {
  const size_t n = size_t(run.Wi) * size_t(run.H);
  if (!(run.Sortie >= 0 && run.Sortie <= 3)) {
    // Any other type is an image of all zero words.
    memset(raster, 0, n * sizeof(uint32_t));
    return 1;
  }
  AlphaSums alpha;
  int ok = 1;
  if (run.Sortie == 2 && !run.opaque) ok = alpha_sums(run, alpha);
  if (run.Sortie == 3) ok = random_colours(run);
  if (!ok) return run_error(run, VELK_ERROR_MEMORY, "out of memory for the rendering");
  // The pixel pass stores every word before anything reads it.
  const bool shown_by_models = models && run.model != nullptr;
  auto one_thread = [&] {
    if (shown_by_models)
      pixel_pass<true, false>(run, raster, alpha);
    else
      pixel_pass<false, false>(run, raster, alpha);
  };
  if (shown_by_models && run.seedIndex != nullptr) {
    pixel_pass<true, true>(run, raster, alpha);
  } else if (run.threads >= kRenderThreads && (shown_by_models || run.model == nullptr) &&
             run.H >= 2 * run.threads) {
    // The threads leave the forest as it was; the one-thread pass's finds
    // shorten its paths, which only the lagging copies could show, and
    // every later reader finds the roots alike in either shape.
    // Without memory for the flags, the one-thread pass does the same work.
    std::unique_ptr<uint8_t[], decltype(&free)> flag(static_cast<uint8_t*>(big_alloc(n)), &free);
    if (flag)
      ThreadedPass(run, raster, alpha, flag.get()).run(run.threads);
    else
      one_thread();
  } else {
    one_thread();
  }
  return progress_cancelled(run) ? run_cancelled(run) : 1;
}

namespace {

// With the lagging copies, a rendering's finds move them, and the seed
// marks are ordered by them. Every rendering starts from the forest the
// segmentation left: the first keeps it, the later ones put it back.
int restore_forest(velk_run& run) {
  if (run.seedIndex == nullptr) return 1;
  const size_t n = size_t(run.Wi) * size_t(run.H);
  if (!run.rendered) {
    run.kept = static_cast<uint32_t*>(take_block(run.reserve, 2 * n * sizeof(uint32_t)));
    if (run.kept == nullptr)
      return run_error(run, VELK_ERROR_MEMORY, "out of memory for the rendering");
    for (size_t p = 0; p < n; p++) run.kept[p] = run.rec[p].parent;
    memcpy(run.kept + n, run.model, n * sizeof(int32_t));
    run.rendered = 1;
    return 1;
  }
  for (size_t p = 0; p < n; p++) run.rec[p].parent = run.kept[p];
  memcpy(run.model, run.kept + n, n * sizeof(int32_t));
  return 1;
}

}  // namespace

uint32_t* render_image(velk_run& run) {
  if (!restore_forest(run)) return nullptr;
  const size_t n = size_t(run.Wi) * size_t(run.H);
  uint32_t* raster = static_cast<uint32_t*>(take_block(run.reserve, n * sizeof(uint32_t)));
  if (raster == nullptr) {
    run_error(run, VELK_ERROR_MEMORY, "out of memory for the image");
    return nullptr;
  }
  const bool models = run.NModels > 0;
  progress_stage(run, "rendering");
  int ok = render_segmentation(run, raster, models);
  if (ok && models && run.ShowModels == 1) ok = putModels(run, raster, run.Wi, run.H);
  if (ok && progress_cancelled(run)) ok = run_cancelled(run);
  progress_done(run);
  if (!ok) {
    give_block(run.reserve, raster);
    return nullptr;
  }
  return raster;
}

int write_segmentation(velk_run& run, const char* name) {
  uint32_t* raster = render_image(run);
  if (raster == nullptr) {
    if (run.status != VELK_ERROR_CANCELLED) run_print(run, "erreur readtiffgl");
    return 0;
  }
  const int ok = write_raster(run, name, raster, run.Wi, run.H);
  give_block(run.reserve, raster);
  return ok;
}

void group_row(const regionGrid& g, const uint32_t* group, uint32_t m, int r, uint32_t* words) {
  const int Wi = g.Wi, H = g.H;
  const int i = H - 1 - r;
  const size_t base = size_t(i) * Wi;
  const uint32_t* pix = g.pix + base;
  const uint32_t* grp = group + base;
  if (i == 0 || i == H - 1) {
    for (int j = 0; j < Wi; j++) words[j] = pix[j] & 0xff000000u;
    return;
  }
  for (int j = 0; j < Wi; j++) words[j] = grp[j] == m ? pix[j] : pix[j] | 0xffffffu;
  words[0] = pix[0] & 0xff000000u;
  words[Wi - 1] = pix[Wi - 1] & 0xff000000u;
}

namespace {

// One export image, made a scanline at a time straight from the grid.
int save_group_image(velk_run& run, const char* name, const uint32_t* group, uint32_t m) {
  const int Wi = run.Wi, H = run.H;
  std::unique_ptr<uint32_t[]> words(new (std::nothrow) uint32_t[size_t(Wi)]);
  if (!words) {
    run_error(run, VELK_ERROR_MEMORY, "%s: out of memory for a scanline", name);
    run_print(run, "erreur readtiffgl");
    return 0;
  }
  rgbtiffReport report = run_report(run);
  rgbtiffWriter* w = open_image(run, name, Wi, H, &report);
  int ok = w != nullptr;
  for (int r = 0; ok && r < H; r++) {
    group_row(run, group, m, r, words.get());
    ok = rgbtiffWriteRow(w, words.get());
  }
  if (w != nullptr) ok = ok ? rgbtiffCommit(w) : (rgbtiffAbandon(w), 0);
  if (!ok) {
    run_failed_file(run, VELK_ERROR_WRITE, report);
    if (run.message[0] == '\0') run_note(run, VELK_ERROR_WRITE, "%s: cannot write the image", name);
    run_print(run, "erreur readtiffgl");
  }
  return ok;
}

constexpr size_t kNameBytes = 4096;
constexpr size_t kBandBytes = size_t(1) << 20;
constexpr int kMostTogether = 31;  // a bit each in a 32-bit mask, from bit 1

// The file name of export k; false when it does not fit.
bool export_name(char* name, const char* prefix, const char* dir, int k) {
  char digits[12];
  const int length = dir != nullptr && dir[0] != '\0'
                         ? snprintf(name, kNameBytes, "%s/%s%s.tif", dir, prefix, itoa(k, digits))
                         : snprintf(name, kNameBytes, "%s%s.tif", prefix, itoa(k, digits));
  return length >= 0 && size_t(length) < kNameBytes;
}

// Writes exports 0, 1, ... together, a band of rows of each in turn, so
// that the grid is read once for all of them rather than once for each.
// Returns how many were written: files 0 to that number less one are
// complete, and nothing of the others is left. The writers report to no
// stream: the first file that cannot be opened or written, and every file
// after it, is left for the caller to write alone, as a run that writes
// the files one after the other does, so that the messages are that run's
// and a disk that fills keeps the same files. (Until a failure, the files
// written together take no more space than the earlier ones, complete,
// take when the next one starts alone.)
int export_together(velk_run& run, const uint32_t* group, size_t groups, const uint32_t* number,
                    int count, const char* prefix, const char* dir) {
  const int Wi = run.Wi, H = run.H;
  count = std::min(count, kMostTogether);
  std::unique_ptr<char[]> names(new (std::nothrow) char[size_t(count) * kNameBytes]);
  std::unique_ptr<rgbtiffReport[]> reports(new (std::nothrow) rgbtiffReport[size_t(count)]);
  std::unique_ptr<rgbtiffWriter*[]> writers(new (std::nothrow) rgbtiffWriter*[size_t(count)]);
  // slot[t] is k + 1 for the group of export k, 0 for a group not exported:
  // a byte per group, since an image may have nearly a group per pixel.
  std::unique_ptr<uint8_t[]> slot(new (std::nothrow) uint8_t[groups]());
  // A band of rows at a time, copied by the kernel into each file in turn
  // from the cache: a write costs the kernel much more than its bytes up
  // to about 1 MiB (12.6 Mpx: 0.38 s of exports in 64 KiB writes, 0.23 s
  // in 1 MiB ones). A file whose group has no pixel in the band gets the
  // band with every pixel white; only the others are made apart. The
  // bands take at most an eighth of an image: with the records, colours and
  // group numbers (40 bytes per pixel), the exports stay under the run's
  // peak, that of the couples (46). With threads, each writes its own files
  // band after band with its own two bands, which together take at most
  // half an image.
  const int threads = std::max(1, std::min(run.threads, count));
  const size_t image_bytes = size_t(Wi) * size_t(H) * 4;
  const size_t band_bytes =
      std::min(kBandBytes, threads > 1 ? image_bytes / (4 * size_t(threads)) : image_bytes / 16);
  const int band = std::max(1, std::min(H, int(band_bytes / (size_t(Wi) * 4))));
  const size_t band_words = size_t(band) * size_t(Wi);
  std::unique_ptr<uint32_t[]> white(new (std::nothrow) uint32_t[band_words * size_t(threads)]);
  std::unique_ptr<uint32_t[]> words(new (std::nothrow) uint32_t[band_words * size_t(threads)]);
  std::unique_ptr<uint8_t[]> file_ok(new (std::nothrow) uint8_t[size_t(count)]);
  if (!names || !reports || !writers || !slot || !white || !words || !file_ok) return 0;
  // Only files written through a temporary file take part: a pipe or a
  // device is written into as it goes, and two of them could be one.
  int open = 0;
  while (open < count) {
    char* name = names.get() + size_t(open) * kNameBytes;
    struct stat st;
    if (!export_name(name, prefix, dir, open) || (stat(name, &st) == 0 && !S_ISREG(st.st_mode)))
      break;
    rgbtiffReport& report = reports[size_t(open)];
    report = run_report(run);
    report.out = report.err = nullptr;
    writers[size_t(open)] = open_image(run, name, Wi, H, &report);
    if (writers[size_t(open)] == nullptr) break;
    slot[number[open]] = uint8_t(open + 1);
    open++;
  }
  // From a failed file on, every file is abandoned: the caller writes them
  // again, one at a time.
  auto stop_from = [&](int k) {
    for (int e = open - 1; e >= k; e--) rgbtiffAbandon(writers[size_t(e)]);
    open = k;
  };
  // One band of rows: the white band and which files' groups have pixels
  // in it (bit k for file k).
  auto white_band = [&](int r0, int rows, uint32_t* out) {
    uint32_t present = 0;
    for (int r = 0; r < rows; r++, out += Wi) {
      // As group_row makes a row of a group that has no pixel in it.
      const int i = H - 1 - (r0 + r);
      const uint32_t* pix = run.pix + size_t(i) * size_t(Wi);
      const uint32_t* grp = group + size_t(i) * size_t(Wi);
      if (i == 0 || i == H - 1) {
        for (int j = 0; j < Wi; j++) out[j] = pix[j] & 0xff000000u;
        continue;
      }
      for (int j = 0; j < Wi; j++) {
        out[j] = pix[j] | 0xffffffu;
        present |= (1u << slot[grp[j]]) >> 1;
      }
      out[0] = pix[0] & 0xff000000u;
      out[Wi - 1] = pix[Wi - 1] & 0xff000000u;
    }
    return present;
  };
  auto write_band = [&](int k, int r0, int rows, uint32_t present, const uint32_t* white_rows,
                        uint32_t* mine) {
    const uint32_t* data = white_rows;
    if (present >> k & 1u) {
      for (int r = 0; r < rows; r++)
        group_row(run, group, number[k], r0 + r, mine + size_t(r) * size_t(Wi));
      data = mine;
    }
    return rgbtiffWriteRows(writers[size_t(k)], data, rows) != 0;
  };
  if (threads == 1) {
    for (int r0 = 0; open > 0 && r0 < H; r0 += band) {
      const int rows = std::min(band, H - r0);
      const uint32_t present = white_band(r0, rows, white.get());
      for (int k = 0; k < open; k++) {
        if (!write_band(k, r0, rows, present, white.get(), words.get())) {
          stop_from(k);
          break;
        }
      }
      if (!progress_update(run, uint64_t(r0 + rows) * uint64_t(open),
                           uint64_t(H) * uint64_t(count)))
        stop_from(0);
    }
  } else {
    // Thread t writes files t, t + threads, ... band after band. A file
    // that fails is left; afterwards the first that failed stops the others
    // from it on, as when they are written in turn (those after it are
    // abandoned either way). Only the caller's thread tells the progress.
    for (int k = 0; k < open; k++) file_ok[size_t(k)] = 1;
    std::atomic<bool> cancelled{false};
    bool told = false;  // written by the caller's thread only
    const std::thread::id caller = std::this_thread::get_id();
    run_parts(threads, threads, [&](int64_t t) {
      uint32_t* white_rows = white.get() + size_t(t) * band_words;
      uint32_t* mine = words.get() + size_t(t) * band_words;
      const bool tells = std::this_thread::get_id() == caller;
      for (int r0 = 0; r0 < H && !cancelled.load(std::memory_order_relaxed); r0 += band) {
        const int rows = std::min(band, H - r0);
        const uint32_t present = white_band(r0, rows, white_rows);
        for (int k = int(t); k < open; k += threads)
          if (file_ok[size_t(k)] && !write_band(k, r0, rows, present, white_rows, mine))
            file_ok[size_t(k)] = 0;
        if (tells && !progress_update(run, uint64_t(r0 + rows), uint64_t(H)))
          cancelled.store(true, std::memory_order_relaxed);
        if (tells) told = true;
      }
    });
    // The other threads may have taken every part, the caller's none: the
    // progress is then told once here, before any file is kept, so that a
    // stop is never missed.
    if (!told && !cancelled.load() && !progress_update(run, uint64_t(H), uint64_t(H)))
      cancelled.store(true);
    if (cancelled.load()) stop_from(0);
    for (int k = 0; k < open; k++) {
      if (!file_ok[size_t(k)]) {
        stop_from(k);
        break;
      }
    }
  }
  for (int k = 0; k < open; k++) {
    if (!rgbtiffCommit(writers[size_t(k)])) {  // released, nothing left of it
      stop_from(k + 1);
      return k;
    }
  }
  return open;
}

}  // namespace

int rank_groups(const groupSizes& sizes, std::unique_ptr<uint32_t[]>& number) {
  const int64_t n = int64_t(sizes.size());
  std::unique_ptr<int32_t[]> key(new (std::nothrow) int32_t[size_t(n) + 1]);
  number.reset(new (std::nothrow) uint32_t[size_t(n) + 1]);
  if (!key || !number) return 0;
  for (int64_t t = 0; t < n; t++) {
    key[t] = sizes[size_t(t)];
    number[t] = uint32_t(t);
  }
  // Ascending by size in the fixed quicksort's arrangement, then reversed:
  // largest first, equal sizes in the reverse of the sort's order.
  sort_keyed(key.get(), number.get(), 0, n - 1);
  std::reverse(number.get(), number.get() + n);
  return 1;
}

int export_largest(velk_run& run, const uint32_t* group, const groupSizes& sizes, int most,
                   const char* prefix, const char* dir) {
  std::unique_ptr<uint32_t[]> number;
  if (!rank_groups(sizes, number)) {
    run_error(run, VELK_ERROR_MEMORY, "out of memory for the ranking of the %s export", prefix);
    run_print(run, "erreur readtiffgl");
    return 0;
  }
  const int64_t n = int64_t(sizes.size());
  int ok = 1;
  int count = n < most ? int(n) : most;
  progress_stage(run, "exporting");
  const int written = export_together(run, group, size_t(n), number.get(), count, prefix, dir);
  for (int k = written; k < count && !progress_cancelled(run); k++) {
    char name[kNameBytes];
    if (!export_name(name, prefix, dir, k)) {
      run_error(run, VELK_ERROR_ARGUMENT, "%s: the export directory's name is too long", dir);
      run_print(run, "erreur readtiffgl");
      ok = 0;
      continue;
    }
    ok &= save_group_image(run, name, group, number[size_t(k)]);
    progress_update(run, uint64_t(k + 1), uint64_t(count));
  }
  if (progress_cancelled(run)) return run_cancelled(run);
  progress_done(run);
  return ok;
}

int region_groups(velk_run& run, uint32_t* number, groupSizes& sizes) {
  const size_t n = size_t(run.Wi) * size_t(run.H);
  // Numbers in the order a raster scan first meets each region; a root's
  // slot holds its region's number. One pass fills every slot: the slot of
  // a pixel that is not a root is never a root's, and a root's is set when
  // its region is first met, at or before the root itself.
  constexpr uint32_t kUnset = UINT32_MAX;
  memset(number, 0xff, n * sizeof(uint32_t));
  regionC* rec = run.rec;
  for (size_t p = 0; p < n; p++) {
    const uint32_t r =
        run.model != nullptr ? FindCompress(run, uint32_t(p)) : find_plain(rec, uint32_t(p));
    if (number[r] == kUnset) {
      number[r] = uint32_t(sizes.size());
      if (!sizes.push(rec[r].size)) return 0;
    }
    number[p] = number[r];
  }
  return 1;
}

int sauveParts(velk_run& run, int Wi, int H, const char* dir) {
  const size_t n = size_t(Wi) * size_t(H);
  reservedArray<uint32_t> number = take_array<uint32_t>(run.reserve, n);
  groupSizes sizes;
  if (!number || !region_groups(run, number.get(), sizes)) {
    run_error(run, VELK_ERROR_MEMORY, "out of memory for the region export");
    run_print(run, "erreur readtiffgl");
    return 0;
  }
  return export_largest(run, number.get(), sizes, kMostRegions, "fileRegion", dir);
}
