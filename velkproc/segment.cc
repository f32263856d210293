// velkproc/segment.cc: the couples and their order, the merging predicate,
// the merging pass and the small-region sweep. The couples live only for
// the pass; the pass and the sweep change the forest in place.
#include <math.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "velkproc/internal.h"
#include "velkproc/seed_search.h"
#include "velkproc/threads.h"

namespace {

// The 1-2-1 weighted sums of one row or column of the image, a plane per
// channel (at most 4 * 255, so 16 bits hold them and the loops vectorize).
// ok() is false when the memory could not be had.
struct Planes {
  std::unique_ptr<int16_t[]> c[3];
  explicit Planes(size_t n) {
    for (auto& p : c) p.reset(new (std::nothrow) int16_t[n]());
  }
  bool ok() const { return c[0] && c[1] && c[2]; }
};

// Weighted sums down a column: the rows above, at and below, every column.
void column_sums(const uint32_t* up, const uint32_t* at, const uint32_t* down, int W, Planes& out) {
  for (int ch = 0; ch < 3; ch++) {
    int16_t* o = out.c[ch].get();
    const int shift = 8 * ch;
    for (int x = 0; x < W; x++)
      o[x] = int16_t(((up[x] >> shift) & 0xff) + 2 * ((at[x] >> shift) & 0xff) +
                     ((down[x] >> shift) & 0xff));
  }
}

// Weighted sums along a row: left, at and right, for columns 1..W-2.
void row_sums(const uint32_t* r, int W, Planes& out) {
  for (int ch = 0; ch < 3; ch++) {
    int16_t* o = out.c[ch].get();
    const int shift = 8 * ch;
    for (int x = 1; x + 1 < W; x++)
      o[x] = int16_t(((r[x - 1] >> shift) & 0xff) + 2 * ((r[x] >> shift) & 0xff) +
                     ((r[x + 1] >> shift) & 0xff));
  }
}

// d[k] = the largest over the channels of |(hi[k + hi_off] - lo[k + lo_off])
// / 4|, the division truncating toward zero as the integer contrast does.
void sobel_run(const Planes& hi, int hi_off, const Planes& lo, int lo_off, uint8_t* d, int from,
               int to) {
  for (int k = from; k < to; k++) d[k] = 0;
  for (int ch = 0; ch < 3; ch++) {
    const int16_t* a = hi.c[ch].get();
    const int16_t* b = lo.c[ch].get();
    for (int k = from; k < to; k++) {
      int t = (a[k + hi_off] - b[k + lo_off]) / 4;
      t = t < 0 ? -t : t;
      d[k] = uint8_t(t > d[k] ? t : d[k]);
    }
  }
}

}  // namespace

