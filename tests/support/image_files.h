// tests/support/image_files.h: the PNG and JPEG fixture writers of the tests,
// the fuzz seeds and the e2e fixture maker, through libpng and libjpeg
// directly, and a plain JPEG decoding for the samples a JPEG holds. Needs
// those libraries only (no gtest).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// A PNG to write. The samples are given as stored, top row first:
// width * height * channels values of the file's depth, channels 1 (grey
// or palette index), 2 (grey, alpha), 3 (RGB) or 4 (RGBA) by colour type.
struct PngSpec {
  uint32_t width = 0, height = 0;
  int colour_type = 2;  // PNG_COLOR_TYPE_*: 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  int bits = 8;
  std::vector<uint16_t> samples;
  std::vector<uint8_t> palette;  // R, G, B per entry (palette images)
  std::vector<uint8_t> trns;     // palette alphas, or the transparent colour's samples
  bool interlaced = false;
  int exif_orientation = 0;                          // 1..8 in an eXIf chunk (big-endian); 0: none
  uint32_t declared_width = 0, declared_height = 0;  // nonzero: IHDR says this instead
};
bool WritePng(const std::string& path, const PngSpec& spec);

// A JPEG to write from 8-bit samples, top row first: 3 per pixel (RGB,
// stored as YCbCr 4:2:0), 1 (grey) or 4 (CMYK, stored as such).
struct JpegSpec {
  uint32_t width = 0, height = 0;
  int components = 3;
  std::vector<uint8_t> samples;
  int quality = 90;
  bool progressive = false;
  int exif_orientation = 0;  // 1..8 in an APP1 EXIF block; 0: none
  bool exif_big_endian = false;
};
bool WriteJpeg(const std::string& path, const JpegSpec& spec);

// The RGB samples (3 per pixel, top row first) that libjpeg decodes from a
// YCbCr, RGB or grey JPEG with its default settings; false when it cannot.
bool DecodeJpeg(const std::string& path, uint32_t& width, uint32_t& height,
                std::vector<uint8_t>& rgb);

// The bytes of an EXIF block ("Exif\0\0", then a TIFF header and a first
// directory) whose only entry is the Orientation; value 0 leaves it out.
std::vector<uint8_t> ExifBlock(int orientation, bool big_endian);
