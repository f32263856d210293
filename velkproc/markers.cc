// velkproc/markers.cc: the marker primitives, the seeds' markers and the
// model-marked segmentation image. Markers draw over a finished rendering;
// nothing here changes the forest except the rendering's own finds.
#include "velkproc/internal.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <new>

uint32_t model_colour(const velk_run& run, int num) {
  double N = run.NModels;
  double d = 1.0 / (2.0 * N) + (num - 1) / N;
  double e = d <= 0.5 ? 2.0 * d : 2.0 * (1.0 - d);
  uint32_t R = uint32_t(int(255.0 * d)), G = uint32_t(int(255.0 * e)),
           B = uint32_t(int(255.0 * (1.0 - d)));
  return R + 256u * G + 65536u * B;
}

void point(const velk_run& run, uint32_t* raster, int col, int row, int thickness, int Wi, int H,
           int num) {
  const uint32_t colour = model_colour(run, num);
  const int h = thickness / 2;
  for (int64_t r = int64_t(row) - h; r <= int64_t(row) + h; r++) {
    if (r < 0 || r >= H) continue;
    for (int64_t c = int64_t(col) - h; c <= int64_t(col) + h; c++) {
      if (c < 0 || c >= Wi) continue;
      raster[size_t(r) * Wi + size_t(c)] = colour;
    }
  }
}

void ligne(const velk_run& run, int num, uint32_t* raster, int r1, int c1, int r2, int c2,
           int thickness, int Wi, int H) {
  const int dr = r2 - r1, dc = c2 - c1;
  const int sr = dr < 0 ? -1 : 1, sc = dc < 0 ? -1 : 1;
  const int ar = 2 * abs(dr), ac = 2 * abs(dc);
  int r = r1, c = c1;
  point(run, raster, c, r, thickness, Wi, H, num);
  if (ar < ac) {
    int o = ar - abs(dc);
    while (c != c2) {
      if (o >= 0) {
        r += sr;
        o -= ac;
      }
      c += sc;
      o += ar;
      point(run, raster, c, r, thickness, Wi, H, num);
    }
  } else {
    int o = ac - abs(dr);
    while (r != r2) {
      if (o >= 0) {
        c += sc;
        o -= ar;
      }
      r += sr;
      o += ac;
      point(run, raster, c, r, thickness, Wi, H, num);
    }
  }
}

void cercle(const velk_run& run, int num, uint32_t* raster, int row, int col, int radius,
            int thickness, int Wi, int H) {
  VELK_ASSERT(num > 0, "num>0");
  for (int i = 0; i < 100; i++) {
    double theta = (2 * i * 3.141592) / 100;
    int dr = int(sin(theta) * radius);
    int dc = int(cos(theta) * radius);
    point(run, raster, col + dc, row + dr, thickness, Wi, H, num);
  }
}

void carre(const velk_run& run, int num, uint32_t* raster, int row, int col, int s, int thickness,
           int Wi, int H) {
  ligne(run, num, raster, row - s, col - s, row + s, col - s, thickness, Wi, H);
  ligne(run, num, raster, row + s, col - s, row + s, col + s, thickness, Wi, H);
  ligne(run, num, raster, row + s, col + s, row - s, col + s, thickness, Wi, H);
  ligne(run, num, raster, row - s, col + s, row - s, col - s, thickness, Wi, H);
}

void croix(const velk_run& run, int num, uint32_t* raster, int row, int col, int s, int thickness,
           int Wi, int H) {
  ligne(run, num, raster, row - s, col - s, row + s, col + s, thickness, Wi, H);
  ligne(run, num, raster, row + s, col - s, row - s, col + s, thickness, Wi, H);
}

void plus(const velk_run& run, int num, uint32_t* raster, int row, int col, int s, int thickness,
          int Wi, int H) {
  ligne(run, num, raster, row - s, col, row + s, col, thickness, Wi, H);
  ligne(run, num, raster, row, col - s, row, col + s, thickness, Wi, H);
}

namespace {
// Half the side of the equilateral triangle whose circumradius is s.
inline int half_side(int s) { return int((s * 1.7320508075688772) * 0.5); }
}  // namespace

