// velkproc/sort.cc: the one sort of the system, an in-place quicksort whose
// arrangement of equal keys is fixed: the couples' visiting order and the
// export rankings both come from it. The byte-keyed sort of the couples
// makes the same exchanges faster: it skips keys that cannot stop a scan,
// and makes the exchanges between two blocks in one run.
#include "velkproc/internal.h"
#include "velkproc/partition.h"
#include "velkproc/threads.h"

#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace {

// The plain step on parallel arrays of keys and payloads.
template <class K>
int64_t pairs_partition(K* key, uint32_t* payload, int64_t lo, int64_t hi) {
  return plain_partition(
      lo, hi, [key](int64_t k) { return key[k]; },
      [key, payload](int64_t a, int64_t b) {
        std::swap(key[a], key[b]);
        std::swap(payload[a], payload[b]);
      });
}

template <class K>
void sort_pairs(K* key, uint32_t* payload, int64_t lo, int64_t hi) {
  partition_all(lo, hi, [key, payload](int64_t lo, int64_t hi) {
    return pairs_partition(key, payload, lo, hi);
  });
}

// ---- the byte-keyed sort ----
//
// A partition's left scan stops only at a key >= v and its right scan only
// at a key <= v; every other key is passed over without being touched. So
// a scan may jump over any stretch whose keys are known to be all < v (left)
// or all > v (right) and still stop where the plain scan stops, with the
// same exchanges in the same order. The stretches are blocks of 64 keys,
// grouped by 64 into groups of 4096, each with an upper and a lower bound of
// its keys.
//
// The bounds need not be exact, only safe: every key of a block lies within
// them. An exchange inside a partition puts a key <= v at i in place of one
// >= v, and a key >= v at j in place of one <= v: i's upper bound and j's
// lower bound stay safe as they are, so only i's lower bound and j's upper
// bound can need widening. The exchanges made in one run between two blocks
// widen each block by the other's bound, which holds every key that comes
// in. A block found loose (its bound let a scan in but no key stopped it)
// is re-measured from its keys.
//
// Ranges shorter than kTracked are sorted by the plain steps without
// keeping the bounds: the positions of such a range are never scanned by a
// longer range again (ranges only shrink), and a bound is only ever read for
// the positions of the range being scanned, which stay within it. A bound
// that is re-measured reads the current keys of a block, so it is safe for
// every position whose changes are all recorded from then on, which is
// every position of a tracked range.

constexpr int kBlockShift = 6;  // 64 keys a block
constexpr int kGroupShift = 6;  // 64 blocks a group
constexpr int64_t kBlock = int64_t(1) << kBlockShift;
constexpr int64_t kGroup = int64_t(1) << kGroupShift;
constexpr int64_t kTracked = 256;
constexpr int64_t kEqualCheck = 16;

// First index in [from, to) whose byte is >= v, or to.
inline int64_t first_ge(const uint8_t* a, int64_t from, int64_t to, uint8_t v) {
#if defined(__SSE2__)
  const __m128i vv = _mm_set1_epi8(char(v));
  for (; from + 16 <= to; from += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + from));
    int m = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, vv), x));
    if (m != 0) return from + __builtin_ctz(unsigned(m));
  }
#endif
  while (from < to && a[from] < v) ++from;
  return from;
}

// Last index in [from, to) whose byte is <= v, or from - 1.
inline int64_t last_le(const uint8_t* a, int64_t from, int64_t to, uint8_t v) {
#if defined(__SSE2__)
  const __m128i vv = _mm_set1_epi8(char(v));
  for (; to - 16 >= from; to -= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + to - 16));
    int m = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, vv), x));
    if (m != 0) return to - 16 + (31 - __builtin_clz(unsigned(m)));
  }
#endif
  while (to > from && a[to - 1] > v) --to;
  return to - 1;
}

