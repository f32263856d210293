/* include/velk.h: velk's public C API. A run segments one colour image into
 * regions: create it, load an image (a TIFF, PNG or JPEG file, or pixels in memory), give
 * models (seed pixels) if any, set the settings, segment, then render, write
 * or export the result, and free the run. Runs share nothing: separate runs
 * may be used on separate threads at once. The library prints nothing unless
 * asked to (velk_set_messages).
 *
 * Every call that returns a status returns VELK_OK (0) or one of the
 * VELK_ERROR_* codes (velk_status_name words them) and leaves the run's
 * message (velk_message) saying why: its reason when it fails, "" when it
 * succeeds. The calls that return no status (velk_message, velk_orientation,
 * velk_set_messages and the other setters of void, velk_free) leave the
 * message as it was.
 *
 * Threads: a run is used by one thread at a time, every call included (the
 * const ones write the message; velk_render, velk_export_image and
 * velk_labels change the run's forest and caches), so a run shared by
 * threads needs the caller's lock. Separate runs share nothing.
 *
 * Strides are in bytes for pixels (row_stride of the RGBA calls) and in
 * labels for the label map (velk_labels' row_stride_labels); 0 means packed
 * rows. A stride shorter than a row, or whose rows would span more than
 * the address space holds, is refused (VELK_ERROR_ARGUMENT).
 * Pixels are RGBA bytes, top image row first. Compiles as C99 and as C++. */
#ifndef VELK_H
#define VELK_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the shared library exports: the calls below and nothing else. */
#if defined(__GNUC__) || defined(__clang__)
#define VELK_API __attribute__((visibility("default")))
#else
#define VELK_API
#endif

/* The version, the one source of it (CMake, the pkg-config file, the manual
 * page and the Python module take it from here). */
#define VELK_VERSION_MAJOR 1
#define VELK_VERSION_MINOR 1
#define VELK_VERSION_PATCH 0
#define VELK_VERSION_NUMBER \
  (VELK_VERSION_MAJOR * 10000 + VELK_VERSION_MINOR * 100 + VELK_VERSION_PATCH)

/* How many images the exports give at most: the largest regions without
 * models, the largest model groups with them. */
#define VELK_MAX_REGION_EXPORTS 15
#define VELK_MAX_MODEL_EXPORTS 25

enum velk_status {
  VELK_OK = 0,
  VELK_ERROR_ARGUMENT = 1, /* a null or out-of-range argument, or a call out of order */
  VELK_ERROR_INPUT = 2,    /* an image that cannot be opened, read, converted or held */
  VELK_ERROR_MODELS = 3,   /* a model file or seed list that cannot be used */
  VELK_ERROR_STOP = 4,     /* a model file whose terminator is malformed (the classic stop) */
  VELK_ERROR_MEMORY = 5,   /* memory that could not be had */
  VELK_ERROR_WRITE = 6,    /* an image, label map or CSV file that was not written */
  VELK_ERROR_CONFLICT = 7, /* the merging met two regions of one model: a broken invariant */
  VELK_ERROR_CANCELLED = 8 /* the progress callback asked the call to stop */
};

