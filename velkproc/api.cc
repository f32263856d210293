// velkproc/api.cc: the public C API over the stages. Each call checks its
// arguments and the run's state, runs the stages, and turns their results
// into a status; no exception leaves it.
#include "velkproc/internal.h"
#include "velkproc/threads.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace {

// Runs body, turning an allocation that threw (a standard container's) into
// the memory status: nothing may unwind through a C caller.
template <class Body>
int guarded(velk_run* run, Body body) {
  // A null run has nowhere to hold a message, so the status alone reports it. This test also lets
  // the public calls that go through here pass their run on unchecked.
  if (run == nullptr) return VELK_ERROR_ARGUMENT;
  // Message and status are cleared before body runs because failed() returns whatever status it
  // finds recorded: one left by an earlier call would be reported as this call's error.
  run->message[0] = '\0';
  run->status = VELK_OK;
  progress_begin_call(*run);
  try {
    return body(*run);
  } catch (const std::bad_alloc&) {
    run_error(*run, VELK_ERROR_MEMORY, "out of memory");
    return VELK_ERROR_MEMORY;
  } catch (...) {
    run_error(*run, VELK_ERROR_MEMORY, "an internal failure");
    return VELK_ERROR_MEMORY;
  }
}

// The status of a stage that returned 0: the one it recorded.
int failed(velk_run& run, int fallback) {
  // The fallback is used when a stage returned 0 without recording a status, so a failure cannot
  // reach the caller as VELK_OK. A status the stage did record, such as a cancellation, wins over
  // the fallback.
  if (run.status == VELK_OK) run.status = fallback;
  return run.status;
}

// Records a refusal and returns its status, so a check can end with "return argument(...)". The
// text goes through "%s", so a percent sign in it is not read as a format.
int argument(velk_run& run, const char* what) {
  run_error(run, VELK_ERROR_ARGUMENT, "%s", what);
  return VELK_ERROR_ARGUMENT;
}

// Hands the seed array and the kept block back to the run's reserve. The pointers must become null
// as well: pending_models and largest_seed read a null nummod as "no seeds yet".
void release_pending(velk_run& run) {
  give_block(run.reserve, run.nummod);
  run.nummod = nullptr;
  give_block(run.reserve, run.kept);
  run.kept = nullptr;
  run.rendered = 0;
}

// Takes the run back to the state before a load. The loading calls do this first, so a load that
// is refused or fails still discards the previous image. Settings such as NModels, depth and
// threads are not touched here and carry over to the next image.
void reset_image(velk_run& run) {
  release_pending(run);
  give_block(run.reserve, run.labels.map.release());
  drop_labels(run);  // they number the forest that goes with the grid
  run.exports.group.reset();
  run.exports.number.reset();
  run.exports.groups = 0;
  free_grid(run);  // into the run's reserve, for the next image
  run.loaded = 0;
  run.segmented = 0;
  run.ori = 0;
  // A fresh generator for each image, so the draws made for an earlier image do not carry on into
  // the next one.
  run.rng = velkRandom();
}

// The model number per pixel that seeds are gathered into, made on first use.
int32_t* pending_models(velk_run& run) {
  // The array is shared by velk_add_seeds, velk_read_model_files and velk_set_markers, so seeds
  // from several calls add up until velk_segment consumes them. Zero means no seed. On failure the
  // message is already recorded and null is returned.
  if (run.nummod == nullptr) {
    // Each side is widened before multiplying: the product of two ints could overflow int on a
    // large image.
    const size_t n = size_t(run.Wi) * size_t(run.H);
    run.nummod = static_cast<int32_t*>(take_block(run.reserve, (n + 1) * sizeof(int32_t)));
    if (run.nummod == nullptr)
      run_error(run, VELK_ERROR_MEMORY, "out of memory for the seeds");
    else
      memset(run.nummod, 0, (n + 1) * sizeof(int32_t));
  }
  return run.nummod;
}

// One row of words to R, G, B, A bytes.
void words_to_rgba(const uint32_t* src, int Wi, uint8_t* dst) {
  for (int j = 0; j < Wi; j++) {
    // The shifts give the same bytes whatever the machine's byte order. For example w = 0x80402010
    // is written as 0x10, 0x20, 0x40, 0x80, that is R, G, B, A.
    const uint32_t w = src[j];
    dst[4 * j] = uint8_t(w);
    dst[4 * j + 1] = uint8_t(w >> 8);
    dst[4 * j + 2] = uint8_t(w >> 16);
    dst[4 * j + 3] = uint8_t(w >> 24);
  }
}

// Grid words (bottom row first) to the caller's RGBA bytes, top row first.
void copy_out(const uint32_t* raster, int Wi, int H, uint8_t* rgba, size_t stride) {
  if (stride == 0) stride = size_t(Wi) * 4;
  // Output row r comes from grid row H - 1 - r. With H = 3, output row 0 reads grid row 2 and
  // output row 2 reads grid row 0. The stride counts bytes, while raster advances in whole words.
  for (int r = 0; r < H; r++)
    words_to_rgba(raster + size_t(H - 1 - r) * Wi, Wi, rgba + size_t(r) * stride);
}

// The run's export groups, made on first use (velk_run::exports). Returns
// 0 when memory cannot be had (reason in the run, nothing kept).
int export_groups(velk_run& run) {
  // The group array doubles as the "already made" flag, so it must not be stored before the
  // ranking that goes with it.
  if (run.exports.group) return 1;
  const size_t n = size_t(run.Wi) * size_t(run.H);
  std::unique_ptr<uint32_t[]> group(new (std::nothrow) uint32_t[n]);
  if (!group) return run_error(run, VELK_ERROR_MEMORY, "out of memory for the export");
  groupSizes sizes;
  // Groups follow the models when there are some, otherwise the regions. The choice cannot go
  // stale in the cache: exports need a segmented image, and from then on velk_set and the seed
  // calls refuse to change NModels until another image is loaded.
  const int ok = run.NModels > 0 ? model_groups(run, group.get(), sizes)
                                 : region_groups(run, group.get(), sizes);
  if (!ok) return run_error(run, VELK_ERROR_MEMORY, "out of memory for the export");
  std::unique_ptr<uint32_t[]> number;
  if (!rank_groups(sizes, number))
    return run_error(run, VELK_ERROR_MEMORY, "out of memory for the export's ranking");
  // All three fields are stored together, after each step that can fail. Until then the arrays
  // belong to local pointers, which free them on an early return.
  run.exports.group = std::move(group);
  run.exports.number = std::move(number);
  run.exports.groups = sizes.size();
  return 1;
}