// First index in [from, to) whose byte differs from v, or to.
inline int64_t first_ne(const uint8_t* a, int64_t from, int64_t to, uint8_t v) {
#if defined(__SSE2__)
  const __m128i vv = _mm_set1_epi8(char(v));
  for (; from + 16 <= to; from += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + from));
    int m = _mm_movemask_epi8(_mm_cmpeq_epi8(x, vv)) ^ 0xffff;
    if (m != 0) return from + __builtin_ctz(unsigned(m));
  }
#endif
  while (from < to && a[from] == v) ++from;
  return from;
}

// The partitions of a range whose keys are all equal, on the payloads
// alone. Both scans then stop at every key, so a partition of m keys
// exchanges [lo, hi - 1] end for end and then a[lo + s] with a[hi], where
// s = (m - 1) / 2 is the number of exchanges the scans make; its two sides
// are again all equal. The keys themselves never change.
//
// Below kSmallEqual payloads the partitions cost more than the moves they
// make, and the whole arrangement of m equal keys is one fixed permutation
// of m: each such range is done in one pass by its table, which the same
// steps make once, at compile time.
constexpr int kSmallEqual = 32;

struct SmallEqualOrders {
  // order[m][t]: the offset, in the unsorted range, of the payload that
  // the sort leaves at offset t of a range of m equal keys.
  uint8_t order[kSmallEqual + 1][kSmallEqual];
  constexpr SmallEqualOrders() : order() {
    for (int m = 1; m <= kSmallEqual; m++) {
      uint8_t* a = order[m];
      for (int t = 0; t < m; t++) a[t] = uint8_t(t);
      // The steps of sort_equal below, with an explicit stack.
      int pending[2 * kSmallEqual][2] = {};
      int depth = 0;
      pending[depth][0] = 0;
      pending[depth][1] = m - 1;
      depth++;
      while (depth > 0) {
        --depth;
        int lo = pending[depth][0], hi = pending[depth][1];
        while (lo < hi) {
          const int i = lo + (hi - lo) / 2;
          for (int x = lo, y = hi - 1; x < y; x++, y--) {
            uint8_t t = a[x];
            a[x] = a[y];
            a[y] = t;
          }
          uint8_t t = a[i];
          a[i] = a[hi];
          a[hi] = t;
          pending[depth][0] = i + 1;
          pending[depth][1] = hi;
          depth++;
          hi = i - 1;
        }
      }
    }
  }
};
constexpr SmallEqualOrders kSmallEqualOrders;

// One partition of a range of equal keys, as partition_all expects it.
int64_t equal_partition(uint32_t* pay, int64_t lo, int64_t hi) {
  const int64_t m = hi - lo + 1;
  if (m <= kSmallEqual) {
    uint32_t was[kSmallEqual];
    std::copy(pay + lo, pay + hi + 1, was);
    const uint8_t* order = kSmallEqualOrders.order[m];
    for (int64_t t = 0; t < m; t++) pay[lo + t] = was[order[t]];
    return lo - 1;
  }
  const int64_t i = lo + (hi - lo) / 2;
  std::reverse(pay + lo, pay + hi);
  std::swap(pay[i], pay[hi]);
  return i;
}

void sort_equal(uint32_t* pay, int64_t lo, int64_t hi, workPoll* poll) {
  partition_all(
      lo, hi, [pay](int64_t lo, int64_t hi) { return equal_partition(pay, lo, hi); }, poll);
}

inline uint8_t max_of(const uint8_t* a, int64_t from, int64_t to) {
  uint8_t m = 0;
  for (int64_t k = from; k < to; k++) m = std::max(m, a[k]);
  return m;
}

inline uint8_t min_of(const uint8_t* a, int64_t from, int64_t to) {
  uint8_t m = 255;
  for (int64_t k = from; k < to; k++) m = std::min(m, a[k]);
  return m;
}

class ByteSort {
 public:
  ByteSort(uint8_t* key, uint32_t* payload, workPoll* poll)
      : key_(key), pay_(payload), poll_(poll) {}
  ~ByteSort() { delete[] bounds_; }