/* The integer settings, with the command line's meaning of every value. */
enum velk_setting {
  VELK_SORTIE = 0,          /* the rendering: 0 borders over the pixels, 1 black borders on
                               white, 2 borders over the mean colours, 3 random colours; any
                               other value renders all-zero words. Default 0. */
  VELK_BORDER_COLOR = 1,    /* 0 black borders, anything else white (renderings 0 and 2) */
  VELK_PARTIAL_REGIONS = 2, /* the command line's -P: 1 asks it for the exports; the library
                               reads it only to size its memory estimate (the exports are
                               written by velk_write_exports, whatever its value) */
  VELK_SHOW_MODELS = 3,     /* exactly 1 (the default): mark every seed on the rendering */
  VELK_NMODELS = 4,         /* number of models, 1..N; 0 or less: none. Before velk_segment. */
  VELK_MIN_REGION_SIZE = 5, /* the small-region sweep after the merging joins every region of
                               at most this many pixels that it meets to the region on its
                               left; 0: no sweep. -1 (the default) is the classic threshold,
                               which depends on the size: 10 when the width or the height is
                               at most 128, else (width / 128) x 10, the division rounded
                               down. -1 or more, before velk_segment. */
  VELK_THREADS = 6,         /* the threads a call's stages may run on, 1 to 64: 1 (the default)
                               is the classic run on the calling thread, and starts none. Every
                               output is the same for every count; threads live only while a
                               call runs. Set at any time between calls. */
  /* How velk_load_file and velk_load_tiff read a file, set before loading;
   * each is 0 (the classic reading) by default. */
  VELK_DEPTH = 7,         /* 16-bit samples (TIFF, PNG) to 8 bits: 0 libtiff's rounding,
                             (v + 128) / 257; -1 the image's own range, its smallest to its
                             largest colour sample mapped onto 0..255; 9..16 that many
                             significant bits, 0..2^bits - 1 mapped onto 0..255 (larger values
                             255). Both round to the nearest, halves up; alpha follows the
                             same map. */
  VELK_COLOUR_SPACES = 8, /* 1: greyscale, palette, CMYK, YCbCr and CIE Lab TIFFs too, through
                             libtiff's RGBA conversion (grey as R = G = B); 0: RGB only */
  VELK_PAGE = 9,          /* k >= 1: page (directory) k of a multi-page TIFF; 0: the first */
  VELK_STRICT = 10,       /* 1: refuse a TIFF of which any strip or tile fails to decode; 0
                             (the classic reading): read as far as it goes */
  VELK_COMPRESSION = 11,  /* the images velk_write_image and velk_write_exports write: 0
                             uncompressed (the default), 1 Deflate, 2 ZSTD; the decoded
                             pixels are the same */
  VELK_DATA_OUTPUTS = 16  /* the data the caller will ask for once segmented, a sum of
                             VELK_OUTPUT_*: read only to size the memory estimate that
                             loading checks (the calls work whatever its value). Default
                             0. Numbers 6 to 15 are other settings'. */
};

/* The values VELK_DATA_OUTPUTS sums. */
#define VELK_OUTPUT_LABELS 1    /* velk_labels, velk_write_labels */
#define VELK_OUTPUT_REGIONS 2   /* velk_regions, velk_write_regions */
#define VELK_OUTPUT_ADJACENCY 4 /* velk_adjacency, velk_write_adjacency */

typedef struct velk_run velk_run;

/* The library's version, "MAJOR.MINOR.PATCH", and as VELK_VERSION_NUMBER
 * counts it (10100 for 1.1.0): the library's, which may differ from the
 * header a program was built with. */
VELK_API const char* velk_version(void);
VELK_API int velk_version_number(void);
/* A status in words ("no error" for VELK_OK), a static string; "no such
 * status" for a value that is none of them. */
VELK_API const char* velk_status_name(int status);

/* A new run with the default settings; null when memory cannot be had.
 * Released with velk_free, which takes null too. */
VELK_API velk_run* velk_create(void);
VELK_API void velk_free(velk_run* run);

/* A run loaded again keeps the large blocks of its images before and
 * reuses those the next image fits in, which spares the system's fresh
 * pages (their first touch is a fault and a zeroing each). Between images
 * a run keeps what its largest image used, block by block: the pixel
 * colours (4 bytes a pixel), the region records (32), the couples (10),
 * each rendering's image (4), and with models the model arrays (8), the
 * seeds given (4) and the rendering's copy of the forest (8), the label map
 * (4) once asked for. While an image is worked on, the blocks it does not
 * use are held beside it: a reused run's peak is the sum of the blocks
 * of its largest image, which a larger image then replaces (a block too
 * small for a request is released before a new one is made). Outputs do
 * not depend on it: every byte is what a new run gives.
 * velk_release_memory gives the kept blocks back to the system (the image
 * loaded and its results stay, and its later calls make new blocks as
 * they need them); velk_free releases them too. velk_memory_kept is the
 * number of bytes kept at the moment, beside those the loaded image uses.
 * Both take null (0 bytes). */
VELK_API void velk_release_memory(velk_run* run);
VELK_API size_t velk_memory_kept(const velk_run* run);

/* The reason of the run's last failure, "" when none. Owned by the run and
 * valid until its next call. */
VELK_API const char* velk_message(const velk_run* run);

/* Where the run prints: out receives the command line's classic messages
 * (the merging banner, "erreur ..." lines), err one "velk: " line per
 * failure and the TIFF library's diagnostics. Null (the default) is silence. */
