// bench/floor/floor_write.cc: floor (b), the bytes of -P 1's exports alone:
// FILES files of WIDTH x HEIGHT x 4 bytes each, written with write(2) in
// 1 MiB pieces from one buffer, no image format, no pixel made.
//
//   floor_write DIR WIDTH HEIGHT FILES REPS
//
// The clock runs from the first open to the last close; the files are
// removed between repetitions, outside it.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/floor/floor.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: floor_write DIR WIDTH HEIGHT FILES REPS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const uint64_t bytes = uint64_t(floor_count_arg(argv[2], "WIDTH")) *
                         uint64_t(floor_count_arg(argv[3], "HEIGHT")) * 4;
  const long files = floor_count_arg(argv[4], "FILES");
  const long reps = floor_count_arg(argv[5], "REPS");
  constexpr size_t kPiece = size_t(1) << 20;
  std::vector<char> piece(kPiece, 0x5a);
  FloorBest best;
  for (long r = 0; r < reps; r++) {
    std::vector<std::string> names;
    double t0 = floor_now();
    for (long f = 0; f < files; f++) {
      names.push_back(dir + "/floor-" + std::to_string(f) + ".bin");
      int fd = open(names.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) {
        perror(names.back().c_str());
        return 1;
      }
      for (uint64_t done = 0; done < bytes;) {
        size_t n = size_t(bytes - done < kPiece ? bytes - done : kPiece);
        ssize_t got = write(fd, piece.data(), n);
        if (got <= 0) {
          perror(names.back().c_str());
          return 1;
        }
        done += uint64_t(got);
      }
      if (close(fd) != 0) return 1;
    }
    best.add(floor_now() - t0);
    for (const std::string& name : names) unlink(name.c_str());
  }
  floor_report("export_write", best.seconds);
  return 0;
}