  // Sorts [lo, hi], reading and writing nothing outside it.
  void sort(int64_t lo, int64_t hi) {
    if (hi - lo + 1 >= kTracked && !measure(lo, hi + 1)) {
      sort_pairs(key_, pay_, lo, hi);  // no memory for the bounds: the plain steps
      return;
    }
    partition_all(
        lo, hi,
        [this](int64_t lo, int64_t hi) -> int64_t {
          // Most keys of a photograph end in long ranges of one contrast, and
          // those sort far faster on the payloads alone.
          if (hi - lo >= kEqualCheck && first_ne(key_, lo, hi, key_[hi]) == hi) {
            sort_equal(pay_, lo, hi, poll_);
            return lo - 1;
          }
          return step(lo, hi);
        },
        poll_);
  }

  // One partition of [lo, hi], a range of at least kEqualCheck records, in
  // a sort of its own: the pivot's final place, both sides left to sort.
  // Every way of sorting a range (these steps, sort above, the plain steps)
  // leaves the same arrangement, so the sides may be sorted apart.
  int64_t partition_once(int64_t lo, int64_t hi) {
    if (first_ne(key_, lo, hi, key_[hi]) == hi) return equal_partition(pay_, lo, hi);
    if (hi - lo + 1 >= kTracked && measure(lo, hi + 1)) return step(lo, hi);
    return pairs_partition(key_, pay_, lo, hi);
  }

 private:
  int64_t step(int64_t lo, int64_t hi) {
    return hi - lo + 1 >= kTracked ? partition_masked(lo, hi) : pairs_partition(key_, pay_, lo, hi);
  }

  // Bounds of every block and group that meets [begin, end); the array
  // covers [0, end) so that block numbers are plain shifts of positions,
  // but only the groups from begin's on are filled in (the scans read no
  // bound before begin's block), so a range far into the keys costs only
  // its own length.
  bool measure(int64_t begin, int64_t end) {
    begin_ = begin;
    end_ = end;
    nblocks_ = (end + kBlock - 1) >> kBlockShift;
    ngroups_ = (nblocks_ + kGroup - 1) >> kGroupShift;
    bounds_ = new (std::nothrow) uint8_t[size_t(2 * (nblocks_ + ngroups_))];
    if (bounds_ == nullptr) return false;
    bmax_ = bounds_;
    bmin_ = bmax_ + nblocks_;
    gmax_ = bmin_ + nblocks_;
    gmin_ = gmax_ + ngroups_;
    // Blocks of begin's group wholly before begin are never scanned: leave
    // them wide open, so that the group's bounds stay safe.
    const int64_t first_group = begin >> (kBlockShift + kGroupShift);
    for (int64_t b = first_group << kGroupShift; b < nblocks_; b++) {
      int64_t from = std::max(begin, b << kBlockShift), to = std::min(end, (b + 1) << kBlockShift);
      bmax_[b] = from < to ? max_of(key_, from, to) : 255;
      bmin_[b] = from < to ? min_of(key_, from, to) : 0;
    }
    for (int64_t g = first_group; g < ngroups_; g++) remeasure_group(g);
    return true;
  }

  void remeasure_group(int64_t g) {
    int64_t from = g << kGroupShift, to = std::min(nblocks_, from + kGroup);
    gmax_[g] = max_of(bmax_, from, to);
    gmin_[g] = min_of(bmin_, from, to);
  }

  // A block's keys within the sorted range: nothing outside it is read.
  int64_t block_start(int64_t b) const { return std::max(begin_, b << kBlockShift); }
  int64_t block_end(int64_t b) const { return std::min(end_, (b + 1) << kBlockShift); }