// A caller's stride for rows of row_units units of unit bytes: 0 becomes
// packed; a stride shorter than a row, or whose rows would span beyond what
// a pointer can reach, is refused (the row addresses would overflow).
int checked_stride(velk_run& run, size_t& stride, size_t row_units, int rows, size_t unit) {
  // For 100 RGBA pixels row_units is 400 when the unit is a byte: a stride of 0 becomes 400, 399
  // is refused and 416 leaves 16 bytes of padding between rows. The stride is changed in place, so
  // callers go on with the packed value.
  if (stride == 0) stride = row_units;
  if (stride < row_units) return argument(run, "the row stride is shorter than a row");
  // The last row starts (rows - 1) * stride units in and needs row_units more. The limit is
  // therefore divided by rows - 1 instead of multiplying the stride, which could itself overflow.
  // With a single row there is no distance to check, and the test on rows also avoids dividing by
  // zero.
  const size_t reach = size_t(PTRDIFF_MAX) / unit - row_units;
  if (rows > 1 && stride > reach / size_t(rows - 1))
    return argument(run, "the row stride is too large: the rows would span beyond memory");
  return VELK_OK;
}

// The gate for calls that read results. Callers write "if (int st = need_segmented(run)) return
// st", which relies on VELK_OK being 0 and the error statuses being nonzero.
int need_segmented(velk_run& run) {
  if (!run.segmented) return argument(run, "the image has not been segmented");
  return VELK_OK;
}

// Sample k of pixel j of a row, 8 bits, through the depth map for 16-bit
// samples.
inline uint32_t sample8(const uint8_t* row, size_t k, const uint8_t*) { return row[k]; }
// The overload is picked by the sample type of the row. This one looks up any 16-bit value, so the
// map must have 65536 entries; the 8-bit one ignores the map, which load_pixels leaves null for
// byte samples.
inline uint32_t sample8(const uint16_t* row, size_t k, const uint8_t* map) { return map[row[k]]; }

// The smallest and largest colour sample of 16-bit pixels, for the range
// depth.
void colour_range(const uint16_t* pixels, int width, int height, size_t stride, int channels,
                  uint16_t& lo, uint16_t& hi) {
  // The limits start the wrong way round, so the first sample sets both of them.
  lo = 0xffff;
  hi = 0;
  // Alpha is left out of the range: an opaque alpha of 65535 would otherwise stretch the range of
  // a dark image up to the top.
  const int colours = channels == 4 ? 3 : channels;
  for (int i = 0; i < height; i++) {
    // The stride counts bytes even for 16-bit samples, so the row address is worked out on a byte
    // pointer.
    const uint16_t* row = reinterpret_cast<const uint16_t*>(
        reinterpret_cast<const uint8_t*>(pixels) + size_t(i) * stride);
    for (size_t j = 0; j < size_t(width); j++)
      for (int k = 0; k < colours; k++) {
        const uint16_t v = row[j * size_t(channels) + size_t(k)];
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
      }
  }
}

