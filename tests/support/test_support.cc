// tests/support/test_support.cc: temp dirs, argv copies and the tiny TIFF
// writer and reader that the tests build their fixtures with.
#include "tests/support/test_support.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && base[0] ? base : "/tmp") + "/velk-test-XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ArgvCopy::ArgvCopy(const char* program, const std::vector<const char*>& args) {
  words_.emplace_back(program);
  for (const char* a : args) words_.emplace_back(a);
  for (std::string& w : words_) ptrs_.push_back(&w[0]);
  ptrs_.push_back(nullptr);
}

bool WriteTiff(const std::string& path, const TiffSpec& spec) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return false;
  const bool grey = spec.photometric == 1 || spec.photometric == 0;
  const int samples = grey ? 1 : spec.samples;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(spec.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(spec.height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(spec.photometric));
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  if (spec.orientation != 0) TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(spec.orientation));
  if (samples == 4 && spec.alpha_declared) {
    uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  std::vector<uint8_t> line(size_t(spec.width) * samples);
  bool ok = true;
  for (int r = 0; r < spec.height && ok; r++) {
    for (int c = 0; c < spec.width; c++) {
      uint32_t w = spec.pixels[size_t(r) * spec.width + c];
      for (int s = 0; s < samples; s++) line[size_t(c) * samples + s] = (w >> (8 * s)) & 0xff;
    }
    ok = TIFFWriteScanline(tif, line.data(), r, 0) >= 0;
  }
  ok = ok && TIFFFlush(tif);
  TIFFClose(tif);
  return ok;
}

bool ReadTiff(const std::string& path, TiffImage& out) {
  out = TiffImage();
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return false;
  uint32_t w = 0, h = 0;
  uint16_t spp = 0, orientation = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  out.width = int(w);
  out.height = int(h);
  out.samples = spp;
  out.has_orientation = TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) != 0;
  out.orientation = orientation;
  char* text = nullptr;
  if (TIFFGetField(tif, TIFFTAG_ARTIST, &text)) out.artist = text;
  if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text)) {
    out.has_description = true;
    out.description = text;
  }
  if (TIFFGetField(tif, TIFFTAG_SOFTWARE, &text)) {
    out.has_software = true;
    out.software = text;
  }
  tmsize_t line = TIFFScanlineSize(tif);
  out.bytes.resize(size_t(line) * h);
  bool ok = true;
  for (uint32_t r = 0; r < h && ok; r++)
    ok = TIFFReadScanline(tif, out.bytes.data() + size_t(r) * line, r, 0) >= 0;
  TIFFClose(tif);
  return ok;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}
