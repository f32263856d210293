// velkproc/sweep.cc: the small-region sweep, on one thread or in bands of
// rows on several; with models only when they keep no lagging copies. Every
// root, size and sum it leaves, and every model's sums, are the one-thread
// sweep's, for every thread count.
#include <memory>
#include <new>

#include "velkproc/internal.h"
#include "velkproc/threads.h"

namespace {

// While the bands work, a root's parent field may carry marks (grid
// indices stay below 2^30, so the two top bits are free): kShared, its set
// may hold more than the band's own records or decisions, so its size is
// only a lower bound and the band never writes it; kBig, the one-thread
// sweep's set is known to be larger than the threshold. Marks sit only on
// roots, and every one is gone when the sweep returns.
constexpr uint32_t kShared = 0x80000000u, kBig = 0x40000000u, kMarks = kShared | kBig;

// find_plain that also takes the marks off the root it reaches, so that
// the replay after the bands needs no other pass to clear them. A marked
// record is always a root: a union that links one writes its parent anew.
inline uint32_t find_unmarking(regionC* rec, uint32_t x) {
  uint32_t root = x;
  for (;;) {
    const uint32_t up = rec[root].parent;
    if (up == root) break;
    if ((up & kMarks) != 0) {
      rec[root].parent = root;
      break;
    }
    root = up;
  }
  while (x != root) {
    const uint32_t up = rec[x].parent;
    rec[x].parent = root;
    x = up;
  }
  return root;
}

// The sweep's decision at pixel p: the region of p takes its left
// neighbour's when it is another region of at most T pixels, under the
// model rule when there are models. kMarked: the bands' marks may still
// sit on roots (the replay); the one-thread sweep finds without them.
template <bool kModels, bool kMarked>
inline void sweep_step(velk_run& run, uint32_t p, int T) {
  const uint32_t ra = kMarked ? find_unmarking(run.rec, p) : find_plain(run.rec, p);
  const uint32_t rb = kMarked ? find_unmarking(run.rec, p - 1) : find_plain(run.rec, p - 1);
  if (ra == rb || run.rec[ra].size > T) return;
  if (!kModels) {
    Union(run, ra, rb);
    return;
  }
  const int how = sweep_model_rule(run, ra, rb);
  if (how == kSweepJoinsLeft)
    Union(run, ra, rb);
  else if (how == kSweepJoinsUnder)
    Union(run, rb, ra);
}

// The root of x as a band sees it: the first record that is its own
// parent or carries a mark. Only the band's own sets (unmarked roots) are
// compressed: the records of a shared set are read by other bands.
inline uint32_t find_in_band(regionC* rec, uint32_t x) {
  uint32_t root = x, up;
  while ((up = rec[root].parent) != root && (up & kMarks) == 0) root = up;
  if (up == root) {
    while (x != root) {
      up = rec[x].parent;
      if (up != root) rec[x].parent = root;
      x = up;
    }
  }
  return root;
}

template <typename Visit>
void for_each_seed(const velk_run& run, Visit visit) {
  for (int32_t k = 1; k <= run.nmodels; k++) {
    const modelC* m = run.models[k];
    if (m != nullptr)
      for (int32_t e = 0; e < m->count; e++) visit(m->seeds[e]);
  }
}

bool sweep_go_on(void* run) { return progress_check(*static_cast<velk_run*>(run), kSmallRegions); }

// Why the bands and the replay leave what the one-thread sweep leaves.
//
// The regions the sweep starts from are 4-connected (the merging pass and
// the sweep join neighbours only), so a region with pixels in two bands
// has a pixel in the last row above some band edge right above one of its
// pixels in the first row below it: the edge scan marks every such region
// kShared. Every other region lies in one band, the band's own. Only a
// region that holds a model may be in pieces, and its root is a seed:
// every seed is marked kShared too.
//
// The one-thread sweep takes band 0's pixels, then band 1's, and so on. Its
// decision at p reads and joins only the sets of p and p - 1, both in p's
// band; a set made of one band's own regions therefore meets nothing until
// an event of its band. In its band, while its root is unmarked, such a set
// is exactly the one-thread set at the same event (pixels, root, size and
// sums), and a marked root's set is contained in the one-thread set, sets
// only growing, so its size is a lower bound. An event is
//  - nothing in both when the two roots agree, or when p's size (or bound)
//    is above T, or p's root says kBig;
//  - decided in the band when both roots are unmarked: the same union;
//  - otherwise left to the replay, and both sets, whichever of them the
//    band owns, are marked: from then on the band only reads them. When p's
//    set was unmarked and small the union is sure (p - 1 is not in it) and
//    its size is at least the two sizes known: kBig when they pass T.
// So the bands make exactly the one-thread unions of the events they
// decide, and the replay, in band order, decides the rest on the true
// forest. The one-thread order becomes this one by moving each band union
// before the replayed events that precede it, and each such pair touches
// disjoint sets: a replayed event of an earlier band only sets with a pixel
// there, one of the same band only sets it marked, while the band union's
// sets were unmarked. A union's decision and result depend on its two sets
// alone, so each union joins the very sets, roots first, that it joins in
// the one-thread sweep: every root, size and sum is the same. Only which
// ancestor a non-root record points at may differ, and every later stage
// asks for roots.
//
// With models (and no lagging copies) a set's model is the model field of
// its root, which no sweep writes: it changes only when a union gives the
// set another root. Every seed is marked from the start, so a set the band
// owns holds no model, and an event between two of them is the model
// rule's plain case, p's set taking its neighbour's as without models, and
// its union touches no model record. Every event that meets a model's set
// is one with a marked root, deferred as above: the replay decides it on
// the true forest, under the model rule, with the model at the true root
// and the model's sums added in the one-thread order. A p's set the band
// owns holds no model, so its union with a marked set is sure (the rule
// skips only two models) and, whichever way the rule links them, leaves the
// two sizes added: kBig stands. The seeds are roots whose parent fields
// hold no flag by now, and the marks on them are gone at the end.
//
// Returns 0 when cancelled (the forest half swept, marks and all), -1 when
// the edge scan's memory cannot be had (nothing changed), 1 when done.
template <bool kModels>
int sweep_bands(velk_run& run, int W, int H, int T) {
  regionC* rec = run.rec;
  const int threads = run.threads;
  const int64_t bands = threads;
  const size_t w = size_t(W);
  auto band_row = [&](int64_t k) { return int(part_begin(H, bands, k)); };
  // Edge k (between bands k and k + 1) lists at most a root per column.
  std::unique_ptr<uint32_t[]> shared(new (std::nothrow) uint32_t[size_t(bands - 1) * w]);
  std::unique_ptr<size_t[]> shared_count(new (std::nothrow) size_t[size_t(bands)]);
  // The grid indices each band leaves to the replay, in the band's order.
  // When memory for them runs out the band stops there, and the replay
  // does the rest of the band's pixels one by one.
  std::unique_ptr<growableArray<uint32_t>[]> deferred(new (std::nothrow)
                                                          growableArray<uint32_t>[size_t(bands)]);
  std::unique_ptr<uint32_t[]> stopped_at(new (std::nothrow) uint32_t[size_t(bands)]);
  if (!shared || !shared_count || !deferred || !stopped_at) return -1;
  workPoll poll;
  poll.go_on = sweep_go_on;
  poll.user = &run;
  threadPolls polls(&poll);
  // The edge scan reads the forest only.
  run_parts(threads, bands - 1, [&](int64_t k) {
    const size_t below = size_t(band_row(k + 1)) * w;
    uint32_t* out = shared.get() + size_t(k) * w;
    size_t n = 0;
    uint32_t last = UINT32_MAX;
    for (size_t j = 0; j < w; j++) {
      uint32_t a = uint32_t(below - w + j), b = uint32_t(below + j);
      while (rec[a].parent != a) a = rec[a].parent;
      while (rec[b].parent != b) b = rec[b].parent;
      if (a == b && a != last) out[n++] = last = a;
    }
    shared_count[size_t(k)] = n;
  });
  for (int64_t k = 0; k + 1 < bands; k++)
    for (size_t e = 0; e < shared_count[size_t(k)]; e++) {
      const uint32_t r = shared[size_t(k) * w + e];
      rec[r].parent = r | kShared;
    }
  // A seed's region need not be connected (the merging joins a region to
  // the seed of nearest mean wherever it lies), so no edge shows it
  // spanning bands: every seed is taken as shared.
  if (kModels) for_each_seed(run, [rec](uint32_t r) { rec[r].parent = r | kShared; });
  constexpr uint32_t kNotStopped = UINT32_MAX;
  run_parts(threads, bands, [&](int64_t k) {
    workPoll mine = polls.mine();
    growableArray<uint32_t>& later = deferred[size_t(k)];
    stopped_at[size_t(k)] = kNotStopped;
    for (int i = band_row(k); i < band_row(k + 1); i++) {
      if (!mine.step(W)) return;
      for (int j = 1; j < W; j++) {
        const uint32_t p = uint32_t(size_t(i) * w + size_t(j));
        const uint32_t ra = find_in_band(rec, p), rb = find_in_band(rec, p - 1);
        if (ra == rb) continue;
        const uint32_t ma = rec[ra].parent & kMarks;
        if (rec[ra].size > T || (ma & kBig) != 0) continue;
        const uint32_t mb = rec[rb].parent & kMarks;
        if (ma == 0 && mb == 0) {
          // Neither holds a model (every seed is marked): the rule's plain
          // case, and the union touches no model record.
          Union(run, ra, rb);
          continue;
        }
        if (!later.push(p)) {
          stopped_at[size_t(k)] = p;
          return;
        }
        if (ma == 0) {
          const int64_t b = (mb & kBig) != 0 ? int64_t(T) + 1 : rec[rb].size;
          rec[ra].parent = ra | kShared | (rec[ra].size + b > T ? kBig : 0u);
        } else if (mb == 0) {
          rec[rb].parent = rb | kShared;
        }
      }
    }
  });
  polls.finish();
  if (poll.stopped) return 0;
  // The replay, on the caller's thread. Each step's finds take the marks
  // off the roots they reach; the shared roots no step reached keep theirs
  // until the end.
  for (int64_t k = 0; k < bands; k++) {
    const growableArray<uint32_t>& later = deferred[size_t(k)];
    for (size_t e = 0; e < later.size(); e++) {
      if (!progress_poll(run, kSmallRegions, 1)) return 0;
      sweep_step<kModels, true>(run, later[e], T);
    }
    const uint32_t from = stopped_at[size_t(k)];
    if (from == kNotStopped) continue;
    const uint32_t end = uint32_t(size_t(band_row(k + 1)) * w);
    for (uint32_t p = from; p < end; p++) {
      if (!progress_poll(run, kSmallRegions, 1)) return 0;
      if (p % w != 0) sweep_step<kModels, true>(run, p, T);
    }
  }
  for (int64_t k = 0; k + 1 < bands; k++)
    for (size_t e = 0; e < shared_count[size_t(k)]; e++) {
      const uint32_t r = shared[size_t(k) * w + e];
      if ((rec[r].parent & kMarks) != 0) rec[r].parent = r;
    }
  if (kModels)
    for_each_seed(run, [rec](uint32_t r) {
      if ((rec[r].parent & kMarks) != 0) rec[r].parent = r;
    });
  return 1;
}

}  // namespace

// Bands of fewer than two rows would leave most regions shared.
static bool banded(const velk_run& run, int W, int H) {
  return run.threads > 1 && W > 1 && H >= 2 * run.threads;
}

int sweep_plain(velk_run& run, int W, int H, int T) {
  if (banded(run, W, H)) {
    const int done = sweep_bands<false>(run, W, H, T);
    if (done >= 0) return done;
  }
  for (int i = 0; i < H; i++) {
    if (!progress_poll(run, kSmallRegions, uint64_t(W))) return 0;
    for (int j = 1; j < W; j++) sweep_step<false, false>(run, uint32_t(size_t(i) * W + j), T);
  }
  return 1;
}

int sweep_models_bands(velk_run& run, int W, int H, int T) {
  if (run.model == nullptr || run.seedIndex != nullptr || !banded(run, W, H)) return -1;
  // A seed is marked on its own record, which must then be a root.
  bool roots = true;
  for_each_seed(run, [&](uint32_t r) { roots = roots && run.rec[r].parent == r; });
  if (!roots) return -1;
  return sweep_bands<true>(run, W, H, T);
}