// Pixels of 1 (grey, R = G = B), 3 or 4 samples of 8 or 16 bits, rows
// stride bytes apart, top row first, into a new grid; 16-bit samples at
// the run's depth.
template <class Sample>
int load_pixels(velk_run& run, const Sample* pixels, int width, int height, size_t stride,
                int channels) {
  // The old image goes before the arguments are checked, so after a refusal the run has no image
  // loaded rather than the previous one.
  reset_image(run);
  if (pixels == nullptr) return argument(run, "no pixels given");
  if (channels != 1 && channels != 3 && channels != 4)
    return argument(run, "pixels have 1, 3 or 4 samples");
  // The dimensions are checked before they are used: the stride check, the buffer size and the
  // division by width below all depend on them.
  if (!checked_pixel_count(run, "the pixels", width, height)) return failed(run, VELK_ERROR_INPUT);
  // The row is measured in bytes here, hence a unit of 1: ten pixels of three 16-bit samples need
  // 10 * 3 * 2 = 60 bytes.
  if (int st =
          checked_stride(run, stride, size_t(width) * size_t(channels) * sizeof(Sample), height, 1))
    return st;
  std::unique_ptr<uint8_t[]> map;
  // A table over all 16-bit values does the depth conversion once per value, and each sample then
  // costs one lookup. Byte samples need no table.
  if (sizeof(Sample) == 2) {
    map.reset(new (std::nothrow) uint8_t[65536]);
    if (!map) {
      run_error(run, VELK_ERROR_MEMORY, "out of memory for the depth table");
      return int(VELK_ERROR_MEMORY);
    }
    // The limits are measured for depth -1 alone, as that costs a pass over the whole image; for
    // other depths they stay 0.
    uint16_t lo = 0, hi = 0;
    if (run.depth == -1)
      colour_range(reinterpret_cast<const uint16_t*>(pixels), width, height, stride, channels, lo,
                   hi);
    // Depth 0 divides by 257 with rounding to the nearest, since 65535 = 255 * 257. Thus 128 gives
    // 256 / 257 = 0, 129 gives 257 / 257 = 1, and 65535 gives 65663 / 257 = 255.
    if (run.depth == 0)
      for (uint32_t v = 0; v < 65536; v++) map[v] = uint8_t((v + 128) / 257);
    else
      depth_map(run.depth, lo, hi, map.get());
  }
  const size_t n = size_t(width) * size_t(height);
  uint32_t* words = static_cast<uint32_t*>(take_block(run.reserve, n * sizeof(uint32_t)));
  if (words == nullptr) {
    run_error(run, VELK_ERROR_MEMORY, "out of memory for the image");
    return VELK_ERROR_MEMORY;
  }
  // The conversion reports a stop through this poll rather than by a return value: convert just
  // returns early, and poll.stopped is tested after both the one-thread and the threaded path.
  workPoll poll;
  poll.go_on = load_go_on;
  poll.user = &run;
  // The grid's row 0 is the bottom image row.
  auto convert = [&](int i0, int i1, workPoll& rows_poll) {
    for (int i = i0; i < i1; i++) {
      if (!rows_poll.step(width)) return;
      // Grid row i is filled from source row height - 1 - i: with four rows, grid row 0 reads
      // source row 3. Because each grid row has its own source row, ranges of rows can be
      // converted in any order.
      const Sample* src = reinterpret_cast<const Sample*>(reinterpret_cast<const uint8_t*>(pixels) +
                                                          size_t(height - 1 - i) * stride);
      uint32_t* dst = words + size_t(i) * width;
      for (int j = 0; j < width; j++, src += channels) {
        const uint32_t r = sample8(src, 0, map.get());
        const uint32_t g = channels == 1 ? r : sample8(src, 1, map.get());
        const uint32_t b = channels == 1 ? r : sample8(src, 2, map.get());
        const uint32_t a = channels == 4 ? sample8(src, 3, map.get()) : 255u;
        // Red goes in the lowest byte, the layout that words_to_rgba takes apart: r = 1, g = 2, b
        // = 3, a = 255 give 0xff030201. Grey repeats its one sample, and pixels without alpha are
        // made opaque with 255.
        dst[j] = r | g << 8 | b << 16 | a << 24;
      }
    }
  };
  // On threads, parts of rows of one poll's work each, whose poll asks at
  // its first row: the caller's thread asks at the one-thread rate.
  const int64_t part_rows = std::max<int64_t>(1, int64_t(kPollWork) / width);
  // Rounded up, so the last part may be short: with 100 rows a part, 250 rows make 349 / 100 = 3
  // parts, and the min below ends the third at row 250. The max above keeps part_rows at 1 or more
  // when a row is wider than kPollWork, which would otherwise divide by zero here.
  const int64_t parts = (height + part_rows - 1) / part_rows;
  if (run.threads <= 1 || parts < 2) {
    convert(0, height, poll);
  } else {
    threadPolls polls(&poll);
    // The caller is asked once before any part starts, so a run already cancelled converts
    // nothing.
    if (polls.ask())
      run_parts(run.threads, parts, [&](int64_t k) {
        // Each part polls through its own workPoll. The parts cover separate rows of words and
        // only read the pixels and the map, so they need no lock among themselves.
        workPoll mine = polls.mine(uint64_t(width));
        convert(int(k * part_rows), int(std::min<int64_t>(height, (k + 1) * part_rows)), mine);
      });
    // This must come before poll.stopped is read: the parts worked with their own polls, not with
    // this one.
    polls.finish();
  }
  // A stopped conversion leaves some of the words unset, so the block goes back to the reserve and
  // the run stays without an image.
  if (poll.stopped) {
    give_block(run.reserve, words);
    return run_cancelled(run), int(VELK_ERROR_CANCELLED);
  }
  // Both failure paths after this call leave words alone, unlike the cancelled conversion above,
  // which gives the block back itself. A cancellation is told from a lack of memory by looking at
  // the poll again.
  if (!adopt_pixels(run, words, width, height, &poll, run.threads)) {
    if (poll.stopped) return run_cancelled(run), int(VELK_ERROR_CANCELLED);
    run_error(run, VELK_ERROR_MEMORY, "out of memory for the region grid");
    return VELK_ERROR_MEMORY;
  }
  // Set last, once the grid is complete: the calls that need an image test this flag and nothing
  // else.
  run.loaded = 1;
  return VELK_OK;
}

// Seeds are indexed by pixel, so the image must be there first, and velk_segment turns them into
// model records, so later ones would have no effect. The result is 0 when seeds may be given, as
// with need_segmented.
int need_seedable(velk_run& run) {
  if (!run.loaded) return argument(run, "no image has been loaded");
  if (run.segmented) return argument(run, "seeds must be given before the segmentation");
  return VELK_OK;
}

}  // namespace

// Two levels are needed because # does not expand its argument: the outer macro first turns the
// version macro into its number, and the inner one then quotes it. The pieces are adjacent
// literals, so 1, 2 and 3 would join into "1.2.3".
#define VELK_STRING2(x) #x
#define VELK_STRING(x) VELK_STRING2(x)
extern "C" const char* velk_version(void) {
  return VELK_STRING(VELK_VERSION_MAJOR) "." VELK_STRING(VELK_VERSION_MINOR) "." VELK_STRING(
      VELK_VERSION_PATCH);
}

extern "C" int velk_version_number(void) { return VELK_VERSION_NUMBER; }

// Returns null when the run cannot be allocated, which the other calls then answer as a null run.
// A new run starts with no message streams; velk_set_messages gives it some.
extern "C" velk_run* velk_create(void) {
  velk_run* run = new (std::nothrow) velk_run();
  if (run != nullptr) velk_set_messages(run, nullptr, nullptr);
  return run;
}

extern "C" void velk_free(velk_run* run) {
  if (run == nullptr) return;
  stage_mark(*run, "releasing");
  // The image's blocks are held by plain pointers and must be handed back before the run goes. The
  // delete comes last, as both the reserve and the stage marks belong to the run.
  reset_image(*run);
  stage_mark(*run, "end");
  delete run;
}

// Frees the blocks kept for reuse; the loaded image and its results are left alone. A later load
// allocates anew what it would have taken from here.
extern "C" void velk_release_memory(velk_run* run) {
  if (run != nullptr) run->spare.release();
}

extern "C" size_t velk_memory_kept(const velk_run* run) {
  return run != nullptr ? run->spare.bytes() : 0;
}

