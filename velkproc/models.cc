// velkproc/models.cc: the model files, the model records and the per-model
// export. The model records live until the grid is released.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "velkproc/internal.h"

namespace {

constexpr size_t kModelNameBuffer = 255;  // a name of at most 254 characters

// The two malformed terminators end the run as a broken invariant would be
// reported, but in order: nothing has been written yet, so the caller stops
// with status 1 instead of aborting.
int assertion_stop(velk_run& run, const char* condition) {
  if (run.err != nullptr) {
    if (run.out != nullptr) fflush(run.out);
    fprintf(run.err, "velk: velkproc: readModeles: Assertion `%s' failed.\n", condition);
  }
  return 0;
}

// The longest number a model file may hold, as written: more digits than
// any int needs, with room for a sign and leading zeros.
constexpr size_t kWordBuffer = 48;

// One word of a model file: the next run of characters that are not white
// space, as written (its first kWordBuffer - 1 characters kept). Returns 0
// at the end of the file or on a read error, which ferror tells.
struct Word {
  char text[kWordBuffer];
  size_t length;
  bool digits;  // an optional sign, then only decimal digits, at least one
};

// White space as the C locale has it, whatever locale the host program
// set: a model file reads the same in every program.
inline bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A model file read in blocks of its own: a mask of millions of seeds is
// tens of megabytes, and the stream's per-character calls were most of
// reading it. A read error shows in ferror(f), as it would reading by
// character.
struct ModelReader {
  FILE* f;
  size_t at = 0, end = 0;
  unsigned char block[1 << 14];  // small enough for a host thread's stack
  explicit ModelReader(FILE* file) : f(file) {}
  int get() {
    if (at == end) {
      end = fread(block, 1, sizeof block, f);
      at = 0;
      if (end == 0) return EOF;
    }
    return block[at++];
  }
};

int next_word(ModelReader& in, Word& w) {
  int c;
  do c = in.get();
  while (c != EOF && is_space(c));
  if (c == EOF) return 0;
  w.length = 0;
  size_t digits = 0;
  bool only_digits = true;
  for (; c != EOF && !is_space(c); c = in.get(), w.length++) {
    if (w.length + 1 < kWordBuffer) w.text[w.length] = char(c);
    if (c >= '0' && c <= '9')
      digits++;
    else if (!(w.length == 0 && (c == '-' || c == '+')))
      only_digits = false;
  }
  w.text[w.length < kWordBuffer ? w.length : kWordBuffer - 1] = '\0';
  w.digits = only_digits && digits > 0;
  return 1;
}

// The word as the message shows it: printable, and cut with "..." when it
// is longer than the buffer kept.
const char* shown(Word& w) {
  for (size_t k = 0; w.text[k] != '\0'; k++)
    if (!isprint(static_cast<unsigned char>(w.text[k]))) w.text[k] = '?';
  if (w.length >= kWordBuffer) memcpy(w.text + kWordBuffer - 4, "...", 4);
  return w.text;
}

// The next number of record `record`: a whole number in the range of an
// int, nothing else in the word. Returns 0 after the reason, naming the
// number as written: the scanf reading this replaces wrapped numbers beyond
// the range of an int (4294967301 read as 5) and stopped inside a word
// (1e3 read as 1, with "e3" blamed on the next record).
// The common word read in place: at most nine digits after an optional
// minus sign, the white space after it inside the block. Anything else
// (a word across the block's end, a plus sign, a long or bad word) returns
// false with the reader as it was, for next_word. The white space that
// ends the word is taken, as next_word takes it.
inline bool quick_number(ModelReader& in, int32_t& value) {
  size_t k = in.at;
  while (k < in.end && is_space(in.block[k])) k++;
  const bool minus = k < in.end && in.block[k] == '-';
  const size_t from = k + (minus ? 1 : 0);
  size_t d = from;
  int32_t v = 0;
  while (d < in.end && d - from < 9 && unsigned(in.block[d] - '0') < 10)
    v = v * 10 + (in.block[d++] - '0');
  if (d == from || d >= in.end || !is_space(in.block[d])) return false;
  in.at = d + 1;
  value = minus ? -v : v;
  return true;
}

int read_number(velk_run& run, ModelReader& in, const char* path, long record, int32_t& value) {
  if (quick_number(in, value)) return 1;
  Word w;
  if (!next_word(in, w)) {
    if (ferror(in.f))
      return run_error(run, VELK_ERROR_MODELS, "%s: record %ld: read error: %s", path, record,
                       strerror(errno));
    return run_error(run, VELK_ERROR_MODELS,
                     "%s: record %ld: the file ends before the terminator -1 -1", path, record);
  }
  if (!w.digits)
    return run_error(run, VELK_ERROR_MODELS, "%s: record %ld: not a pair of whole numbers: '%s'",
                     path, record, shown(w));
  // The word is a sign and digits, so its value is summed here, stopping
  // once it is beyond any int: strtoll's generality was a quarter of a run
  // that reads a mask of millions of seeds.
  const size_t from = w.text[0] == '-' || w.text[0] == '+' ? 1 : 0;
  int64_t v = 0;
  bool beyond = w.length >= kWordBuffer;
  for (size_t k = from; k < w.length && !beyond; k++) {
    v = v * 10 + (w.text[k] - '0');
    beyond = v > int64_t(INT32_MAX) + 1;
  }
  if (w.text[0] == '-') v = -v;
  if (beyond || v < INT32_MIN || v > INT32_MAX)
    return run_error(run, VELK_ERROR_MODELS,
                     "%s: record %ld: the number %s is beyond the range of an int (%d to %d)", path,
                     record, shown(w), INT32_MIN, INT32_MAX);
  value = int32_t(v);
  return 1;
}

// Reads one model file into nummod. Returns 0 after a message naming the file
// (and the record) for anything that would leave the model half read. Only
// a regular file is read: a named pipe would block the open until a writer
// came.
int read_model_file(velk_run& run, const char* path, int k, int32_t* nummod, int Wi, int H) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return run_error(run, VELK_ERROR_MODELS, "%s: cannot open model file %d: %s", path, k,
                     strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return run_error(run, VELK_ERROR_MODELS,
                     "%s: cannot open model file %d: it is not a regular file", path, k);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) {
    const int e = errno;
    close(fd);
    return run_error(run, VELK_ERROR_MODELS, "%s: cannot open model file %d: %s", path, k,
                     strerror(e));
  }
  ModelReader in(f);
  for (long record = 1;; record++) {
    int32_t cx = 0, cy = 0;
    if (!read_number(run, in, path, record, cx) || !read_number(run, in, path, record, cy)) {
      fclose(f);
      return 0;
    }
    // The two malformed terminators keep their assertion stop; the line
    // before it says which file and record to mend.
    if (cx == -1) {
      if (cy != -1) {
        fclose(f);
        run_error(run, VELK_ERROR_STOP, "%s: record %ld: row -1 ends the file only with column -1",
                  path, record);
        return assertion_stop(run, "cy==-1");
      }
      break;
    }
    if (cy == -1) {
      fclose(f);
      run_error(run, VELK_ERROR_STOP,
                "%s: record %ld: column -1 is allowed only in the terminator -1 -1", path, record);
      return assertion_stop(run, "cy!=-1");
    }
    if (cx < 0 || cx >= H || cy < 0 || cy >= Wi) {
      fclose(f);
      return run_error(run, VELK_ERROR_MODELS,
                       "%s: record %ld: pixel (row %d, column %d) is outside the %d x %d image",
                       path, record, cx, cy, Wi, H);
    }
    // Files count rows from the top; the grid from the bottom.
    nummod[size_t(cy) + size_t(Wi) * size_t(H - 1 - cx)] = k;
  }
  fclose(f);
  return 1;
}

}  // namespace

