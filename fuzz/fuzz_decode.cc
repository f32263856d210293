// fuzz/fuzz_decode.cc: arbitrary bytes as a PNG (fuzz_png) or JPEG
// (fuzz_jpeg) input: first straight through the decoder into rows with
// guard words around them (libpng and libjpeg are not sanitized), then
// through the real loading path, which must give a fresh grid or none; a
// PNG also as a marker image, into guarded values.
// FUZZ_FORMAT names the format the target decodes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz/fuzz_support.h"
#include "imagefmt/imagefmt.h"

namespace {

constexpr uint64_t kMaxPixels = uint64_t(1) << 20;
constexpr imageFormat kFormat = imageFormat::FUZZ_FORMAT;
constexpr size_t kGuardWords = 1024;
constexpr uint32_t kGuard = 0x5a17c3e9u;

std::string& input_path() {
  static std::string path;
  return path;
}

void check_guards(const uint32_t* words, size_t n, const imageHeader& header) {
  for (size_t k = 0; k < kGuardWords; k++) {
    if (words[k] != kGuard || words[kGuardWords + n + k] != kGuard) {
      fprintf(stderr, "fuzz: the %u x %u rows were written outside their bounds\n",
              unsigned(header.width), unsigned(header.height));
      abort();
    }
  }
}

// The decoder writes only the width x height words it was given, rows in
// either order, whether it succeeds or not.
void check_decoder_bounds(const char* path, size_t size) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) abort();
  char why[kWhySize];
  imageHeader header;
  imageDecoder* d = decoder_open(kFormat, f, size, &header, why);
  if (d == nullptr) return;
  const uint64_t n = uint64_t(header.width) * header.height;
  if (n == 0 || n > kMaxPixels) {
    decoder_close(d);
    return;
  }
  std::vector<uint32_t> words(size_t(n) + 2 * kGuardWords, kGuard);
  const bool upward = (size & 1) != 0;
  uint32_t* first = words.data() + kGuardWords + (upward ? (header.height - 1) * header.width : 0);
  const ptrdiff_t step = upward ? -ptrdiff_t(header.width) : ptrdiff_t(header.width);
  decoder_read(d, first, step, why);
  decoder_close(d);
  check_guards(words.data(), size_t(n), header);
  // The same file as a marker image of its own size (PNG only).
  if (kFormat != imageFormat::png) return;
  f = fopen(path, "rb");
  if (f == nullptr) abort();
  std::vector<int32_t> markers(size_t(n) + 2 * kGuardWords, int32_t(kGuard));
  pngfile_markers(f, markers.data() + kGuardWords, header.width, header.height, why);
  check_guards(reinterpret_cast<const uint32_t*>(markers.data()), size_t(n), header);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init(false);
  input_path() = fuzz::scratch_file("in.img");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::fresh_run();
  const char* path = input_path().c_str();
  if (!fuzz::write_file(input_path(), data, size)) abort();
  check_decoder_bounds(path, size);

  velk_run grid;
  grid.out = grid.err = nullptr;
  // Sizes the loader would take but that only cost time here.
  const imageFormat format = sniff_format(data, size);
  if (format == imageFormat::png || format == imageFormat::jpeg) {
    FILE* f = fopen(path, "rb");
    char why[kWhySize];
    imageHeader header;
    imageDecoder* d = f != nullptr ? decoder_open(format, f, size, &header, why) : nullptr;
    const uint64_t n = uint64_t(header.width) * header.height;
    decoder_close(d);
    if (d != nullptr && n > kMaxPixels) return 0;
  }
  if (readImage(grid, path)) {
    const size_t n = size_t(grid.Wi) * size_t(grid.H);
    for (size_t p = 0; p < n; p++) {
      const regionC& r = grid.rec[p];
      const uint32_t w = grid.pix[p];
      if (r.parent != p || r.size != 1 || r.sumR != (w & 0xff) || r.sumG != ((w >> 8) & 0xff) ||
          r.sumB != ((w >> 16) & 0xff))
        abort();
    }
    free_grid(grid);
  } else if (grid.rec != nullptr || grid.pix != nullptr) {
    abort();  // a failed load must keep no grid
  }
  return 0;
}