// The text lives in the run: the next call that goes through guarded empties it and velk_free ends
// it, so a caller who wants to keep it must copy it. This call does not use guarded itself, which
// would erase the message being asked for.
extern "C" const char* velk_message(const velk_run* run) {
  return run != nullptr ? run->message : "no run";
}

// Like the other setters of streams and callbacks it bypasses guarded, so the message and status
// of the last call stay readable, and a null run is ignored in silence.
extern "C" void velk_set_messages(velk_run* run, FILE* out, FILE* err) {
  if (run == nullptr) return;
  run->out = out;
  run->err = err;
}

extern "C" void velk_set_temporary_files(velk_run* run,
                                         void (*hook)(void* user, const char* path, int in_flight),
                                         void* user) {
  if (run == nullptr) return;
  run->temporary = hook;
  run->temporary_user = user;
}

extern "C" void velk_set_progress(velk_run* run, FILE* terminal) {
  if (run == nullptr) return;
  progress_terminal(*run, terminal);
}

extern "C" void velk_set_progress_callback(velk_run* run, velk_progress_fn fn, void* user) {
  if (run == nullptr) return;
  run->progress.fn = fn;
  run->progress.user = user;
}

namespace {

// Every integer setting: its field, the values velk_set takes, its default
// (the field's initial value in velk_run), and whether it is frozen once
// the image is segmented. velk_set, velk_get and velk_setting_bounds read
// this table alone: a new setting is a new row.
struct settingRow {
  int setting;
  // A pointer to member lets one line of code read or write any setting. It works because all
  // these fields are int32_t; a setting of another type, such as the coarseness, needs calls of
  // its own.
  int32_t velk_run::*field;
  int32_t lowest, highest, fallback;
  const char* before_segment;  // "X is set before the segmentation"; null: any time
  const char* out_of_range;    // the refusal's words when the range is not all of int32
};
// The limit is written out as a number in the refusal text of the VELK_THREADS row. Changing the
// constant stops the build here until the words are changed with it.
static_assert(kMostThreads == 64, "velk.h and the refusal say 64 threads");
// The fallback column must match the initial value of the field in velk_run: velk_setting_bounds
// reports it from here, but nothing here stores it into a run.
constexpr settingRow kSettings[] = {
    {VELK_SORTIE, &velk_run::Sortie, INT32_MIN, INT32_MAX, 0, nullptr, nullptr},
    {VELK_BORDER_COLOR, &velk_run::BorderColor, INT32_MIN, INT32_MAX, 0, nullptr, nullptr},
    {VELK_PARTIAL_REGIONS, &velk_run::PartialRegions, INT32_MIN, INT32_MAX, 0, nullptr, nullptr},
    {VELK_SHOW_MODELS, &velk_run::ShowModels, INT32_MIN, INT32_MAX, 1, nullptr, nullptr},
    {VELK_NMODELS, &velk_run::NModels, INT32_MIN, INT32_MAX, 0, "the number of models", nullptr},
    {VELK_MIN_REGION_SIZE, &velk_run::minRegionSize, -1, INT32_MAX, -1, "the minimum region size",
     "the minimum region size is -1 (the classic one) or 0 pixels or more"},
    {VELK_THREADS, &velk_run::threads, 1, kMostThreads, 1, nullptr,
     "the number of threads is 1 to 64"},
    {VELK_DATA_OUTPUTS, &velk_run::DataOutputs, 0,
     VELK_OUTPUT_LABELS | VELK_OUTPUT_REGIONS | VELK_OUTPUT_ADJACENCY, 0, nullptr,
     "the data outputs are a sum of VELK_OUTPUT_LABELS, VELK_OUTPUT_REGIONS and "
     "VELK_OUTPUT_ADJACENCY"},
    // The reading: 1 to 8 bits are no depth (velk_set refuses them apart).
    {VELK_DEPTH, &velk_run::depth, -1, 16, 0, nullptr,
     "the depth is 0 (classic), -1 (the image's range) or 9 to 16 bits"},
    {VELK_COLOUR_SPACES, &velk_run::colourSpaces, 0, 1, 0, nullptr,
     "the colour spaces setting is 0 or 1"},
    {VELK_PAGE, &velk_run::page, 0, 65535, 0, nullptr, "the page is 1 to 65535 (0: the first)"},
    {VELK_STRICT, &velk_run::strict, 0, 1, 0, nullptr, "the strict setting is 0 or 1"},
    {VELK_COMPRESSION, &velk_run::compression, 0, 2, 0, nullptr,
     "the compression is 0 (none), 1 (Deflate) or 2 (ZSTD)"},
};

// A linear search by setting number, so the order of the rows does not matter. Null means an
// unknown setting, and each caller must test for it.
const settingRow* setting_row(int setting) {
  for (const settingRow& row : kSettings)
    if (row.setting == setting) return &row;
  return nullptr;
}

// The largest model number among the seeds given so far, 0 for none.
int32_t largest_seed(const velk_run& run) {
  // No array means no seed call has needed one yet, or that the segmentation has already consumed
  // the seeds. Otherwise the whole image is scanned, so the cost grows with its pixels.
  if (run.nummod == nullptr) return 0;
  const size_t n = size_t(run.Wi) * size_t(run.H);
  int32_t most = 0;
  for (size_t p = 0; p < n; p++) most = std::max(most, run.nummod[p]);
  return most;
}

}  // namespace