int readModeles(velk_run& run, const char* name, int32_t* nummod, int Wi, int H) {
  for (int k = 1; k <= run.NModels; k++) {
    char path[kModelNameBuffer];
    char number[12];
    const int length = snprintf(path, sizeof path, "%s_modele%s.txt", name, itoa(k, number));
    if (length < 0 || size_t(length) >= kModelNameBuffer)
      return run_error(run, VELK_ERROR_MODELS,
                       "the name of model file %d is %d characters long; at most %zu are "
                       "accepted: %s_modele%d.txt",
                       k, length, kModelNameBuffer - 1, name, k);
    if (!read_model_file(run, path, k, nummod, Wi, H)) return 0;
  }
  return 1;
}

void number_model_less(int32_t* nummod, int Wi, int H) {
  int32_t c = 1;
  for (int i = H - 1; i >= 0; i--) {
    for (int j = 0; j < Wi; j++) {
      int32_t& v = nummod[size_t(i) * Wi + j];
      if (v == 0) v = -c++;
    }
  }
}

int claqueModeles(velk_run& g, const int32_t* nummod, int Wi, int H) {
  const size_t n = size_t(Wi) * size_t(H);
  const int32_t nm = g.NModels > 0 ? g.NModels : 0;
  // One count per model: as many as the command line asks for.
  std::unique_ptr<int32_t[]> count(new (std::nothrow) int32_t[size_t(nm) + 1]());
  std::unique_ptr<int32_t[]> next(new (std::nothrow) int32_t[size_t(nm) + 1]());
  if (!count || !next)
    return run_error(g, VELK_ERROR_MEMORY, "out of memory for the records of %d models", nm);
  for (size_t p = 0; p < n; p++) {
    VELK_ASSERT(nummod[p] != 0, "nummod[i*Wi+j]>0");
    if (nummod[p] > 0) count[nummod[p]]++;
  }
  uint64_t seeds = 0;
  for (int64_t k = 1; k <= nm; k++) seeds += uint64_t(count[k]);
  if (!checked_seed_memory(g, seeds)) return 0;
  // Without a single seed every record is private to its pixel and mirrors
  // its root; the forest then needs no model arrays at all.
  if (seeds == 0) return 1;
  g.nmodels = nm;
  g.model = static_cast<int32_t*>(big_alloc(n * sizeof(int32_t)));
  g.seedIndex = static_cast<int32_t*>(big_alloc(n * sizeof(int32_t)));
  g.models = static_cast<modelC**>(calloc(size_t(nm) + 1, sizeof(modelC*)));
  if (g.model == nullptr || g.seedIndex == nullptr || g.models == nullptr)
    return run_error(g, VELK_ERROR_MEMORY, "out of memory for the model records");
  for (int64_t k = 1; k <= nm; k++) {
    if (count[k] == 0) continue;
    modelC* m = new (std::nothrow) modelC();
    if (m == nullptr) return run_error(g, VELK_ERROR_MEMORY, "out of memory for model %d", int(k));
    g.models[k] = m;
    m->nom = int32_t(k);
    m->count = count[k];
    m->seeds = static_cast<uint32_t*>(big_alloc(sizeof(uint32_t) * size_t(count[k])));
    m->mean = static_cast<seedMean*>(big_alloc(sizeof(seedMean) * size_t(count[k])));
    if (m->seeds == nullptr || m->mean == nullptr)
      return run_error(g, VELK_ERROR_MEMORY, "out of memory for the %d seeds of model %d", count[k],
                       int(k));
  }
  // Seeds in grid raster order: bottom image row first, left to right.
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
    m->mean[e] = {double(word & 0xff), double((word >> 8) & 0xff), double((word >> 16) & 0xff)};
    m->sumR += word & 0xff;
    m->sumG += (word >> 8) & 0xff;
    m->sumB += (word >> 16) & 0xff;
    m->sumA += word >> 24;
    m->size += 1;
    g.seedIndex[p] = e;
  }
  return 1;
}

