// fuzz/replay_main.cc: runs a fuzz target on saved inputs without libFuzzer,
// so that an ordinary (sanitizer) build replays the corpora and the
// reproducers of fixed faults. Arguments are files or directories; files in
// a directory run in name order, and names starting with '.' are skipped.
#include <dirent.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

// Resolves every path before the target starts: a target may change the
// working directory in its initialisation.
int collect(const char* arg, std::vector<std::string>& files) {
  char full[PATH_MAX];
  if (realpath(arg, full) == nullptr) {
    fprintf(stderr, "replay: %s: no such file or directory\n", arg);
    return 0;
  }
  struct stat st;
  if (stat(full, &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) {
    files.push_back(full);
    return 1;
  }
  DIR* d = opendir(full);
  if (d == nullptr) {
    fprintf(stderr, "replay: %s: cannot read the directory\n", full);
    return 0;
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(std::string(full) + "/" + e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  files.insert(files.end(), names.begin(), names.end());
  return 1;
}

int read_all(const std::string& path, std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  bytes.clear();
  uint8_t buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
  int ok = !ferror(f);
  fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++) {
    if (!collect(argv[i], files)) return 2;
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<uint8_t> bytes;
  for (const std::string& f : files) {
    if (!read_all(f, bytes)) {
      fprintf(stderr, "replay: %s: cannot read\n", f.c_str());
      return 2;
    }
    fprintf(stderr, "replay: %s (%zu bytes)\n", f.c_str(), bytes.size());
    // A copy of exactly the input's size, so that reading past its end is
    // caught as it would be under libFuzzer.
    uint8_t* copy = static_cast<uint8_t*>(malloc(bytes.size() + (bytes.empty() ? 1 : 0)));
    std::copy(bytes.begin(), bytes.end(), copy);
    LLVMFuzzerTestOneInput(copy, bytes.size());
    free(copy);
  }
  fprintf(stderr, "replay: %zu inputs ran\n", files.size());
  return 0;
}