extern "C" int velk_set(velk_run* run, int setting, int32_t value) {
  return guarded(run, [&](velk_run& run) {
    const settingRow* row = setting_row(setting);
    if (row == nullptr) return argument(run, "no such setting");
    // Checked before the range, so a frozen setting is refused as such whatever the value. Loading
    // another image clears segmented and opens the setting again.
    if (row->before_segment != nullptr && run.segmented) {
      run_error(run, VELK_ERROR_ARGUMENT, "%s is set before the segmentation", row->before_segment);
      return int(VELK_ERROR_ARGUMENT);
    }
    // The rows without refusal words accept all of int32, so no value can fail this test with a
    // null text.
    if (value < row->lowest || value > row->highest) return argument(run, row->out_of_range);
    // One lowest and highest pair cannot describe a gap: -1, 0 and 9 to 16 pass, while 1 to 8 lie
    // within the bounds and are refused here.
    if (setting == VELK_DEPTH && value >= 1 && value <= 8) return argument(run, row->out_of_range);
    if (setting == VELK_NMODELS) {
      // Seeds already given keep their models: checked here, not at the
      // segmentation.
      const int32_t most = largest_seed(run);
      // With seeds up to model 5, setting 3 is refused and 5 or more is accepted. Without seeds,
      // most is 0 and any number is taken.
      if (most > 0 && value < most) {
        run_error(run, VELK_ERROR_ARGUMENT,
                  "seeds of model %d are given: the number of models cannot be %d", int(most),
                  int(value));
        return int(VELK_ERROR_ARGUMENT);
      }
    }
    // Nothing is recomputed here. A depth set after a load, for instance, leaves the pixels
    // already converted as they are and is read by load_pixels next time.
    run.*(row->field) = value;
    return int(VELK_OK);
  });
}

extern "C" int velk_get(const velk_run* run, int setting, int32_t* value) {
  // The run's message is its own to write, const or not.
  return guarded(const_cast<velk_run*>(run), [&](velk_run& run) {
    const settingRow* row = setting_row(setting);
    if (row == nullptr) return argument(run, "no such setting");
    if (value == nullptr) return argument(run, "no value given");
    *value = run.*(row->field);
    return int(VELK_OK);
  });
}

// Works without a run, so it has no message to leave: an unknown setting gives just the status.
// Any of the three pointers may be null. For VELK_DEPTH the bounds are -1 and 16 and do not show
// the refused values between.
extern "C" int velk_setting_bounds(int setting, int32_t* lowest, int32_t* highest,
                                   int32_t* fallback) {
  const settingRow* row = setting_row(setting);
  if (row == nullptr) return VELK_ERROR_ARGUMENT;
  if (lowest != nullptr) *lowest = row->lowest;
  if (highest != nullptr) *highest = row->highest;
  if (fallback != nullptr) *fallback = row->fallback;
  return VELK_OK;
}

extern "C" int velk_get_coarseness(const velk_run* run, double* coarseness) {
  return guarded(const_cast<velk_run*>(run), [&](velk_run& run) {
    if (coarseness == nullptr) return argument(run, "no value given");
    *coarseness = run.coarseness;
    return int(VELK_OK);
  });
}

// Describes the kind of failure, where velk_message tells what happened in one run. The strings
// are literals, so they need no freeing and outlive any run. A new status needs a case here, or it
// falls through to the last line.
extern "C" const char* velk_status_name(int status) {
  switch (status) {
    case VELK_OK:
      return "no error";
    case VELK_ERROR_ARGUMENT:
      return "a null or out-of-range argument, or a call out of order";
    case VELK_ERROR_INPUT:
      return "an image that cannot be opened, read, converted or held";
    case VELK_ERROR_MODELS:
      return "a model file or seed list that cannot be used";
    case VELK_ERROR_STOP:
      return "a model file whose terminator is malformed";
    case VELK_ERROR_MEMORY:
      return "memory that could not be had";
    case VELK_ERROR_WRITE:
      return "a file that was not written";
    case VELK_ERROR_CONFLICT:
      return "the merging met two regions of one model";
    case VELK_ERROR_CANCELLED:
      return "cancelled by the progress callback";
  }
  return "no such status";
}

extern "C" int velk_set_coarseness(velk_run* run, double coarseness) {
  return guarded(run, [&](velk_run& run) {
    // Written as a negated comparison so that NaN is refused too: "coarseness <= 0" would be false
    // for it. isfinite then turns away positive infinity.
    if (!(coarseness > 0) || !isfinite(coarseness))
      return argument(run, "the coarseness must be a finite number greater than 0");
    if (run.segmented) return argument(run, "the coarseness is set before the segmentation");
    run.coarseness = coarseness;
    return int(VELK_OK);
  });
}

extern "C" int velk_load_tiff(velk_run* run, const char* path) {
  return guarded(run, [&](velk_run& run) {
    reset_image(run);
    if (path == nullptr) return argument(run, "no file name given");
    stage_mark(run, "loading");
    int Wi = 0, H = 0;
    if (!readBmRGB(run, path, Wi, H)) return failed(run, VELK_ERROR_INPUT);
    // Set after the reader has succeeded. On failure the run stays empty, since reset_image has
    // already dropped the old image.
    run.loaded = 1;
    return int(VELK_OK);
  });
}

extern "C" int velk_load_file(velk_run* run, const char* path) {
  return guarded(run, [&](velk_run& run) {
    // As with the other loads, the previous image is dropped even when the path turns out to be
    // null.
    reset_image(run);
    if (path == nullptr) return argument(run, "no file name given");
    stage_mark(run, "loading");
    if (!readImage(run, path)) return failed(run, VELK_ERROR_INPUT);
    run.loaded = 1;
    return int(VELK_OK);
  });
}

extern "C" int velk_load_rgba(velk_run* run, const uint8_t* pixels, int width, int height,
                              size_t row_stride) {
  return guarded(
      run, [&](velk_run& run) { return load_pixels(run, pixels, width, height, row_stride, 4); });
}

extern "C" int velk_load_rgb(velk_run* run, const uint8_t* pixels, int width, int height,
                             size_t row_stride) {
  return guarded(
      run, [&](velk_run& run) { return load_pixels(run, pixels, width, height, row_stride, 3); });
}

extern "C" int velk_load_grey(velk_run* run, const uint8_t* pixels, int width, int height,
                              size_t row_stride) {
  return guarded(
      run, [&](velk_run& run) { return load_pixels(run, pixels, width, height, row_stride, 1); });
}

// The pointer type selects the 16-bit version of load_pixels, which applies the run's depth
// setting. The row stride is still in bytes, not in samples.
extern "C" int velk_load_samples16(velk_run* run, const uint16_t* pixels, int width, int height,
                                   int channels, size_t row_stride) {
  return guarded(run, [&](velk_run& run) {
    return load_pixels(run, pixels, width, height, row_stride, channels);
  });
}