void trianglesup(const velk_run& run, int num, uint32_t* raster, int row, int col, int s,
                 int thickness, int Wi, int H) {
  int b = int(row + s * 0.5), l = half_side(s);
  ligne(run, num, raster, row - s, col, b, col + l, thickness, Wi, H);
  ligne(run, num, raster, b, col + l, b, col - l, thickness, Wi, H);
  ligne(run, num, raster, b, col - l, row - s, col, thickness, Wi, H);
}

void triangleinf(const velk_run& run, int num, uint32_t* raster, int row, int col, int s,
                 int thickness, int Wi, int H) {
  int b = int(row - s * 0.5), l = half_side(s);
  ligne(run, num, raster, row + s, col, b, col + l, thickness, Wi, H);
  ligne(run, num, raster, b, col + l, b, col - l, thickness, Wi, H);
  ligne(run, num, raster, b, col - l, row + s, col, thickness, Wi, H);
}

void losange(const velk_run& run, int num, uint32_t* raster, int row, int col, int s, int thickness,
             int Wi, int H) {
  int q = (3 * s) / 2, l = half_side(s);
  ligne(run, num, raster, row + q, col, row, col + l, thickness, Wi, H);
  ligne(run, num, raster, row, col + l, row - q, col, thickness, Wi, H);
  ligne(run, num, raster, row - q, col, row, col - l, thickness, Wi, H);
  ligne(run, num, raster, row, col - l, row + q, col, thickness, Wi, H);
}

