// velkproc/models.cc: the model files, the model records and the per-model
// export. The model records live until the grid is released.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <vector>

#include "velkproc/internal.h"
#include "velkproc/seed_search.h"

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

int claqueModeles(velk_run& run, const int32_t* nummod, int Wi, int H, laggingCopies lagging,
                  int32_t** adopt) {
  const size_t n = size_t(Wi) * size_t(H);
  const int32_t nm = run.NModels > 0 ? run.NModels : 0;
  // A call that failed may be made again: what it made is not kept.
  drop_models(run);
  // One count per model: as many as the command line asks for.
  std::unique_ptr<int32_t[]> count(new (std::nothrow) int32_t[size_t(nm) + 1]());
  std::unique_ptr<int32_t[]> next(new (std::nothrow) int32_t[size_t(nm) + 1]());
  if (!count || !next)
    return run_error(run, VELK_ERROR_MEMORY, "out of memory for the records of %d models", nm);
  for (size_t p = 0; p < n; p++) {
    VELK_ASSERT(nummod[p] != 0, "nummod[i*Wi+j]>0");
    if (nummod[p] > 0) count[nummod[p]]++;
  }
  uint64_t seeds = 0;
  for (int64_t k = 1; k <= nm; k++) seeds += uint64_t(count[k]);
  if (!checked_seed_memory(run, seeds)) return 0;
  // Without a single seed every record is private to its pixel and mirrors
  // its root; the forest then needs no model arrays at all.
  if (seeds == 0) return 1;
  run.nmodels = nm;
  run.models = static_cast<modelC**>(calloc(size_t(nm) + 1, sizeof(modelC*)));
  if (run.models == nullptr)
    return run_error(run, VELK_ERROR_MEMORY, "out of memory for the model records");
  for (int64_t k = 1; k <= nm; k++) {
    if (count[k] == 0) continue;
    modelC* m = new (std::nothrow) modelC();
    if (m == nullptr)
      return run_error(run, VELK_ERROR_MEMORY, "out of memory for model %d", int(k));
    run.models[k] = m;
    m->nom = int32_t(k);
    m->count = count[k];
    m->seeds = static_cast<uint32_t*>(big_alloc(sizeof(uint32_t) * size_t(count[k])));
    m->mean = static_cast<seedMean*>(big_alloc(sizeof(seedMean) * size_t(count[k])));
    if (m->seeds == nullptr || m->mean == nullptr)
      return run_error(run, VELK_ERROR_MEMORY, "out of memory for the %d seeds of model %d",
                       count[k], int(k));
  }
  // Seeds in grid raster order: bottom image row first, left to right.
  for (size_t p = 0; p < n; p++) {
    const int32_t v = nummod[p];
    if (v < 0) continue;
    modelC* m = run.models[v];
    const int32_t e = next[v]++;
    const uint32_t word = run.pix[p];
    m->seeds[e] = uint32_t(p);
    m->mean[e] = {double(word & 0xff), double((word >> 8) & 0xff), double((word >> 16) & 0xff)};
    m->sumR += word & 0xff;
    m->sumG += (word >> 8) & 0xff;
    m->sumB += (word >> 16) & 0xff;
    m->sumA += word >> 24;
    m->size += 1;
  }
  const bool keep = lagging == laggingCopies::keep ||
                    (lagging == laggingCopies::decide && !seed_marks_apart(run));
  if (!keep) {
    // Each pixel's own number is its root's while it is one, and only a
    // root's is read.
    if (adopt != nullptr && *adopt == nummod) {
      run.model = *adopt;
      *adopt = nullptr;
      return 1;
    }
    run.model = static_cast<int32_t*>(take_block(run.reserve, n * sizeof(int32_t)));
    if (run.model == nullptr)
      return run_error(run, VELK_ERROR_MEMORY, "out of memory for the model records");
    memcpy(run.model, nummod, n * sizeof(int32_t));
    return 1;
  }
  // Both are written for every pixel below.
  run.model = static_cast<int32_t*>(take_block(run.reserve, n * sizeof(int32_t)));
  run.seedIndex = static_cast<int32_t*>(take_block(run.reserve, n * sizeof(int32_t)));
  if (run.model == nullptr || run.seedIndex == nullptr)
    return run_error(run, VELK_ERROR_MEMORY, "out of memory for the model records");
  for (int64_t k = 1; k <= nm; k++) next[k] = 0;
  for (size_t p = 0; p < n; p++) {
    const int32_t v = nummod[p];
    run.model[p] = v;
    run.seedIndex[p] = v < 0 ? -1 : next[v]++;
  }
  return 1;
}