extern "C" int velk_size(const velk_run* run, int* width, int* height) {
  return guarded(const_cast<velk_run*>(run), [&](velk_run& run) {
    if (!run.loaded) return argument(run, "no image has been loaded");
    if (width != nullptr) *width = run.Wi;
    if (height != nullptr) *height = run.H;
    return int(VELK_OK);
  });
}

// There is no error to tell apart here: a null run and a run whose image was dropped both give 0.
extern "C" int velk_orientation(const velk_run* run) { return run != nullptr ? run->ori : 0; }

extern "C" int velk_pixels(velk_run* run, uint8_t* rgba, size_t row_stride) {
  return guarded(run, [&](velk_run& run) {
    if (!run.loaded) return argument(run, "no image has been loaded");
    if (rgba == nullptr) return argument(run, "no buffer given");
    if (int st = checked_stride(run, row_stride, size_t(run.Wi) * 4, run.H, 1)) return st;
    // Gives back the loaded pixels, after any reduction to 8 bits, from the grid's bottom-up rows.
    // It needs only a loaded image, not a segmented one.
    copy_out(run.pix, run.Wi, run.H, rgba, row_stride);
    return int(VELK_OK);
  });
}

extern "C" int velk_add_seeds(velk_run* run, int32_t model, const int32_t* rows,
                              const int32_t* cols, size_t count) {
  return guarded(run, [&](velk_run& run) {
    if (int st = need_seedable(run)) return st;
    // The number of models has to be set first: at its default of 0, every model is refused by
    // this test.
    if (model < 1 || model > run.NModels)
      return argument(run, "a seed's model must be between 1 and the number of models");
    if (count > 0 && (rows == nullptr || cols == nullptr)) return argument(run, "no seeds given");
    // The whole list is checked before anything is written, so a bad seed leaves the earlier seeds
    // as they were. The message counts seeds from 1.
    for (size_t s = 0; s < count; s++) {
      if (rows[s] < 0 || rows[s] >= run.H || cols[s] < 0 || cols[s] >= run.Wi) {
        run_error(run, VELK_ERROR_MODELS,
                  "seed %zu of model %d: pixel (row %d, column %d) is outside the %d x %d image",
                  s + 1, int(model), int(rows[s]), int(cols[s]), run.Wi, run.H);
        return int(VELK_ERROR_MODELS);
      }
    }
    int32_t* nummod = pending_models(run);
    if (nummod == nullptr) return int(VELK_ERROR_MEMORY);
    // Callers count rows from the top and the array from the bottom. In an image 20 wide and 10
    // high, row 2, column 5 goes to 5 + 20 * (10 - 1 - 2) = 145. A later seed on the same pixel
    // replaces the earlier one.
    for (size_t s = 0; s < count; s++)
      nummod[size_t(cols[s]) + size_t(run.Wi) * size_t(run.H - 1 - rows[s])] = model;
    return int(VELK_OK);
  });
}

extern "C" int velk_read_model_files(velk_run* run, const char* name) {
  return guarded(run, [&](velk_run& run) {
    if (int st = need_seedable(run)) return st;
    if (name == nullptr) return argument(run, "no file name given");
    int32_t* nummod = pending_models(run);
    if (nummod == nullptr) return int(VELK_ERROR_MEMORY);
    // The reader writes straight into the shared array, so its seeds join those given by the other
    // seed calls.
    if (!readModeles(run, name, nummod, run.Wi, run.H)) return failed(run, VELK_ERROR_MODELS);
    return int(VELK_OK);
  });
}

// Markers are one int32_t per pixel, packed, top row first: a positive value is a model and 0
// leaves the pixel's earlier seed alone. The call also sets NModels, to the largest seed present.
// After setting 8 models, markers up to 3 with no other seeds bring it down to 3.
extern "C" int velk_set_markers(velk_run* run, const int32_t* markers) {
  return guarded(run, [&](velk_run& run) {
    if (int st = need_seedable(run)) return st;
    if (markers == nullptr) return argument(run, "no markers given");
    const size_t n = size_t(run.Wi) * size_t(run.H);
    int32_t most = 0;
    // A first pass checks every marker before the array is touched, so a negative one changes no
    // seeds. The index p splits into p / Wi for the row and p % Wi for the column.
    for (size_t p = 0; p < n; p++) {
      if (markers[p] < 0) {
        run_error(run, VELK_ERROR_MODELS, "marker (row %zu, column %zu) is negative (%d)",
                  p / size_t(run.Wi), p % size_t(run.Wi), int(markers[p]));
        return int(VELK_ERROR_MODELS);
      }
      if (markers[p] > most) most = markers[p];
    }
    int32_t* nummod = pending_models(run);
    if (nummod == nullptr) return int(VELK_ERROR_MEMORY);
    // Grid row i takes marker row H - 1 - i, the same flip that velk_add_seeds does for single
    // pixels.
    for (int i = 0; i < run.H; i++) {
      const int32_t* src = markers + size_t(run.H - 1 - i) * run.Wi;
      int32_t* dst = nummod + size_t(i) * run.Wi;
      for (int j = 0; j < run.Wi; j++)
        if (src[j] > 0) dst[j] = src[j];
    }
    // The earlier seeds keep their models: NModels covers them all, so the
    // segmentation never meets a seed above it.
    run.NModels = largest_seed(run);
    return int(VELK_OK);
  });
}