VELK_API void velk_set_messages(velk_run* run, FILE* out, FILE* err);
/* Progress and cancel. While a call works (loading pixels from memory,
 * velk_segment, velk_render, velk_write_image, velk_write_exports), fn is
 * called on the calling thread with user, a stage and a fraction:
 *   (stage, 0) when a stage begins: "ordering couples", "merging",
 *              "rendering", "exporting";
 *   (stage, f) with 0 <= f <= 1 as it goes, whenever the thousandths of
 *              the stage done change (f is a whole number of thousandths);
 *   (NULL, 1)  when the stage ends, also after a cancel;
 *   (stage, -1) between those, about every million pixels, couples or
 *              keys of work, and where the work does not say how far it is
 *              ("loading", "ordering couples", "small regions"): only a
 *              chance to stop.
 * A non-zero return (other than from the (NULL, 1) call) cancels the call:
 * it stops within that much work, releases what it made, writes no file
 * (the earlier file stays) and returns VELK_ERROR_CANCELLED. A cancelled
 * load leaves no image loaded; a cancelled velk_segment releases the image
 * (load it again to segment it); a cancelled rendering or export leaves the
 * run segmented, the caller's buffer untouched, and exports already
 * complete (velk_write_exports after a failed file) in place. fn must not
 * call the run. Null (the default) tells nothing; the last of this call and
 * velk_set_progress holds. */
typedef int (*velk_progress_fn)(void* user, const char* stage, double fraction);
VELK_API void velk_set_progress_callback(velk_run* run, velk_progress_fn fn, void* user);
/* Shows the stage and a progress bar on terminal while the run works, when
 * it is a terminal, through a progress callback that never cancels; null
 * (the default) shows nothing. */
VELK_API void velk_set_progress(velk_run* run, FILE* terminal);
/* Tells hook of every temporary file the run makes while it writes a file:
 * with in_flight 1 once the file exists, with 0 once it has been renamed or
 * removed, both calls made with SIGINT, SIGTERM and SIGHUP blocked in the
 * calling thread. A program that ends on a signal removes the files still
 * in flight; the library itself handles no signal. Null (the default): no
 * one is told. */
VELK_API void velk_set_temporary_files(velk_run* run,
                                       void (*hook)(void* user, const char* path, int in_flight),
                                       void* user);

/* Sets or reads an integer setting (one of enum velk_setting). Any value of
 * the classic settings is taken, as the command line takes it;
 * VELK_ERROR_ARGUMENT for an unknown setting, VELK_NMODELS or
 * VELK_MIN_REGION_SIZE after velk_segment, VELK_MIN_REGION_SIZE below -1,
 * or VELK_THREADS outside 1..64 (the setting then keeps its value). */
VELK_API int velk_set(velk_run* run, int setting, int32_t value);
VELK_API int velk_get(const velk_run* run, int setting, int32_t* value);
/* The values velk_set takes for setting, lowest to highest, and its default
 * (any pointer may be null); VELK_ERROR_ARGUMENT for an unknown setting.
 * Needs no run. VELK_NMODELS is also refused below the largest model of the
 * seeds already given. */
VELK_API int velk_setting_bounds(int setting, int32_t* lowest, int32_t* highest,
                                 int32_t* default_value);
/* Scales every region's bound in the merge test: above 1 merges more, below
 * 1 less; 1 (the default) is the classic test. A finite number > 0, set
 * before velk_segment. */
VELK_API int velk_set_coarseness(velk_run* run, double coarseness);
VELK_API int velk_get_coarseness(const velk_run* run, double* coarseness);

/* Loads the image to segment, replacing any earlier one (and its seeds).
 * From a TIFF file through velk's own reader (its Orientation is written on
 * every output), or from pixels in memory: width x height pixels of 4 bytes
 * (R, G, B, A) or of 3 bytes (R, G, B, alpha 255), rows row_stride bytes
 * apart (0: packed), top row first. The pixels are copied. */
VELK_API int velk_load_tiff(velk_run* run, const char* path);
/* Loads an image file of any format velk reads, told by its content, never
 * by its name: TIFF as velk_load_tiff reads it; PNG (every colour type and
 * depth; palette through its colours, grey as R = G = B, transparency as
 * unassociated alpha, premultiplied as a TIFF's; 16 bits rounded to 8;
 * interlaced or not) and JPEG (YCbCr, RGB or grey, baseline or progressive;
 * its EXIF Orientation as a TIFF's Orientation tag of that number). A PNG
 * or JPEG gives every output that a TIFF of the same decoded samples gives.
 * VELK_ERROR_INPUT for other formats (named in the message), for damaged or
 * truncated PNG and JPEG files, CMYK JPEGs, and a size that the file's
 * bytes cannot hold (refused before any memory is taken for it). */