namespace {

// The contrasts and positions of the couples whose first pixel lies in grid
// rows [i0, i1): those rows' horizontal couples, then their vertical ones.
// Each row's couples depend only on the pixels, so any split into bands of
// rows writes the very bytes one pass over all rows writes. False when the
// scratch cannot be had or the poll stops.
bool band_contrasts(const uint32_t* pix, int W, int H, int i0, int i1, coupleArray& out,
                    workPoll* poll) {
  const int64_t nh = int64_t(H) * (W - 1);
  // The scratch sums: one row's worth (a column's sums) and the last four
  // rows' (kept for the vertical couples), about 30 bytes per column.
  Planes cols(static_cast<size_t>(W));
  Planes ring[4] = {Planes(size_t(W)), Planes(size_t(W)), Planes(size_t(W)), Planes(size_t(W))};
  if (!(cols.ok() && ring[0].ok() && ring[1].ok() && ring[2].ok() && ring[3].ok())) return false;
  // Horizontal couples, row by row. Inside the image the contrast is the
  // column right of the pair minus the column left of it (rows i-1..i+1);
  // on the image's edge it is the plain difference of the two pixels.
  for (int i = i0; i < i1; i++) {
    if (poll != nullptr && !poll->step(W)) return false;
    const uint32_t* row = pix + size_t(i) * W;
    uint8_t* d = out.diff + int64_t(i) * (W - 1);
    uint32_t* p = out.pos + int64_t(i) * (W - 1);
    const uint32_t base = uint32_t(size_t(i) * W);
    for (int j = 0; j + 1 < W; j++) p[j] = base + uint32_t(j);
    if (i == 0 || i == H - 1 || W < 4) {
      for (int j = 0; j + 1 < W; j++) d[j] = uint8_t(plain_diff(row[j], row[j + 1]));
      continue;
    }
    column_sums(row - W, row, row + W, W, cols);
    d[0] = uint8_t(plain_diff(row[0], row[1]));
    sobel_run(cols, 2, cols, -1, d, 1, W - 2);
    d[W - 2] = uint8_t(plain_diff(row[W - 2], row[W - 1]));
  }
  // Vertical couples: the row after the pair minus the row before it. Each
  // row's sums serve twice (after for one row of couples, before for
  // another), so the last four rows' sums are kept.
  int ring_row[4] = {-1, -1, -1, -1};
  auto sums_of = [&](int y) -> const Planes& {
    if (ring_row[y & 3] != y) {
      row_sums(pix + size_t(y) * W, W, ring[y & 3]);
      ring_row[y & 3] = y;
    }
    return ring[y & 3];
  };
  for (int i = i0; i < i1 && i + 1 < H; i++) {
    if (poll != nullptr && !poll->step(W)) return false;
    const uint32_t* row = pix + size_t(i) * W;
    uint8_t* d = out.diff + nh + int64_t(i) * W;
    uint32_t* p = out.pos + nh + int64_t(i) * W;
    const uint32_t base = uint32_t(size_t(i) * W) | 0x80000000u;
    for (int j = 0; j < W; j++) p[j] = base + uint32_t(j);
    if (i == 0 || i + 1 == H - 1 || W < 3) {
      for (int j = 0; j < W; j++) d[j] = uint8_t(plain_diff(row[j], row[j + W]));
      continue;
    }
    const Planes& before = sums_of(i - 1);
    const Planes& after = sums_of(i + 2);
    d[0] = uint8_t(plain_diff(row[0], row[W]));
    sobel_run(after, 0, before, 0, d, 1, W - 1);
    d[W - 1] = uint8_t(plain_diff(row[W - 1], row[2 * W - 1]));
  }
  return true;
}

}  // namespace

int sortedlinkage(const regionGrid& g, int W, int H, coupleArray& out, workPoll* poll,
                  int threads) {
  out = coupleArray();
  const int64_t nh = int64_t(H) * (W - 1), nv = int64_t(W) * (H - 1);
  const int64_t n = nh + nv;
  out.reserve = g.reserve;  // every couple is written below
  out.diff = static_cast<uint8_t*>(take_block(out.reserve, size_t(n)));
  out.pos = static_cast<uint32_t*>(take_block(out.reserve, size_t(n) * sizeof(uint32_t)));
  if (out.diff == nullptr || out.pos == nullptr) {
    free_couples(out);
    return 0;
  }
  out.n = n;
  bool made = true;
  if (threads <= 1 || H < 2 * threads) {
    made = band_contrasts(g.pix, W, H, 0, H, out, poll);
  } else {
    // A few bands a thread, so that a slow thread is caught up by the others.
    const int64_t bands = 4 * int64_t(threads);
    threadPolls polls(poll);
    // Asked once before the threads start: they may leave the caller's
    // thread, the only one that asks, without a band.
    std::atomic<bool> failed{!polls.ask()};
    run_parts(threads, bands, [&](int64_t k) {
      workPoll mine = polls.mine();
      const int i0 = int(part_begin(H, bands, k)), i1 = int(part_begin(H, bands, k + 1));
      if (!failed.load(std::memory_order_relaxed) &&
          !band_contrasts(g.pix, W, H, i0, i1, out, &mine))
        failed.store(true, std::memory_order_relaxed);
    });
    polls.finish();
    made = !failed.load();
  }
  if (made) sort_keyed(out.diff, out.pos, 0, n - 1, poll, threads);
  if (!made || (poll != nullptr && poll->stopped)) {
    free_couples(out);
    return 0;
  }
  return 1;
}