extern "C" int velk_segment(velk_run* run) {
  return guarded(run, [&](velk_run& run) {
    if (!run.loaded) return argument(run, "no image has been loaded");
    if (run.segmented) return argument(run, "the image has already been segmented");
    const int Wi = run.Wi, H = run.H;
    const size_t n = size_t(Wi) * size_t(H);
    // Model k is label k, and the other regions follow it: a model number
    // that leaves no room for them cannot be numbered. Refused here, before
    // the model records (a few words per model, however few have seeds)
    // are sized by it.
    if (run.NModels > 0 && uint64_t(run.NModels) > uint64_t(INT32_MAX) - n) {
      run_error(run, VELK_ERROR_MODELS,
                "%d models and the labels of %d x %d pixels do not fit in 32-bit signed labels",
                int(run.NModels), Wi, H);
      return int(VELK_ERROR_MODELS);
    }
    if (run.nummod != nullptr) {
      // Without models every pixel's model record is its own and mirrors its
      // root, which the grid already holds: the model records are made only
      // when models are asked for.
      uint64_t seeds = 0;
      for (size_t p = 0; p < n; p++) {
        // The test for a positive value matters when NModels is negative: an unseeded pixel's 0
        // would then be above it, and the whole image would be refused for seeds nobody gave.
        if (run.nummod[p] > 0 && run.nummod[p] > run.NModels) {
          return argument(run, "a seed's model is above the number of models");
        }
        seeds += run.nummod[p] > 0;
      }
      // The memory the models take, checked before their records exist.
      if (run.NModels > 0 && !checked_seed_memory(run, seeds))
        return failed(run, VELK_ERROR_MEMORY);
      if (run.NModels > 0) {
        // Runs before claqueModeles, which is given the same array and so sees the pixels without
        // a model already numbered. The seeds were counted above because these numbers would no
        // longer tell them apart from unseeded pixels.
        number_model_less(run.nummod, Wi, H);
        if (!claqueModeles(run, run.nummod, Wi, H, laggingCopies::decide, &run.nummod))
          return failed(run, VELK_ERROR_MEMORY);
      }
      give_block(run.reserve, run.nummod);  // the model records hold all that later stages need
      // Cleared so that reset_image cannot give the same block back a second time.
      run.nummod = nullptr;
    }
    // The small regions are dealt with only after a complete merge; when PSIS fails, the || below
    // skips the second stage and goes straight to the error.
    const int merged = PSIS(run, Wi, H);
    if (merged) stage_mark(run, "small regions");
    if (!merged || !eliminer_petites_regions(run, Wi, H)) {
      const int st = failed(run, VELK_ERROR_MEMORY);
      // A cancelled pass or sweep leaves the forest half made, and a pass
      // that could not make its model array again has lost the seeds'
      // models (the forest may be merged already): the image goes with
      // them, so that asking again cannot segment without the models.
      if (st == VELK_ERROR_CANCELLED || (run.models != nullptr && run.model == nullptr))
        reset_image(run);
      return st;
    }
    // Set last. It opens the result calls and at the same time closes the seed calls and the
    // settings that are frozen by a segmentation.
    run.segmented = 1;
    return int(VELK_OK);
  });
}

extern "C" int velk_counters(const velk_run* run, int32_t* NIT, int32_t* checkint,
                             int32_t* mergesMade) {
  return guarded(const_cast<velk_run*>(run), [&](velk_run& run) {
    if (NIT != nullptr) *NIT = run.NIT;
    if (checkint != nullptr) *checkint = run.checkint;
    if (mergesMade != nullptr) *mergesMade = run.mergesMade;
    return int(VELK_OK);
  });
}

extern "C" int velk_render(velk_run* run, uint8_t* rgba, size_t row_stride) {
  return guarded(run, [&](velk_run& run) {
    if (int st = need_segmented(run)) return st;
    if (rgba == nullptr) return argument(run, "no buffer given");
    if (int st = checked_stride(run, row_stride, size_t(run.Wi) * 4, run.H, 1)) return st;
    // The raster is a block from the run's reserve that this call must give back once copied. Its
    // rows are bottom first, which copy_out turns round.
    uint32_t* raster = render_image(run);
    if (raster == nullptr) return failed(run, VELK_ERROR_MEMORY);
    copy_out(raster, run.Wi, run.H, rgba, row_stride);
    give_block(run.reserve, raster);
    return int(VELK_OK);
  });
}

extern "C" int velk_write_image(velk_run* run, const char* path) {
  return guarded(run, [&](velk_run& run) {
    if (int st = need_segmented(run)) return st;
    if (path == nullptr) return argument(run, "no file name given");
    return write_segmentation(run, path) ? int(VELK_OK) : failed(run, VELK_ERROR_WRITE);
  });
}

extern "C" int velk_export_count(velk_run* run, int* count) {
  return guarded(run, [&](velk_run& run) {
    if (int st = need_segmented(run)) return st;
    if (count == nullptr) return argument(run, "no count given");
    *count = 0;
    // A negative number of models means no exports: the count is 0 and the call succeeds, matching
    // velk_write_exports, which then writes nothing.
    if (run.NModels < 0) return int(VELK_OK);
    if (!export_groups(run)) return failed(run, VELK_ERROR_MEMORY);
    // The count is capped at the number velk_export_image will accept. The comparison is made in
    // size_t before the cast, so a group count too large for int is never narrowed.
    const int most = run.NModels > 0 ? kMostGroups : kMostRegions;
    *count = run.exports.groups < size_t(most) ? int(run.exports.groups) : most;
    return int(VELK_OK);
  });
}

extern "C" int velk_export_image(velk_run* run, int k, uint8_t* rgba, size_t row_stride) {
  return guarded(run, [&](velk_run& run) {
    if (int st = need_segmented(run)) return st;
    if (rgba == nullptr) return argument(run, "no buffer given");
    if (int st = checked_stride(run, row_stride, size_t(run.Wi) * 4, run.H, 1)) return st;
    const int most = run.NModels > 0 ? kMostGroups : kMostRegions;
    // These tests need no groups, so an index that can never be valid is refused before the costly
    // export_groups. The exact count is tested after it.
    if (run.NModels < 0 || k < 0 || k >= most) return argument(run, "no such export");
    if (!export_groups(run)) return failed(run, VELK_ERROR_MEMORY);
    if (size_t(k) >= run.exports.groups) return argument(run, "no such export");
    // k is a rank, not a group number: the number table translates it into the value that the
    // group array holds for those pixels.
    const uint32_t m = run.exports.number[size_t(k)];
    std::unique_ptr<uint32_t[]> words(new (std::nothrow) uint32_t[size_t(run.Wi)]);
    if (!words) {
      run_error(run, VELK_ERROR_MEMORY, "out of memory for the export");
      return int(VELK_ERROR_MEMORY);
    }
    // The same row index goes to group_row and to the output, so no flip happens here, unlike in
    // copy_out. One row of words serves as the buffer for the whole image.
    for (int row = 0; row < run.H; row++) {
      group_row(run, run.exports.group.get(), m, row, words.get());
      words_to_rgba(words.get(), run.Wi, rgba + size_t(row) * row_stride);
    }
    return int(VELK_OK);
  });
}

