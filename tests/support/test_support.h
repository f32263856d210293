// tests/support/test_support.h: what every test binary needs: temporary
// directories, writable argv copies, and tiny TIFF files written and read
// back through libtiff.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// A fresh directory under $TMPDIR, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writable copies of a command line, for getopt.
class ArgvCopy {
 public:
  ArgvCopy(const char* program, const std::vector<const char*>& args);
  int argc() const { return int(ptrs_.size()) - 1; }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> ptrs_;
};

// RGBA word as the raster holds it: red in the low byte.
constexpr uint32_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 255) {
  return r | g << 8 | b << 16 | a << 24;
}

struct TiffSpec {
  int width = 0, height = 0;
  // Pixels top row first, as displayed, width * height words.
  std::vector<uint32_t> pixels;
  int samples = 3;          // 3 (RGB) or 4 (RGBA, with ExtraSamples when alpha_declared)
  bool alpha_declared = true;
  int orientation = 1;      // 0: no Orientation tag
  int photometric = 2;      // 2 RGB; 1 greyscale uses the red byte
};

// Writes an uncompressed 8-bit TIFF; returns false when libtiff fails.
bool WriteTiff(const std::string& path, const TiffSpec& spec);

// Reads any TIFF libtiff can read into RGBA words, top row first (as the
// file displays with the usual orientation).
struct TiffImage {
  int width = 0, height = 0, samples = 0, orientation = 0;
  bool has_orientation = false;
  std::string artist, description, software;
  bool has_description = false, has_software = false;
  std::vector<uint8_t> bytes;     // the raw scanlines, file row 0 first
};
bool ReadTiff(const std::string& path, TiffImage& out);

// The whole content of a file.
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