VELK_API int velk_load_file(velk_run* run, const char* path);
VELK_API int velk_load_rgba(velk_run* run, const uint8_t* pixels, int width, int height,
                            size_t row_stride);
VELK_API int velk_load_rgb(velk_run* run, const uint8_t* pixels, int width, int height,
                           size_t row_stride);
/* Greyscale pixels in memory, one byte each (R = G = B, alpha 255), rows
 * row_stride bytes apart (0: packed), top row first; and pixels of 16-bit
 * samples, channels 1 (grey), 3 (RGB) or 4 (RGBA), rows row_stride bytes
 * apart (0: packed), made 8 bits as VELK_DEPTH says (set before). Copied. */
VELK_API int velk_load_grey(velk_run* run, const uint8_t* pixels, int width, int height,
                            size_t row_stride);
VELK_API int velk_load_samples16(velk_run* run, const uint16_t* pixels, int width, int height,
                                 int channels, size_t row_stride);
/* The loaded image's size, and its Orientation tag (0: none). */
VELK_API int velk_size(const velk_run* run, int* width, int* height);
VELK_API int velk_orientation(const velk_run* run);
/* The loaded image's pixels as the run holds them, the pixels every
 * rendering starts from (what velk_load_tiff read, alpha 255 where the file
 * has none), into the caller's width x height x 4 bytes (R, G, B, A), rows
 * row_stride bytes apart (0: packed), top row first. Valid from loading on,
 * segmented or not; the buffer is untouched on failure. */
VELK_API int velk_pixels(velk_run* run, uint8_t* rgba, size_t row_stride);

/* Seeds, after loading and before velk_segment. The three calls add to the
 * seeds already given, in the order they are made: a pixel given more than
 * once belongs to the last model given for it.
 * velk_add_seeds: count pixels (rows[i], cols[i]), row 0 the top row, become
 * seeds of model 1..NModels (set NModels first); NModels stays.
 * velk_read_model_files: the files NAME_modele1.txt .. NAME_modeleN.txt for
 * N = NModels, as the command line reads them (VELK_ERROR_MODELS or
 * VELK_ERROR_STOP naming the file and record); NModels stays.
 * velk_set_markers: a marker raster of width x height values, top row first,
 * 0 for no seed and k > 0 for model k; NModels becomes the largest model of
 * all the seeds given so far, these and the earlier ones (so a second
 * raster of smaller numbers keeps the models of the first).
 * velk_set refuses an NModels below the largest model of the seeds given,
 * so velk_segment never meets a seed above NModels. A failed call adds no
 * seed. */
VELK_API int velk_add_seeds(velk_run* run, int32_t model, const int32_t* rows, const int32_t* cols,
                            size_t count);
VELK_API int velk_read_model_files(velk_run* run, const char* name);
VELK_API int velk_set_markers(velk_run* run, const int32_t* markers);

/* Segments the loaded image: the merging pass and the small-region sweep.
 * Once per loaded image. Model k is label k and the other regions' labels
 * follow, so NModels above 2147483647 less the pixel count is refused
 * (VELK_ERROR_MODELS), as are models whose records and seeds need more
 * memory than the run may use (VELK_ERROR_MEMORY), before any is made.
 * A call that fails may be made again, except after VELK_ERROR_CANCELLED or
 * a VELK_ERROR_MEMORY that cost the seeds' models: the image is then
 * dropped, and velk_segment refuses until one is loaded again. */
VELK_API int velk_segment(velk_run* run);
/* The merging pass's counters after velk_segment (any pointer may be null),
 * 0 before: NIT the couples of neighbouring pixels the pass visited (about
 * two per pixel), mergesMade the merges it made, checkint the kind of its
 * last merge (0 none, 1 two regions without a model, 3 a region joining a
 * model's region). The command line prints NIT and checkint in the union's
 * model-conflict message. */
VELK_API int velk_counters(const velk_run* run, int32_t* NIT, int32_t* checkint,
                           int32_t* mergesMade);