namespace {

constexpr int kMarkSize = 10, kMarkPen = 4;

// One row of a marker's pixels: columns from..to (inclusive) of row dr,
// relative to the seed.
struct markRun {
  int dr, from, to;
};

void draw_marker(const velk_run& run, int k, uint32_t* raster, int row, int col, int Wi, int H) {
  // Model k takes the ((k - 1) mod 7)-th shape: the order is the models'
  // legend, so it must not change.
  using Shape = void (*)(const velk_run&, int, uint32_t*, int, int, int, int, int, int);
  static constexpr Shape kShapes[7] = {losange, croix, trianglesup, carre,
                                       cercle,  plus,  triangleinf};
  kShapes[(k - 1) % 7](run, k, raster, row, col, kMarkSize, kMarkPen, Wi, H);
}

// A marker's pixels as runs, by row from the top.
constexpr int kReach = 2 * kMarkSize + kMarkPen, kSide = 2 * kReach + 1;
struct markShape {
  int count = 0;  // 0: not drawn yet
  markRun run[kSide * (kSide + 1) / 2];
};

// The pixels model k's marker paints around a seed, as runs per row: the
// primitive drawn once into a scratch raster wide enough that nothing is
// clipped. Every primitive's pixels are offsets from the seed that do not
// depend on where the seed lies (the triangles' base row is the seed's row
// plus a whole number at this size), so a marker anywhere paints these
// runs, cut at the raster's edges as each of the pen's pixels is.
void marker_runs(const velk_run& run, int k, markShape& shape) {
  // The colours have alpha 0, so an untouched word can be told apart.
  uint32_t scratch[kSide * kSide];
  for (uint32_t& w : scratch) w = 0xffffffffu;
  draw_marker(run, k, scratch, kReach, kReach, kSide, kSide);
  shape.count = 0;
  for (int r = 0; r < kSide; r++) {
    const uint32_t* row = scratch + r * kSide;
    for (int c = 0; c < kSide; c++) {
      if (row[c] == 0xffffffffu) continue;
      VELK_ASSERT(r > 0 && r + 1 < kSide && c > 0 && c + 1 < kSide, "the marker fits its scratch");
      int end = c;
      while (end + 1 < kSide && row[end + 1] != 0xffffffffu) end++;
      shape.run[shape.count++] = {r - kReach, c - kReach, end - kReach};
      c = end;
    }
  }
  VELK_ASSERT(shape.count > 0, "a marker paints");
}

// Seed s's run of neighbours in its row ends before the returned seed
// (seed order is row by row).
int32_t run_end(const modelC& m, int32_t s, int Wi) {
  const uint32_t at = m.seeds[s];
  const int col = int(at % uint32_t(Wi));
  int last = col;
  for (s++; s < m.count && m.seeds[s] == at + uint32_t(last - col + 1) && last + 1 < Wi; s++)
    last++;
  return s;
}

// What painting a model needs besides the raster, sized for the largest
// model: its seeds' runs (first and last column), the first run of each of
// its rows, and a column count (Wi + 1 zeros between uses).
struct markScratch {
  std::unique_ptr<int32_t[]> run_from, run_to, row_runs, cover;
  bool make(const velk_run& run, int Wi) {
    size_t runs = 1, rows = 1;
    for (int32_t k = 1; k <= run.nmodels; k++) {
      const modelC* m = run.models[k];
      if (m == nullptr || m->count == 0) continue;
      size_t r = 0;
      for (int32_t s = 0; s < m->count; s = run_end(*m, s, Wi)) r++;
      runs = std::max(runs, r);
      // Rows, not the distance between the seeds over the width: the first
      // seed may lie right of the last one's column.
      const uint32_t span = m->seeds[m->count - 1] / uint32_t(Wi) - m->seeds[0] / uint32_t(Wi);
      rows = std::max(rows, size_t(span) + 2);
    }
    run_from.reset(new (std::nothrow) int32_t[runs]);
    run_to.reset(new (std::nothrow) int32_t[runs]);
    row_runs.reset(new (std::nothrow) int32_t[rows]);
    cover.reset(new (std::nothrow) int32_t[size_t(Wi) + 1]());
    return run_from && run_to && row_runs && cover;
  }
};

// Paints model m's marks: raster row by raster row, the union of the runs
// that every seed's marker puts on it. A column's count of the runs over
// it (a difference array over the row) says what to paint, so that each
// pixel is painted once however many marks cover it.
void paint_marks(const modelC& m, const markShape& shape, uint32_t colour, uint32_t* raster, int Wi,
                 int H, markScratch& x) {
  if (m.count == 0) return;
  const int first_row = int(m.seeds[0] / uint32_t(Wi));
  const int last_row = int(m.seeds[m.count - 1] / uint32_t(Wi));
  int32_t *run_from = x.run_from.get(), *run_to = x.run_to.get(), *row_runs = x.row_runs.get();
  int32_t* cover = x.cover.get();
  for (int r = 0; r <= last_row - first_row + 1; r++) row_runs[r] = 0;
  for (int32_t s = 0, t = 0; s < m.count; t++) {
    const int32_t next = run_end(m, s, Wi);
    run_from[t] = int32_t(m.seeds[s] % uint32_t(Wi));
    run_to[t] = int32_t(m.seeds[next - 1] % uint32_t(Wi));
    row_runs[int(m.seeds[s] / uint32_t(Wi)) - first_row + 1] = t + 1;
    s = next;
  }
  for (int r = 1; r <= last_row - first_row + 1; r++)
    row_runs[r] = std::max(row_runs[r], row_runs[r - 1]);
  const int low = shape.run[0].dr, high = shape.run[shape.count - 1].dr;  // runs come by row
  for (int64_t i = std::max<int64_t>(0, int64_t(first_row) + low);
       i <= std::min<int64_t>(H - 1, int64_t(last_row) + high); i++) {
    int lo = Wi, hi = -1;
    for (int q = 0; q < shape.count; q++) {
      const markRun& run = shape.run[q];
      const int64_t r = i - run.dr;  // the seeds' row that puts this run here
      if (r < first_row || r > last_row) continue;
      const int32_t end = row_runs[r - first_row + 1];
      for (int32_t t = row_runs[r - first_row]; t < end; t++) {
        // A run of seeds side by side puts one run of pixels here.
        const int from = int(std::max<int64_t>(0, int64_t(run_from[t]) + run.from));
        const int to = int(std::min<int64_t>(Wi - 1, int64_t(run_to[t]) + run.to));
        if (from > to) continue;
        cover[from]++;
        cover[to + 1]--;
        lo = std::min(lo, from);
        hi = std::max(hi, to);
      }
    }
    uint32_t* line = raster + size_t(i) * size_t(Wi);
    int32_t over = 0;
    for (int c = lo; c <= hi; c++) {
      over += cover[c];
      cover[c] = 0;
      if (over > 0) line[c] = colour;
    }
    if (hi >= lo) cover[hi + 1] = 0;
  }
}

}  // namespace