  // Bits of the keys of block b that are >= v (ge) or <= v (!ge), for the
  // positions of the block that lie in the sorted range (keys outside it
  // may be another thread's).
  uint64_t block_mask(int64_t b, uint8_t v, bool ge) const {
    const int64_t base = b << kBlockShift;
    uint64_t m = 0;
#if defined(__SSE2__)
    if (base >= begin_ && base + kBlock <= end_) {
      const __m128i vv = _mm_set1_epi8(char(v));
      for (int k = 0; k < 4; k++) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key_ + base + 16 * k));
        __m128i hit =
            ge ? _mm_cmpeq_epi8(_mm_max_epu8(x, vv), x) : _mm_cmpeq_epi8(_mm_min_epu8(x, vv), x);
        m |= uint64_t(uint32_t(_mm_movemask_epi8(hit))) << (16 * k);
      }
      return m;
    }
#endif
    const int64_t end = std::min(end_, base + kBlock);
    for (int64_t p = std::max(base, begin_); p < end; p++)
      if (ge ? key_[p] >= v : key_[p] <= v) m |= uint64_t(1) << (p - base);
    return m;
  }

  // A partition of a tracked range: the scans jump over blocks and groups
  // by their bounds, keep the bounds safe under the exchanges, and take each
  // block's stops from one bit mask rather than a scan per stop. The masks
  // may be made before exchanges that touch their block; that cannot change a stop: between the
  // last left stop i and the last right stop j every key is as it was, i's key is now <= v and j's
  // >= v, so the left scan stops at the first old stop after i or at j, whichever comes first, and
  // the right scan at the last old stop before j or at i (at lo the first time).
  int64_t partition_masked(int64_t lo, int64_t hi) {
    uint8_t* key = key_;
    uint32_t* pay = pay_;
    const uint8_t v = key[hi];
    int64_t lblock = -1, rblock = -1;
    uint64_t lmask = 0, rmask = 0;
    int64_t i = lo - 1, j = hi;
    for (;;) {
      // Left: the first position >= i + 1 whose key is >= v; the pivot at
      // hi is one, so the mask of hi's block is never empty up to hi.
      int64_t from = i + 1;
      if ((from >> kBlockShift) != lblock) {
        lblock = from >> kBlockShift;
        lmask = block_mask(lblock, v, true);
      }
      lmask &= ~uint64_t(0) << (from & (kBlock - 1));
      while (lmask == 0) {
        int64_t q = next_ge((lblock + 1) << kBlockShift, v);
        lblock = q >> kBlockShift;
        lmask = block_mask(lblock, v, true) & (~uint64_t(0) << (q & (kBlock - 1)));
      }
      int64_t ni = (lblock << kBlockShift) + __builtin_ctzll(lmask);
      if (ni > j) ni = j;
      // Right: the last position <= j - 1 whose key is <= v, but not below
      // the floor: the last left stop, or lo before any exchange.
      const int64_t floor = i < lo ? lo : i;
      int64_t to = j - 1, nj;
      if ((to >> kBlockShift) != rblock) {
        rblock = to >> kBlockShift;
        rmask = block_mask(rblock, v, false);
      }
      rmask &= ~uint64_t(0) >> (kBlock - 1 - (to & (kBlock - 1)));
      const int64_t rbase = rblock << kBlockShift;
      if (lblock < rblock && rmask != 0) {
        // The scans are in different blocks, so they cannot meet before one
        // of the two masks runs out: the k-th left stop still to come is
        // exchanged with the k-th right stop, for as many as both hold.
        // Doing them in one loop, with the bounds widened once, spares a
        // trip through the scans (and their branches) per exchange. The
        // floor lies before lblock here, so it masks nothing.
        const int64_t lbase = lblock << kBlockShift;
        // The keys that come in are bounded by the bounds of the block they
        // leave (safe, if looser than the keys themselves).
        lower(lbase, bmin_[rblock]);
        raise(rbase, bmax_[lblock]);
        int count = std::min(__builtin_popcountll(lmask), __builtin_popcountll(rmask));
        uint64_t a, b;
        do {
          a = lbase + uint64_t(__builtin_ctzll(lmask));
          lmask &= lmask - 1;
          const unsigned top = 63u ^ unsigned(__builtin_clzll(rmask));
          b = rbase + top;
          rmask &= ~(uint64_t(1) << top);
          const uint32_t p = pay[a];
          pay[a] = pay[b];
          pay[b] = p;
          const uint8_t big = key[a];
          key[a] = key[b];
          key[b] = big;
        } while (--count > 0);
        i = int64_t(a);
        j = int64_t(b);
        continue;
      }
      if (floor >= rbase) rmask &= ~uint64_t(0) << (floor - rbase);
      if (rmask != 0) {
        nj = rbase + 63 - __builtin_clzll(rmask);
      } else if (floor >= rbase) {
        nj = floor;
      } else {
        int64_t q = prev_le(rbase - 1, lo, v);
        rblock = q >> kBlockShift;
        rmask = block_mask(rblock, v, false) & (~uint64_t(0) >> (kBlock - 1 - (q & (kBlock - 1))));
        nj = std::max(q, floor);
      }
      if (nj <= ni) {
        i = ni;
        break;
      }
      // Unconditional: whether the two keys differ is a coin toss on a
      // photograph, and a mispredicted branch costs more than the stores.
      std::swap(pay[ni], pay[nj]);
      const uint8_t big = key[ni], small = key[nj];
      key[ni] = small;
      key[nj] = big;
      lower(ni, small);
      raise(nj, big);
      i = ni;
      j = nj;
    }
    const uint8_t big = key[i];
    std::swap(pay[i], pay[hi]);
    if (big != v) {
      key[i] = v;
      key[hi] = big;
      raise(hi, big);
    }
    return i;
  }

  void lower(int64_t k, uint8_t value) {
    uint8_t& b = bmin_[k >> kBlockShift];
    uint8_t& g = gmin_[k >> (kBlockShift + kGroupShift)];
    b = std::min(b, value);
    g = std::min(g, value);
  }

  void raise(int64_t k, uint8_t value) {
    uint8_t& b = bmax_[k >> kBlockShift];
    uint8_t& g = gmax_[k >> (kBlockShift + kGroupShift)];
    b = std::max(b, value);
    g = std::max(g, value);
  }

  // Where the left scan started at p stops: the first key >= v at or after
  // p. The pivot itself, at hi, is such a key and no exchange moves it
  // before the partition ends, so the scan needs no other limit; blocks and
  // groups up to hi's own are all within the range, and hi's bounds admit v.
  int64_t next_ge(int64_t p, uint8_t v) {
    const uint8_t* key = key_;
    if (key[p] >= v) return p;
    int64_t b = p >> kBlockShift;
    int64_t end = block_end(b);
    int64_t q = first_ge(key, p + 1, end, v);
    if (q < end) return q;
    for (++b;;) {
      if ((b & (kGroup - 1)) == 0) {
        int64_t g = first_ge(gmax_, b >> kGroupShift, ngroups_, v);
        b = std::max(b, g << kGroupShift);
      }
      int64_t group_end = std::min(nblocks_, ((b >> kGroupShift) + 1) << kGroupShift);
      int64_t c = first_ge(bmax_, b, group_end, v);
      if (c == group_end) {
        remeasure_group(b >> kGroupShift);
        b = group_end;
        continue;
      }
      end = block_end(c);
      q = first_ge(key, c << kBlockShift, end, v);
      if (q < end) return q;
      bmax_[c] = max_of(key, block_start(c), end);
      b = c + 1;
    }
  }

  // Where the right scan started at p >= lo stops: the last key <= v at or
  // before p, or lo. There is no key to stop it at lo, so only blocks and
  // groups that start after lo are jumped over; the block holding lo is
  // scanned key by key.
  int64_t prev_le(int64_t p, int64_t lo, uint8_t v) {
    const uint8_t* key = key_;
    if (key[p] <= v || p == lo) return p;
    int64_t b = p >> kBlockShift;
    int64_t start = std::max(lo, b << kBlockShift);
    int64_t q = last_le(key, start, p, v);
    if (q >= start) return q;
    if (start == lo) return lo;
    const int64_t lo_block = lo >> kBlockShift;
    const int64_t first_group = (lo_block >> kGroupShift) + 1;  // groups wholly after lo
    for (--b;;) {
      // Every key after block b, up to p, is > v; and b >= lo_block.
      if ((b & (kGroup - 1)) == kGroup - 1 && (b >> kGroupShift) >= first_group) {
        int64_t g = last_le(gmin_, first_group, (b >> kGroupShift) + 1, v);
        b = g < first_group ? (first_group << kGroupShift) - 1
                            : std::min(b, (g << kGroupShift) + kGroup - 1);
      }
      if (b == lo_block) {
        q = last_le(key, lo, block_end(b), v);
        return q >= lo ? q : lo;
      }
      int64_t group_start = std::max(lo_block + 1, (b >> kGroupShift) << kGroupShift);
      int64_t c = last_le(bmin_, group_start, b + 1, v);
      if (c < group_start) {
        remeasure_group(b >> kGroupShift);
        b = group_start - 1;
        continue;
      }
      int64_t from = c << kBlockShift, end = block_end(c);
      q = last_le(key, from, end, v);
      if (q >= from) return q;
      bmin_[c] = min_of(key, block_start(c), end);
      b = c - 1;
    }
  }

  uint8_t* key_;
  uint32_t* pay_;
  workPoll* poll_;
  uint8_t* bounds_ = nullptr;
  uint8_t *bmax_ = nullptr, *bmin_ = nullptr, *gmax_ = nullptr, *gmin_ = nullptr;
  int64_t begin_ = 0, end_ = 0, nblocks_ = 0, ngroups_ = 0;
};