void free_couples(coupleArray& c) {
  give_block(c.reserve, c.diff);
  give_block(c.reserve, c.pos);
  c = coupleArray();
}

namespace {

// Everything of the merge test that does not depend on the two regions: the
// image term and the bound of one region, tabled for the small sizes that
// most tests involve. The table holds the very doubles the formula gives.
class Bound {
 public:
  Bound(int W, int H, double coarseness) : C_(coarseness), L_(image_term(W, H)) {
    for (int n = 1; n < kTable; n++) table_[n] = region_bound(n, L_, C_);
  }
  double operator()(int32_t n) const { return n < kTable ? table_[n] : region_bound(n, L_, C_); }

 private:
  static constexpr int kTable = 4096;
  double C_;
  double L_;
  double table_[kTable];
};

inline int oracle(const Bound& b, const regionC& r1, const regionC& r2) {
  return close_enough(mean_of(r1), mean_of(r2), b(r1.size) + b(r2.size));
}

inline uint32_t second_pixel(uint32_t pos, int W) {
  uint32_t p1 = pos & 0x7fffffffu;
  return p1 + ((pos & 0x80000000u) ? uint32_t(W) : 1u);
}

// Every 16384 couples a chance to stop; every 65536 the share done, the
// steps the bar has always shown.
inline bool merging_goes_on(velk_run& run, int64_t k, int64_t n) {
  return (k & 0xffff) == 0 ? progress_update(run, uint64_t(k), uint64_t(n))
                           : progress_check(run, "merging");
}

// The seeds of all models numbered in turn: model k's seed e is number
// first[k] + e.
class seedNumbers {
 public:
  // 0 when memory cannot be had.
  int make(const velk_run& run) {
    firsts_ = run.nmodels + 2;
    first_.reset(new (std::nothrow) int32_t[size_t(firsts_)]());
    if (!first_) return 0;
    for (int32_t k = 1; k <= run.nmodels; k++)
      first_[size_t(k) + 1] =
          first_[size_t(k)] + (run.models[k] != nullptr ? run.models[k]->count : 0);
    return 1;
  }
  // The model of a seed number: the last model whose first seed is at most it.
  int32_t model_of(int32_t tag) const {
    const int32_t* f = first_.get();
    return int32_t(std::upper_bound(f + 1, f + firsts_, tag) - f) - 1;
  }
  int32_t seed_of(int32_t tag, int32_t k) const { return tag - first_[size_t(k)]; }
  int32_t tag_of(int32_t k, int32_t e) const { return first_[size_t(k)] + e; }