int putModels(velk_run& run, uint32_t* raster, int Wi, int H) {
  if (run.model == nullptr) return 1;  // no model has a seed
  std::unique_ptr<char[]> drawn(new (std::nothrow) char[size_t(run.nmodels) + 1]());
  std::unique_ptr<markShape[]> shape(new (std::nothrow) markShape[7]);
  markScratch scratch;
  if (!drawn || !shape || !scratch.make(run, Wi))
    return run_error(run, VELK_ERROR_MEMORY, "out of memory for the seed marks");
  const size_t n = size_t(Wi) * size_t(H);
  // Within a model every marker has the model's colour, so the order of its
  // seeds' marks does not matter, only the pixels they cover.
  auto paint = [&](int32_t k) {
    markShape& runs = shape[(k - 1) % 7];
    if (runs.count == 0) marker_runs(run, k, runs);
    paint_marks(*run.models[k], runs, model_colour(run, k), raster, Wi, H, scratch);
  };
  // Without the lagging copies no two models' marks meet: any order paints
  // the same pixels.
  if (run.seedIndex == nullptr) {
    for (int32_t k = 1; k <= run.nmodels; k++)
      if (run.models[k] != nullptr) paint(k);
    return 1;
  }
  // The models are drawn in the order the scan first meets a pixel whose own
  // (possibly lagging) model field names them; later markers cover earlier.
  // Only a model with seeds is ever named, so the scan ends once each of
  // them has been drawn.
  int32_t left = 0;
  for (int32_t k = 1; k <= run.nmodels; k++) left += run.models[k] != nullptr ? 1 : 0;
  for (size_t p = 0; p < n && left > 0; p++) {
    int32_t k = run.model[p];
    if (k <= 0 || drawn[k]) continue;
    drawn[k] = 1;
    left--;
    paint(k);
  }
  return 1;
}