/* The segmentation image in the run's rendering (with models, the
 * model-marked image, seeds marked when VELK_SHOW_MODELS is 1) into the
 * caller's width x height x 4 bytes, rows row_stride bytes apart (0:
 * packed), top row first: the bytes of the file velk_write_image writes.
 * Every call renders from the segmentation as it was left. */
VELK_API int velk_render(velk_run* run, uint8_t* rgba, size_t row_stride);
/* The same image written as an uncompressed RGBA TIFF, through a temporary
 * file beside path; the earlier file stays when writing fails
 * (VELK_ERROR_WRITE, the reason the system's: a full disk, or a file-size
 * limit in a program that ignores SIGXFSZ as the command line does; the
 * temporary file is removed). Every file the library writes
 * that replaces one keeps its mode; a new one gets the mode a plain create
 * gives under the umask, which the library never changes, so runs writing
 * on other threads are not affected. */
VELK_API int velk_write_image(velk_run* run, const char* path);

/* The exports: with models (NModels > 0) the 25 largest model groups, else
 * the 15 largest regions, largest first. velk_export_count gives how many
 * there are; velk_export_image renders the k-th (0-based) into the caller's
 * buffer as velk_render does; velk_write_exports writes them all as
 * fileRegion<k>.tif or fileModel<k>.tif into directory (null: the working
 * directory), going on after a failed file (VELK_ERROR_WRITE). NModels < 0
 * means no export at all (count 0). */
VELK_API int velk_export_count(velk_run* run, int* count);
VELK_API int velk_export_image(velk_run* run, int k, uint8_t* rgba, size_t row_stride);
VELK_API int velk_write_exports(velk_run* run, const char* directory);

/* The label map, the region table and the region adjacency, after
 * velk_segment. Every pixel holds the number of its region as the
 * segmentation image draws it (with models, all regions of one model are
 * one region), rows as in the written image (top row first). Labels are
 * 1..N in the order a region's first pixel comes when the rows are read
 * top to bottom, each left to right; with models, model k is label k for
 * k = 1..NModels (a model without pixels leaves its label unused) and the
 * other regions follow from NModels + 1.
 * velk_labels fills width x height labels (rows row_stride_labels labels apart,
 * 0: packed) and gives the largest label.
 * velk_regions and velk_adjacency fill at most capacity rows and give the
 * number of rows there are in *count: call with capacity 0 to size the
 * array. Regions come in label order; adjacency rows are the pairs of
 * labels a < b that share at least one pair of 4-adjacent pixels, sorted by
 * a, then b, with the number of such pixel pairs. */
typedef struct velk_region {
  int32_t label;
  int32_t model; /* 0: no model */
  int64_t pixels;
  double mean_red, mean_green, mean_blue; /* the means the average-colour rendering paints */
  int32_t first_row, last_row, first_column, last_column; /* label map coordinates */
} velk_region;
typedef struct velk_adjacent {
  int32_t a, b;
  int64_t pairs;
} velk_adjacent;
VELK_API int velk_labels(velk_run* run, int32_t* labels, size_t row_stride_labels,
                         int32_t* largest);
VELK_API int velk_regions(velk_run* run, velk_region* rows, size_t capacity, size_t* count);
VELK_API int velk_adjacency(velk_run* run, velk_adjacent* rows, size_t capacity, size_t* count);
/* The same written as files: the label map as a one-channel Deflate TIFF
 * (16-bit unsigned samples when the largest label fits, else 32-bit
 * signed) with the input's Orientation; the table and the adjacency as CSV
 * with a header line. Each goes through a temporary file beside path. */
VELK_API int velk_write_labels(velk_run* run, const char* path);
VELK_API int velk_write_regions(velk_run* run, const char* path);
VELK_API int velk_write_adjacency(velk_run* run, const char* path);

/* Reads a marker image for velk_set_markers, of the loaded image's size,
 * rows as stored, and sets the markers from it: a one-channel TIFF of 8, 16
 * or 32 bits per sample, signed or unsigned (no Orientation other than 1;
 * velk_write_labels' files are such images), uncompressed or LZW, Deflate,
 * PackBits, LZMA or ZSTD (a compression that may change values, JPEG or
 * LERC among them, is refused: VELK_ERROR_MODELS naming it), or an 8- or
 * 16-bit grey PNG. VELK_ERROR_MODELS names the format found when it is
 * another. */
VELK_API int velk_read_markers(velk_run* run, const char* path);

#ifdef __cplusplus
}
#endif

#endif /* VELK_H */
