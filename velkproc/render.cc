// velkproc/render.cc: the segmentation image, the largest-regions export and
// the marker primitives. Each renderer owns its raster for the length of its
// call; rasters are built in grid order and reversed just before writing.
#include "velkproc/velkproc.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "driver/settings.h"
#include "rgbtiff/rgbtiff.h"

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

// The pixel pass. With models the display record of a pixel is its root's
// model record, and every FindCompress the pass makes is part of the result
// (it moves the lagging copies that the marker order reads); without models
// the display record is the root itself.
template <bool kModels>
void pixel_pass(regionGrid& g, uint32_t* raster, const AlphaSums& alpha, const uint32_t* rnd) {
  const int Wi = g.Wi, H = g.H;
  regionC* rec = g.rec;
  const bool white_border = (Sortie == 0 || Sortie == 2) && BorderColor != 0;
  uint32_t mean_of = UINT32_MAX, mean = 0;  // the last region's average colour
  for (int i = 0; i < H; i++) {
    for (int j = 0; j < Wi; j++) {
      const uint32_t p = uint32_t(size_t(i) * Wi + j);
      const uint32_t r = kModels ? FindCompress(g, p) : find_plain(g.rec, p);
      const int32_t q = kModels ? g.model[r] : 0;
      const modelC* m = kModels && q > 0 ? g.models[q] : nullptr;
      const uint32_t own = g.pix[p];
      uint32_t word = 0;
      switch (Sortie) {
        case 0:
          word = own;
          break;
        case 2:
          // Neighbours mostly share a region: divide once per run of it.
          if (r != mean_of) {
            mean_of = r;
            if (m != nullptr)
              mean = rgba(m->sumR / m->size, m->sumG / m->size, m->sumB / m->size,
                          g.opaque ? 255 : alpha.model[q] / m->size);
            else
              mean = rgba(rec[r].sumR / rec[r].size, rec[r].sumG / rec[r].size,
                          rec[r].sumB / rec[r].size,
                          g.opaque ? 255 : alpha.root[r] / rec[r].size);
          }
          word = mean;
          break;
        case 3:
          word = (rnd[m != nullptr ? m->seeds[0] : r] & 0xffffffu) | (own & 0xff000000u);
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
        auto differs = [&](uint32_t x) {
          if (!kModels) return rec[x].parent != r;
          return g.model[FindCompress(g, x)] != q;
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
    if ((i & 15) == 0) progress_update(uint64_t(i), uint64_t(H));
  }
}

}  // namespace

void reverse_rows(uint32_t* raster, int Wi, int H) {
  for (int i = 0; i < H / 2; i++) {
    uint32_t* a = raster + size_t(i) * Wi;
    uint32_t* b = raster + size_t(H - 1 - i) * Wi;
    for (int j = 0; j < Wi; j++) std::swap(a[j], b[j]);
  }
}

namespace {

int report_write(int written) {
  if (!written) printf("erreur readtiffgl");
  return written;
}

// The file's first scanline is the top image row, the grid's last row: the
// rows go out in reverse without turning the raster over first.
struct GridRows {
  const uint32_t* raster;
  int Wi, H;
};

int grid_row(void* ctx, int r, uint32_t* words) {
  const GridRows* g = static_cast<const GridRows*>(ctx);
  memcpy(words, g->raster + size_t(g->H - 1 - r) * g->Wi, size_t(g->Wi) * 4);
  return 1;
}

}  // namespace

int write_raster(const char* name, uint32_t* raster, int Wi, int H) {
  GridRows rows{raster, Wi, H};
  return report_write(saveRGBtiffrows(name, "", "", grid_row, &rows, 2, Wi, H));
}

int render_segmentation(const char* name, regionGrid& g, int Wi, int H, bool models) {
  const size_t n = size_t(Wi) * size_t(H);
  // The pixel pass stores every word before anything reads it; only the
  // types that skip the pass need the raster cleared.
  std::unique_ptr<uint32_t[], decltype(&free)> raster(
      static_cast<uint32_t*>(big_alloc(n * sizeof(uint32_t))), &free);
  if (raster && !(Sortie >= 0 && Sortie <= 3)) memset(raster.get(), 0, n * sizeof(uint32_t));
  if (!raster) {
    fprintf(stderr, "velk: out of memory for the image %s\n", name);
    printf("erreur readtiffgl");
    return 0;
  }
  progress_stage("rendering");
  if (Sortie >= 0 && Sortie <= 3) {
    AlphaSums alpha;
    const uint32_t* rnd = nullptr;
    int ok = 1;
    if (Sortie == 2 && !g.opaque) ok = alpha_sums(g, alpha);
    if (Sortie == 3) ok = (rnd = random_colours(g)) != nullptr;
    if (!ok) {
      fprintf(stderr, "velk: out of memory for the image %s\n", name);
      printf("erreur readtiffgl");
      return 0;
    }
    if (models && g.model != nullptr)
      pixel_pass<true>(g, raster.get(), alpha, rnd);
    else
      pixel_pass<false>(g, raster.get(), alpha, rnd);
  }
  // Any other type leaves the raster all zero words.
  if (models && ShowModels == 1) putModels(g, raster.get(), Wi, H);
  progress_done();
  return write_raster(name, raster.get(), Wi, H);
}

int sauveRGBimage(const char* name, regionGrid& g, int Wi, int H) {
  return render_segmentation(name, g, Wi, H, false);
}

namespace {

// One export image, made a scanline at a time straight from the grid.
struct GroupRows {
  const regionGrid* g;
  const uint32_t* group;
  uint32_t m;
};

int group_row(void* ctx, int r, uint32_t* words) {
  const GroupRows* e = static_cast<const GroupRows*>(ctx);
  const int Wi = e->g->Wi, H = e->g->H;
  const int i = H - 1 - r;
  const size_t base = size_t(i) * Wi;
  const uint32_t* pix = e->g->pix + base;
  const uint32_t* group = e->group + base;
  if (i == 0 || i == H - 1) {
    for (int j = 0; j < Wi; j++) words[j] = pix[j] & 0xff000000u;
    return 1;
  }
  for (int j = 0; j < Wi; j++) words[j] = group[j] == e->m ? pix[j] : pix[j] | 0xffffffu;
  words[0] = pix[0] & 0xff000000u;
  words[Wi - 1] = pix[Wi - 1] & 0xff000000u;
  return 1;
}

}  // namespace

int save_group_image(const char* name, const regionGrid& g, const uint32_t* group, uint32_t m) {
  GroupRows rows{&g, group, m};
  return report_write(saveRGBtiffrows(name, "", "", group_row, &rows, 2, g.Wi, g.H));
}

int export_largest(const regionGrid& g, const uint32_t* group, const std::vector<int32_t>& sizes,
                   int most, const char* prefix) {
  const int64_t n = int64_t(sizes.size());
  std::vector<int32_t> key(sizes);
  std::vector<uint32_t> number(size_t(n) + 1);
  for (int64_t t = 0; t < n; t++) number[t] = uint32_t(t);
  // Ascending by size in the fixed quicksort's arrangement, then reversed:
  // largest first, equal sizes in the reverse of the sort's order.
  sort_keyed(key.data(), number.data(), 0, n - 1);
  std::reverse(number.begin(), number.begin() + n);
  int ok = 1;
  int count = n < most ? int(n) : most;
  progress_stage("exporting");
  for (int k = 0; k < count; k++) {
    std::string name = std::string(prefix) + itoa(k) + ".tif";
    ok &= save_group_image(name.c_str(), g, group, number[k]);
    progress_update(uint64_t(k + 1), uint64_t(count));
  }
  progress_done();
  return ok;
}

int sauveParts(regionGrid& g, int Wi, int H) {
  const size_t n = size_t(Wi) * size_t(H);
  std::unique_ptr<uint32_t[]> number(new (std::nothrow) uint32_t[n]);
  if (!number) {
    fprintf(stderr, "velk: out of memory for the region export\n");
    printf("erreur readtiffgl");
    return 0;
  }
  // Numbers in the order a raster scan first meets each region; a root's
  // slot holds its region's number, and every other slot is then filled
  // from its root's (already final) one.
  constexpr uint32_t kUnset = UINT32_MAX;
  for (size_t p = 0; p < n; p++) number[p] = kUnset;
  std::vector<int32_t> sizes;
  for (size_t p = 0; p < n; p++) {
    uint32_t r = FindCompress(g, uint32_t(p));
    if (number[r] == kUnset) {
      number[r] = uint32_t(sizes.size());
      sizes.push_back(g.rec[r].size);
    }
  }
  for (size_t p = 0; p < n; p++) number[p] = number[g.rec[p].parent];
  return export_largest(g, number.get(), sizes, 15, "fileRegion");
}

// ---- markers ----

uint32_t model_colour(int num) {
  double N = NModels;
  double d = 1.0 / (2.0 * N) + (num - 1) / N;
  double e = d <= 0.5 ? 2.0 * d : 2.0 * (1.0 - d);
  uint32_t R = uint32_t(int(255.0 * d)), G = uint32_t(int(255.0 * e)),
           B = uint32_t(int(255.0 * (1.0 - d)));
  return R + 256u * G + 65536u * B;
}

void point(uint32_t* raster, int col, int row, int thickness, int Wi, int H, int num) {
  const uint32_t colour = model_colour(num);
  const int h = thickness / 2;
  for (int64_t r = int64_t(row) - h; r <= int64_t(row) + h; r++) {
    if (r < 0 || r >= H) continue;
    for (int64_t c = int64_t(col) - h; c <= int64_t(col) + h; c++) {
      if (c < 0 || c >= Wi) continue;
      raster[size_t(r) * Wi + size_t(c)] = colour;
    }
  }
}

void ligne(int num, uint32_t* raster, int r1, int c1, int r2, int c2, int thickness, int Wi,
           int H) {
  const int dr = r2 - r1, dc = c2 - c1;
  const int sr = dr < 0 ? -1 : 1, sc = dc < 0 ? -1 : 1;
  const int ar = 2 * abs(dr), ac = 2 * abs(dc);
  int r = r1, c = c1;
  point(raster, c, r, thickness, Wi, H, num);
  if (ar < ac) {
    int o = ar - abs(dc);
    while (c != c2) {
      if (o >= 0) {
        r += sr;
        o -= ac;
      }
      c += sc;
      o += ar;
      point(raster, c, r, thickness, Wi, H, num);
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
      point(raster, c, r, thickness, Wi, H, num);
    }
  }
}

void cercle(int num, uint32_t* raster, int row, int col, int radius, int thickness, int Wi, int H) {
  VELK_ASSERT(num > 0, "num>0");
  for (int i = 0; i < 100; i++) {
    double theta = (2 * i * 3.141592) / 100;
    int dr = int(sin(theta) * radius);
    int dc = int(cos(theta) * radius);
    point(raster, col + dc, row + dr, thickness, Wi, H, num);
  }
}

void carre(int num, uint32_t* raster, int row, int col, int s, int thickness, int Wi, int H) {
  ligne(num, raster, row - s, col - s, row + s, col - s, thickness, Wi, H);
  ligne(num, raster, row + s, col - s, row + s, col + s, thickness, Wi, H);
  ligne(num, raster, row + s, col + s, row - s, col + s, thickness, Wi, H);
  ligne(num, raster, row - s, col + s, row - s, col - s, thickness, Wi, H);
}

void croix(int num, uint32_t* raster, int row, int col, int s, int thickness, int Wi, int H) {
  ligne(num, raster, row - s, col - s, row + s, col + s, thickness, Wi, H);
  ligne(num, raster, row + s, col - s, row - s, col + s, thickness, Wi, H);
}

void plus(int num, uint32_t* raster, int row, int col, int s, int thickness, int Wi, int H) {
  ligne(num, raster, row - s, col, row + s, col, thickness, Wi, H);
  ligne(num, raster, row, col - s, row, col + s, thickness, Wi, H);
}

namespace {
// Half the side of the equilateral triangle whose circumradius is s.
inline int half_side(int s) { return int((s * 1.7320508075688772) * 0.5); }
}  // namespace

void trianglesup(int num, uint32_t* raster, int row, int col, int s, int thickness, int Wi,
                 int H) {
  int b = int(row + s * 0.5), l = half_side(s);
  ligne(num, raster, row - s, col, b, col + l, thickness, Wi, H);
  ligne(num, raster, b, col + l, b, col - l, thickness, Wi, H);
  ligne(num, raster, b, col - l, row - s, col, thickness, Wi, H);
}

void triangleinf(int num, uint32_t* raster, int row, int col, int s, int thickness, int Wi,
                 int H) {
  int b = int(row - s * 0.5), l = half_side(s);
  ligne(num, raster, row + s, col, b, col + l, thickness, Wi, H);
  ligne(num, raster, b, col + l, b, col - l, thickness, Wi, H);
  ligne(num, raster, b, col - l, row + s, col, thickness, Wi, H);
}

void losange(int num, uint32_t* raster, int row, int col, int s, int thickness, int Wi, int H) {
  int q = (3 * s) / 2, l = half_side(s);
  ligne(num, raster, row + q, col, row, col + l, thickness, Wi, H);
  ligne(num, raster, row, col + l, row - q, col, thickness, Wi, H);
  ligne(num, raster, row - q, col, row, col - l, thickness, Wi, H);
  ligne(num, raster, row, col - l, row + q, col, thickness, Wi, H);
}