namespace {

// A mark paints at most kReach - 1 rows and columns away from its seed
// (marker_runs checks it), so two marks can share a pixel only when their
// seeds lie within kMeet rows and kMeet columns of each other.
constexpr int kMeet = 2 * (kReach - 1);

// The boxes of each model's seeds: apart when no two boxes of a few models
// come within kMeet of each other.
bool boxes_apart(const regionGrid& g) {
  constexpr int kMostModels = 64;
  struct Box {
    int64_t r0, r1, c0, c1;
  } box[kMostModels];
  int boxes = 0;
  const uint32_t Wi = uint32_t(g.Wi);
  for (int32_t k = 1; k <= g.nmodels; k++) {
    const modelC* m = g.models[k];
    if (m == nullptr || m->count == 0) continue;
    if (boxes == kMostModels) return false;
    uint32_t c0 = Wi, c1 = 0;
    for (int32_t e = 0; e < m->count; e++) {
      c0 = std::min(c0, m->seeds[e] % Wi);
      c1 = std::max(c1, m->seeds[e] % Wi);
    }
    // Seeds come row by row: the first and last give the rows.
    box[boxes++] = {int64_t(m->seeds[0] / Wi), int64_t(m->seeds[m->count - 1] / Wi), int64_t(c0),
                    int64_t(c1)};
  }
  for (int a = 0; a < boxes; a++)
    for (int b = a + 1; b < boxes; b++)
      if (box[a].r0 <= box[b].r1 + kMeet && box[b].r0 <= box[a].r1 + kMeet &&
          box[a].c0 <= box[b].c1 + kMeet && box[b].c0 <= box[a].c1 + kMeet)
        return false;
  return true;
}

// Seed by seed: the seeds go into square cells of kMeet + 1 pixels, so two
// seeds that are near enough for their marks to meet lie in one cell or in
// two neighbouring ones, and only the seeds of two different models in such
// cells are compared. Cells that hold one model alone are compared with
// their neighbours only when those hold another. Past kMostPairs
// comparisons, or without memory for the cells, the marks are taken to
// meet.
bool seeds_apart(const regionGrid& g) {
  constexpr int kCell = kMeet + 1;
  constexpr uint64_t kMostPairs = uint64_t(1) << 24;
  const uint32_t Wi = uint32_t(g.Wi);
  const size_t across = (size_t(g.Wi) + kCell - 1) / kCell,
               down = (size_t(g.H) + kCell - 1) / kCell;
  const size_t cells = across * down;
  size_t seeds = 0;
  for (int32_t k = 1; k <= g.nmodels; k++)
    if (g.models[k] != nullptr) seeds += size_t(g.models[k]->count);
  std::unique_ptr<uint32_t[]> first(new (std::nothrow) uint32_t[cells + 1]());
  std::unique_ptr<int32_t[]> only(new (std::nothrow) int32_t[cells]());  // 0 none, -1 several
  std::unique_ptr<uint32_t[]> next(new (std::nothrow) uint32_t[cells]);
  std::unique_ptr<uint32_t[]> at(new (std::nothrow) uint32_t[seeds]);
  std::unique_ptr<int32_t[]> of(new (std::nothrow) int32_t[seeds]);
  if (!first || !only || !next || !at || !of) return false;
  auto cell_of = [&](uint32_t p) { return size_t(p / Wi / kCell) * across + (p % Wi) / kCell; };
  for (int32_t k = 1; k <= g.nmodels; k++) {
    const modelC* m = g.models[k];
    if (m == nullptr) continue;
    for (int32_t e = 0; e < m->count; e++) {
      const size_t c = cell_of(m->seeds[e]);
      first[c + 1]++;
      only[c] = only[c] == 0 || only[c] == k ? k : -1;
    }
  }
  for (size_t c = 0; c < cells; c++) first[c + 1] += first[c];
  for (size_t c = 0; c < cells; c++) next[c] = first[c];
  for (int32_t k = 1; k <= g.nmodels; k++) {
    const modelC* m = g.models[k];
    if (m == nullptr) continue;
    for (int32_t e = 0; e < m->count; e++) {
      const uint32_t c = next[cell_of(m->seeds[e])]++;
      at[c] = m->seeds[e];
      of[c] = k;
    }
  }
  uint64_t pairs = 0;
  // Whether seeds of cells a and b (a itself, or a neighbour after it) are
  // too near, or too many to tell.
  auto meet = [&](size_t a, size_t b) {
    if (only[a] == 0 || only[b] == 0 || (only[a] > 0 && only[a] == only[b])) return false;
    for (uint32_t x = first[a]; x < first[a + 1]; x++) {
      for (uint32_t y = a == b ? x + 1 : first[b]; y < first[b + 1]; y++) {
        if (of[x] == of[y]) continue;
        if (++pairs > kMostPairs) return true;
        const int64_t dr = int64_t(at[x] / Wi) - int64_t(at[y] / Wi);
        const int64_t dc = int64_t(at[x] % Wi) - int64_t(at[y] % Wi);
        if (dr <= kMeet && dr >= -kMeet && dc <= kMeet && dc >= -kMeet) return true;
      }
    }
    return false;
  };
  for (size_t i = 0; i < down; i++) {
    for (size_t j = 0; j < across; j++) {
      const size_t a = i * across + j;
      if (meet(a, a) || (j + 1 < across && meet(a, a + 1))) return false;
      if (i + 1 < down) {
        for (size_t d = j > 0 ? j - 1 : j; d <= j + 1 && d < across; d++)
          if (meet(a, a + across - j + d)) return false;
      }
    }
  }
  return true;
}

}  // namespace

bool seed_marks_apart(const regionGrid& g) {
  int models = 0;
  for (int32_t k = 1; k <= g.nmodels; k++) models += g.models[k] != nullptr ? 1 : 0;
  return models <= 1 || boxes_apart(g) || seeds_apart(g);
}