int model_groups(const velk_run& g, uint32_t* group, groupSizes& sizes) {
  const size_t n = size_t(g.Wi) * size_t(g.H);
  // A group is a model record: all regions of one user model together, or
  // one model-less region. Numbered in the order a raster scan meets them;
  // the links are only read, never compressed.
  region_roots(g, group);
  constexpr uint32_t kUnset = UINT32_MAX;
  std::unique_ptr<uint32_t[]> model_number(new (std::nothrow) uint32_t[size_t(g.nmodels) + 1]);
  if (!model_number) return 0;
  for (int64_t k = 0; k <= g.nmodels; k++) model_number[k] = kUnset;
  // A model-less region's number is kept in its root's slot, marked, so
  // that no array beside the groups is needed: the scan reads a root's slot
  // only through its region's pixels, and a marked slot is a root's that
  // the scan has numbered already.
  constexpr uint32_t kNumbered = 0x80000000u;
  for (size_t p = 0; p < n; p++) {
    const uint32_t r = group[p];
    if (r & kNumbered) continue;
    const int32_t tag = g.model != nullptr ? g.model[r] : -1;
    uint32_t number;
    if (tag > 0 && model_number[size_t(tag)] != kUnset) {
      number = model_number[size_t(tag)];
    } else if (tag <= 0 && (group[r] & kNumbered)) {
      number = group[r] & ~kNumbered;
    } else {
      number = uint32_t(sizes.size());
      if (!sizes.push(tag > 0 ? int32_t(g.models[tag]->size) : g.rec[r].size)) return 0;
      if (tag > 0) model_number[size_t(tag)] = number;
    }
    if (tag <= 0) group[r] = number | kNumbered;
    if (r != p || tag > 0) group[p] = number;
  }
  for (size_t p = 0; p < n; p++) group[p] &= ~kNumbered;
  return 1;
}

