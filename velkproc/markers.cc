// velkproc/markers.cc: the marker primitives, the seeds' markers and the
// model-marked segmentation image. Markers draw over a finished rendering;
// nothing here changes the forest except the rendering's own finds.
#include "velkproc/internal.h"

#include <math.h>
#include <stdlib.h>

#include <memory>
#include <vector>


uint32_t model_colour(const velk_run& run, int num) {
  double N = run.NModels;
  double d = 1.0 / (2.0 * N) + (num - 1) / N;
  double e = d <= 0.5 ? 2.0 * d : 2.0 * (1.0 - d);
  uint32_t R = uint32_t(int(255.0 * d)), G = uint32_t(int(255.0 * e)),
           B = uint32_t(int(255.0 * (1.0 - d)));
  return R + 256u * G + 65536u * B;
}

void point(const velk_run& run, uint32_t* raster, int col, int row, int thickness, int Wi, int H, int num) {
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

void ligne(const velk_run& run, int num, uint32_t* raster, int r1, int c1, int r2, int c2, int thickness, int Wi,
           int H) {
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

void cercle(const velk_run& run, int num, uint32_t* raster, int row, int col, int radius, int thickness, int Wi, int H) {
  VELK_ASSERT(num > 0, "num>0");
  for (int i = 0; i < 100; i++) {
    double theta = (2 * i * 3.141592) / 100;
    int dr = int(sin(theta) * radius);
    int dc = int(cos(theta) * radius);
    point(run, raster, col + dc, row + dr, thickness, Wi, H, num);
  }
}

void carre(const velk_run& run, int num, uint32_t* raster, int row, int col, int s, int thickness, int Wi, int H) {
  ligne(run, num, raster, row - s, col - s, row + s, col - s, thickness, Wi, H);
  ligne(run, num, raster, row + s, col - s, row + s, col + s, thickness, Wi, H);
  ligne(run, num, raster, row + s, col + s, row - s, col + s, thickness, Wi, H);
  ligne(run, num, raster, row - s, col + s, row - s, col - s, thickness, Wi, H);
}

void croix(const velk_run& run, int num, uint32_t* raster, int row, int col, int s, int thickness, int Wi, int H) {
  ligne(run, num, raster, row - s, col - s, row + s, col + s, thickness, Wi, H);
  ligne(run, num, raster, row + s, col - s, row - s, col + s, thickness, Wi, H);
}

void plus(const velk_run& run, int num, uint32_t* raster, int row, int col, int s, int thickness, int Wi, int H) {
  ligne(run, num, raster, row - s, col, row + s, col, thickness, Wi, H);
  ligne(run, num, raster, row, col - s, row, col + s, thickness, Wi, H);
}

namespace {
// Half the side of the equilateral triangle whose circumradius is s.
inline int half_side(int s) { return int((s * 1.7320508075688772) * 0.5); }
}  // namespace

void trianglesup(const velk_run& run, int num, uint32_t* raster, int row, int col, int s, int thickness, int Wi,
                 int H) {
  int b = int(row + s * 0.5), l = half_side(s);
  ligne(run, num, raster, row - s, col, b, col + l, thickness, Wi, H);
  ligne(run, num, raster, b, col + l, b, col - l, thickness, Wi, H);
  ligne(run, num, raster, b, col - l, row - s, col, thickness, Wi, H);
}

void triangleinf(const velk_run& run, int num, uint32_t* raster, int row, int col, int s, int thickness, int Wi,
                 int H) {
  int b = int(row - s * 0.5), l = half_side(s);
  ligne(run, num, raster, row + s, col, b, col + l, thickness, Wi, H);
  ligne(run, num, raster, b, col + l, b, col - l, thickness, Wi, H);
  ligne(run, num, raster, b, col - l, row + s, col, thickness, Wi, H);
}

void losange(const velk_run& run, int num, uint32_t* raster, int row, int col, int s, int thickness, int Wi, int H) {
  int q = (3 * s) / 2, l = half_side(s);
  ligne(run, num, raster, row + q, col, row, col + l, thickness, Wi, H);
  ligne(run, num, raster, row, col + l, row - q, col, thickness, Wi, H);
  ligne(run, num, raster, row - q, col, row, col - l, thickness, Wi, H);
  ligne(run, num, raster, row, col - l, row + q, col, thickness, Wi, H);
}

int putModels(velk_run& g, uint32_t* raster, int Wi, int H) {
  if (g.model == nullptr) return 1;  // no model has a seed
  std::unique_ptr<char[]> drawn(new (std::nothrow) char[size_t(g.nmodels) + 1]());
  if (!drawn) return run_error(g, VELK_ERROR_MEMORY, "out of memory for the seed marks");
  const size_t n = size_t(Wi) * size_t(H);
  // The models are drawn in the order the scan first meets a pixel whose own
  // (possibly lagging) model field names them; later markers cover earlier.
  for (size_t p = 0; p < n; p++) {
    int32_t k = g.model[p];
    if (k <= 0 || drawn[k]) continue;
    drawn[k] = 1;
    const modelC* m = g.models[k];
    for (int32_t s = 0; s < m->count; s++) {
      const int row = int(m->seeds[s] / uint32_t(Wi)), col = int(m->seeds[s] % uint32_t(Wi));
      switch ((k - 1) % 7) {
        case 0:
          losange(g, k, raster, row, col, 10, 4, Wi, H);
          break;
        case 1:
          croix(g, k, raster, row, col, 10, 4, Wi, H);
          break;
        case 2:
          trianglesup(g, k, raster, row, col, 10, 4, Wi, H);
          break;
        case 3:
          carre(g, k, raster, row, col, 10, 4, Wi, H);
          break;
        case 4:
          cercle(g, k, raster, row, col, 10, 4, Wi, H);
          break;
        case 5:
          plus(g, k, raster, row, col, 10, 4, Wi, H);
          break;
        default:
          triangleinf(g, k, raster, row, col, 10, 4, Wi, H);
          break;
      }
    }
  }
  return 1;
}

int sauveRGBimageModels(velk_run& run, const char* name, int Wi, int H) {
  std::unique_ptr<uint32_t[], decltype(&free)> raster(segmentation_raster(run, name), &free);
  if (!raster) return 0;
  progress_stage(run, "rendering");
  int ok = render_segmentation(run, raster.get(), true);
  if (ok && run.ShowModels == 1) ok = putModels(run, raster.get(), Wi, H);
  progress_done(run);
  if (!ok) {
    run_print(run, "erreur readtiffgl");
    return 0;
  }
  return write_raster(run, name, raster.get(), Wi, H);
}