 private:
  std::unique_ptr<int32_t[]> first_;  // first_[k]: number of model k's first seed
  int32_t firsts_ = 0;
};

// Without the lagging copies (no user model, or no two models whose marks
// meet) nothing but the roots, their statistics and the model at each root
// is ever read afterwards. That frees the shape of the trees: the pass
// links the smaller set under the larger, which keeps paths short (the
// merge order alone would put large regions under single pixels and make
// every find walk several levels of cold memory), and remembers with the
// tree which record the merges name as the set's root. At the end each
// named root is made the real root, so the forest then has exactly the
// roots and statistics that linking the second region under the first at
// every merge would give.
//
// With seeds (kSeeds), a seed stays the root of its tree: two regions that
// carry models never merge, and a model-less region joins under the seed.
// The seed's parent field says so, and which seed it is, so that the pass
// reads no array beside the records: kNamed | kSeed | its number.
template <bool kSeeds>
void merge_shallow(velk_run& run, const coupleArray& c, int W, const Bound& bound,
                   const seedNumbers& numbers) {
  regionC* rec = run.rec;
  const int64_t n = c.n;
  const size_t pixels = size_t(run.Wi) * size_t(run.H);
  // A tree's root is a record that is its own parent, or one whose parent
  // field has kNamed set: the rest of the field is then the name of the
  // set's root (a record elsewhere in the set). Finds read parents only, so
  // the union's writes of a root's size and sums never hold up a later
  // find's reads of the same record. Grid indices stay below 2^30.
  constexpr uint32_t kNamed = 0x80000000u;
  constexpr uint32_t kSeed = kSeeds ? 0x40000000u : 0u;
  constexpr uint32_t kFlags = kNamed | kSeed;
  if (kSeeds) {
    for (int32_t k = 1; k <= run.nmodels; k++) {
      const modelC* m = run.models[k];
      if (m == nullptr) continue;
      for (int32_t e = 0; e < m->count; e++)
        rec[m->seeds[e]].parent = kNamed | kSeed | uint32_t(numbers.tag_of(k, e));
    }
  }
  auto is_root = [rec](uint32_t x) {
    const uint32_t p = rec[x].parent;
    return p == x || (p & kNamed) != 0;
  };
  auto find = [rec, &is_root](uint32_t x) {
    uint32_t root = x;
    while (!is_root(root)) root = rec[root].parent;
    // A record that points at the root already is not written again: the
    // pass would otherwise dirty, and so write back, every line it reads.
    while (x != root) {
      const uint32_t up = rec[x].parent;
      if (up != root) rec[x].parent = root;
      x = up;
    }
    return root;
  };
  // A model-less region o against a seed's region s: the merge test as
  // oracle makes it, else against the seed of nearest mean, which the
  // region joins when the test passes.
  auto into_model = [&](uint32_t s, uint32_t o) {
    const seedMean mean_o = mean_of(rec[o]);
    const double bound_o = bound(rec[o].size);
    int32_t tag = int32_t(rec[s].parent & ~kFlags);
    const int32_t k = numbers.model_of(tag);
    modelC& m = *run.models[k];
    uint32_t rt = s;
    bool merge = close_enough(mean_of(rec[s]), mean_o, bound(rec[s].size) + bound_o);
    if (!merge) {
      // The seed of closest mean colour, wherever it lies; the earliest
      // seed wins a tie. The neighbouring seed's region is often near in
      // colour too: the search starts from it.
      const int32_t e = nearest_seed(m, mean_o, numbers.seed_of(tag, k));
      if (e < 0) return false;
      rt = m.seeds[e];
      tag = numbers.tag_of(k, e);
      VELK_ASSERT(rec[rt].parent == (kNamed | kSeed | uint32_t(tag)),
                  "a seed is its region's root");
      merge = close_enough(mean_of(rec[rt]), mean_o, bound(rec[rt].size) + bound_o);
    }
    if (!merge) return false;
    regionC& r = rec[rt];
    const regionC& y = rec[o];
    add_region(r, y);
    add_region(m, y);
    rec[o].parent = rt;
    seed_moved(m, numbers.seed_of(tag, k), mean_of(r));
    return true;
  };
  const uint32_t* pos = c.pos;
  // The couples reach records all over the image, and a find is a chain of
  // dependent reads. Three prefetch stages walk the chains ahead, read
  // only, a level a stage: far ahead the couple's own records, then the
  // records their parents point at, then their grandparents (each stage
  // reads only what the stage before brought in). Half the finds go past
  // the parent, a fifth past the grandparent. A seed's field names no
  // record: its fetch reaches nowhere, harmlessly.
  constexpr int64_t kFar = 64, kNear = 24, kNearer = 8;
  int32_t merges = 0;
  int32_t kind = 0;  // of the last merge, for checkint once the pass ends
  for (int64_t k = 0; k < n; k++) {
    if (k + kFar < n) {
      const uint32_t q = pos[k + kFar];
      __builtin_prefetch(&rec[q & 0x7fffffffu]);
      __builtin_prefetch(&rec[second_pixel(q, W)]);
    }
    if (k + kNear < n) {
      const uint32_t q = pos[k + kNear];
      __builtin_prefetch(&rec[rec[q & 0x7fffffffu].parent & ~kFlags]);
      __builtin_prefetch(&rec[rec[second_pixel(q, W)].parent & ~kFlags]);
    }
    if (k + kNearer < n) {
      const uint32_t q = pos[k + kNearer];
      __builtin_prefetch(&rec[rec[rec[q & 0x7fffffffu].parent & ~kFlags].parent & ~kFlags]);
      __builtin_prefetch(&rec[rec[rec[second_pixel(q, W)].parent & ~kFlags].parent & ~kFlags]);
    }
    const uint32_t ra = find(pos[k] & 0x7fffffffu);
    const uint32_t rb = find(second_pixel(pos[k], W));
    if (ra != rb) {
      const regionC& a = rec[ra];
      const regionC& b = rec[rb];
      if (((a.parent | b.parent) & kSeed) == 0) {
        if (oracle(bound, a, b)) {
          // The first pixel's set's root.
          const uint32_t name = (a.parent & kNamed) != 0 ? a.parent & ~kNamed : ra;
          // The first pixel's set survives, whichever record stays the root.
          const bool first_stays = a.size >= b.size;
          const uint32_t keep = first_stays ? ra : rb, gone = first_stays ? rb : ra;
          regionC& r = rec[keep];
          const regionC& o = rec[gone];
          add_region(r, o);
          r.parent = name == keep ? keep : name | kNamed;
          rec[gone].parent = keep;
          merges++;
          kind = 1;
        }
      } else if (kSeeds && ((a.parent & b.parent) & kSeed) == 0) {
        const bool a_seeded = (a.parent & kSeed) != 0;
        if (into_model(a_seeded ? ra : rb, a_seeded ? rb : ra)) {
          merges++;
          kind = 3;
        }
      }
    } else if (!kSeeds) {
      continue;  // the pass without models has never polled here
    }
    if ((k & 0x3fff) == 0 && !merging_goes_on(run, k, n)) {
      if (kSeeds && kind != 0) run.checkint = kind;  // as a stop has always left it
      return;
    }
  }
  // Nothing reads the counters during the pass (only the union's model
  // conflict prints them, which the merging rules never meet), so they are
  // counted here.
  run.NIT += int32_t(n);
  run.mergesMade += merges;
  if (kind != 0) run.checkint = kind;
  // Each set's named root becomes its real root and takes the statistics.
  for (size_t p = 0; p < pixels; p++) {
    if ((rec[p].parent & kNamed) == 0) continue;
    if (kSeeds && (rec[p].parent & kSeed) != 0) {
      rec[p].parent = uint32_t(p);
      continue;
    }
    const uint32_t named = rec[p].parent & ~kNamed;
    rec[named] = rec[p];
    rec[named].parent = named;
    rec[p].parent = named;
  }
}

// With the lagging copies every record's parent, model and seed index after
// the pass are part of the result: the marker order reads the copies that
// FindCompress and Union leave. The pass keeps them exactly, but
// together in one link per record, so that a find walks one line per level
// instead of three. A link's tag is the model field when it is negative
// (a model-less record, whose seed index is always -1) and otherwise the
// seed's number counted over all models in turn: model fields and seed
// indices are only ever copied together, so the pair never splits.
struct linkC {
  uint32_t parent;
  int32_t tag;
};

class ModelLinks {
 public:
  // Takes the grid's parents, models and seed indices; 0 when memory for
  // the links cannot be had (nothing changed).
  int take(velk_run& run) {
    run_ = &run;
    const size_t n = size_t(run.Wi) * size_t(run.H);
    if (!numbers_.make(run)) return 0;
    link_ = static_cast<linkC*>(big_alloc(n * sizeof(linkC)));
    if (link_ == nullptr) return 0;
    for (size_t p = 0; p < n; p++) {
      const int32_t k = run.model[p], e = run.seedIndex[p];
      VELK_ASSERT(k < 0 ? e == -1
                        : (k <= run.nmodels && run.models[k] != nullptr && e >= 0 &&
                           e < run.models[k]->count),
                  "model and seedIndex agree");
      link_[p] = {run.rec[p].parent, k < 0 ? k : numbers_.tag_of(k, e)};
    }
    return 1;
  }
  // Gives the grid back its parents, models and seed indices.
  void give_back() {
    velk_run& run = *run_;
    const size_t n = size_t(run.Wi) * size_t(run.H);
    for (size_t p = 0; p < n; p++) {
      const linkC l = link_[p];
      run.rec[p].parent = l.parent;
      if (l.tag < 0) {
        run.model[p] = l.tag;
        run.seedIndex[p] = -1;
      } else {
        const int32_t k = numbers_.model_of(l.tag);
        run.model[p] = k;
        run.seedIndex[p] = numbers_.seed_of(l.tag, k);
      }
    }
    free(link_);
    link_ = nullptr;
  }
  ~ModelLinks() { free(link_); }