int sauvePartsModels(velk_run& g, int Wi, int H, const char* dir) {
  const size_t n = size_t(Wi) * size_t(H);
  std::unique_ptr<uint32_t[]> group(new (std::nothrow) uint32_t[n]);
  groupSizes sizes;
  if (!group || !model_groups(g, group.get(), sizes)) {
    run_error(g, VELK_ERROR_MEMORY, "out of memory for the model export");
    run_print(g, "erreur readtiffgl");
    return 0;
  }
  return export_largest(g, group.get(), sizes, kMostGroups, "fileModel", dir);
}

// ---- the seed search ----
//
// The index of a large model is a binary tree over its seeds, arranged
// along a curve through the colour cube when it is built: leaf j holds the
// seeds at positions 16 j to 16 j + 15 of that arrangement, and every node
// a box around its seeds' means (floats rounded outward) and the smallest
// seed index among them. As the seed regions grow their means move; a box
// grows to hold a mean that leaves it (never shrinks), so a box always holds
// every mean of its node. Only the arrangement ages: it is made again once
// the means have moved as often as there are seeds and the searches since
// have read about as much as making it reads.
//
// Why the answer is the scan's: the scan keeps the first seed of smallest
// d, i.e. the least (d, seed index) in lexicographic order. A box gives each
// channel a gap g to the question's value, computed with the same double
// subtraction the scan makes, at the box's edge. Rounding is monotonic, so a
// mean beyond the edge gives a difference at least g, and its square at
// least g * g: the largest squared gap never exceeds the d of any seed in
// the node. The search drops a node only when (that bound, its smallest
// seed index) already exceeds the best (d, index) found, so no seed it drops
// could have come first; every seed it reads is measured exactly as the scan
// measures it.

