// tests/support/tiff_files.h: the one TIFF fixture writer of the tests, the
// fuzz seeds and the e2e fixture maker, and the reader that checks what velk
// wrote. Needs libtiff only (no gtest), so the command-line tools link it.
#pragma once

#include <stdint.h>
#include <tiffio.h>

#include <functional>
#include <string>
#include <vector>

// RGBA word as the raster holds it: red in the low byte.
constexpr uint32_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 255) {
  return r | g << 8 | b << 16 | a << 24;
}

// One image (one directory) of a TIFF file. The defaults make an
// uncompressed little-endian 8-bit RGB image in strips, Orientation 1.
struct TiffSpec {
  uint32_t width = 0, height = 0;
  // Pixels top row first, width * height words: sample k of a pixel is
  // byte k of its word (greyscale and palette take the red byte as grey
  // level or index), scaled from 8 bits to the file's depth: 16 bits
  // multiply by 257, fewer round to the nearest level, floats divide by 255.
  std::vector<uint32_t> pixels;
  // When set, gives the stored value of each sample instead of pixels: an
  // integer of the file's depth, or the float itself.
  std::function<double(uint32_t row, uint32_t col, int sample)> sample;
  int samples = 0;              // per pixel; 0: 3 for RGB, 1 for greyscale or palette
  int bits = 8;                 // 1, 2, 4, 8, 16 or 32 (integers given by sample) bits per sample
  bool signed_samples = false;  // SampleFormat 2: two's complement integers
  bool float_samples = false;   // 32-bit IEEE samples instead
  int photometric = PHOTOMETRIC_RGB;
  std::vector<uint16_t> colormap;  // palette: the red, green, blue tables; zeros past its end
  // With four samples, ExtraSamples names the fourth as alpha: associated
  // (premultiplied), which libtiff's RGBA reading passes through unchanged,
  // or unassociated, which it premultiplies into red, green and blue.
  bool alpha_declared = true;
  bool alpha_associated = false;
  bool planar = false;  // PlanarConfig separate: one plane per sample
  int compression = COMPRESSION_NONE;
  double lerc_max_error = 0;  // LERC: how far a stored sample may be from the one given
  int predictor = 0;          // 0: no tag
  int rows_per_strip = 0;  // 0: libtiff's default
  int tile = 0;            // side of square tiles; 0: strips
  int orientation = 1;     // 0: no Orientation tag
  bool big_endian = false;
  std::string software, description;  // tags written when not empty
  // Written byte by byte instead, header, directory, then strips: any
  // declared size (zero, or beyond what libtiff writes), and a cut keeps
  // the directory. 8-bit RGB, little-endian, one strip per row; only
  // width, height, pixels and orientation count. Without a word for every
  // pixel, a single strip over the whole image is declared and not stored.
  bool directory_first = false;
};

// Writes the pages into one file, in that order (the first page sets the
// byte order); false when libtiff refuses a layout or a write fails.
// Strips of a compression scheme libtiff lacks hold the plain samples, one
// row each, under that scheme's tag.
bool WriteTiff(const std::string& path, const std::vector<TiffSpec>& pages);
bool WriteTiff(const std::string& path, const TiffSpec& spec);

// Reads the tags the writer sets and the raw scanlines of any TIFF that
// libtiff can read, file row 0 first.
struct TiffImage {
  int width = 0, height = 0, samples = 0, bits = 0, orientation = 0;
  bool has_orientation = false;
  std::string artist, description, software;
  bool has_artist = false, has_description = false, has_software = false;
  std::vector<uint8_t> bytes;  // the raw scanlines, file row 0 first
};
bool ReadTiff(const std::string& path, TiffImage& out);