// The byte sort compiled twice: for any x86-64, and for processors with the
// bit instructions (popcnt, lzcnt, tzcnt, blsr, shlx) that every exchange
// and stop of the masks goes through; their portable forms cost several
// times more on some processors. flatten brings every step of the sort into
// the entry, so that all of it is compiled for the entry's instructions:
// the whole sort of a range, and one partition of a range.
struct RangeSort {
  void (*sort)(uint8_t* key, uint32_t* pay, int64_t lo, int64_t hi, workPoll* poll);
  int64_t (*partition)(uint8_t* key, uint32_t* pay, int64_t lo, int64_t hi);
};

__attribute__((flatten)) void sort_bytes(uint8_t* key, uint32_t* payload, int64_t lo, int64_t hi,
                                         workPoll* poll) {
  ByteSort(key, payload, poll).sort(lo, hi);
}
__attribute__((flatten)) int64_t partition_bytes(uint8_t* key, uint32_t* pay, int64_t lo,
                                                 int64_t hi) {
  return ByteSort(key, pay, nullptr).partition_once(lo, hi);
}
constexpr RangeSort kPortable = {sort_bytes, partition_bytes};

#if defined(__x86_64__) && defined(__GNUC__)
#define VELK_SORT_BITS 1
__attribute__((target("popcnt,lzcnt,bmi,bmi2"), flatten)) void sort_bytes_bits(
    uint8_t* key, uint32_t* pay, int64_t lo, int64_t hi, workPoll* poll) {
  ByteSort(key, pay, poll).sort(lo, hi);
}
__attribute__((target("popcnt,lzcnt,bmi,bmi2"), flatten)) int64_t partition_bytes_bits(
    uint8_t* key, uint32_t* pay, int64_t lo, int64_t hi) {
  return ByteSort(key, pay, nullptr).partition_once(lo, hi);
}
constexpr RangeSort kBits = {sort_bytes_bits, partition_bytes_bits};