  linkC* links() { return link_; }
  const seedNumbers& numbers() const { return numbers_; }

 private:
  velk_run* run_ = nullptr;
  linkC* link_ = nullptr;
  seedNumbers numbers_;
};

// The pass with models, on the links: the decisions, finds and unions of
// FindCompress and Union couple by couple, with the plain pass's
// prefetching. Cannot fail: the rules never offer two regions of one model.
void merge_models(velk_run& run, const coupleArray& c, int W, const Bound& bound,
                  ModelLinks& links) {
  regionC* rec = run.rec;
  linkC* link = links.links();
  const seedNumbers& ml = links.numbers();
  const int64_t n = c.n;
  const uint32_t* pos = c.pos;
  // FindCompress: each record on the path takes its old parent's tag
  // (model and seed index) before that parent is re-pointed.
  auto find = [link](uint32_t x) {
    uint32_t root = x;
    while (link[root].parent != root) root = link[root].parent;
    while (x != root) {
      const uint32_t up = link[x].parent;
      link[x].tag = link[up].tag;
      link[x].parent = root;
      x = up;
    }
    return root;
  };
  // Union: y under x, y's fields from x, x's model and seed follow.
  auto unite = [&](uint32_t x, uint32_t y) {
    regionC& rx = rec[x];
    const regionC& ry = rec[y];
    const int32_t tag = link[x].tag;
    link[y] = {x, tag};
    add_region(rx, ry);
    if (tag >= 0) {
      const int32_t k = ml.model_of(tag);
      modelC& m = *run.models[k];
      add_region(m, ry);
      seed_moved(m, ml.seed_of(tag, k), mean_of(rx));
    }
  };
  constexpr int64_t kFar = 48, kNear = 24, kNearer = 8;
  int32_t merges = 0;
  for (int64_t k = 0; k < n; k++) {
    if (k + kFar < n) {
      uint32_t q = pos[k + kFar];
      __builtin_prefetch(&link[q & 0x7fffffffu]);
      __builtin_prefetch(&link[second_pixel(q, W)]);
    }
    if (k + kNear < n) {
      uint32_t q = pos[k + kNear];
      const uint32_t pa = link[q & 0x7fffffffu].parent, pb = link[second_pixel(q, W)].parent;
      __builtin_prefetch(&link[pa]);
      __builtin_prefetch(&link[pb]);
    }
    if (k + kNearer < n) {
      uint32_t q = pos[k + kNearer];
      const uint32_t pa = link[link[q & 0x7fffffffu].parent].parent;
      const uint32_t pb = link[link[second_pixel(q, W)].parent].parent;
      __builtin_prefetch(&link[pa]);
      __builtin_prefetch(&link[pb]);
      if (pa != pb) {
        __builtin_prefetch(&rec[pa]);
        __builtin_prefetch(&rec[pb]);
      }
    }
    uint32_t ra = find(pos[k] & 0x7fffffffu);
    uint32_t rb = find(second_pixel(pos[k], W));
    if (ra != rb) {
      int32_t ta = link[ra].tag, tb = link[rb].tag;
      const bool ma = ta >= 0, mb = tb >= 0;
      if (!ma && !mb) {
        if (oracle(bound, rec[ra], rec[rb])) {
          run.checkint = 1;
          VELK_ASSERT(ta != tb, "topModel(ra)!=topModel(rb)");
          unite(ra, rb);
          merges++;
        }
      } else if (ma != mb) {
        if (mb) {
          std::swap(ra, rb);
          std::swap(ta, tb);
        }
        // The merge test as oracle makes it, with the model-less region's
        // mean kept for the seed search.
        const seedMean mean_b = mean_of(rec[rb]);
        const double bound_b = bound(rec[rb].size);
        uint32_t rt = ra;
        bool merge = close_enough(mean_of(rec[ra]), mean_b, bound(rec[ra].size) + bound_b);
        if (!merge) {
          // The seed of closest mean colour, wherever it lies; the earliest
          // seed wins a tie. The neighbouring seed's region is often near in
          // colour too: the search starts from it.
          const int32_t k = ml.model_of(ta);
          modelC& m = *run.models[k];
          const int32_t e = nearest_seed(m, mean_b, ml.seed_of(ta, k));
          if (e >= 0) {
            rt = m.seeds[e];
            VELK_ASSERT(link[rt].parent == rt && link[rt].tag == ml.tag_of(m.nom, e),
                        "a seed is its region's root");
            merge = close_enough(mean_of(rec[rt]), mean_b, bound(rec[rt].size) + bound_b);
          }
        }
        if (merge) {
          run.checkint = 3;
          unite(rt, rb);
          merges++;
        }
      }
    }
    if ((k & 0x3fff) == 0 && !merging_goes_on(run, k, n)) return;
  }
  // Nothing reads the counters during the pass (the union's conflict, the
  // only message that prints them, cannot happen here).
  run.NIT += int32_t(n);
  run.mergesMade += merges;
}

}  // namespace