extern "C" int velk_write_exports(velk_run* run, const char* directory) {
  return guarded(run, [&](velk_run& run) {
    if (int st = need_segmented(run)) return st;
    // Stays 1 for a negative number of models: neither writer runs and the call reports success.
    int ok = 1;
    if (run.NModels > 0)
      ok = sauvePartsModels(run, run.Wi, run.H, directory);
    else if (run.NModels == 0)
      ok = sauveParts(run, run.Wi, run.H, directory);
    return ok ? int(VELK_OK) : failed(run, VELK_ERROR_WRITE);
  });
}

extern "C" int velk_labels(velk_run* run, int32_t* labels, size_t row_stride, int32_t* largest) {
  // row_stride counts labels (velk.h: row_stride_labels).
  return guarded(run, [&](velk_run& run) {
    if (int st = need_segmented(run)) return st;
    if (labels == nullptr) return argument(run, "no buffer given");
    // The stride and the row are both counted in labels, so the unit is the size of one label.
    // That lowers the limit on the span to a quarter of what it is for bytes.
    if (int st = checked_stride(run, row_stride, size_t(run.Wi), run.H, sizeof(int32_t))) return st;
    if (!label_map(run, labels, row_stride, largest)) return failed(run, VELK_ERROR_MEMORY);
    return int(VELK_OK);
  });
}

namespace {

// Shared by the two table calls. A caller may ask first with capacity 0 and null rows to learn the
// count, then again with room for them. With 120 rows, the first call makes and keeps them, and
// the second copies and drops them. With a capacity of 50, 50 are copied, the count still says 120
// and the rows stay kept.
template <class Row, class Make>
int copy_rows(velk_run* run, Row* rows, size_t capacity, size_t* count, Make make,
              std::vector<Row> labelCache::*held, bool labelCache::*kept) {
  return guarded(run, [&](velk_run& run) {
    if (int st = need_segmented(run)) return st;
    if (count == nullptr || (capacity > 0 && rows == nullptr))
      return argument(run, "no rows given");
    std::vector<Row>& all = run.labels.*held;
    if (!(run.labels.*kept)) {
      if (!make(run, all)) return failed(run, VELK_ERROR_MEMORY);
      // Set only once make has succeeded, so a failed attempt is made again by the next call. A
      // flag is needed beside the vector because an empty table is a valid result.
      run.labels.*kept = true;
    }
    *count = all.size();
    // Copies whichever is smaller, the caller's room or the table. With capacity 0 nothing is
    // copied, so rows may be null.
    std::copy(all.begin(), all.begin() + ptrdiff_t(std::min(capacity, all.size())), rows);
    if (capacity >= all.size()) {  // the caller has them all: not kept
      // Swapping with an empty vector frees the storage, where clear() would keep its capacity.
      // The flag goes with it, so a further call makes the table again.
      std::vector<Row>().swap(all);
      run.labels.*kept = false;
    }
    return int(VELK_OK);
  });
}

}  // namespace

extern "C" int velk_regions(velk_run* run, velk_region* rows, size_t capacity, size_t* count) {
  return copy_rows(run, rows, capacity, count, region_table, &labelCache::table_rows,
                   &labelCache::table_kept);
}

// The pairs have their own vector and flag, so asking for them between the two calls of
// velk_regions does not disturb the rows kept there.
extern "C" int velk_adjacency(velk_run* run, velk_adjacent* rows, size_t capacity, size_t* count) {
  return copy_rows(run, rows, capacity, count, region_adjacency, &labelCache::pair_rows,
                   &labelCache::pairs_kept);
}

namespace {

// Common path of the three file writers below. An empty path is refused along with a null one
// before the stage is announced, and write must return nonzero on success.
int write_file(velk_run* run, const char* path, const char* stage,
               int (*write)(velk_run&, const char*)) {
  return guarded(run, [&](velk_run& run) {
    if (int st = need_segmented(run)) return st;
    if (path == nullptr || path[0] == '\0') return argument(run, "no file name given");
    stage_mark(run, stage);
    return write(run, path) ? int(VELK_OK) : failed(run, VELK_ERROR_WRITE);
  });
}

}  // namespace

extern "C" int velk_write_labels(velk_run* run, const char* path) {
  return write_file(run, path, "label map", write_label_map);
}

extern "C" int velk_write_regions(velk_run* run, const char* path) {
  return write_file(run, path, "region table", write_region_table);
}

extern "C" int velk_write_adjacency(velk_run* run, const char* path) {
  return write_file(run, path, "adjacency", write_region_adjacency);
}

extern "C" int velk_read_markers(velk_run* run, const char* path) {
  return guarded(run, [&](velk_run& run) {
    if (int st = need_seedable(run)) return st;
    if (path == nullptr) return argument(run, "no file name given");
    const size_t n = size_t(run.Wi) * size_t(run.H);
    // A temporary array rather than the seed array itself, so that a file that fails to read
    // leaves the seeds already given unchanged.
    std::unique_ptr<int32_t[]> markers(new (std::nothrow) int32_t[n]);
    if (!markers) {
      run_error(run, VELK_ERROR_MEMORY, "out of memory for the marker image");
      return int(VELK_ERROR_MEMORY);
    }
    if (!readMarkers(run, path, markers.get())) return failed(run, VELK_ERROR_MODELS);
    // The public call is used on purpose of its checks and its row flip, so the reader must
    // deliver the rows top first. It passes through guarded a second time, which clears the
    // message and status again; the inner result is then returned as it is.
    return velk_set_markers(&run, markers.get());
  });
}