bool have_bit_instructions() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_POPCNT)) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & bit_BMI) || !(b & bit_BMI2)) return false;
  return __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & bit_LZCNT);
}
#endif

// The sort on several threads. Ranges are independent once partitioned,
// and every way of sorting a range leaves the same arrangement, so the
// threads share a stack of ranges: one larger than a thread's share is
// partitioned once and its sides pushed back, one smaller is sorted whole
// by the thread that takes it. Only the caller's thread asks the poll; the
// others stop when it says stop.
class ThreadedSort {
 public:
  ThreadedSort(uint8_t* key, uint32_t* pay, workPoll* poll, const RangeSort& how)
      : key_(key), pay_(pay), polls_(poll), how_(how) {}

  void sort(int64_t lo, int64_t hi, int threads) {
    // Shares small enough that the threads even out the ranges' sizes,
    // large enough that the stack stays small.
    split_ = std::max<int64_t>(kTracked, (hi - lo + 1) / (16 * int64_t(threads)));
    stack_[0] = {lo, hi};
    top_ = 1;
    // The other threads may take every range before the caller's takes
    // one: the poll is asked once here, so that a stop is always seen.
    if (polls_.ask()) run_parts(threads, threads, [this](int64_t) { work(); });
    polls_.finish();
  }

 private:
  void work() {
    workPoll poll = polls_.mine();
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      more_.wait(lock, [this] { return polls_.stopped() || top_ > 0 || busy_ == 0; });
      if (polls_.stopped() || top_ == 0) break;
      const Range r = stack_[--top_];
      busy_++;
      lock.unlock();
      const int64_t lo = r.lo, hi = r.hi;
      int64_t i = lo - 1;
      if (hi - lo + 1 <= split_)
        how_.sort(key_, pay_, lo, hi, &poll);
      else if (poll.step(hi - lo + 1))
        i = how_.partition(key_, pay_, lo, hi);
      lock.lock();
      if (i >= lo) {
        push(lo, i - 1, lock, poll);
        push(i + 1, hi, lock, poll);
      }
      if (--busy_ == 0 || top_ > 0 || polls_.stopped()) more_.notify_all();
    }
    more_.notify_all();
  }

  // Pushes [lo, hi] when it holds two records or more; a full stack sorts
  // the range on the spot (the lock is let go meanwhile).
  void push(int64_t lo, int64_t hi, std::unique_lock<std::mutex>& lock, workPoll& poll) {
    if (lo >= hi) return;
    if (top_ < kStack) {
      stack_[top_++] = {lo, hi};
      return;
    }
    lock.unlock();
    how_.sort(key_, pay_, lo, hi, &poll);
    lock.lock();
  }

  struct Range {
    int64_t lo, hi;
  };
  static constexpr int kStack = 1024;
  uint8_t* key_;
  uint32_t* pay_;
  threadPolls polls_;
  const RangeSort& how_;
  int64_t split_ = 0;
  std::mutex m_;
  std::condition_variable more_;
  Range stack_[kStack];
  int top_ = 0;
  int busy_ = 0;
};