int PSIS(velk_run& run, int W, int H) {
  run_print(run, "Probabilistic Sorted Image Segmentation on a %dx%d image...", W, H);
  if (!progress_stage(run, "ordering couples")) return run_cancelled(run);
  const bool models = run.model != nullptr, lagging = run.seedIndex != nullptr;
  // Without the lagging copies the pass reads the seeds from the records,
  // not the model array: the array is given up for the pass, whose couples
  // are the run's largest blocks, and made again from the seeds after it.
  if (models && !lagging) {
    give_block(run.reserve, run.model);
    run.model = nullptr;
  }
  auto out_of_memory = [&](const char* what) {
    if (models && !lagging) seed_model_array(run);
    return run_error(run, VELK_ERROR_MEMORY, "out of memory for the %s of a %d x %d image", what, W,
                     H);
  };
  coupleArray c;
  workPoll poll;
  poll.go_on = sort_go_on;
  poll.user = &run;
  if (!sortedlinkage(run, W, H, c, &poll, run.threads)) {
    if (progress_cancelled(run)) {
      if (models && !lagging) seed_model_array(run);
      return run_cancelled(run);
    }
    return out_of_memory("couples");
  }
  // The merging loop reads only the couples' positions.
  give_block(c.reserve, c.diff);
  c.diff = nullptr;
  Bound bound(W, H, run.coarseness);
  ModelLinks links;
  seedNumbers numbers;
  if (models && !(lagging ? links.take(run) : numbers.make(run))) {
    free_couples(c);
    return out_of_memory("merging");
  }
  time_t t0 = time(nullptr);
  progress_stage(run, "merging");
  if (!models) {
    merge_shallow<false>(run, c, W, bound, numbers);
  } else {
    if (lagging) {
      merge_models(run, c, W, bound, links);
      links.give_back();
    } else {
      merge_shallow<true>(run, c, W, bound, numbers);
    }
    // The seed search is over: its means and indexes need not last to the
    // rendering.
    for (int32_t k = 1; k <= run.nmodels; k++)
      if (run.models[k] != nullptr) end_seed_search(*run.models[k]);
  }
  free_couples(c);
  if (models && !lagging && !seed_model_array(run))
    return run_error(run, VELK_ERROR_MEMORY, "out of memory for the models of a %d x %d image", W,
                     H);
  // A cancelled pass leaves a forest half merged: the caller drops it.
  if (progress_cancelled(run)) return run_cancelled(run);
  progress_done(run);
  time_t t1 = time(nullptr);
  run_print(run, "done\n");
  run_print(run, "\n->Time Elapsed: %d s\n", int(t1 - t0));
  return 1;
}

