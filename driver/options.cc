// driver/options.cc: the settings' definitions and lire_options, which fills
// them from the command line and prints the help text and usage error.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/settings.h"
#include "include/velk.h"

int32_t Sortie = 0;
int32_t BorderColor = 0;
int32_t PartialRegions = 0;
int32_t ShowModels = 1;
int32_t NModels = 0;
char inputfile[kNameBufferSize] = "";
char outputfile[kNameBufferSize] = "";
double Coarseness = 1.0;
int32_t MinRegionSize = -1;
int32_t Threads = 1;
char labelfile[kNameBufferSize] = "";
char regionfile[kNameBufferSize] = "";
char adjacencyfile[kNameBufferSize] = "";
char markerfile[kNameBufferSize] = "";
int32_t Depth = 0;
int32_t ColourSpaces = 0;
int32_t Page = 0;
int32_t Strict = 0;
int32_t Compression = 0;

namespace {

// The only writer of the name buffers. A name that does not fit is refused
// rather than cut: a cut name would read or overwrite some other file.
int store_name(char* buffer, const char* name, const char* what) {
  size_t n = strlen(name);
  if (n >= kNameBufferSize) {
    fprintf(stderr, "velk: the %s file name is %zu characters long; at most %zu are accepted\n",
            what, n, kNameBufferSize - 1);
    return 0;
  }
  memcpy(buffer, name, n + 1);
  return 1;
}

// The usage line, on stdout as the classic usage error prints it.
void print_usage(const char* program) {
  printf("Usage : %s [option]* -s input.tiff output.tiff\n", program);
}

// A new option's value is taken only when it is, in its entirety, what the
// option takes; otherwise the run stops before anything is read.
int refuse(const char* program, char option, const char* value, const char* why) {
  fprintf(stderr, "velk: -%c %s: %s\n", option, value, why);
  print_usage(program);
  return 0;
}

// A decimal number: digits with at most one point (at least one digit), and
// an optional exponent. No sign, blanks, hexadecimal, infinity or NaN.
bool is_decimal(const char* text) {
  const char* c = text;
  int digits = 0;
  while (*c >= '0' && *c <= '9') c++, digits++;
  if (*c == '.') {
    c++;
    while (*c >= '0' && *c <= '9') c++, digits++;
  }
  if (digits == 0) return false;
  if (*c == 'e' || *c == 'E') {
    c++;
    if (*c == '+' || *c == '-') c++;
    if (!(*c >= '0' && *c <= '9')) return false;
    while (*c >= '0' && *c <= '9') c++;
  }
  return *c == '\0';
}

int parse_coarseness(const char* program, const char* value) {
  if (!is_decimal(value))
    return refuse(program, 'k', value, "the coarseness must be a decimal number greater than 0");
  const double c = strtod(value, nullptr);  // is_decimal checked the whole word
  if (!(c > 0) || !isfinite(c))
    return refuse(program, 'k', value, "the coarseness must be a finite number greater than 0");
  Coarseness = c;
  return 1;
}

// Whether value is one or more decimal digits and nothing else: no sign,
// blanks or point.
bool all_digits(const char* value) {
  size_t digits = 0;
  while (value[digits] >= '0' && value[digits] <= '9') digits++;
  return digits > 0 && value[digits] == '\0';
}

// A count of pixels: decimal digits only, at most INT32_MAX.
int parse_min_region_size(const char* program, const char* value) {
  const char* const why = "the minimum region size must be a whole number of pixels, 0 or more";
  if (!all_digits(value)) return refuse(program, 'z', value, why);
  const char* first = value;
  while (*first == '0' && first[1] != '\0') first++;  // leading zeros say nothing
  const long long v = strlen(first) > 10 ? INT64_MAX : strtoll(first, nullptr, 10);
  if (v > INT32_MAX)
    return refuse(program, 'z', value, "the minimum region size is at most 2147483647 pixels");
  MinRegionSize = int32_t(v);
  return 1;
}

// A whole number from lo to hi, decimal digits only, no sign or blanks.
bool whole_number(const char* value, long lo, long hi, int32_t& out) {
  if (!all_digits(value) || strlen(value) > 9) return false;
  const long v = strtol(value, nullptr, 10);
  if (v < lo || v > hi) return false;
  out = int32_t(v);  // at most nine digits
  return true;
}

int parse_depth(const char* program, const char* value) {
  if (strcmp(value, "classic") == 0) {
    Depth = 0;
    return 1;
  }
  if (strcmp(value, "range") == 0) {
    Depth = -1;
    return 1;
  }
  if (whole_number(value, 9, 16, Depth)) return 1;
  return refuse(program, 'd', value,
                "the depth is classic, range, or the significant bits of the samples, 9 to 16");
}

int parse_compression(const char* program, const char* value) {
  const char* const kSchemes[] = {"none", "deflate", "zstd"};
  for (int k = 0; k < 3; k++) {
    if (strcmp(value, kSchemes[k]) == 0) {
      Compression = k;
      return 1;
    }
  }
  return refuse(program, 'C', value, "the compression is none, deflate or zstd");
}

int parse_flag(const char* program, char option, const char* value, int32_t& out) {
  if (whole_number(value, 0, 1, out)) return 1;
  return refuse(program, option, value, "the value is 0 or 1");
}

int parse_threads(const char* program, const char* value) {
  if (whole_number(value, 1, 64, Threads)) return 1;
  return refuse(program, 'j', value, "the threads are a whole number from 1 to 64");
}

int store_new_name(const char* program, char option, char* buffer, const char* name,
                   const char* what) {
  if (name[0] == '\0') return refuse(program, option, "''", "the file name is empty");
  const size_t n = strlen(name);
  if (n >= kNameBufferSize) {
    char why[96];
    snprintf(why, sizeof why, "the %s file name is %zu characters long; at most %zu are accepted",
             what, n, kNameBufferSize - 1);
    return refuse(program, option, name, why);
  }
  return store_name(buffer, name, what);
}

// Where a write to name lands: the file that its chain of links names, as
// the real path of its directory and its last component. False when that
// directory cannot be resolved (the write will fail and say so).
bool landing(const char* name, char (&where)[PATH_MAX]) {
  char path[PATH_MAX];
  if (snprintf(path, sizeof path, "%s", name) >= int(sizeof path)) return false;
  for (int hops = 0; hops < 40; hops++) {  // a loop of links is refused when written
    char target[PATH_MAX];
    const ssize_t length = readlink(path, target, sizeof target - 1);
    if (length < 0) break;
    target[length] = '\0';
    const char* slash = strrchr(path, '/');
    if (target[0] == '/' || slash == nullptr) {
      memcpy(path, target, size_t(length) + 1);
    } else {
      const int dir = int(slash - path) + 1;
      if (snprintf(path + dir, sizeof path - size_t(dir), "%s", target) >= int(sizeof path) - dir)
        return false;
    }
  }
  char* slash = strrchr(path, '/');
  const char* base = slash == nullptr ? path : slash + 1;
  char real[PATH_MAX];
  if (slash == path) {
    memcpy(real, "/", 2);
  } else {
    if (slash != nullptr) *slash = '\0';
    if (realpath(slash == nullptr ? "." : path, real) == nullptr) return false;
  }
  return snprintf(where, sizeof where, "%s/%s", real, base) < int(sizeof where);
}

// Whether written, a name the run writes, and other, a name it writes or
// reads, are one file: an existing regular file by its identity, a file
// yet to be made by what the file system says. Devices and pipes are
// written in place and may be named twice (-L /dev/null -R /dev/null).
bool same_file(const char* written, const char* other) {
  struct stat sa, sb;
  const bool has_a = stat(written, &sa) == 0, has_b = stat(other, &sb) == 0;
  if (has_a || has_b)
    return has_a && has_b && S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
  if (strcmp(written, other) == 0) return true;
  char where_a[PATH_MAX], where_b[PATH_MAX];
  if (!landing(written, where_a)) return false;
  // Neither exists yet, and spelling cannot say whether they are one: a
  // bind mount shows one directory under two paths, and a FAT file system
  // does not tell case apart. The file system can: make the written name's
  // file, exclusively, and see whether the other name now names a file.
  // It is made and removed with the signals that end a run held back, so a
  // run refused or killed leaves nothing behind.
  sigset_t ending, saved;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGHUP);
  sigprocmask(SIG_BLOCK, &ending, &saved);
  const int fd = open(where_a, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
  bool appeared = false;
  if (fd >= 0) {
    appeared = stat(other, &sb) == 0;
    close(fd);
    unlink(where_a);
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  // Where the file cannot be made, the write will fail and say so; the
  // names are then compared as the places they land.
  if (fd >= 0) return appeared;
  return landing(other, where_b) && strcmp(where_a, where_b) == 0;
}

// The label map, the table and the adjacency are written last: one that
// named the output image, another of them, the input or the marker image
// would replace it, and the run would end with status 0. Refused before
// anything is read, as is a marker image that the output image replaces.
int refuse_shared_names(const char* program) {
  struct Named {
    char option;
    const char* name;
    const char* what;
  };
  const Named files[] = {{0, outputfile, "the output image"},
                         {'L', labelfile, "-L"},
                         {'R', regionfile, "-R"},
                         {'A', adjacencyfile, "-A"},
                         {0, inputfile, "the input image"},
                         {'m', markerfile, "the marker image"}};
  // Each pair (refused option, the file it meets): -L, -R and -A against
  // the output and each other, then against the files read, and the marker
  // image against the output. The output may replace the input, as always.
  constexpr int kPairs[][2] = {{1, 0}, {2, 0}, {3, 0}, {2, 1}, {3, 1}, {3, 2}, {1, 4},
                               {2, 4}, {3, 4}, {1, 5}, {2, 5}, {3, 5}, {5, 0}};
  char why[96];
  for (const auto& pair : kPairs) {
    const Named& w = files[pair[0]];
    const Named& o = files[pair[1]];
    if (w.name[0] == '\0' || o.name[0] == '\0') continue;
    // The marker image is read: the output is the name written.
    const bool one = &w == &files[5] ? same_file(o.name, w.name) : same_file(w.name, o.name);
    if (!one) continue;
    snprintf(why, sizeof why, "names the same file as %s", o.what);
    return refuse(program, w.option, w.name, why);
  }
  // The model files are read as the input is: -L, -R and -A may not
  // replace one. Only a name that exists can be one of them, and the files
  // are read in order until one is missing, where the run stops.
  for (int w = 1; w <= 3 && markerfile[0] == '\0'; w++) {
    struct stat written, model;
    if (files[w].name[0] == '\0' || stat(files[w].name, &written) != 0) continue;
    for (int32_t k = 1; k <= NModels; k++) {
      char name[kNameBufferSize + 24];
      snprintf(name, sizeof name, "%s_modele%d.txt", inputfile, int(k));
      if (stat(name, &model) != 0) break;
      if (model.st_dev != written.st_dev || model.st_ino != written.st_ino) continue;
      char why_model[sizeof name + 40];
      snprintf(why_model, sizeof why_model, "names the same file as the model file %s", name);
      return refuse(program, files[w].option, files[w].name, why_model);
    }
  }
  // The exports of -P 1 go to the working directory before the three are
  // written: the regions' without models, the model groups' with them (a
  // marker image may give either).
  if (PartialRegions != 1 || NModels < 0) return 1;
  struct Exports {
    const char* prefix;
    int count;
    bool written;
  };
  const Exports exports[] = {
      {"fileRegion", VELK_MAX_REGION_EXPORTS, NModels == 0},
      {"fileModel", VELK_MAX_MODEL_EXPORTS, NModels > 0 || markerfile[0] != '\0'}};
  for (int w = 1; w <= 3; w++) {
    if (files[w].name[0] == '\0') continue;
    for (const Exports& e : exports) {
      for (int k = 0; e.written && k < e.count; k++) {
        char name[32];
        snprintf(name, sizeof name, "%s%d.tif", e.prefix, k);
        if (!same_file(files[w].name, name)) continue;
        snprintf(why, sizeof why, "names the same file as the export %s", name);
        return refuse(program, files[w].option, files[w].name, why);
      }
    }
  }
  return 1;
}

// Every option, one row each: --help lists them under their groups, in the
// order the groups first appear, and scripts/options-table makes the
// README's option table and the man page's summary from that listing. A new
// option is one row here (and its case in lire_options).
struct OptionRow {
  const char* group;
  const char* option;    // "-S", or "--help"
  const char* argument;  // its argument's name, "" for none
  const char* fallback;  // the value when the option is not given, "" when that says nothing
  const char* meaning;   // plain text, wrapped by --help
};

constexpr OptionRow kOptionRows[] = {
    {"Help", "--help", "", "", "print the help of every option and exit with status 0"},
    {"Help", "--version", "", "", "print the version and exit with status 0"},
    {"Help", "-h", "word", "",
     "print the classic help text and exit with status 1; the word is required and ignored"},
    {"Input", "-s", "input.tif", "",
     "the input image: an RGB TIFF, a PNG or a JPEG, told by its content, never by its name; "
     "prints input file... NAME each time it is given, and the last one counts"},
    {"Input", "-d", "depth", "classic",
     "how samples of more than 8 bits (16-bit TIFF and PNG) become 8: classic, the TIFF "
     "library's rounding, (v + 128) / 257; range, the image's smallest to its largest colour "
     "sample mapped onto 0-255; or 9 to 16, the samples' significant bits (12 for 12-bit data "
     "in 16-bit samples), 0 to 2^bits - 1 mapped onto 0-255. Both round to the nearest, halves "
     "up; alpha follows the same map"},
    {"Input", "-c", "flag", "0",
     "exactly 1: also read greyscale, palette, CMYK, YCbCr and CIE Lab TIFFs, through the TIFF "
     "library's RGBA conversion (grey as R = G = B)"},
    {"Input", "-p", "page", "1",
     "the page (directory) of a multi-page TIFF to read, from 1; without it the first is read "
     "and standard error says so"},
    {"Input", "-E", "flag", "0",
     "exactly 1: strict reading, refuse a TIFF of which any strip or tile fails to decode "
     "(status 1, naming how many) instead of reading it as far as it goes"},
    {"Rendering", "-S", "type", "0",
     "the rendering of the output image: 0 region borders over the pixels as read, 1 black "
     "borders on white, 2 borders over each region's average colour, 3 one random colour per "
     "region (no borders between regions); all four draw a frame around the image; any other "
     "value writes an all-zero (black, transparent) image, apart from the seed marks"},
    {"Rendering", "-B", "colour", "0",
     "border colour for renderings 0 and 2: 0 black, any other value white; 1 and 3 always "
     "draw black"},
    {"Rendering", "-b", "flag", "1",
     "with models, exactly 1: mark every seed (model pixel) on the output with its model's "
     "symbol"},
    {"Models", "-M", "count", "0",
     "read the model files input.tif_modele1.txt to input.tif_modeleCOUNT.txt; 0 or less means "
     "no model, and a negative count also turns -P 1 off"},
    {"Models", "-m", "markers.tif", "none",
     "take the models from a marker image instead of model files; not with -M"},
    {"Segmentation", "-k", "coarseness", "1",
     "a decimal number above 0 that scales every region's bound in the merge test: above 1 "
     "fewer, larger regions, below 1 more, smaller ones"},
    {"Segmentation", "-z", "pixels", "the classic threshold",
     "the sweep after the merging joins every region of at most this many pixels that it meets "
     "to the region on its left; 0: no sweep. The classic threshold depends on the size: 10 "
     "when the image is at most 128 pixels wide or high, else (width / 128) x 10, the division "
     "rounded down, so 40 at 512 x 512. For superpixels lower both: -k 0.01 -z 10 gives "
     "thousands of regions on 512 x 512"},
    {"Segmentation", "-j", "threads", "1",
     "run the couples' contrasts and their sort, the exports of -P 1 and, from 4 threads on, "
     "the rendering without models on this many threads, 1 to 64; the merging and the other "
     "stages stay on one. "
     "Every output is the same for every count, and 1 is the classic single-threaded run"},
    {"More outputs", "-P", "flag", "0",
     "exactly 1: also write the largest regions, or model groups with models, each in an image "
     "of its own (fileRegion0.tif ... or fileModel0.tif ... in the working directory)"},
    {"More outputs", "-C", "scheme", "none",
     "the compression of the output image and the exports: none, deflate or zstd (the TIFF "
     "library's); the decoded pixels are those of the uncompressed file"},
    {"More outputs", "-L", "labels.tif", "none",
     "also write the label map, a one-channel TIFF with one label per pixel"},
    {"More outputs", "-R", "regions.csv", "none", "also write the region table (CSV)"},
    {"More outputs", "-A", "adjacency.csv", "none", "also write the region adjacency (CSV)"},
};

constexpr int kHelpWidth = 79;

// Prints text from column `column` (the cursor is there already), breaking
// lines at single spaces so that no line passes kHelpWidth; a break
// indents the next line to the same column. A word longer than a line
// stands alone on its line.
void print_wrapped(const char* text, int column) {
  int at = column;
  const char* word = text;
  while (*word != '\0') {
    const char* end = strchr(word, ' ');
    const int length = end == nullptr ? int(strlen(word)) : int(end - word);
    if (at > column && at + 1 + length > kHelpWidth) {
      printf("\n%*s", column, "");
      at = column;
    } else if (at > column) {
      printf(" ");
      at++;
    }
    printf("%.*s", length, word);
    at += length;
    word += length;
    if (*word == ' ') word++;
  }
  printf("\n");
}

// The complete help of --help, on stdout: every option under its group,
// the default at the end of its meaning.
void print_options(const char* program) {
  printf("Usage: %s [option]* -s input.tif output.tif\n", program);
  print_wrapped(
      "Segments the colour image input.tif into regions of similar colour and writes the "
      "segmentation image output.tif (uncompressed TIFF).",
      0);
  int width = 0;
  for (const OptionRow& row : kOptionRows) {
    const int w = int(strlen(row.option) + (row.argument[0] ? 1 + strlen(row.argument) : 0));
    if (w > width) width = w;
  }
  const int column = 2 + width + 2;
  const size_t rows = sizeof kOptionRows / sizeof kOptionRows[0];
  for (size_t g = 0; g < rows; g++) {
    bool seen = false;  // each group once, where it first appears
    for (size_t e = 0; e < g && !seen; e++)
      seen = strcmp(kOptionRows[e].group, kOptionRows[g].group) == 0;
    if (seen) continue;
    printf("\n%s:\n", kOptionRows[g].group);
    for (size_t r = g; r < rows; r++) {
      const OptionRow& row = kOptionRows[r];
      if (strcmp(row.group, kOptionRows[g].group) != 0) continue;
      char text[1024];
      if (row.fallback[0] != '\0') {
        snprintf(text, sizeof text, "%s (default: %s)", row.meaning, row.fallback);
      } else {
        snprintf(text, sizeof text, "%s", row.meaning);
      }
      const int printed = printf("  %s%s%s", row.option, row.argument[0] ? " " : "", row.argument);
      printf("%*s", column - printed, "");
      print_wrapped(text, column);
    }
  }
  printf("\n");
  print_wrapped(
      "Options come before the output name: parsing stops at the first word that is not an "
      "option (or after --), and that word is the output name. Integer arguments are read as "
      "atoi reads them; the options beyond the classic -h, -S, -B, -P, -b, -M and -s are checked "
      "strictly. man velk tells the rest: the model files, the files written, the exit status.",
      0);
}

// Whether the directory a write to name lands in is certainly missing (no
// such entry, or not a directory); a directory that cannot be looked at
// for another reason is left to the write to report.
bool directory_missing(const char* name) {
  const char* slash = strrchr(name, '/');
  if (slash == nullptr) return false;  // the working directory
  char dir[kNameBufferSize];
  const size_t n = slash == name ? 1 : size_t(slash - name);
  memcpy(dir, name, n);
  dir[n] = '\0';
  struct stat st;
  if (stat(dir, &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return !S_ISDIR(st.st_mode);
}

bool ends_with_no_case(const char* name, const char* suffix) {
  const size_t n = strlen(name), k = strlen(suffix);
  return n >= k && strcasecmp(name + n - k, suffix) == 0;
}

// Warnings on stderr for a command line that will not do what it seems to
// say; the run goes on exactly as without them (stdout, files, status):
// words after the output name, which are never options; a rendering that
// draws nothing; a file whose directory is missing, which fails only once
// the segmentation is done; an image named as PNG or JPEG, which is TIFF.
void warn_of_surprises(int ignored, char** words) {
  if (ignored > 0)
    fprintf(stderr,
            "velk: %d word%s after the output name %s ignored, from '%s': options come before "
            "the output name\n",
            ignored, ignored == 1 ? "" : "s", ignored == 1 ? "is" : "are", words[0]);
  if (Sortie < 0 || Sortie > 3)
    fprintf(stderr,
            "velk: -S %d is no rendering (0 to 3): the output image will hold only zero words%s\n",
            int(Sortie),
            (NModels > 0 || markerfile[0] != '\0') && ShowModels == 1 ? " and the seed marks" : "");
  struct Written {
    const char* name;
    const char* what;
    bool image;
  };
  const Written files[] = {{outputfile, "output image", true},
                           {labelfile, "label map", true},
                           {regionfile, "region table", false},
                           {adjacencyfile, "adjacency", false}};
  for (const Written& f : files) {
    if (f.name[0] == '\0') continue;
    if (directory_missing(f.name))
      fprintf(stderr, "velk: %s: the directory of the %s does not exist; it will not be written\n",
              f.name, f.what);
    if (f.image && (ends_with_no_case(f.name, ".png") || ends_with_no_case(f.name, ".jpg") ||
                    ends_with_no_case(f.name, ".jpeg")))
      fprintf(stderr, "velk: %s: the %s is written as a TIFF image whatever its name says\n",
              f.name, f.what);
  }
}

void print_help(const char* program) {
  printf("\nWelcome.\n");
  printf("velk, a region segmenter for colour TIFF images, by the velk authors.\n");
  printf("It implements the segmentation method of its authors' research paper.\n");
  printf("This program is provided AS IS, without any warranty. Use it at your own risk !\n\n\n");
  printf("Usage :\n");
  printf("%s [option]* -s input.tiff output.tiff\n", program);
  printf(" Options:\n");
  printf("  h : display this help\n");
  printf("  S : 0,1,2,3 type of output (0=Bordered regions with original pixels, \n");
  printf("                             1=Black-bordered regions with white pixels, \n");
  printf("                             2=Bordered regions with average-color pixels)\n");
  printf("                             3=Randomized colored regions)\n");
  printf("  B : 0-1, border color (0=black, 1=white, valid for S=0,2)\n");
  printf("  P : 0-1, saves (when P=1) the (at most) 15 largest regions of the segmentation\n");
  printf("      in files named fileRegionX, for X=0, 1, ...\n");
  printf(
      "  b: is models >0, Boolean (0=No/1=Yes) stating whether the bias is to be shown on the "
      "output\n");
  printf("  M: Models specified (0 is no model)\n");
  printf(
      "     The models have to be stored into separate files named input.tiff_modeleX.txt, for "
      "X=1, 2, ... (do not forget the .txt suffix)\n");
  printf(" Default settings: S=B=P=M=0, b=1\n\n");
  printf(" Format of model files:\n");
  printf("  each file contains as rows the coordinates (rom, column) of each pixel model\n");
  printf("  each file ends by the row -1[tab]-1\n");
  printf("  example for model file flower.tif_modele1.txt:\n\n");
  printf("   195     245\n");
  printf("   360     320\n");
  printf("   290     60\n");
  printf("   -1      -1\n\n");
  printf("Comments and suggestions are welcome: please write to the velk authors.\n\n");
}

}  // namespace

int lire_options(int argc, char** argv) {
  Sortie = 0;
  BorderColor = 0;
  PartialRegions = 0;
  ShowModels = 1;
  NModels = 0;
  inputfile[0] = '\0';
  outputfile[0] = '\0';
  Coarseness = 1.0;
  MinRegionSize = -1;
  Threads = 1;
  Depth = ColourSpaces = Page = Strict = Compression = 0;
  labelfile[0] = regionfile[0] = adjacencyfile[0] = markerfile[0] = '\0';
  bool models_given = false;
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "velk";
  bool empty_input = false;  // the last -s named nothing
  // The leading '+' keeps glibc's getopt from permuting: parsing stops at
  // the first word that is not an option, as POSIX says. The two long
  // options are the only ones: any other word starting with -- is an
  // unknown option, which prints the classic help as it always did.
  enum { kHelp = 1000, kVersion };
  const option long_options[] = {
      {"help", no_argument, nullptr, kHelp}, {"version", no_argument, nullptr, kVersion}, {}};
  int c;
  while ((c = getopt_long(argc, argv, "+h:S:B:P:b:M:s:k:z:j:L:R:A:m:d:c:p:E:C:", long_options,
                          nullptr)) != -1) {
    switch (c) {
      case kHelp:
        print_options(program);
        return kOptionsAnswered;
      case kVersion:
        printf("velk %d.%d.%d\n", VELK_VERSION_MAJOR, VELK_VERSION_MINOR, VELK_VERSION_PATCH);
        return kOptionsAnswered;
      case 'S':
        Sortie = atoi(optarg);
        break;
      case 'B':
        BorderColor = atoi(optarg);
        break;
      case 'P':
        PartialRegions = atoi(optarg);
        break;
      case 'b':
        ShowModels = atoi(optarg);
        break;
      case 'M':
        NModels = atoi(optarg);
        models_given = true;
        break;
      case 'k':
        if (!parse_coarseness(program, optarg)) return 0;
        break;
      case 'z':
        if (!parse_min_region_size(program, optarg)) return 0;
        break;
      case 'j':
        if (!parse_threads(program, optarg)) return 0;
        break;
      case 'd':
        if (!parse_depth(program, optarg)) return 0;
        break;
      case 'c':
        if (!parse_flag(program, 'c', optarg, ColourSpaces)) return 0;
        break;
      case 'p':
        if (!whole_number(optarg, 1, 65535, Page))
          return refuse(program, 'p', optarg, "the page is a whole number from 1 to 65535");
        break;
      case 'E':
        if (!parse_flag(program, 'E', optarg, Strict)) return 0;
        break;
      case 'C':
        if (!parse_compression(program, optarg)) return 0;
        break;
      case 'L':
        if (!store_new_name(program, 'L', labelfile, optarg, "label map")) return 0;
        break;
      case 'R':
        if (!store_new_name(program, 'R', regionfile, optarg, "region table")) return 0;
        break;
      case 'A':
        if (!store_new_name(program, 'A', adjacencyfile, optarg, "adjacency")) return 0;
        break;
      case 'm':
        if (!store_new_name(program, 'm', markerfile, optarg, "marker image")) return 0;
        break;
      case 's':
        if (!store_name(inputfile, optarg, "input")) return 0;
        empty_input = optarg[0] == '\0';
        printf("input file... %s\n", inputfile);
        break;
      default:  // -h, an undeclared option, or a missing argument
        print_help(program);
        return 0;
    }
  }
  if (markerfile[0] != '\0' && models_given) {
    fprintf(stderr, "velk: -m and -M cannot be used together: the marker image gives the models\n");
    print_usage(program);
    return 0;
  }
  if (optind < argc) {
    if (!store_name(outputfile, argv[optind], "output")) return 0;
    // Refused here, before any work: the reading would fail with no reason.
    if (empty_input) {
      fprintf(stderr, "velk: the input file name given to -s is empty\n");
      return 0;
    }
    if (!refuse_shared_names(program)) return 0;
    warn_of_surprises(argc - optind - 1, argv + optind + 1);
    return 1;
  }
  print_usage(program);
  fprintf(stderr, "ERROR bad line command\n");
  fflush(stderr);
  return 0;
}