void sort_with(const RangeSort& how, uint8_t* key, uint32_t* payload, int64_t lo, int64_t hi,
               workPoll* poll, int threads) {
  // Below a few shares a thread, threads cost more than they bring.
  if (threads <= 1 || hi - lo + 1 < int64_t(threads) * (int64_t(1) << 14)) {
    how.sort(key, payload, lo, hi, poll);
    return;
  }
  ThreadedSort(key, payload, poll, how).sort(lo, hi, threads);
}

}  // namespace

// Only the tests call it, to check the compilation that this machine's
// sort_keyed may never run.
void sort_keyed_portable(uint8_t* key, uint32_t* payload, int64_t lo, int64_t hi, int threads) {
  if (lo >= hi) return;
  sort_with(kPortable, key, payload, lo, hi, nullptr, threads);
}

void sort_keyed(uint8_t* key, uint32_t* payload, int64_t lo, int64_t hi, workPoll* poll,
                int threads) {
  if (lo >= hi) return;
#ifdef VELK_SORT_BITS
  // What the processor has, asked once: it is the machine's, not a run's.
  static const bool bits = have_bit_instructions();
  if (bits) {
    sort_with(kBits, key, payload, lo, hi, poll, threads);
    return;
  }
#endif
  sort_with(kPortable, key, payload, lo, hi, poll, threads);
}

void sort_keyed(int32_t* key, uint32_t* payload, int64_t lo, int64_t hi) {
  sort_pairs(key, payload, lo, hi);
}