namespace {

inline double sq(double x) { return x * x; }

// The scan's measure, in the scan's order of operations.
inline double seed_distance(const seedMean& s, const seedMean& b) {
  double d = sq(s.R - b.R);
  d = std::max(d, sq(s.G - b.G));
  return std::max(d, sq(s.B - b.B));
}

inline float float_below(double x) {
  float f = float(x);
  return double(f) > x ? std::nextafter(f, -HUGE_VALF) : f;
}
inline float float_above(double x) {
  float f = float(x);
  return double(f) < x ? std::nextafter(f, HUGE_VALF) : f;
}

inline double channel_gap(double b, float lo, float hi) {
  double g = 0;
  if (b < double(lo))
    g = double(lo) - b;
  else if (b > double(hi))
    g = b - double(hi);
  return g * g;
}

// No seed of the node is nearer than this (an empty node: +inf).
inline double lower_bound(const seedNode& v, const seedMean& b) {
  double d = channel_gap(b.R, v.lo[0], v.hi[0]);
  d = std::max(d, channel_gap(b.G, v.lo[1], v.hi[1]));
  return std::max(d, channel_gap(b.B, v.lo[2], v.hi[2]));
}

// The box and smallest seed index of positions [from, to).
seedNode box_of(const modelC& m, int32_t from, int32_t to) {
  double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  int32_t first = INT32_MAX;
  for (int32_t t = from; t < to; t++) {
    const seedMean& s = m.mean[t];
    lo[0] = std::min(lo[0], s.R);
    hi[0] = std::max(hi[0], s.R);
    lo[1] = std::min(lo[1], s.G);
    hi[1] = std::max(hi[1], s.G);
    lo[2] = std::min(lo[2], s.B);
    hi[2] = std::max(hi[2], s.B);
    first = std::min(first, m.order[t]);
  }
  seedNode v;
  for (int c = 0; c < 3; c++) {
    v.lo[c] = float_below(lo[c]);
    v.hi[c] = float_above(hi[c]);
  }
  v.first = first;
  return v;
}

// Spreads the low 10 bits of v to every third bit.
inline uint64_t spread3(uint32_t v) {
  uint64_t x = v & 0x3ff;
  x = (x | x << 16) & 0x30000ffull;
  x = (x | x << 8) & 0x300f00full;
  x = (x | x << 4) & 0x30c30c3ull;
  x = (x | x << 2) & 0x9249249ull;
  return x;
}

// A mean's place along a curve that visits the colour cube in ever smaller
// cubes (down to a quarter of a level): near colours mostly come near each
// other, so a run of 16 seeds along it has a small box.
inline uint64_t curve_key(const seedMean& s) {
  auto q = [](double x) { return uint32_t(std::min(1023.0, std::max(0.0, x * 4.0))); };
  return spread3(q(s.R)) << 2 | spread3(q(s.G)) << 1 | spread3(q(s.B));
}

// Moves every mean to its new position: position p takes the mean now at
// from[p]. A channel at a time through the scratch (a channel's doubles, as
// their bits), so that the reads are independent of each other: moving
// along the permutation's cycles would wait on every one.
void gather_means(modelC& m, const int32_t* from, uint64_t* scratch) {
  const size_t n = size_t(m.count);
  for (int c = 0; c < 3; c++) {
    double seedMean::*channel = c == 0 ? &seedMean::R : c == 1 ? &seedMean::G : &seedMean::B;
    for (size_t p = 0; p < n; p++) memcpy(&scratch[p], &(m.mean[from[p]].*channel), 8);
    for (size_t p = 0; p < n; p++) memcpy(&(m.mean[p].*channel), &scratch[p], 8);
  }
}

// Arranges the seeds along the curve (equal places in seed order), moves
// their means to match, and makes every node's box from its seeds. The
// means are in seed order when first is set, else in the last arrangement.
// Returns 0 when memory for the arranging cannot be had; nothing has
// changed then.
int arrange_seeds(modelC& m, seedTree& t, bool first) {
  const int32_t n = m.count;
  std::unique_ptr<uint64_t[]> scratch(new (std::nothrow) uint64_t[size_t(n)]);
  if (!scratch) return 0;
  if (!first) gather_means(m, m.slot, scratch.get());  // back to seed order
  // A stable sort by the curve's place, 10 bits a pass from the lowest, of
  // (place, seed) pairs: packed in the scratch, then split into slot
  // (places) and order (seeds), and back; three passes end in slot and
  // order.
  uint64_t* pairs = scratch.get();
  uint32_t* key_b = reinterpret_cast<uint32_t*>(m.slot);
  uint32_t* seed_b = reinterpret_cast<uint32_t*>(m.order);
  for (int32_t e = 0; e < n; e++) pairs[e] = curve_key(m.mean[e]) << 32 | uint32_t(e);
  constexpr int kDigit = 10;
  constexpr uint32_t kMask = (1u << kDigit) - 1;
  for (int pass = 0; pass < 3; pass++) {
    const int shift = kDigit * pass;
    uint32_t start[(1u << kDigit) + 1] = {};
    if (pass % 2 == 0) {
      for (int32_t e = 0; e < n; e++) start[((pairs[e] >> (32 + shift)) & kMask) + 1]++;
    } else {
      for (int32_t e = 0; e < n; e++) start[((key_b[e] >> shift) & kMask) + 1]++;
    }
    for (uint32_t d = 1; d <= (1u << kDigit); d++) start[d] += start[d - 1];
    if (pass % 2 == 0) {
      for (int32_t e = 0; e < n; e++) {
        const uint32_t at = start[(pairs[e] >> (32 + shift)) & kMask]++;
        key_b[at] = uint32_t(pairs[e] >> 32);
        seed_b[at] = uint32_t(pairs[e]);
      }
    } else {
      for (int32_t e = 0; e < n; e++) {
        const uint32_t at = start[(key_b[e] >> shift) & kMask]++;
        pairs[at] = uint64_t(key_b[e]) << 32 | seed_b[e];
      }
    }
  }
  gather_means(m, m.order, scratch.get());
  for (int32_t p = 0; p < n; p++) m.slot[m.order[p]] = p;
  for (uint32_t v = 2 * t.leaves - 1; v >= 1; v--) {
    if (v >= t.leaves) {
      const int64_t from = int64_t(v - t.leaves) << kLeafShift;
      t.node[v] = box_of(m, int32_t(std::min<int64_t>(from, n)),
                         int32_t(std::min<int64_t>(from + (1 << kLeafShift), n)));
      continue;
    }
    const seedNode &a = t.node[2 * v], &b = t.node[2 * v + 1];
    seedNode& u = t.node[v];
    for (int c = 0; c < 3; c++) {
      u.lo[c] = std::min(a.lo[c], b.lo[c]);
      u.hi[c] = std::max(a.hi[c], b.hi[c]);
    }
    u.first = std::min(a.first, b.first);
  }
  return 1;
}

// The hint, when there is one, is the first candidate: any seed's exact
// (d, index) is a fair best to start from, since the answer is the least of
// all seeds' and the search drops only seeds beyond the best it holds.
int32_t tree_search(modelC& m, const seedMean& b, int32_t hint) {
  seedTree& t = *m.tree;
  double best = HUGE_VAL;
  int32_t best_seed = INT32_MAX;
  if (hint >= 0 && hint < m.count) {
    best = seed_distance(seed_mean(m, hint), b);
    best_seed = hint;
  }
  struct Item {
    uint32_t v;
    double bound;
  };
  Item stack[2 * 32 + 2];
  int top = 0;
  stack[top++] = {1, lower_bound(t.node[1], b)};
  // Dropped when nothing in the node can come before the best so far.
  auto beaten = [&](const Item& it) {
    return it.bound > best || (it.bound == best && t.node[it.v].first >= best_seed);
  };
  uint64_t visits = 0;
  while (top > 0) {
    const Item it = stack[--top];
    if (beaten(it)) continue;
    visits++;
    if (it.v >= t.leaves) {
      const int32_t from = int32_t(it.v - t.leaves) << kLeafShift;
      const int32_t to = std::min(m.count, from + (1 << kLeafShift));
      for (int32_t p = from; p < to; p++) {
        const double d = seed_distance(m.mean[p], b);
        const int32_t e = m.order[p];
        if (d < best || (d == best && e < best_seed)) {
          best = d;
          best_seed = e;
        }
      }
      visits += uint64_t(to - from);
      continue;
    }
    Item l = {2 * it.v, lower_bound(t.node[2 * it.v], b)};
    Item r = {2 * it.v + 1, lower_bound(t.node[2 * it.v + 1], b)};
    // The more promising child goes on top, to be searched first.
    if (r.bound < l.bound || (r.bound == l.bound && t.node[r.v].first < t.node[l.v].first))
      std::swap(l, r);
    if (!beaten(r)) stack[top++] = r;
    if (!beaten(l)) stack[top++] = l;
  }
  t.visits += visits;
  return best_seed;
}

}  // namespace

