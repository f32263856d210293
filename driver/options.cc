// driver/options.cc: the settings' definitions and lire_options, which fills
// them from the command line and prints the help text and usage error.
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/settings.h"

int32_t Sortie = 0;
int32_t BorderColor = 0;
int32_t PartialRegions = 0;
int32_t ShowModels = 1;
int32_t NModels = 0;
char inputfile[kNameBufferSize] = "";
char outputfile[kNameBufferSize] = "";
double Coarseness = 1.0;
char labelfile[kNameBufferSize] = "";
char regionfile[kNameBufferSize] = "";
char adjacencyfile[kNameBufferSize] = "";
char markerfile[kNameBufferSize] = "";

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
  const Exports exports[] = {{"fileRegion", 15, NModels == 0},
                             {"fileModel", 25, NModels > 0 || markerfile[0] != '\0'}};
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
  labelfile[0] = regionfile[0] = adjacencyfile[0] = markerfile[0] = '\0';
  bool models_given = false;
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "velk";
  bool empty_input = false;  // the last -s named nothing
  // The leading '+' keeps glibc's getopt from permuting: parsing stops at
  // the first word that is not an option, as POSIX says.
  int c;
  while ((c = getopt(argc, argv, "+h:S:B:P:b:M:s:k:L:R:A:m:")) != -1) {
    switch (c) {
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
    return refuse_shared_names(program);
  }
  print_usage(program);
  fprintf(stderr, "ERROR bad line command\n");
  fflush(stderr);
  return 0;
}