int seed_model_array(velk_run& run) {
  const size_t n = size_t(run.Wi) * size_t(run.H);
  run.model = static_cast<int32_t*>(take_block(run.reserve, n * sizeof(int32_t)));
  if (run.model == nullptr) return 0;
  memset(run.model, 0xff, n * sizeof(int32_t));  // -1: a record of the pixel's own
  for (int32_t k = 1; k <= run.nmodels; k++) {
    const modelC* m = run.models[k];
    if (m == nullptr) continue;
    for (int32_t e = 0; e < m->count; e++) run.model[m->seeds[e]] = k;
  }
  return 1;
}

int model_groups(const velk_run& run, uint32_t* group, groupSizes& sizes) {
  const size_t n = size_t(run.Wi) * size_t(run.H);
  // A group is a model record: all regions of one user model together, or
  // one model-less region. Numbered in the order a raster scan meets them;
  // the links are only read, never compressed.
  region_roots(run, group);
  constexpr uint32_t kUnset = UINT32_MAX;
  std::unique_ptr<uint32_t[]> model_number(new (std::nothrow) uint32_t[size_t(run.nmodels) + 1]);
  if (!model_number) return 0;
  for (int64_t k = 0; k <= run.nmodels; k++) model_number[k] = kUnset;
  // A model-less region's number is kept in its root's slot, marked, so
  // that no array beside the groups is needed: the scan reads a root's slot
  // only through its region's pixels, and a marked slot is a root's that
  // the scan has numbered already.
  constexpr uint32_t kNumbered = 0x80000000u;
  for (size_t p = 0; p < n; p++) {
    const uint32_t r = group[p];
    if (r & kNumbered) continue;
    const int32_t tag = run.model != nullptr ? run.model[r] : -1;
    uint32_t number;
    if (tag > 0 && model_number[size_t(tag)] != kUnset) {
      number = model_number[size_t(tag)];
    } else if (tag <= 0 && (group[r] & kNumbered)) {
      number = group[r] & ~kNumbered;
    } else {
      number = uint32_t(sizes.size());
      if (!sizes.push(tag > 0 ? int32_t(run.models[tag]->size) : run.rec[r].size)) return 0;
      if (tag > 0) model_number[size_t(tag)] = number;
    }
    if (tag <= 0) group[r] = number | kNumbered;
    if (r != p || tag > 0) group[p] = number;
  }
  for (size_t p = 0; p < n; p++) group[p] &= ~kNumbered;
  return 1;
}

int sauvePartsModels(velk_run& run, int Wi, int H, const char* dir) {
  const size_t n = size_t(Wi) * size_t(H);
  reservedArray<uint32_t> group = take_array<uint32_t>(run.reserve, n);
  groupSizes sizes;
  if (!group || !model_groups(run, group.get(), sizes)) {
    run_error(run, VELK_ERROR_MEMORY, "out of memory for the model export");
    run_print(run, "erreur readtiffgl");
    return 0;
  }
  return export_largest(run, group.get(), sizes, kMostGroups, "fileModel", dir);
}

void free_model(modelC* m) {
  if (m == nullptr) return;
  end_seed_search(*m);
  free(m->seeds);
  delete m;
}
