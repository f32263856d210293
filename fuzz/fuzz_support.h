// fuzz/fuzz_support.h: what the fuzz targets share: a private scratch
// directory, quiet libtiff and stdout, and the process-wide state a fresh
// run of velk would start from. Header-only: each target is one file.
#pragma once

#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/settings.h"
#include "rgbtiff/classic.h"
#include "velkproc/internal.h"

namespace fuzz {

inline void quiet_tiff_handler(const char*, const char*, va_list) {}

inline std::string& scratch_dir() {
  static std::string dir;
  return dir;
}

// Removes what the targets write. Only names a target makes are removed, so
// a mistaken directory never loses anything else.
inline void remove_scratch() {
  const std::string& dir = scratch_dir();
  if (dir.empty()) return;
  const char* fixed[] = {"in.tif", "out.tif", "fileModelXX.tif"};
  for (const char* f : fixed) unlink((dir + "/" + f).c_str());
  for (int k = 0; k < 32; k++) {
    std::string n = std::to_string(k);
    unlink((dir + "/fileRegion" + n + ".tif").c_str());
    unlink((dir + "/fileModel" + n + ".tif").c_str());
    unlink((dir + "/in.tif_modele" + n + ".txt").c_str());
  }
  rmdir(dir.c_str());
}

// libFuzzer reads its arguments only after the initialisation, which for
// the targets that work inside the scratch directory changes the working
// directory. Rewriting the relative paths among the arguments (inputs,
// corpus directories, the artifact prefix, the dictionary) as absolute ones
// keeps every command line meaning what it meant, and crash files land
// where libFuzzer would have put them, not in the scratch directory.
inline void absolute_arguments(int* argc, char*** argv) {
  if (argc == nullptr || argv == nullptr || *argv == nullptr) return;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return;
  static std::vector<std::string> words;
  static std::vector<char*> ptrs;
  const char* path_flags[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict=",
                              "-merge_control_file=", "-features_dir="};
  auto absolute = [&](const std::string& p) {
    return p.empty() || p[0] == '/' ? p : std::string(cwd) + "/" + p;
  };
  bool has_prefix = false;
  for (int i = 0; i < *argc; i++) {
    std::string a = (*argv)[i];
    if (i > 0 && !a.empty() && a[0] != '-') {
      a = absolute(a);
    } else {
      for (const char* flag : path_flags) {
        size_t n = strlen(flag);
        if (a.compare(0, n, flag) == 0) {
          // A prefix of "" or "./" means the working directory.
          a = std::string(flag) + absolute(a.substr(n).empty() ? "./" : a.substr(n));
          if (i > 0 && strcmp(flag, "-artifact_prefix=") == 0) has_prefix = true;
        }
      }
    }
    words.push_back(a);
  }
  if (!has_prefix) words.push_back(std::string("-artifact_prefix=") + cwd + "/");
  for (std::string& w : words) ptrs.push_back(&w[0]);
  ptrs.push_back(nullptr);
  *argc = int(words.size());
  *argv = ptrs.data();
}

// Makes the scratch directory (under $TMPDIR, else /dev/shm, else /tmp) and
// silences libtiff and stdout: the diagnostics cost more than the decoding,
// and nothing checks them here. With enter_scratch the process works inside
// the directory from then on, because the exports write into the working
// directory; such targets call absolute_arguments first.
inline void init(bool enter_scratch) {
  TIFFSetWarningHandler(quiet_tiff_handler);
  TIFFSetErrorHandler(quiet_tiff_handler);
  int devnull = open("/dev/null", O_WRONLY);
  if (devnull >= 0) {
    fflush(stdout);
    dup2(devnull, STDOUT_FILENO);
    close(devnull);
  }
  const char* base = getenv("TMPDIR");
  struct stat st;
  if (base == nullptr || base[0] == '\0') base = stat("/dev/shm", &st) == 0 ? "/dev/shm" : "/tmp";
  std::string templ = std::string(base) + "/velk-fuzz-XXXXXX";
  if (mkdtemp(&templ[0]) == nullptr) {
    fprintf(stderr, "fuzz: cannot make a scratch directory under %s\n", base);
    abort();
  }
  scratch_dir() = templ;
  atexit(remove_scratch);
  if (enter_scratch && chdir(templ.c_str()) != 0) {
    fprintf(stderr, "fuzz: cannot enter %s\n", templ.c_str());
    abort();
  }
}

inline std::string scratch_file(const char* name) { return scratch_dir() + "/" + name; }

inline bool write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = size == 0 || fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

// Every input is a run of its own. The runs keep their own counters,
// orientation and generator; only the classic reader's ori is the
// process's, and it starts unseen.
inline void fresh_run() { ori = 0; }

// A written output must read back as an RGB image of the size it was given.
inline void check_written(const char* name, int Wi, int H) {
  int w = 0, h = 0;
  if (!readRGBtiffparam(name, &w, &h) || w != Wi || h != H) {
    fprintf(stderr, "fuzz: %s does not read back as a %d x %d RGB image (%d x %d)\n", name, Wi, H,
            w, h);
    abort();
  }
}

}  // namespace fuzz
