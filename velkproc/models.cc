// velkproc/models.cc: the model files, the model records and the model-aware
// outputs (the marked segmentation image and the per-model export). The
// model records live until the grid is released.
#include "velkproc/velkproc.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "driver/settings.h"

namespace {

constexpr size_t kModelNameBuffer = 255;  // a name of at most 254 characters

// Reads one model file into nummod. Returns 0 after a message naming the file
// (and the record) for anything that would leave the model half read.
int read_model_file(const char* path, int k, int32_t* nummod, int Wi, int H) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) {
    fprintf(stderr, "velk: %s: cannot open model file %d: %s\n", path, k, strerror(errno));
    return 0;
  }
  for (long record = 1;; record++) {
    int cx = 0, cy = 0;
    int got = fscanf(f, "%d\t%d\n", &cx, &cy);
    if (got != 2) {
      if (got == EOF && ferror(f))
        fprintf(stderr, "velk: %s: record %ld: read error: %s\n", path, record, strerror(errno));
      else if (got == EOF || feof(f))
        fprintf(stderr, "velk: %s: record %ld: the file ends before the terminator -1 -1\n",
                path, record);
      else
        fprintf(stderr, "velk: %s: record %ld: not a pair of whole numbers\n", path, record);
      fclose(f);
      return 0;
    }
    // The two malformed terminators keep their assertion stop; the line
    // before it says which file and record to mend.
    if (cx == -1) {
      if (cy != -1) {
        fclose(f);
        fprintf(stderr, "velk: %s: record %ld: row -1 ends the file only with column -1\n", path,
                record);
        velk_assert_stop("readModeles", "cy==-1");
      }
      break;
    }
    if (cy == -1) {
      fclose(f);
      fprintf(stderr, "velk: %s: record %ld: column -1 is allowed only in the terminator -1 -1\n",
              path, record);
      velk_assert_stop("readModeles", "cy!=-1");
    }
    if (cx < 0 || cx >= H || cy < 0 || cy >= Wi) {
      fprintf(stderr,
              "velk: %s: record %ld: pixel (row %d, column %d) is outside the %d x %d image\n",
              path, record, cx, cy, Wi, H);
      fclose(f);
      return 0;
    }
    // Files count rows from the top; the grid from the bottom.
    nummod[size_t(cy) + size_t(Wi) * size_t(H - 1 - cx)] = k;
  }
  fclose(f);
  return 1;
}

}  // namespace

int readModeles(const char* name, int32_t*& nummod, int Wi, int H) {
  const size_t n = size_t(Wi) * size_t(H);
  nummod = static_cast<int32_t*>(calloc(n + 1, sizeof(int32_t)));
  if (nummod == nullptr) {
    fprintf(stderr, "velk: out of memory for the model numbers\n");
    return 0;
  }
  for (int k = 1; k <= NModels; k++) {
    std::string path = std::string(name) + "_modele" + itoa(k) + ".txt";
    if (path.size() >= kModelNameBuffer) {
      fprintf(stderr, "velk: the name of model file %d is %zu characters long; at most %zu are "
              "accepted: %s\n", k, path.size(), kModelNameBuffer - 1, path.c_str());
      return 0;
    }
    if (!read_model_file(path.c_str(), k, nummod, Wi, H)) return 0;
  }
  // Model-less pixels get -1, -2, ... in reading order, top row first.
  int32_t c = 1;
  for (int i = H - 1; i >= 0; i--) {
    for (int j = 0; j < Wi; j++) {
      int32_t& v = nummod[size_t(i) * Wi + j];
      if (v == 0) v = -c++;
    }
  }
  return 1;
}