int eliminer_threshold(int W, int H) { return (W <= 128 || H <= 128) ? 10 : (W / 128) * 10; }

namespace {

// The sweep with models: the plain sweep's finds and unions in its order,
// a region's model read at its root, with the records a find will walk
// fetched ahead. With the lagging copies (kLagging) the model pass leaves
// deep trees of cold records, and each find reads three arrays a level.
// Prefetches change nothing: the finds alone move the lagging copies.
template <bool kLagging>
void sweep_models(velk_run& run, int W, int H, int T) {
  regionC* rec = run.rec;
  const int32_t* model = run.model;
  const int32_t* seed = run.seedIndex;
  const size_t n = size_t(W) * size_t(H);
  auto fetch = [&](uint32_t x) {
    __builtin_prefetch(&rec[x]);
    if (kLagging) {
      __builtin_prefetch(&model[x]);
      __builtin_prefetch(&seed[x]);
    }
  };
  auto find = [&](uint32_t x) { return kLagging ? FindCompress(run, x) : find_plain(rec, x); };
  // Far ahead a pixel's parent, nearer ahead its grandparent (whose parent
  // field the far fetch brought in).
  constexpr size_t kFar = 24, kNear = 8;
  for (int i = 0; i < H; i++) {
    if (!progress_poll(run, kSmallRegions, uint64_t(W))) return;
    for (int j = 1; j < W; j++) {
      const size_t p = size_t(i) * W + j;
      if (p + kFar < n) fetch(rec[p + kFar].parent);
      if (p + kNear < n) fetch(rec[rec[p + kNear].parent].parent);
      const uint32_t ra = find(uint32_t(p));
      const uint32_t rb = find(uint32_t(p - 1));
      if (ra == rb || rec[ra].size > T) continue;
      // Never two user models joined, so the union cannot meet its conflict.
      const int how = sweep_model_rule(run, ra, rb);
      if (how == kSweepJoinsLeft)
        Union(run, ra, rb);
      else if (how == kSweepJoinsUnder)
        Union(run, rb, ra);
    }
  }
}

}  // namespace

int eliminer_petites_regions(velk_run& run, int W, int H) {
  const int T = run.minRegionSize >= 0 ? run.minRegionSize : eliminer_threshold(W, H);
  if (T == 0) return 1;
  if (!progress_check(run, kSmallRegions)) return run_cancelled(run);
  if (run.model != nullptr) {
    const int banded = sweep_models_bands(run, W, H, T);
    if (banded >= 0) return banded ? 1 : run_cancelled(run);
    if (run.seedIndex != nullptr)
      sweep_models<true>(run, W, H, T);
    else
      sweep_models<false>(run, W, H, T);
    return progress_cancelled(run) ? run_cancelled(run) : 1;
  }
  return sweep_plain(run, W, H, T) ? 1 : run_cancelled(run);
}