int32_t nearest_seed_scan(const modelC& m, const seedMean& to) {
  double best = 0;
  int32_t best_seed = -1;
  for (int32_t s = 0; s < m.count; s++) {
    const double d = seed_distance(seed_mean(m, s), to);
    if (s == 0 || d < best) {
      best = d;
      best_seed = s;
    }
  }
  return best_seed;
}

namespace {

// Releases a model's search index, leaving its means in seed order.
void drop_seed_index(modelC& m) {
  free(m.slot);
  free(m.order);
  if (m.tree != nullptr) free(m.tree->node);
  delete m.tree;
  m.slot = m.order = nullptr;
  m.tree = nullptr;
}

}  // namespace

int build_seed_tree(modelC& m) {
  if (m.count <= 0) return 1;
  const size_t n = size_t(m.count);
  const bool first = m.tree == nullptr;
  if (first) {
    int depth = 0;
    while ((int64_t(1) << (depth + kLeafShift)) < int64_t(n)) depth++;
    m.slot = static_cast<int32_t*>(big_alloc(n * sizeof(int32_t)));
    m.order = static_cast<int32_t*>(big_alloc(n * sizeof(int32_t)));
    m.tree = new (std::nothrow) seedTree();
    if (m.tree != nullptr) {
      m.tree->depth = depth;
      m.tree->leaves = uint32_t(1) << depth;
      m.tree->node =
          static_cast<seedNode*>(big_alloc(2 * size_t(m.tree->leaves) * sizeof(seedNode)));
    }
  }
  if (m.slot == nullptr || m.order == nullptr || m.tree == nullptr || m.tree->node == nullptr ||
      !arrange_seeds(m, *m.tree, first)) {
    if (!first) return 0;  // the last arrangement stays, as good as before
    // The means are in seed order: the model goes on without an index.
    drop_seed_index(m);
    return 0;
  }
  m.tree->built_at = m.moves;
  m.tree->visits = 0;
  return 1;
}