int claqueModeles(regionGrid& g, const int32_t* nummod, int Wi, int H) {
  const size_t n = size_t(Wi) * size_t(H);
  const int32_t nm = NModels > 0 ? NModels : 0;
  std::vector<int32_t> count(size_t(nm) + 1, 0);
  for (size_t p = 0; p < n; p++) {
    VELK_ASSERT(nummod[p] != 0, "nummod[i*Wi+j]>0");
    if (nummod[p] > 0) count[nummod[p]]++;
  }
  bool any = false;
  for (int32_t k = 1; k <= nm; k++) any = any || count[k] > 0;
  // Without a single seed every record is private to its pixel and mirrors
  // its root; the forest then needs no model arrays at all.
  if (!any) return 1;
  g.nmodels = nm;
  g.model = static_cast<int32_t*>(big_alloc(n * sizeof(int32_t)));
  g.seedIndex = static_cast<int32_t*>(big_alloc(n * sizeof(int32_t)));
  g.models = static_cast<modelC**>(calloc(size_t(nm) + 1, sizeof(modelC*)));
  if (g.model == nullptr || g.seedIndex == nullptr || g.models == nullptr) return 0;
  for (int32_t k = 1; k <= nm; k++) {
    if (count[k] == 0) continue;
    modelC* m = new (std::nothrow) modelC();
    if (m == nullptr) return 0;
    g.models[k] = m;
    m->nom = k;
    m->count = count[k];
    m->seeds = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * size_t(count[k])));
    m->rows = static_cast<int32_t*>(malloc(sizeof(int32_t) * size_t(count[k])));
    m->cols = static_cast<int32_t*>(malloc(sizeof(int32_t) * size_t(count[k])));
    m->meanR = static_cast<double*>(malloc(sizeof(double) * size_t(count[k])));
    m->meanG = static_cast<double*>(malloc(sizeof(double) * size_t(count[k])));
    m->meanB = static_cast<double*>(malloc(sizeof(double) * size_t(count[k])));
    if (m->seeds == nullptr || m->rows == nullptr || m->cols == nullptr || m->meanR == nullptr ||
        m->meanG == nullptr || m->meanB == nullptr)
      return 0;
  }
  // Seeds in grid raster order: bottom image row first, left to right.
  std::vector<int32_t> next(size_t(nm) + 1, 0);
  for (size_t p = 0; p < n; p++) {
    int32_t v = nummod[p];
    g.model[p] = v;
    if (v < 0) {
      g.seedIndex[p] = -1;
      continue;
    }
    modelC* m = g.models[v];
    int32_t e = next[v]++;
    uint32_t word = g.pix[p];
    m->seeds[e] = uint32_t(p);
    m->rows[e] = int32_t(p / size_t(Wi));
    m->cols[e] = int32_t(p % size_t(Wi));
    m->meanR[e] = double(word & 0xff);
    m->meanG[e] = double((word >> 8) & 0xff);
    m->meanB[e] = double((word >> 16) & 0xff);
    m->sumR += word & 0xff;
    m->sumG += (word >> 8) & 0xff;
    m->sumB += (word >> 16) & 0xff;
    m->sumA += word >> 24;
    m->size += 1;
    g.seedIndex[p] = e;
  }
  return 1;
}

int sauveRGBimageModels(const char* name, regionGrid& g, int Wi, int H) {
  return render_segmentation(name, g, Wi, H, true);
}

void putModels(regionGrid& g, uint32_t* raster, int Wi, int H) {
  if (g.model == nullptr) return;  // no model has a seed
  std::vector<char> drawn(size_t(g.nmodels) + 1, 0);
  const size_t n = size_t(Wi) * size_t(H);
  // The models are drawn in the order the scan first meets a pixel whose own
  // (possibly lagging) model field names them; later markers cover earlier.
  for (size_t p = 0; p < n; p++) {
    int32_t k = g.model[p];
    if (k <= 0 || drawn[k]) continue;
    drawn[k] = 1;
    const modelC* m = g.models[k];
    for (int32_t s = 0; s < m->count; s++) {
      int row = m->rows[s], col = m->cols[s];
      switch ((k - 1) % 7) {
        case 0:
          losange(k, raster, row, col, 10, 4, Wi, H);
          break;
        case 1:
          croix(k, raster, row, col, 10, 4, Wi, H);
          break;
        case 2:
          trianglesup(k, raster, row, col, 10, 4, Wi, H);
          break;
        case 3:
          carre(k, raster, row, col, 10, 4, Wi, H);
          break;
        case 4:
          cercle(k, raster, row, col, 10, 4, Wi, H);
          break;
        case 5:
          plus(k, raster, row, col, 10, 4, Wi, H);
          break;
        default:
          triangleinf(k, raster, row, col, 10, 4, Wi, H);
          break;
      }
    }
  }
}

int sauvePartsModels(regionGrid& g, int Wi, int H) {
  const size_t n = size_t(Wi) * size_t(H);
  std::unique_ptr<uint32_t[]> roots(new (std::nothrow) uint32_t[n]);
  std::unique_ptr<uint32_t[]> group(new (std::nothrow) uint32_t[n]);
  if (!roots || !group) {
    fprintf(stderr, "velk: out of memory for the model export\n");
    printf("erreur readtiffgl");
    return 0;
  }
  // A group is a model record: all regions of one user model together, or
  // one model-less region. Numbered in the order a raster scan meets them;
  // the links are only read, never compressed.
  region_roots(g, roots.get());
  constexpr uint32_t kUnset = UINT32_MAX;
  std::vector<uint32_t> model_number(size_t(g.nmodels) + 1, kUnset);
  for (size_t p = 0; p < n; p++) group[p] = kUnset;  // by root, for model-less groups
  std::vector<int32_t> sizes;
  for (size_t p = 0; p < n; p++) {
    uint32_t r = roots[p];
    int32_t tag = g.model != nullptr ? g.model[r] : -1;
    uint32_t& number = tag > 0 ? model_number[tag] : group[r];
    if (number == kUnset) {
      number = uint32_t(sizes.size());
      sizes.push_back(tag > 0 ? int32_t(g.models[tag]->size) : g.rec[r].size);
    }
  }
  for (size_t p = 0; p < n; p++) {
    uint32_t r = roots[p];
    int32_t tag = g.model != nullptr ? g.model[r] : -1;
    roots[p] = tag > 0 ? model_number[tag] : group[r];
  }
  return export_largest(g, roots.get(), sizes, 25, "fileModel");
}