int32_t nearest_seed_search(modelC& m, const seedMean& to, int32_t hint) {
  if (m.count > kScanSeeds) {
    seedTree* t = m.tree;
    // The first questions are answered by the scan: a model asked little
    // (or always the same question) never pays for an index. Once built, the
    // index is arranged again when the means have moved as often as there
    // are seeds and its searches since have read about as much as the
    // arranging reads.
    if (t == nullptr ? ++m.scans > kScansBeforeIndex
                     : m.moves - t->built_at > uint64_t(m.count) &&
                           t->visits > uint64_t(m.count) * uint64_t(t->depth + 1))
      build_seed_tree(m);  // without memory for it, the scan answers
  }
  m.answer = m.tree != nullptr ? tree_search(m, to, hint) : nearest_seed_scan(m, to);
  m.asked = to;
  m.asked_at = m.moves + 1;
  return m.answer;
}

void seed_left_its_box(seedTree& t, uint32_t v, const seedMean& to) {
  // The boxes grow from the leaf up to the first node that already holds
  // the mean: every node above holds that node's box.
  const float lo[3] = {float_below(to.R), float_below(to.G), float_below(to.B)};
  const float hi[3] = {float_above(to.R), float_above(to.G), float_above(to.B)};
  for (; v >= 1; v >>= 1) {
    seedNode& box = t.node[v];
    bool held = true;
    for (int c = 0; c < 3; c++) {
      if (lo[c] < box.lo[c]) {
        box.lo[c] = lo[c];
        held = false;
      }
      if (hi[c] > box.hi[c]) {
        box.hi[c] = hi[c];
        held = false;
      }
    }
    if (held) break;
  }
}

void end_seed_search(modelC& m) {
  free(m.mean);
  m.mean = nullptr;
  drop_seed_index(m);
}

void free_model(modelC* m) {
  if (m == nullptr) return;
  end_seed_search(*m);
  free(m->seeds);
  delete m;
}
